// Text helpers shared by every subsystem.
#pragma once

#include <QString>
#include <cstdint>

namespace tarnel {

// Every character of code 0 to 31 and 127 replaced by one blank; the length is kept.
QString ControlCharsToSpaces(const QString& text);

// Strict decimal (or "$"/"0x" hexadecimal) conversion as the original runtime did it: leading blanks
// and a sign are accepted, anything else raises EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(const QString& text);
int64_t StrToInt64(const QString& text);
// The same conversion, giving fallback instead of raising.
int32_t StrToIntDef(const QString& text, int32_t fallback);
int64_t StrToInt64Def(const QString& text, int64_t fallback);

} // namespace tarnel
