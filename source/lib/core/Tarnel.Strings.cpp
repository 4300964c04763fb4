/*
 * Reshapes text for display and paths, and converts text to integers and ports. The conversions
 * share one parser, ParseInteger, which answers with a value or nullopt; each public function then
 * decides whether a refusal raises EConvertError, gives the fallback or gives nothing. The port
 * functions add the range 1 to 65535 on top. No function depends on an earlier call.
 */
#include "Tarnel.Strings.h"

#include "Tarnel.Exceptions.h"

#include <QRegularExpression>
#include <QUuid>

#include <optional>

namespace tarnel {

QString ControlCharsToSpaces(const QString& text)
{
    QString result = text;
    for (QChar& c : result) {
        const char16_t u = c.unicode();
        if (u < 32 || u == 127)
            c = QLatin1Char(' ');
    }
    return result;
}

QString ReplaceControlChars(const QString& text)
{
    return ControlCharsToSpaces(text);
}

QString StripControlChars(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (QChar c : text)
        if (c.unicode() > 30)
            result += c;
    return result;
}

QString ExtractNamePart(const QString& text)
{
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    return eq < 0 ? text : text.left(eq);
}

QString ZeroPad(const QString& text, int width)
{
    // Zeros go in front of the whole text, a sign included: "-5" padded to 4 is "00-5".
    return text.size() >= width ? text : QString(width - text.size(), QLatin1Char('0')) + text;
}

QString AddTrailingBackslash(const QString& text)
{
    if (text.isEmpty() || text.endsWith(QLatin1Char('/')))
        return text;
    return text + QLatin1Char('/');
}

QString RemoveTrailingBackslash(const QString& text)
{
    // Takes off one separator only: "a//" becomes "a/", and "/" becomes empty.
    return text.endsWith(QLatin1Char('/')) ? text.chopped(1) : text;
}

QString FieldNameToCaption(const QString& name)
{
    QString result = name;
    // Works in place from left to right, so the character before has already been converted and an
    // underscore counts as the blank that starts a word. IP_ADDRESS becomes "Ip Address" here.
    // Only ASCII letters change case.
    for (qsizetype i = 0; i < result.size(); ++i) {
        char16_t c = result[i].unicode();
        if (c == '_')
            c = ' ';
        const char16_t before = i > 0 ? result[i - 1].unicode() : 0;
        const bool startsWord =
            i == 0 || before == ' ' || before == '(' || before == '-' || before == '[' || before == '{';
        if (startsWord && c >= 'a' && c <= 'z')
            c = char16_t(c - 'a' + 'A');
        else if (!startsWord && c >= 'A' && c <= 'Z')
            c = char16_t(c - 'A' + 'a');
        result[i] = QChar(c);
    }
    // The blank is part of the match, so only the first "Ip" followed by another word is raised;
    // SOURCE_IP stays "Source Ip".
    const qsizetype ip = result.indexOf(QLatin1String("Ip "));
    if (ip >= 0)
        result.replace(ip, 3, QLatin1String("IP "));
    return result;
}

QString PluralSuffix(int64_t count, const QString& suffix)
{
    return count == 1 ? QString() : suffix;
}

QString StripDomain(const QString& hostName)
{
    const qsizetype dot = hostName.indexOf(QLatin1Char('.'));
    return dot < 0 ? hostName : hostName.left(dot);
}

QString NewGUIDString()
{
    // QUuid writes its hexadecimal digits in lower case, hence the conversion.
    return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}

namespace {

// The locale's long time format without its time-zone part, which the original format never had.
QString LongTimeFormat(const QLocale& locale)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    // Takes the blanks and brackets around the zone as well: "h:mm:ss AP t" ends as "h:mm:ss AP".
    // One blank is put back so that parts on either side of a zone in the middle do not run
    // together.
    static const QRegularExpression zone(QStringLiteral("\\s*\\(?t+\\)?\\s*"));
    // Only unquoted "t" letters name the zone; the formats Qt ships quote no such letter.
    format.replace(zone, QStringLiteral(" "));
    return format.trimmed();
}

} // namespace

QString DefaultDateTimeText(const QDateTime& when, const QLocale& locale)
{
    QString text = locale.toString(when.date(), QLocale::ShortFormat);
    const QTime t = when.time();
    // Milliseconds count too, so a time just after midnight is still written.
    if (t.hour() != 0 || t.minute() != 0 || t.second() != 0 || t.msec() != 0)
        text += QLatin1Char(' ') + locale.toString(t, LongTimeFormat(locale));
    return text;
}

