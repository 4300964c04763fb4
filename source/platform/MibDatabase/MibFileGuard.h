// What a MIB file must be before the MIB parser sees it. The parser recurses along OID definitions and trusts
// a module's timestamps, so a file is refused when it is too large, when its braces or its chains of OID
// definitions nest too deeply, or when it holds an empty LAST-UPDATED or REVISION.
#pragma once

#include <QByteArray>
#include <QString>

namespace tarnel::platform {

inline constexpr qint64 kMaxMibFileBytes = 4 * 1024 * 1024;
// An OID has at most 128 sub-identifiers.
inline constexpr int kMaxMibOidDepth = 128;
inline constexpr int kMaxMibBracketDepth = 32;

// Empty when the text may be parsed; else why not, as a sentence to show after the file's name.
QString CheckMibText(const QByteArray& text);
// The same for a file, whose size is checked before it is read.
QString CheckMibFile(const QString& path);

} // namespace tarnel::platform
