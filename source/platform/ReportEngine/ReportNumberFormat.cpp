// The display formats of a memo: numbers in the Windows programs' Format and FormatFloat forms, dates in their
// date letters, and Booleans as two words.
#include "ReportExpressionTree.h"

#include "ReportTemplate.h"

#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace tarnel::platform {

using namespace expression;

namespace {

// The Windows programs' date letters in Qt's form: "m" is the month, or the minute right after an hour;
// "n" is the minute.
QString QtDateFormat(const QString& f)
{
    QString out;
    // Set by an hour letter, kept across separators and cleared by any other letter: the mm in
    // "hh:mm" is minutes, in "dd/mm/yyyy" the month. Three or more m are a month even after an
    // hour.
    bool afterHour = false;
    for (qsizetype i = 0; i < f.size();) {
        const QChar c = f[i];
        qsizetype run = 1;
        while (i + run < f.size() && f[i + run] == c)
            ++run;
        if (c == QLatin1Char('m'))
            out += QString(run, afterHour && run <= 2 ? QLatin1Char('m') : QLatin1Char('M'));
        else if (c == QLatin1Char('n'))
            out += QString(run, QLatin1Char('m'));
        else if (f.mid(i, 5).compare(QLatin1String("am/pm"), Qt::CaseInsensitive) == 0) {
            // The whole word is taken in one step, or its m letters would be read as months. With
            // AP in the format, Qt counts h from 1 to 12.
            out += QLatin1String("AP");
            run = 5;
        } else
            out += f.mid(i, run);
        if (c == QLatin1Char('h'))
            afterHour = true;
        else if (c.isLetter())
            afterHour = false;
        i += run;
    }
    return out;
}

[[noreturn]] void FormatTooLarge(const QString& format)
{
    // Only the start of the format is quoted, so an overlong one does not fill the message.
    throw EReportTemplateError(
        QStringLiteral("The display format \"%1\" asks for more than %2 characters or %3 digits")
            .arg(format.left(kMaxShownExpression))
            .arg(kMaxFormatWidth)
            .arg(kMaxFormatPrecision));
}

// A width or precision of a format: digits only, within its bound.
int FormatBound(const QString& digits, int bound, const QString& format)
{
    // The length is tested first because toInt gives 0 for a number too large for it, which would
    // pass the bound. No digits at all also give 0, which for a width means no padding.
    if (digits.size() > 4 || digits.toInt() > bound)
        FormatTooLarge(format);
    return digits.toInt();
}

// A number to write: an exact one keeps every digit in the fixed forms; the exponent forms go through a double.
class NumberText {
public:
    explicit NumberText(double v) : m_approx(v) {}
    explicit NumberText(const ReportDecimal& d) : m_exact(d), m_approx(d.toDouble()) {}

    double approx() const { return m_approx; }

    // With `decimals` places, halves away from zero; thousands separated by commas when `grouped`.
    QString fixed(int decimals, bool grouped) const
    {
        if (!m_exact) {
            if (!grouped)
                return QString::number(m_approx, 'f', decimals);
            QLocale c = QLocale::c();
            // The C locale leaves out group separators by default; clearing its options brings the
            // commas in.
            c.setNumberOptions({});
            return c.toString(m_approx, 'f', decimals);
        }
        QString text;
        // Fewer places than the number has mean rounding. More are added to the text as zeros:
        // 12.5 with three places gets "00" and becomes 12.500, while 7 with two gets a point first
        // and becomes 7.00.
        if (decimals <= m_exact->Scale) {
            text = m_exact->withScale(decimals)->toString();
        } else {
            text = m_exact->toString();
            if (m_exact->Scale == 0)
                text += QLatin1Char('.');
            text += QString(decimals - m_exact->Scale, QLatin1Char('0'));
        }
        // Works from the point to the left, so an insertion does not shift the places still to
        // come. In "-1234567.50" the point is at 8: commas go in at 5 and 2, giving
        // "-1,234,567.50". Stopping at first keeps a comma from following the sign.
        if (grouped) {
            const qsizetype first = text.startsWith(QLatin1Char('-')) ? 1 : 0;
            qsizetype point = text.indexOf(QLatin1Char('.'));
            if (point < 0)
                point = text.size();
            for (qsizetype at = point - 3; at > first; at -= 3)
                text.insert(at, QLatin1Char(','));
        }
        return text;
    }

