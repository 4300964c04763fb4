#include "FbValue.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"

#include <cmath>

namespace tarnel::platform {

namespace {

// The result fits for n up to 18; 10^19 is beyond the range of int64_t. Zero or a negative n gives
// 1.
int64_t Pow10(int n)
{
    int64_t p = 1;
    for (int i = 0; i < n; ++i)
        p *= 10;
    return p;
}

QString ScaledToString(int64_t v, int scale)
{
    if (scale >= 0)
        return QString::number(v);
    const int digits = -scale;
    const bool negative = v < 0;
    // Work on the unsigned magnitude so INT64_MIN prints too.
    const uint64_t magnitude = negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // Padding to one digit more than the scale guarantees a digit before the point. For -5 with
    // scale -2, "5" becomes "005", then "0.05", and the sign makes it "-0.05".
    QString text = QString::number(magnitude).rightJustified(digits + 1, QLatin1Char('0'));
    text.insert(text.size() - digits, QLatin1Char('.'));
    return negative ? QLatin1Char('-') + text : text;
}

[[noreturn]] void NotANumber(const QString& text)
{
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

}  // namespace

FbValue FbValue::scaled(int64_t unscaled, int scale)
{
    FbValue v(unscaled);
    v.m_scale = scale;
    return v;
}

FbValue FbValue::fromVariant(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return {};
    switch (v.typeId()) {
    case QMetaType::Bool:
        return FbValue(v.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return FbValue(static_cast<int64_t>(v.toLongLong()));
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return FbValue(static_cast<int64_t>(v.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return FbValue(v.toDouble());
    case QMetaType::QByteArray:
        return FbValue(v.toByteArray());
    case QMetaType::QDate:
        return FbValue(v.toDate());
    case QMetaType::QTime:
        return FbValue(v.toTime());
    case QMetaType::QDateTime:
        return FbValue(v.toDateTime());
    // QString arrives here too. A type that Qt cannot turn into text gives an empty Text value,
    // not Null.
    default:
        return FbValue(v.toString());
    }
}

QString FbValue::toString() const
{
    switch (m_kind) {
    case Kind::Null:
        return {};
    case Kind::Integer:
        return ScaledToString(m_int, m_scale);
    case Kind::Float:
        // Fifteen significant digits hide the binary rounding of a double: 0.1 + 0.2 prints as
        // 0.3.
        return QString::number(m_double, 'g', 15);
    case Kind::Boolean:
        return m_int ? QStringLiteral("True") : QStringLiteral("False");
    case Kind::Text:
        return m_text;
    case Kind::Bytes:
        // Bytes carry no character set, so they are read as Windows-1252 whatever the connection
        // uses. toBytes() returns them unchanged instead of going through this text.
        return FromWindows1252(m_bytes);
    case Kind::Date:
        return m_dateTime.date().toString(Qt::ISODate);
    case Kind::Time:
        return m_dateTime.time().toString(QStringLiteral("HH:mm:ss.zzz"));
    case Kind::TimeStamp:
        return m_dateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    }
    return {};
}

int64_t FbValue::toInt64() const
{
    switch (m_kind) {
    case Kind::Null:
        return 0;
    case Kind::Integer:
    case Kind::Boolean:
        // Integer division drops the fraction toward zero: 1299 with scale -2 gives 12, and -1299
        // gives -12.
        return m_scale >= 0 ? m_int : m_int / Pow10(-m_scale);
    case Kind::Float:
        // Floats are rounded to the nearest integer, halves away from zero, so 12.99 gives 13
        // where a scaled 12.99 gives 12.
        return static_cast<int64_t>(std::llround(m_double));
    // Text, bytes and dates are parsed from their text. Empty text, "12.5" and a date such as
    // "2024-01-31" all raise here.
    default: {
        bool ok = false;
        const QString t = toString().trimmed();
        const int64_t n = t.toLongLong(&ok);
        if (!ok)
            NotANumber(t);
        return n;
    }
    }
}

double FbValue::toDouble() const
{
    switch (m_kind) {
    case Kind::Null:
        return 0;
    case Kind::Integer:
    case Kind::Boolean:
        // The stored integer is divided once by the power of ten: 1250 with scale -2 gives 1250 /
        // 100 = 12.5.
        return m_scale >= 0 ? static_cast<double>(m_int) : static_cast<double>(m_int) / static_cast<double>(Pow10(-m_scale));
    case Kind::Float:
        return m_double;
    default: {
        bool ok = false;
        const QString t = toString().trimmed();
        const double d = t.toDouble(&ok);
        if (!ok)
            throw EConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(t));
        return d;
    }
    }
}

bool FbValue::toBool() const
{
    switch (m_kind) {
    case Kind::Null:
        return false;
    case Kind::Text: {
        // Case and outer blanks do not matter. Text outside this list, such as "yes" or "2", is
        // false and raises nothing, unlike in toInt64().
        const QString t = m_text.trimmed().toUpper();
        return t == QLatin1String("T") || t == QLatin1String("TRUE") || t == QLatin1String("1") || t == QLatin1String("Y");
    }
    default:
        return toInt64() != 0;
    }
}

QByteArray FbValue::toBytes() const
{
    if (m_kind == Kind::Bytes)
        return m_bytes;
    return toString().toUtf8();
}

QDateTime FbValue::toDateTime() const
{
    switch (m_kind) {
    case Kind::Date:
    case Kind::Time:
    case Kind::TimeStamp:
        // A Date comes back as the start of its day. A Time carries the fixed day 1858-11-17 from
        // its constructor, so only its time part has meaning.
        return m_dateTime;
    case Kind::Null:
        return {};
    default:
        // Text that is not an ISO date gives an invalid QDateTime rather than an exception, so
        // callers have to test isValid().
        return QDateTime::fromString(toString().trimmed(), Qt::ISODate);
    }
}

QVariant FbValue::toVariant() const
{
    switch (m_kind) {
    case Kind::Null:
        return {};
    case Kind::Integer:
        // Whole numbers keep all 64 bits; a scaled one becomes a double, which may not hold a long
        // decimal exactly. Use toString() where each digit counts.
        return m_scale == 0 ? QVariant(static_cast<qlonglong>(m_int)) : QVariant(toDouble());
    case Kind::Float:
        return m_double;
    case Kind::Boolean:
        return m_int != 0;
    case Kind::Text:
        return m_text;
    case Kind::Bytes:
        return m_bytes;
    case Kind::Date:
        return m_dateTime.date();
    case Kind::Time:
        return m_dateTime.time();
    case Kind::TimeStamp:
        return m_dateTime;
    }
    return {};
}

bool FbValue::operator==(const FbValue& other) const
{
    // Equality compares the stored form, not the numeric value: Integer 1 differs from Boolean
    // true, and 12.5 (125, scale -1) differs from 12.50 (1250, scale -2).
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::Null:
        return true;
    case Kind::Integer:
    case Kind::Boolean:
        return m_int == other.m_int && m_scale == other.m_scale;
    case Kind::Float:
        return m_double == other.m_double;
    case Kind::Text:
        return m_text == other.m_text;
    case Kind::Bytes:
        return m_bytes == other.m_bytes;
    default:
        return m_dateTime == other.m_dateTime;
    }
}

FbTextCodec::FbTextCodec(const QString& charSet)
{
    const QString cs = charSet.trimmed().toUpper();
    m_utf8 = cs == QLatin1String("UTF8") || cs == QLatin1String("UNICODE_FSS");
}

QString FbTextCodec::decode(const QByteArray& bytes) const
{
    return m_utf8 ? QString::fromUtf8(bytes) : FromWindows1252(bytes);
}

// Has to use the same choice as decode(), or text would not survive the trip to the server and
// back.
QByteArray FbTextCodec::encode(const QString& text) const
{
    return m_utf8 ? text.toUtf8() : ToWindows1252(text);
}

}  // namespace tarnel::platform
