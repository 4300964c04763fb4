// The values of report expressions: numbers exact or not, dates, texts and Null, and how they add and compare.
#include "ReportExpressionTree.h"

#include <cmath>

namespace tarnel::platform::expression {

namespace {

// Days a date may move by: far beyond any real report, well inside what the date types hold.
constexpr double kMaxDays = 1e7;
// The dates a database holds.
const QDate kFirstDate(1, 1, 1);
const QDate kLastDate(9999, 12, 31);

} // namespace

bool IsNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return IsReportDecimal(v);
    }
}

bool IsNull(const QVariant& v)
{
    return !v.isValid() || v.isNull();
}

namespace {

bool IsDateLike(const QVariant& v)
{
    return v.typeId() == QMetaType::QDate || v.typeId() == QMetaType::QDateTime || v.typeId() == QMetaType::QTime;
}

} // namespace

Number NumberOf(const QVariant& v)
{
    if (IsNull(v))
        return {ReportDecimal{}, 0};
    if (const auto exact = ExactNumberOf(v))
        return {exact, exact->toDouble()};
    if (IsNumber(v))
        return {std::nullopt, v.toDouble()};
    if (v.typeId() == QMetaType::QString) {
        const QString text = v.toString().trimmed();
        if (const auto exact = ReportDecimal::FromText(text))
            return {exact, exact->toDouble()};
        bool ok = false;
        const double d = text.toDouble(&ok);
        if (ok)
            return {std::nullopt, d};
    }
    const QString text = FormatValue(v, {}, {});
    throw EvalFailure{QStringLiteral("\"%1\" is not a number").arg(text.left(kMaxShownExpression))};
}

namespace {

double ToNumber(const QVariant& v)
{
    return NumberOf(v).Approx;
}

} // namespace

// An exact result: a plain integer when it is one and fits.
QVariant ExactValue(const ReportDecimal& d)
{
    if (d.Scale == 0 && d.Units >= std::numeric_limits<qint64>::min() && d.Units <= std::numeric_limits<qint64>::max())
        return QVariant(qlonglong(d.Units));
    return QVariant::fromValue(d);
}

namespace {

QVariant Sum(const Number& a, const Number& b)
{
    if (a.Exact && b.Exact)
        if (const auto sum = ReportDecimal::Add(*a.Exact, *b.Exact))
            return ExactValue(*sum);
    return a.Approx + b.Approx;
}

} // namespace

Number Negated(const Number& n)
{
    return {n.Exact ? std::optional(n.Exact->negated()) : std::nullopt, -n.Approx};
}

bool Truth(const QVariant& v)
{
    if (IsNull(v))
        return false;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    if (const auto exact = ExactNumberOf(v))
        return exact->Units != 0;
    if (IsNumber(v))
        return v.toDouble() != 0;
    return v.toBool();
}

namespace {

// A date and time as the database holds it, a wall-clock value: counted in UTC, which has no gaps or repeated
// hours, whatever zone the program runs in.
QDateTime AsDateTime(const QVariant& v)
{
    if (v.typeId() == QMetaType::QDate)
        return QDateTime(v.toDate(), QTime(0, 0), Qt::UTC);
    if (v.typeId() == QMetaType::QTime)
        return QDateTime(QDate(1899, 12, 30), v.toTime(), Qt::UTC);
    const QDateTime dt = v.toDateTime();
    return dt.timeSpec() == Qt::UTC ? dt : QDateTime(dt.date(), dt.time(), Qt::UTC);
}

// A date moved by a number of days, as the Windows programs' date arithmetic does.
QVariant AddDays(const QVariant& date, double days)
{
    if (!std::isfinite(days) || std::fabs(days) > kMaxDays)
        throw EvalFailure{QStringLiteral("the date is moved too far")};
    QVariant moved;
    QDate day;
    if (date.typeId() == QMetaType::QDate && days == std::floor(days)) {
        day = date.toDate().addDays(qint64(days));
        moved = day;
    } else {
        const QDateTime dt = AsDateTime(date).addMSecs(qint64(std::llround(days * 86400000.0)));
        day = dt.date();
        moved = dt;
    }
    if (!day.isValid() || day < kFirstDate || day > kLastDate)
        throw EvalFailure{QStringLiteral("the date leaves the range 01/01/0001 to 31/12/9999")};
    return moved;
}

// Arithmetic with a Null next to a date has no value.
bool NullBesideDate(const QVariant& l, const QVariant& r)
{
    return (IsNull(l) && IsDateLike(r)) || (IsDateLike(l) && IsNull(r));
}
} // namespace

QVariant Plus(const QVariant& l, const QVariant& r)
{
    if (NullBesideDate(l, r))
        return {};
    if (IsNumber(l) && IsNumber(r))
        return Sum(NumberOf(l), NumberOf(r));
    if (IsDateLike(l) && l.typeId() != QMetaType::QTime && IsNumber(r))
        return AddDays(l, ToNumber(r));
    return FormatValue(l, {}, {}) + FormatValue(r, {}, {});
}

QVariant Minus(const QVariant& l, const QVariant& r)
{
    if (NullBesideDate(l, r))
        return {};
    if (IsDateLike(l) && IsDateLike(r))
        return double(AsDateTime(r).msecsTo(AsDateTime(l))) / 86400000.0;
    if (IsDateLike(l) && l.typeId() != QMetaType::QTime)
        return AddDays(l, -ToNumber(r));
    return Sum(NumberOf(l), Negated(NumberOf(r)));
}

namespace {

int Sign(double d)
{
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

} // namespace

// -1, 0 or 1; Null is the empty text next to a text and 0 next to a number. Next to a date it is neither
// before nor after it: nullopt.
std::optional<int> Compare(const QVariant& l, const QVariant& r)
{
    const bool ln = IsNull(l);
    const bool rn = IsNull(r);
    if (ln && rn)
        return 0;
    if (NullBesideDate(l, r))
        return std::nullopt;
    const auto numeric = [](const QVariant& v) { return IsNumber(v) || v.typeId() == QMetaType::Bool; };
    if ((ln || numeric(l)) && (rn || numeric(r))) {
        const Number a = NumberOf(l);
        const Number b = NumberOf(r);
        if (a.Exact && b.Exact)
            return ReportDecimal::Compare(*a.Exact, *b.Exact);
        return Sign(a.Approx - b.Approx);
    }
    if (IsDateLike(l) && IsDateLike(r)) {
        const QDateTime a = AsDateTime(l);
        const QDateTime b = AsDateTime(r);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    if (numeric(l) || numeric(r)) {
        const QVariant& text = numeric(l) ? r : l;
        bool ok = false;
        const double d = text.toString().trimmed().toDouble(&ok);
        if (ok)
            return numeric(l) ? Sign(ToNumber(l) - d) : Sign(d - ToNumber(r));
    }
    const QString a = ln ? QString() : FormatValue(l, {}, {});
    const QString b = rn ? QString() : FormatValue(r, {}, {});
    return Sign(a.compare(b));
}

} // namespace tarnel::platform::expression