    // Doubles round halves away from zero. The bound of 9.2e18 lies just under the largest 64-bit
    // integer, about 9.22e18, so the conversion cannot overflow; infinities and NaN take the other
    // branch.
    QString integer() const
    {
        if (m_exact)
            return fixed(0, false);
        // Beyond 64-bit integers the rounded value is written out in full.
        return std::isfinite(m_approx) && std::fabs(m_approx) < 9.2e18 ? QString::number(qint64(std::llround(m_approx)))
                                                                        : QString::number(m_approx, 'f', 0);
    }

private:
    // Empty for a value that came as a double; m_approx is set in both cases.
    std::optional<ReportDecimal> m_exact;
    double m_approx;
};

// FormatFloat patterns: "0", "0.00", "#,##0.00".
QString FormatFloatPattern(const NumberText& v, const QString& pattern)
{
    // Two things are read from the pattern: how many 0 or # signs follow the first point, and
    // whether a comma occurs. "#,##0.00" turns 1234.5 into 1,234.50.
    const qsizetype dot = pattern.indexOf(QLatin1Char('.'));
    int decimals = 0;
    if (dot >= 0)
        for (qsizetype i = dot + 1;
             i < pattern.size() && (pattern[i] == QLatin1Char('0') || pattern[i] == QLatin1Char('#')); ++i)
            if (++decimals > kMaxFormatPrecision)
                FormatTooLarge(pattern);
    return v.fixed(decimals, pattern.contains(QLatin1Char(',')));
}

QString FormatNumber(const NumberText& v, const QString& f)
{
    // Captures the text before the percent sign, the minus, the width, the precision, the kind
    // letter and the text after it. A format that does not match is taken as a FormatFloat
    // pattern.
    static const QRegularExpression printf(QStringLiteral("^(.*?)%(-?)(\\d*)(?:\\.(\\d+))?([dfgnemDFGNEM])(.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const auto m = printf.match(f);
    if (!m.hasMatch())
        return FormatFloatPattern(v, f);
    const int width = FormatBound(m.captured(3), kMaxFormatWidth, f);
    const bool left = !m.captured(2).isEmpty();
    // -1 stands for no precision given, and each kind then picks its own: 15 for e and g, 2 for n,
    // f and m. The kind d does not use it.
    const int prec = m.captured(4).isEmpty() ? -1 : FormatBound(m.captured(4), kMaxFormatPrecision, f);
    const QChar kind = m.captured(5).at(0).toLower();
    QString body;
    switch (kind.unicode()) {
    case 'd':
        body = v.integer();
        break;
    case 'e':
        body = QString::number(v.approx(), 'e', prec < 0 ? 15 : prec);
        break;
    case 'n':
        body = v.fixed(prec < 0 ? 2 : prec, true);
        break;
    case 'g':
        body = QString::number(v.approx(), 'g', prec < 0 ? 15 : qMax(1, prec));
        break;
    default: // f, m
        body = v.fixed(prec < 0 ? 2 : prec, false);
        break;
    }
    // The width is a minimum and a minus pads on the right: "%10.2f" puts three spaces before
    // 1234.50, while a longer text is left whole.
    body = left ? body.leftJustified(width) : body.rightJustified(width);
    return m.captured(1) + body + m.captured(6);
}

} // namespace

// A format is used only when its kind suits the value; otherwise the value falls through to the
// plain forms below. Null gives an empty text.
QString FormatValue(const QVariant& value, const QString& formatKind, const QString& formatStr)
{
    if (!value.isValid() || value.isNull())
        return {};
    if (!formatStr.isEmpty()) {
        if (formatKind == QLatin1String("fkNumeric") && IsNumber(value)) {
            // An exact decimal stays exact, so its digits do not pass through a double in the
            // fixed forms.
            const auto exact = ExactNumberOf(value);
            return FormatNumber(exact ? NumberText(*exact) : NumberText(value.toDouble()), formatStr);
        }
        if (formatKind == QLatin1String("fkDateTime")) {
            if (value.typeId() == QMetaType::QDate)
                return value.toDate().toString(QtDateFormat(formatStr));
            if (value.typeId() == QMetaType::QTime)
                return value.toTime().toString(QtDateFormat(formatStr));
            if (value.typeId() == QMetaType::QDateTime)
                return value.toDateTime().toString(QtDateFormat(formatStr));
        }
        if (formatKind == QLatin1String("fkBoolean")) {
            // The word for false comes first: "No,Yes" shows Yes for true. If a word is missing,
            // True or False stands in.
            const QStringList both = formatStr.split(QLatin1Char(','));
            const bool b = Truth(value);
            return both.value(b ? 1 : 0, b ? QStringLiteral("True") : QStringLiteral("False"));
        }
    }
    if (IsReportDecimal(value))
        return value.value<ReportDecimal>().toString();
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        // Fifteen significant digits hide the noise of binary fractions: 0.1 + 0.2 shows as 0.3.
        return QString::number(value.toDouble(), 'g', 15);
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("dd/MM/yyyy"));
    case QMetaType::QTime:
        return value.toTime().toString(QStringLiteral("HH:mm:ss"));
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        // A time of exactly midnight is taken as a date alone.
        return dt.time() == QTime(0, 0) ? dt.toString(QStringLiteral("dd/MM/yyyy"))
                                        : dt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    }
    default:
        return value.toString();
    }
}

} // namespace tarnel::platform
