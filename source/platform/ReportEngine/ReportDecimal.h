// An exact number as NUMERIC, DECIMAL and BIGINT columns hold it: an integer of units and a count of decimals.
// A report adds, compares, totals and formats these without passing through a double, so every digit the
// database holds is the digit printed.
#pragma once

#include <QDataStream>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <optional>

namespace tarnel::platform {

inline constexpr int kMaxDecimalScale = 18;

// Room for 38 digits; GCC's and Clang's own type.
__extension__ typedef __int128 ReportInt128;
__extension__ typedef unsigned __int128 ReportUInt128;

struct ReportDecimal {
    ReportInt128 Units = 0;
    int Scale = 0; // decimals, 0 to kMaxDecimalScale

    static ReportDecimal Of(qint64 units, int scale = 0) { return {units, scale}; }
    // "-12.50", "7": the exact value; nullopt for any other text or more than kMaxDecimalScale decimals.
    static std::optional<ReportDecimal> FromText(QStringView text);

    // Every decimal of Scale: "12.50".
    QString toString() const;
    double toDouble() const;
    bool isNegative() const { return Units < 0; }
    ReportDecimal negated() const { return {-Units, Scale}; }
    // To `decimals` places, halves away from zero (decimals below Scale round; above it add zeros); nullopt
    // when the result has no room.
    std::optional<ReportDecimal> withScale(int decimals) const;
    // Trailing zeros dropped, down to `minScale` decimals.
    ReportDecimal trimmed(int minScale) const;

    // nullopt when the result passes what the type holds (38 digits).
    static std::optional<ReportDecimal> Add(const ReportDecimal& a, const ReportDecimal& b);
    // a / n rounded to `decimals` places, halves away from zero; n > 0.
    static std::optional<ReportDecimal> Divide(const ReportDecimal& a, qint64 n, int decimals);
    static int Compare(const ReportDecimal& a, const ReportDecimal& b);

    friend bool operator==(const ReportDecimal& a, const ReportDecimal& b) { return Compare(a, b) == 0; }
    friend bool operator!=(const ReportDecimal& a, const ReportDecimal& b) { return Compare(a, b) != 0; }
    friend bool operator<(const ReportDecimal& a, const ReportDecimal& b) { return Compare(a, b) < 0; }
};

QDataStream& operator<<(QDataStream& out, const ReportDecimal& d);
QDataStream& operator>>(QDataStream& in, ReportDecimal& d);

// The value as an exact number: integers, Booleans and ReportDecimal; nullopt for anything else.
std::optional<ReportDecimal> ExactNumberOf(const QVariant& v);
bool IsReportDecimal(const QVariant& v);
// A scaled integer of the database (units * 10^-scale) as a report value: a plain integer when it has no
// decimals.
QVariant ScaledReportValue(qint64 units, int scale);
// Makes the type known by name, so rows kept in a temporary file read back; done before the first row.
void RegisterReportDecimal();

} // namespace tarnel::platform

Q_DECLARE_METATYPE(tarnel::platform::ReportDecimal)
