#include "ReportExpression.h"

#include "ReportTemplate.h"

#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace tarnel::platform {

namespace {

[[noreturn]] void Fail(const QString& expression, const QString& why)
{
    throw EReportTemplateError(QStringLiteral("Cannot evaluate [%1]: %2").arg(expression, why));
}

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
    case QMetaType::Long:
        return true;
    default:
        return false;
    }
}

class Parser {
public:
    Parser(const QString& text, const ExpressionContext& ctx) : m_text(text), m_ctx(ctx) {}

    QVariant parse()
    {
        QVariant v = sum();
        skip();
        if (m_at != m_text.size())
            Fail(m_text, QStringLiteral("unexpected \"%1\"").arg(m_text.mid(m_at)));
        return v;
    }

private:
    void skip()
    {
        while (m_at < m_text.size() && m_text[m_at].isSpace())
            ++m_at;
    }
    bool eat(QChar c)
    {
        skip();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    QVariant sum()
    {
        QVariant left = term();
        while (eat(QLatin1Char('+'))) {
            const QVariant right = term();
            if (IsNumber(left) && IsNumber(right))
                left = left.toDouble() + right.toDouble();
            else
                left = FormatValue(left, {}, {}) + FormatValue(right, {}, {});
        }
        return left;
    }

    QVariant term()
    {
        skip();
        if (m_at >= m_text.size())
            Fail(m_text, QStringLiteral("a value is missing"));
        const QChar c = m_text[m_at];
        if (c == QLatin1Char('\'')) {
            QString s;
            ++m_at;
            for (;;) {
                if (m_at >= m_text.size())
                    Fail(m_text, QStringLiteral("a string is not closed"));
                if (m_text[m_at] == QLatin1Char('\'')) {
                    if (m_at + 1 < m_text.size() && m_text[m_at + 1] == QLatin1Char('\'')) {
                        s += QLatin1Char('\'');
                        m_at += 2;
                        continue;
                    }
                    ++m_at;
                    return s;
                }
                s += m_text[m_at++];
            }
        }
        if (c == QLatin1Char('(')) {
            ++m_at;
            const QVariant v = sum();
            if (!eat(QLatin1Char(')')))
                Fail(m_text, QStringLiteral("a \")\" is missing"));
            return v;
        }
        if (c.isDigit()) {
            const qsizetype start = m_at;
            while (m_at < m_text.size() && (m_text[m_at].isDigit() || m_text[m_at] == QLatin1Char('.')))
                ++m_at;
            return m_text.mid(start, m_at - start).toDouble();
        }
        if (c == QLatin1Char('<')) {
            ++m_at;
            const QVariant v = field();
            if (!eat(QLatin1Char('>')))
                Fail(m_text, QStringLiteral("a \">\" is missing"));
            return v;
        }
        const qsizetype start = m_at;
        while (m_at < m_text.size()
               && (m_text[m_at].isLetterOrNumber() || m_text[m_at] == QLatin1Char('_')
                   || m_text[m_at] == QLatin1Char('#')))
            ++m_at;
        const QString word = m_text.mid(start, m_at - start);
        if (word.isEmpty())
            Fail(m_text, QStringLiteral("unexpected \"%1\"").arg(c));
        skip();
        if (m_at < m_text.size() && m_text[m_at] == QLatin1Char('.')) {
            m_at = start;
            return field();
        }
        const QString upper = word.toUpper();
        if (upper == QLatin1String("DATE"))
            return m_ctx.Now.date();
        if (upper == QLatin1String("TIME"))
            return m_ctx.Now.time();
        if (upper == QLatin1String("NOW"))
            return m_ctx.Now;
        if (upper == QLatin1String("PAGE#"))
            return m_ctx.Page;
        if (upper == QLatin1String("TOTALPAGES#"))
            return kTotalPagesMark;
        if (upper == QLatin1String("LINE#"))
            return m_ctx.Line;
        if (upper == QLatin1String("SUM") || upper == QLatin1String("COUNT") || upper == QLatin1String("MIN")
            || upper == QLatin1String("MAX") || upper == QLatin1String("AVG"))
            return aggregate(upper);
        Fail(m_text, QStringLiteral("\"%1\" is not known").arg(word));
    }

    // DataSet."Field" or DataSet.Field, the data set being the report's one.
    QVariant field()
    {
        skip();
        const qsizetype start = m_at;
        while (m_at < m_text.size() && m_text[m_at] != QLatin1Char('.'))
            ++m_at;
        const QString set = m_text.mid(start, m_at - start).trimmed();
        if (m_at >= m_text.size())
            Fail(m_text, QStringLiteral("a field is expected"));
        ++m_at;
        QString name;
        if (m_at < m_text.size() && m_text[m_at] == QLatin1Char('"')) {
            const qsizetype end = m_text.indexOf(QLatin1Char('"'), m_at + 1);
            if (end < 0)
                Fail(m_text, QStringLiteral("a field name is not closed"));
            name = m_text.mid(m_at + 1, end - m_at - 1);
            m_at = end + 1;
        } else {
            const qsizetype s = m_at;
            while (m_at < m_text.size() && (m_text[m_at].isLetterOrNumber() || m_text[m_at] == QLatin1Char('_')))
                ++m_at;
            name = m_text.mid(s, m_at - s);
        }
        if (!m_ctx.Data || set.compare(m_ctx.Data->Name, Qt::CaseInsensitive) != 0)
            Fail(m_text, QStringLiteral("the data set \"%1\" is not known").arg(set));
        const int index = m_ctx.Data->FieldIndex(name);
        if (index < 0)
            Fail(m_text, QStringLiteral("the field \"%1\" is not known").arg(name));
        if (m_ctx.Row < 0 || m_ctx.Row >= m_ctx.Data->Rows.size())
            return {};
        return m_ctx.Data->Rows[m_ctx.Row].value(index);
    }

    // SUM(expr, Band[, flags]); COUNT(Band).
    QVariant aggregate(const QString& name)
    {
        if (!eat(QLatin1Char('(')))
            Fail(m_text, QStringLiteral("\"(\" is missing after %1").arg(name));
        int depth = 1;
        const qsizetype start = m_at;
        qsizetype comma = -1;
        bool quoted = false;
        while (m_at < m_text.size() && depth > 0) {
            const QChar ch = m_text[m_at];
            if (ch == QLatin1Char('\''))
                quoted = !quoted;
            else if (!quoted && ch == QLatin1Char('('))
                ++depth;
            else if (!quoted && ch == QLatin1Char(')'))
                --depth;
            else if (!quoted && depth == 1 && ch == QLatin1Char(',') && comma < 0)
                comma = m_at;
            ++m_at;
        }
        if (depth != 0)
            Fail(m_text, QStringLiteral("a \")\" is missing"));
        const QString args = m_text.mid(start, m_at - 1 - start);
        if (name == QLatin1String("COUNT"))
            return m_ctx.RangeTo - m_ctx.RangeFrom;
        const QString inner = comma < 0 ? args : m_text.mid(start, comma - start);
        double total = 0;
        double best = 0;
        int n = 0;
        for (int row = m_ctx.RangeFrom; row < m_ctx.RangeTo; ++row) {
            ExpressionContext c = m_ctx;
            c.Row = row;
            const QVariant v = Parser(inner, c).parse();
            if (!v.isValid() || v.isNull())
                continue;
            const double d = v.toDouble();
            if (n == 0 || (name == QLatin1String("MIN") && d < best) || (name == QLatin1String("MAX") && d > best))
                best = d;
            total += d;
            ++n;
        }
        if (name == QLatin1String("SUM"))
            return total;
        if (name == QLatin1String("AVG"))
            return n ? total / n : 0.0;
        return n ? QVariant(best) : QVariant(0.0);
    }

    QString m_text;
    const ExpressionContext& m_ctx;
    qsizetype m_at = 0;
};

// The Windows programs' date letters in Qt's form: "m" is the month, or the minute right after an hour;
// "n" is the minute.
QString QtDateFormat(const QString& f)
{
    QString out;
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

// FormatFloat patterns: "0", "0.00", "#,##0.00".
QString FormatFloatPattern(double v, const QString& pattern)
{
    const qsizetype dot = pattern.indexOf(QLatin1Char('.'));
    int decimals = 0;
    if (dot >= 0)
        for (qsizetype i = dot + 1;
             i < pattern.size() && (pattern[i] == QLatin1Char('0') || pattern[i] == QLatin1Char('#')); ++i)
            ++decimals;
    QString s = QString::number(v, 'f', decimals);
    if (pattern.contains(QLatin1Char(','))) {
        QLocale c = QLocale::c();
        c.setNumberOptions({});
        s = c.toString(v, 'f', decimals);
    }
    return s;
}

QString FormatNumber(double v, const QString& f)
{
    static const QRegularExpression printf(QStringLiteral("^(.*?)%(-?\\d*)(?:\\.(\\d+))?([dfgnemDFGNEM])(.*)$"));
    const auto m = printf.match(f);
    if (!m.hasMatch())
        return FormatFloatPattern(v, f);
    const int width = m.captured(2).toInt();
    const int prec = m.captured(3).isEmpty() ? -1 : m.captured(3).toInt();
    const QChar kind = m.captured(4).at(0).toLower();
    QString body;
    switch (kind.unicode()) {
    case 'd':
        body = QString::number(qint64(std::llround(v)));
        break;
    case 'f':
        body = QString::number(v, 'f', prec < 0 ? 2 : prec);
        break;
    case 'e':
        body = QString::number(v, 'e', prec < 0 ? 15 : prec);
        break;
    case 'n': {
        QLocale c = QLocale::c();
        c.setNumberOptions({});
        body = c.toString(v, 'f', prec < 0 ? 2 : prec);
        break;
    }
    default:
        body = QString::number(v, 'g', prec < 0 ? 15 : prec);
        break;
    case 'm':
        body = QString::number(v, 'f', prec < 0 ? 2 : prec);
        break;
    }
    if (width > 0)
        body = body.rightJustified(width);
    else if (width < 0)
        body = body.leftJustified(-width);
    return m.captured(1) + body + m.captured(5);
}

} // namespace

QVariant EvaluateExpression(const QString& expression, const ExpressionContext& context)
{
    return Parser(expression, context).parse();
}

QString FormatValue(const QVariant& value, const QString& formatKind, const QString& formatStr)
{
    if (!value.isValid() || value.isNull())
        return {};
    if (!formatStr.isEmpty()) {
        if (formatKind == QLatin1String("fkNumeric") && IsNumber(value))
            return FormatNumber(value.toDouble(), formatStr);
        if (formatKind == QLatin1String("fkDateTime")) {
            if (value.typeId() == QMetaType::QDate)
                return value.toDate().toString(QtDateFormat(formatStr));
            if (value.typeId() == QMetaType::QTime)
                return value.toTime().toString(QtDateFormat(formatStr));
            if (value.typeId() == QMetaType::QDateTime)
                return value.toDateTime().toString(QtDateFormat(formatStr));
        }
        if (formatKind == QLatin1String("fkBoolean")) {
            const QStringList both = formatStr.split(QLatin1Char(','));
            const bool b = value.toBool();
            return both.value(b ? 1 : 0, b ? QStringLiteral("True") : QStringLiteral("False"));
        }
    }
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(value.toDouble(), 'g', 15);
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("dd/MM/yyyy"));
    case QMetaType::QTime:
        return value.toTime().toString(QStringLiteral("HH:mm:ss"));
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        return dt.time() == QTime(0, 0) ? dt.toString(QStringLiteral("dd/MM/yyyy"))
                                        : dt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    }
    default:
        return value.toString();
    }
}

QString ExpandText(const QString& text, const ExpressionContext& context, const QString& formatKind,
                   const QString& formatStr, QStringList* errors)
{
    if (!text.contains(QLatin1Char('[')))
        return text;
    QString out;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('['), at);
        if (open < 0) {
            out += text.mid(at);
            break;
        }
        out += text.mid(at, open - at);
        // The closing bracket that matches, skipping quoted strings and nested brackets.
        int depth = 0;
        bool quoted = false;
        qsizetype close = -1;
        for (qsizetype i = open; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c == QLatin1Char('\''))
                quoted = !quoted;
            else if (!quoted && c == QLatin1Char('['))
                ++depth;
            else if (!quoted && c == QLatin1Char(']') && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close < 0) {
            out += text.mid(open);
            break;
        }
        const QString expr = text.mid(open + 1, close - open - 1);
        try {
            out += FormatValue(EvaluateExpression(expr, context), formatKind, formatStr);
        } catch (const EReportTemplateError& e) {
            if (errors && !errors->contains(e.message()))
                *errors << e.message();
            out += text.mid(open, close - open + 1);
        }
        at = close + 1;
    }
    return out;
}

} // namespace tarnel::platform
