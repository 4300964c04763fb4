// A typed value read from or bound to a statement: Null, scaled integers, floating point, text, bytes,
// dates and times.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QVariant>
#include <cstdint>

namespace tarnel::platform {

class FbValue {
public:
    enum class Kind { Null, Integer, Float, Text, Bytes, Date, Time, TimeStamp, Boolean };

    FbValue() = default;  // Null
    FbValue(int32_t v) : m_kind(Kind::Integer), m_int(v) {}
    FbValue(long v) : m_kind(Kind::Integer), m_int(v) {}
    FbValue(long long v) : m_kind(Kind::Integer), m_int(static_cast<int64_t>(v)) {}
    FbValue(double v) : m_kind(Kind::Float), m_double(v) {}
    FbValue(bool v) : m_kind(Kind::Boolean), m_int(v ? 1 : 0) {}
    FbValue(const QString& v) : m_kind(Kind::Text), m_text(v) {}
    FbValue(const char* v) : m_kind(Kind::Text), m_text(QString::fromUtf8(v)) {}
    FbValue(const QByteArray& v) : m_kind(Kind::Bytes), m_bytes(v) {}
    FbValue(const QDate& v) : m_kind(Kind::Date), m_dateTime(v.startOfDay()) {}
    FbValue(const QTime& v) : m_kind(Kind::Time), m_dateTime(QDate(1858, 11, 17), v) {}
    FbValue(const QDateTime& v) : m_kind(Kind::TimeStamp), m_dateTime(v) {}

    // A scaled number: the value is unscaled * 10^scale (scale <= 0), as NUMERIC and DECIMAL hold it.
    static FbValue scaled(int64_t unscaled, int scale);
    // From a QVariant: invalid or null variants become Null; numbers, texts, bytes, dates and times map to
    // their kinds. Anything else is converted to text.
    static FbValue fromVariant(const QVariant& v);

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }
    int scale() const { return m_scale; }
    // The integer as stored, before scaling (Integer kind).
    int64_t unscaled() const { return m_int; }

    // Conversions. toString gives the exact decimal text of a scaled number ("12.50"), ISO text for dates
    // ("2024-01-31", "13:45:00.000", "2024-01-31 13:45:00.000"), "" for Null. The numeric conversions raise
    // EConvertError for text that is not a number.
    QString toString() const;
    int64_t toInt64() const;
    double toDouble() const;
    bool toBool() const;
    QByteArray toBytes() const;  // Text as UTF-8
    QDateTime toDateTime() const;
    QVariant toVariant() const;

    bool operator==(const FbValue& other) const;

private:
    Kind m_kind = Kind::Null;
    int64_t m_int = 0;
    int m_scale = 0;
    double m_double = 0;
    QString m_text;
    QByteArray m_bytes;
    QDateTime m_dateTime;
};

// How text travels to and from the server for a connection character set: UTF8 and UNICODE_FSS as UTF-8,
// everything else (NONE first of all) as Windows-1252 bytes.
class FbTextCodec {
public:
    explicit FbTextCodec(const QString& charSet = {});
    QString decode(const QByteArray& bytes) const;
    QByteArray encode(const QString& text) const;
    bool isUtf8() const { return m_utf8; }

private:
    bool m_utf8 = false;
};

}  // namespace tarnel::platform
