// Reading report templates: where one ends in a stream (ReportTemplateStream.h), and what it holds.
#pragma once

#include "ReportTemplate.h"
#include "ReportTemplateStream.h"

namespace tarnel::platform {

// The report drawn from a template. Raises EReportTemplateError for a template the engine cannot read.
ReportTemplate ParseReportTemplate(const QByteArray& xml);

} // namespace tarnel::platform
