// The PDF writer of the report engine: pages painted through QPdfWriter, every write checked.
#pragma once

#include "ReportRenderer.h"

namespace tarnel::platform {

// Pages painted on other threads, partPages to each of the documents that are joined into the one written.
inline constexpr int kPdfPartPages = 64;
std::unique_ptr<ReportWriter> NewPdfReportWriter(QIODevice& out, const QString& title,
                                                 int partPages = kPdfPartPages);

} // namespace tarnel::platform
