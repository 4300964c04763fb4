/*
 * Replaces control characters in text and converts text to 32-bit and 64-bit integers. One parser
 * serves the four conversions: each passes its range and gets back a value or nothing. The strict
 * pair turns nothing into EConvertError, the other pair into the caller's fallback.
 */
#include "Tarnel.Strings.h"

#include "Tarnel.Exceptions.h"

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

namespace {

// Parses within [minValue, maxValue]; nullopt for anything the original conversion refused.
std::optional<int64_t> ParseInteger(const QString& text, int64_t minValue, int64_t maxValue)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    // Only leading blanks are skipped; a tab or a trailing blank reaches the digit loop and is
    // refused.
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    // The prefix follows the sign, so "-$10" gives -16.
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0')
               && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // Empty text, a lone sign and a bare prefix such as "0x" hold no digit.
    if (i >= n)
        return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    const int64_t limit = negative ? minValue : -maxValue;
    int64_t value = 0;
    for (; i < n; ++i) {
        const int digit = text[i].isDigit() && text[i].unicode() < 128 ? text[i].unicode() - '0'
                          : base == 16 && text[i].toLower() >= QLatin1Char('a') && text[i].toLower() <= QLatin1Char('f')
                              ? text[i].toLower().unicode() - 'a' + 10
                              : -1;
        if (digit < 0 || digit >= base)
            return std::nullopt;
        // Tested before the multiplication, which could overflow. With limit -2147483647 and value
        // -214748364, digit 7 gives the bound -214748364 and passes; digit 8 gives -214748363 and
        // is refused.
        if (value < (limit + digit) / base)
            return std::nullopt;
        value = value * base - digit;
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
    // The range passed above makes the narrowing lossless.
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
    return v ? static_cast<int32_t>(*v) : fallback;
}

int64_t StrToInt64Def(const QString& text, int64_t fallback)
{
    const auto v = ParseInteger(text, INT64_MIN, INT64_MAX);
    return v ? *v : fallback;
}

} // namespace tarnel
