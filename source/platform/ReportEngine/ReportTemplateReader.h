// Reading report templates: where one ends in a stream, and what it holds.
#pragma once

#include "ReportTemplate.h"

class QIODevice;

namespace tarnel::platform {

// The template at the stream's position: an XML declaration and one root element, found by a scanner over
// tags (attribute texts are single-byte texts, so no general XML parser reads this part). Leaves the
// position just after the root element's last ">". A stream that ends first raises ETNLEndOfStream; a DTD
// or an entity declaration raises EReportTemplateError. Reads nothing beyond the root element.
QByteArray ReadReportTemplateStream(QIODevice& stream);

// The report drawn from a template. Raises EReportTemplateError for a template the engine cannot read.
ReportTemplate ParseReportTemplate(const QByteArray& xml);

} // namespace tarnel::platform
