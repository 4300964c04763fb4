/*
 * Does base-ten arithmetic on numbers held as a 128-bit integer of units and a count of decimals,
 * so 12.50 is 1250 units at scale 2. Two operands are brought to a common scale and then handled
 * as integers; dropping decimals rounds once, halves away from zero. An operation that finds no
 * room for its result gives nullopt and leaves the fallback to the caller. The last part carries
 * such numbers through QDataStream and QVariant, where a database integer without decimals becomes
 * a plain integer instead.
 */
#include "ReportDecimal.h"

#include <cmath>

namespace tarnel::platform {

namespace {

using Int128 = ReportInt128;
using UInt128 = ReportUInt128;

// 10^38 - 1: every value of 38 digits fits, and twice it still fits the 128-bit type.
constexpr Int128 Pow10(int n)
{
    // n may run to 38: the signed 128-bit type ends near 1.7 * 10^38, so 10^39 would overflow it.
    Int128 p = 1;
    for (int i = 0; i < n; ++i)
        p *= 10;
    return p;
}
constexpr Int128 kMaxUnits = Pow10(38) - 1;

bool InRange(Int128 v)
{
    return v <= kMaxUnits && v >= -kMaxUnits;
}

QString Digits(UInt128 v)
{
    if (v == 0)
        return QStringLiteral("0");
    // Filled from the end, lowest digit first. 2^128 has 39 digits, so 48 places are enough.
    char buffer[48];
    int at = sizeof buffer;
    while (v > 0) {
        buffer[--at] = char('0' + int(v % 10));
        v /= 10;
    }
    return QString::fromLatin1(buffer + at, int(sizeof buffer) - at);
}

// a * 10^n, or nullopt past the range.
std::optional<Int128> Scaled(Int128 a, int n)
{
    for (int i = 0; i < n; ++i) {
        // Tested before the multiplication, so the product cannot pass kMaxUnits.
        if (a > kMaxUnits / 10 || a < -kMaxUnits / 10)
            return std::nullopt;
        a *= 10;
    }
    return a;
}

// a / d, halves away from zero.
Int128 DivideRounded(Int128 a, Int128 d)
{
    const Int128 q = a / d;
    const Int128 r = a % d;
    const Int128 twice = (r < 0 ? -r : r) * 2;
    // For -25 / 10, q is -2 and r is -5; twice 5 reaches 10, so the result is -3. The sign is
    // taken from a because q is 0 for -5 / 10. d must be positive.
    if (twice >= d)
        return a < 0 ? q - 1 : q + 1;
    return q;
}

} // namespace

std::optional<ReportDecimal> ReportDecimal::FromText(QStringView text)
{
    qsizetype at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == QLatin1Char('-') || text[at] == QLatin1Char('+')))
        negative = text[at++] == QLatin1Char('-');
    Int128 units = 0;
    int scale = 0;
    int digits = 0;
    bool point = false;
    for (; at < text.size(); ++at) {
        const QChar c = text[at];
        if (c == QLatin1Char('.') && !point) {
            point = true;
            continue;
        }
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        if (units > kMaxUnits / 10)
            return std::nullopt;
        units = units * 10 + (c.unicode() - '0');
        ++digits;
        if (point && ++scale > kMaxDecimalScale)
            return std::nullopt;
    }
    // "5." and ".5" pass; a lone sign or point does not.
    if (digits == 0)
        return std::nullopt;
    return ReportDecimal{negative ? -units : units, scale};
}

QString ReportDecimal::toString() const
{
    const bool negative = Units < 0;
    const UInt128 magnitude = negative ? UInt128(-Units) : UInt128(Units);
    QString text = Digits(magnitude);
    if (Scale > 0) {
        // For -5 units at scale 2, "5" grows to "005" so that a digit stands before the point:
        // -0.05.
        text = text.rightJustified(Scale + 1, QLatin1Char('0'));
        text.insert(text.size() - Scale, QLatin1Char('.'));
    }
    return negative ? QLatin1Char('-') + text : text;
}

double ReportDecimal::toDouble() const
{
    // Through the text, so the double is the one nearest the exact value.
    return toString().toDouble();
}

std::optional<ReportDecimal> ReportDecimal::withScale(int decimals) const
{
    if (decimals >= Scale) {
        const auto units = Scaled(Units, decimals - Scale);
        if (!units)
            return std::nullopt;
        return ReportDecimal{*units, decimals};
    }
    return ReportDecimal{DivideRounded(Units, Pow10(Scale - decimals)), decimals};
}

