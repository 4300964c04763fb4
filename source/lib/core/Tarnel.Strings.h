// Text helpers shared by every subsystem.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

namespace tarnel {

// Every character of code 0 to 31 and 127 replaced by one blank; the length is kept.
QString ControlCharsToSpaces(const QString& text);
// The same; host discovery's name for it.
QString ReplaceControlChars(const QString& text);
// Every character of code 0 to 30 removed (31 and 127 stay).
QString StripControlChars(const QString& text);

// The text before the first "="; the whole text when there is none.
QString ExtractNamePart(const QString& text);
// Left-padded with "0" to width; a longer text is unchanged.
QString ZeroPad(const QString& text, int width);
// The folder separator appended unless present (paths use "/" here); an empty text stays empty.
QString AddTrailingBackslash(const QString& text);
QString RemoveTrailingBackslash(const QString& text);
// IP_ADDRESS -> "IP Address", SUBNET_ID -> "Subnet Id".
QString FieldNameToCaption(const QString& name);
// Empty for a count of 1, else suffix: "%d Host%s Scanned".
QString PluralSuffix(int64_t count, const QString& suffix);
// The short host name: the text before the first ".".
QString StripDomain(const QString& hostName);
// A new GUID as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
QString NewGUIDString();

// The locale's default date-time form, as the platform's default formatting writes it: the short date, a
// blank and the long time without its time zone; the time is left out at exactly midnight.
QString DefaultDateTimeText(const QDateTime& when, const QLocale& locale = QLocale());

// Strict decimal (or "$"/"0x" hexadecimal) conversion as the original runtime did it: leading blanks
// and a sign are accepted, anything else raises EConvertError "'%s' is not a valid integer value".
// Blanks and control characters off both ends, as the original runtime's Trim did.
QStringView TrimView(QStringView text);
// 0..15 for an ASCII hexadecimal digit of either case, -1 for anything else.
int AsciiHexValue(char16_t c);

int32_t StrToInt(const QString& text);
int64_t StrToInt64(const QString& text);
// The same conversion, giving fallback instead of raising.
int32_t StrToIntDef(const QString& text, int32_t fallback);
int64_t StrToInt64Def(const QString& text, int64_t fallback);
// The same conversion, giving nothing instead of raising.
std::optional<int32_t> TryStrToInt(const QString& text);

// A TCP port: the strict conversion above, then 1 to 65535; an integer outside that range raises the
// conversion's own EConvertError "'%s' is not a valid integer value".
int32_t StrToPort(const QString& text);
// A port where a text that is no integer gives fallback; an integer outside 1 to 65535, however long, raises
// like StrToPort.
int32_t StrToPortDef(const QString& text, int32_t fallback);
// The same range check for a port already read as a number.
void CheckPort(int64_t port);

} // namespace tarnel
