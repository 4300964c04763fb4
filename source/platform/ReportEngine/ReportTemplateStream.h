// Where a report template ends in a stream: a byte scanner over its tags that stops at the end of the root.
#pragma once

#include <QByteArray>

class QIODevice;

namespace tarnel::platform {

// The largest template a stream may hold: many times the largest the designer makes, pictures included.
inline constexpr qint64 kMaxTemplateBytes = 64 * 1024 * 1024;

// The template at the stream's position: an XML declaration and one root element, found by a scanner over
// tags (attribute texts are single-byte texts, so no general XML parser reads this part). Leaves the
// position just after the root element's last ">". A stream that ends first raises ETNLEndOfStream; a DTD
// or an entity declaration, or a template longer than maxBytes, raises EReportTemplateError. Reads nothing
// beyond the root element.
QByteArray ReadReportTemplateStream(QIODevice& stream, qint64 maxBytes = kMaxTemplateBytes);

} // namespace tarnel::platform
