// Where a report template ends in a stream: a byte scanner over its tags that stops at the end of the root.
#pragma once

#include <QByteArray>

class QIODevice;

namespace tarnel::platform {

// The template at the stream's position: an XML declaration and one root element, found by a scanner over
// tags (attribute texts are single-byte texts, so no general XML parser reads this part). Leaves the
// position just after the root element's last ">". A stream that ends first raises ETNLEndOfStream; a DTD
// or an entity declaration raises EReportTemplateError. Reads nothing beyond the root element.
QByteArray ReadReportTemplateStream(QIODevice& stream);

} // namespace tarnel::platform
