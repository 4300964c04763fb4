// The PDF writer of the report engine: pages painted through QPdfWriter, every write checked.
#pragma once

#include "ReportRenderer.h"

namespace tarnel::platform {

std::unique_ptr<ReportWriter> NewPdfReportWriter(QIODevice& out, const QString& title);

} // namespace tarnel::platform