ReportDecimal ReportDecimal::trimmed(int minScale) const
{
    ReportDecimal d = *this;
    // Zero passes the test too, so 0.000 shrinks to minScale; 1.2500 with minScale 1 stops at
    // 1.25.
    while (d.Scale > minScale && d.Units % 10 == 0) {
        d.Units /= 10;
        --d.Scale;
    }
    return d;
}

std::optional<ReportDecimal> ReportDecimal::Add(const ReportDecimal& a, const ReportDecimal& b)
{
    const int scale = qMax(a.Scale, b.Scale);
    const auto x = a.withScale(scale);
    const auto y = b.withScale(scale);
    if (!x || !y)
        return std::nullopt;
    const Int128 sum = x->Units + y->Units; // both within 10^38, so no overflow of the type
    if (!InRange(sum))
        return std::nullopt;
    return ReportDecimal{sum, scale};
}

std::optional<ReportDecimal> ReportDecimal::Divide(const ReportDecimal& a, qint64 n, int decimals)
{
    if (n <= 0 || decimals < 0 || decimals > kMaxDecimalScale)
        return std::nullopt;
    // Rounded once: the dividend widened to the places asked for, or the divisor widened by the places dropped.
    if (decimals >= a.Scale) {
        const auto x = a.withScale(decimals);
        if (!x)
            return std::nullopt;
        return ReportDecimal{DivideRounded(x->Units, n), decimals};
    }
    // 1.25 / 2 to one place is 125 / 20, which rounds to 6 and gives 0.6. Rounding 1.25 to 1.3
    // first would give 0.7.
    return ReportDecimal{DivideRounded(a.Units, Int128(n) * Pow10(a.Scale - decimals)), decimals};
}

int ReportDecimal::Compare(const ReportDecimal& a, const ReportDecimal& b)
{
    const int scale = qMax(a.Scale, b.Scale);
    // The side that already has the common scale keeps its units, so at most one of x and y is
    // empty.
    const auto x = a.withScale(scale);
    const auto y = b.withScale(scale);
    if (x && y)
        return x->Units < y->Units ? -1 : x->Units > y->Units ? 1 : 0;
    // One side past the range at the common scale: it is the larger in magnitude.
    const ReportDecimal& wide = x ? b : a;
    const int sign = wide.Units < 0 ? -1 : 1;
    return x ? -sign : sign;
}

QDataStream& operator<<(QDataStream& out, const ReportDecimal& d)
{
    const UInt128 u = UInt128(d.Units);
    return out << quint64(u >> 64) << quint64(u) << qint32(d.Scale);
}

QDataStream& operator>>(QDataStream& in, ReportDecimal& d)
{
    quint64 high = 0;
    quint64 low = 0;
    qint32 scale = 0;
    in >> high >> low >> scale;
    const Int128 units = Int128((UInt128(high) << 64) | low);
    // Bytes that make no valid number mark the stream as corrupt and leave d at zero, so the
    // ranges the arithmetic relies on also hold for numbers read back.
    if (scale < 0 || scale > kMaxDecimalScale || !InRange(units)) {
        in.setStatus(QDataStream::ReadCorruptData);
        d = {};
        return in;
    }
    d = {units, scale};
    return in;
}

std::optional<ReportDecimal> ExactNumberOf(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
        return ReportDecimal{v.toLongLong(), 0};
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // Read as unsigned, since values above 2^63 - 1 do not fit qint64.
        return ReportDecimal{Int128(v.toULongLong()), 0};
    case QMetaType::Bool:
        return ReportDecimal{v.toBool() ? 1 : 0, 0};
    default:
        if (IsReportDecimal(v))
            return v.value<ReportDecimal>();
        return std::nullopt;
    }
}

bool IsReportDecimal(const QVariant& v)
{
    // The id of a declared type is not a compile-time constant, so this cannot be a case label in
    // ExactNumberOf.
    return v.metaType() == QMetaType::fromType<ReportDecimal>();
}

QVariant ScaledReportValue(qint64 units, int scale)
{
    // scale is a power of ten with its sign: 1250 with -2 is 12.50, with 0 the integer 1250.
    if (scale == 0)
        return QVariant(qlonglong(units));
    if (scale > 0 || -scale > kMaxDecimalScale) // never from Firebird, whose scales run from 0 to -18
        return QVariant(double(units) * std::pow(10.0, scale));
    return QVariant::fromValue(ReportDecimal{units, -scale});
}

void RegisterReportDecimal()
{
    qRegisterMetaType<ReportDecimal>();
}

} // namespace tarnel::platform
