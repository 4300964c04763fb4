// The HTML writer of the report engine: one self-contained page, each report page a positioned box, each
// object drawn by the writer of its kind.
#pragma once

#include "ReportRenderer.h"

namespace tarnel::platform {

std::unique_ptr<ReportWriter> NewHtmlReportWriter(QIODevice& out, const QString& title);

} // namespace tarnel::platform
