// Text at file and database boundaries: the Windows programs wrote Windows-1252 bytes, we write UTF-8.
#pragma once

#include <QByteArray>
#include <QString>

namespace tarnel {

// Windows-1252 bytes to text; the five bytes the code page leaves undefined map to the same code points.
QString FromWindows1252(const QByteArray& bytes);
// Text to Windows-1252 bytes; a character the code page cannot hold becomes "?".
QByteArray ToWindows1252(const QString& text);

// Whether every character of text has a Windows-1252 byte.
bool HasWindows1252(const QString& text);

// A file's bytes as text: UTF-16 when they start with its byte-order mark (what is not well-formed UTF-16
// becomes U+FFFD); else UTF-8 (a leading mark dropped) when the bytes are valid UTF-8, Windows-1252
// otherwise (the mark dropped as well). A UTF-16 or UTF-8 text never starts with U+FEFF: repeated marks
// are dropped too, so what we write reads back the same.
QString DecodeFileText(const QByteArray& bytes);
// What we write: UTF-8 without a byte-order mark.
QByteArray EncodeFileText(const QString& text);

bool IsValidUtf8(const QByteArray& bytes);

} // namespace tarnel