QStringView TrimView(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= ' ')
        ++begin;
    while (end > begin && text[end - 1].unicode() <= ' ')
        --end;
    // The result points into the caller's text, which must outlive it. For a text of blanks only,
    // begin has reached end and the view is empty.
    return text.mid(begin, end - begin);
}

int AsciiHexValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

namespace {

// Parses within [minValue, maxValue]; nullopt for anything the original conversion refused. outOfRange, when
// given, tells a well-formed integer beyond the range from a text that is no integer at all.
std::optional<int64_t> ParseInteger(const QString& text, int64_t minValue, int64_t maxValue,
                                    bool* outOfRange = nullptr)
{
    // The order is fixed: blanks, one sign, then the base prefix. "-$10" gives -16, while "$-10"
    // is refused, as is a blank after the digits.
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0')
               && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // Nothing is left for a digit: an empty text, a lone sign or a bare "$" or "0x" is no integer.
    if (i >= n)
        return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    const int64_t limit = negative ? minValue : -maxValue;
    int64_t value = 0;
    bool beyond = false;
    for (; i < n; ++i) {
        // isDigit also accepts digits of other scripts, so the test below 128 keeps this to ASCII.
        const int digit = text[i].isDigit() && text[i].unicode() < 128 ? text[i].unicode() - '0'
                          : base == 16 && text[i].toLower() >= QLatin1Char('a') && text[i].toLower() <= QLatin1Char('f')
                              ? text[i].toLower().unicode() - 'a' + 10
                              : -1;
        // Tested before the range, and the loop runs on after an overflow, so a long number with a
        // stray letter counts as no integer rather than as out of range.
        if (digit < 0 || digit >= base)
            return std::nullopt;
        // Tests before multiplying, so value cannot overflow. For "-2147483648" in 32 bits, the
        // last digit gives (-2147483648 + 8) / 10 = -214748364, which value just meets. Without
        // the sign the limit is -2147483647, the quotient is -214748363, and the number is beyond.
        // Hexadecimal follows the same range: "$FFFFFFFF" is refused in 32 bits, not read as -1.
        if (beyond || value < (limit + digit) / base)
            beyond = true;
        else
            value = value * base - digit;
    }
    if (beyond) {
        // Written only in this case, so the caller must set the flag to false beforehand.
        if (outOfRange)
            *outOfRange = true;
        return std::nullopt;
    }
    return negative ? value : -value;
}

[[noreturn]] void RaiseNotInteger(const QString& text)
{
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

} // namespace

int32_t StrToInt(const QString& text)
{
    const auto v = ParseInteger(text, INT32_MIN, INT32_MAX);
    if (!v)
        RaiseNotInteger(text);
    return static_cast<int32_t>(*v);
}

int64_t StrToInt64(const QString& text)
{
    const auto v = ParseInteger(text, INT64_MIN, INT64_MAX);
    if (!v)
        RaiseNotInteger(text);
    return *v;
}

int32_t StrToIntDef(const QString& text, int32_t fallback)
{
    const auto v = ParseInteger(text, INT32_MIN, INT32_MAX);
    // An integer too large for 32 bits gives the fallback as well, unlike in StrToPortDef.
    return v ? static_cast<int32_t>(*v) : fallback;
}

int64_t StrToInt64Def(const QString& text, int64_t fallback)
{
    const auto v = ParseInteger(text, INT64_MIN, INT64_MAX);
    return v ? *v : fallback;
}

std::optional<int32_t> TryStrToInt(const QString& text)
{
    const auto v = ParseInteger(text, INT32_MIN, INT32_MAX);
    return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
}

void CheckPort(int64_t port)
{
    // The 64-bit parameter lets a large number be refused as it is, before any narrowing could
    // turn it into a valid port.
    if (port < 1 || port > 65535)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(port));
}

int32_t StrToPortDef(const QString& text, int32_t fallback)
{
    bool outOfRange = false;
    const auto v = ParseInteger(text, INT32_MIN, INT32_MAX, &outOfRange);
    // Three outcomes: "abc" gives the fallback; "70000" parses but fails the range test below;
    // "99999999999" has no value but sets outOfRange, so it raises too. The test of v comes first
    // below because it may still be empty there.
    if (!v && !outOfRange)
        return fallback;
    if (!v || *v < 1 || *v > 65535)
        RaiseNotInteger(text);
    return static_cast<int32_t>(*v);
}

int32_t StrToPort(const QString& text)
{
    // Text that is no 32-bit integer already raises here, so only the port range is left to test.
    const int32_t port = StrToInt(text);
    // Out of range reads as the conversion's own error: the text names what was given.
    if (port < 1 || port > 65535)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return port;
}

} // namespace tarnel
