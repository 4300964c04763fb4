/*
 * Turns the bracketed expressions of a template's texts into trees and computes them against a
 * row, a page and a clock. Each expression is parsed once, its field names resolved to indexes,
 * and can then be evaluated for many contexts. Aggregates either run over a range of rows in
 * memory or register with ReportAggregates, which collects a row per Commit and answers by id.
 * Numbers stay exact until an operand is a double or a result has no room. A value that cannot be
 * computed travels as EvalFailure, gains the expression's text in Evaluate and ends in Expand as a
 * noted error.
 */
#include "ReportExpression.h"

#include "ReportDecimal.h"
#include "ReportTemplate.h"

#include <QLocale>
#include <QRegularExpression>
#include <cmath>
#include <limits>
#include <optional>

namespace tarnel::platform {

// The kinds of node the parser builds and Eval computes. A new kind needs a case in Eval, where an
// unhandled one yields Null.
enum class Op {
    Literal,
    Field,
    Date,
    Time,
    Now,
    Page,
    TotalPages,
    Line,
    Neg,
    Not,
    Add,
    Sub,
    Eq,
    Ne,
    Lt,
    Gt,
    Le,
    Ge,
    And,
    Or,
    IIf,
    Aggregate,
};

// One step of a parsed expression. One-sided operators use A, two-sided ones A and B; IIF takes A
// as its condition and B and C as its results; an aggregate keeps its inner expression in A, empty
// for COUNT. Nodes are not changed once linked, so a subtree can be shared by the tree and by
// ReportAggregates.
struct ExpressionNode {
    Op Kind = Op::Literal;
    QVariant Value;     // a literal
    int Field = -1;     // a field's index
    int Function = 0;   // an aggregate's function
    int Aggregate = -1; // its id in ReportAggregates; -1: it runs over the context's range
    int Depth = 1;
    std::shared_ptr<const ExpressionNode> A, B, C;
};

namespace {

// Passed around as a plain int in the nodes, in ReportAggregates::Item and in Totals; FunctionOf
// answers -1 for a word that is none of these.
enum Function { kSum, kCount, kMin, kMax, kAvg };

constexpr int kMaxErrors = 10;
constexpr qsizetype kMaxShownExpression = 80;
// Days a date may move by: far beyond any real report, well inside what the date types hold.
constexpr double kMaxDays = 1e7;
// The dates a database holds.
const QDate kFirstDate(1, 1, 1);
const QDate kLastDate(9999, 12, 31);
// Decimals an average of exact numbers gets beyond those of its values, before trailing zeros are dropped.
constexpr int kAverageDecimals = 8;

// Why a value cannot be computed; the expression adds its text.
struct EvalFailure {
    QString Why;
};

[[noreturn]] void Fail(const QString& expression, const QString& why)
{
    // Longer than 80 characters, the text is cut to 77 and three dots. The two-argument arg fills
    // both places at once, so a "%2" inside the expression stays as it is.
    const QString shown = expression.size() > kMaxShownExpression
                              ? expression.left(kMaxShownExpression - 3) + QStringLiteral("...")
                              : expression;
    throw EReportTemplateError(QStringLiteral("Cannot evaluate [%1]: %2").arg(shown, why));
}

// Goes by the type, not the content: the text '12' is no number here, and neither is a Boolean.
// Plus relies on this to join texts that look like numbers.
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

bool IsDateLike(const QVariant& v)
{
    return v.typeId() == QMetaType::QDate || v.typeId() == QMetaType::QDateTime || v.typeId() == QMetaType::QTime;
}

// A number of an expression: exact while its operands are, a double once one is not.
struct Number {
    std::optional<ReportDecimal> Exact;
    // Set beside Exact as well, so a mixed operation, or an exact one without room, can go on in
    // doubles.
    double Approx = 0;
};

// Null counts as 0 and a Boolean as 1 or 0. A text is tried as an exact number first, so '12.50'
// keeps its decimals, then as a double, which takes forms such as '1e3'. Anything else, a date
// included, throws EvalFailure.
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

double ToNumber(const QVariant& v)
{
    return NumberOf(v).Approx;
}

// An exact result: a plain integer when it is one and fits.
QVariant ExactValue(const ReportDecimal& d)
{
    // The range is tested first because the cast to 64 bits would cut larger units. 5 becomes a
    // plain integer, while 5.00 stays a ReportDecimal and keeps its two decimals when printed.
    if (d.Scale == 0 && d.Units >= std::numeric_limits<qint64>::min() && d.Units <= std::numeric_limits<qint64>::max())
        return QVariant(qlonglong(d.Units));
    return QVariant::fromValue(d);
}

QVariant Sum(const Number& a, const Number& b)
{
    if (a.Exact && b.Exact)
        if (const auto sum = ReportDecimal::Add(*a.Exact, *b.Exact))
            return ExactValue(*sum);
    // Reached when one side is a double or when Add had no room for the exact sum.
    return a.Approx + b.Approx;
}

Number Negated(const Number& n)
{
    return {n.Exact ? std::optional(n.Exact->negated()) : std::nullopt, -n.Approx};
}

// The truth behind NOT, AND, OR and IIF. Null is false, so a comparison without an order counts as
// not fulfilled. A text follows QVariant::toBool: empty, '0' and 'false' in either case are false,
// other texts are true.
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

// A date and time as the database holds it, a wall-clock value: counted in UTC, which has no gaps or repeated
// hours, whatever zone the program runs in.
QDateTime AsDateTime(const QVariant& v)
{
    if (v.typeId() == QMetaType::QDate)
        return QDateTime(v.toDate(), QTime(0, 0), Qt::UTC);
    // A bare time gets one fixed day, so two times can be compared and subtracted like full dates.
    if (v.typeId() == QMetaType::QTime)
        return QDateTime(QDate(1899, 12, 30), v.toTime(), Qt::UTC);
    const QDateTime dt = v.toDateTime();
    // Relabelled, not converted: 08:00 of another zone stays 08:00.
    return dt.timeSpec() == Qt::UTC ? dt : QDateTime(dt.date(), dt.time(), Qt::UTC);
}

// A date moved by a number of days, as the Windows programs' date arithmetic does.
QVariant AddDays(const QVariant& date, double days)
{
    // Tested before the casts below, which have no defined result for NaN, infinity or a value
    // past 64 bits.
    if (!std::isfinite(days) || std::fabs(days) > kMaxDays)
        throw EvalFailure{QStringLiteral("the date is moved too far")};
    QVariant moved;
    QDate day;
    // A date moved by whole days stays a date; with a fraction it becomes a date and time:
    // 01/03/2024 plus 1.5 is 02/03/2024 12:00.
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

// The order of the tests decides the meaning: 1 + 2 is 3, '1' + '2' is the text 12, and a date
// followed by a number moves by that many days. What fits none of these is joined as FormatValue
// prints it without a format, where Null adds nothing.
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

// Two dates give the days between them as a double, 0.25 for six hours. Unlike Plus, this never
// joins texts: '5' - '3' is 2, and a text that is no number throws EvalFailure.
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

int Sign(double d)
{
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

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
    // Null stands for 0 here. Two exact sides are compared as decimals, so 0.1 equals 0.10 and
    // large integers keep their last digits.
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
    // A number beside a text compares as a number when the text reads as one: 7 equals '7.0'.
    // Otherwise both go on to the text comparison below.
    if (numeric(l) || numeric(r)) {
        const QVariant& text = numeric(l) ? r : l;
        bool ok = false;
        const double d = text.toString().trimmed().toDouble(&ok);
        if (ok)
            return numeric(l) ? Sign(ToNumber(l) - d) : Sign(d - ToNumber(r));
    }
    // Two texts compare character by character, case included, so '10' comes before '9'. A date
    // beside a text takes part in its printed form.
    const QString a = ln ? QString() : FormatValue(l, {}, {});
    const QString b = rn ? QString() : FormatValue(r, {}, {});
    return Sign(a.compare(b));
}

// Count, total and extreme of the rows an aggregate has seen. Totals stay exact while every value is; MIN and
// MAX keep the value itself, so dates and texts have theirs too.
struct Totals {
    // The result of COUNT: rows with a Null count here too, while AVG divides by Values.
    int Rows = 0;
    int Values = 0; // rows whose value was not Null
    bool Exact = true;
    ReportDecimal ExactTotal;
    double Total = 0;
    QVariant Best;

    void add(int function, const QVariant& v)
    {
        ++Rows;
        if (IsNull(v))
            return;
        if (function == kMin || function == kMax) {
            // The first value is taken as it is. Later ones must be strictly better, so of equal
            // values the earliest stays.
            const std::optional<int> order = Values == 0 ? std::nullopt : Compare(v, Best);
            if (Values == 0 || (order && ((function == kMin && *order < 0) || (function == kMax && *order > 0))))
                Best = v;
            ++Values;
            return;
        }
        if (function == kSum || function == kAvg) {
            const Number n = NumberOf(v); // a date or a text is no number to total
            // Exact turns false with the first double, or the first total without room, and cannot
            // come back, since total then stays empty. Total has grown beside it from the first
            // row, so no earlier row has to be added again.
            std::optional<ReportDecimal> total;
            if (Exact && n.Exact)
                total = ReportDecimal::Add(ExactTotal, *n.Exact);
            Exact = total.has_value();
            if (total)
                ExactTotal = *total;
            Total += n.Approx;
        }
        ++Values;
    }
    QVariant result(int function) const
    {
        switch (function) {
        case kSum:
            return Exact ? ExactValue(ExactTotal) : QVariant(Total);
        case kCount:
            return Rows;
        case kAvg:
            // Without a value the average is 0, which also avoids a division by zero.
            if (Values == 0)
                return 0.0;
            if (Exact) {
                // qMin keeps the places within what Divide accepts. A total of 10.00 over 4 values
                // gives 2.5000000000, trimmed to 2.50, the scale of the total; over 3 values it
                // stays 3.3333333333.
                const int scale = ExactTotal.Scale;
                if (const auto average =
                        ReportDecimal::Divide(ExactTotal, Values, qMin(kMaxDecimalScale, scale + kAverageDecimals)))
                    return ExactValue(average->trimmed(scale));
            }
            return Total / Values;
        default:
            return Values ? Best : QVariant(0.0);
        }
    }
};

// Declared ahead because the two call each other: an aggregate evaluates its inner expression for
// each row, and Eval calls the aggregate.
QVariant Eval(const ExpressionNode& n, const ExpressionContext& c);

// A comparison's truth, or Null when the values have no order.
template <class Test> QVariant Compared(const QVariant& l, const QVariant& r, Test test)
{
    const std::optional<int> order = Compare(l, r);
    // With a Null on one side and a date on the other, both a = b and a <> b are Null, so neither
    // is fulfilled, while NOT of either is true.
    return order ? QVariant(test(*order)) : QVariant();
}

// Runs from RangeFrom up to, but not including, RangeTo, clipped to the rows in memory. A nested
// aggregate inherits the same range and goes through all of it again for each row; the parser's
// limit on nesting bounds that cost.
QVariant AggregateOverRange(const ExpressionNode& n, const ExpressionContext& c)
{
    Totals t;
    if (!c.Data)
        return t.result(n.Function);
    // A copy, so moving Values from row to row leaves the caller's context alone.
    ExpressionContext row = c;
    const int to = qMin(c.RangeTo, int(c.Data->Rows.size()));
    for (int i = qMax(0, c.RangeFrom); i < to; ++i) {
        row.Values = &c.Data->Rows.at(i);
        t.add(n.Function, n.A ? Eval(*n.A, row) : QVariant());
    }
    return t.result(n.Function);
}

QVariant Eval(const ExpressionNode& n, const ExpressionContext& c)
{
    switch (n.Kind) {
    case Op::Literal:
        return n.Value;
    case Op::Field:
        // Without a current row, or with a row shorter than the index needs, the field reads as
        // Null.
        if (!c.Values || n.Field >= c.Values->size())
            return {};
        return c.Values->at(n.Field);
    case Op::Date:
        return c.Now.date();
    case Op::Time:
        return c.Now.time();
    case Op::Now:
        return QDateTime(c.Now.date(), c.Now.time(), Qt::UTC); // a wall-clock value, as the fields are
    case Op::Page:
        return c.Page;
    case Op::TotalPages:
        // While the total is not set, the current page stands in for it.
        return c.TotalPages > 0 ? c.TotalPages : c.Page;
    case Op::Line:
        return c.Line;
    case Op::Neg: {
        const Number v = Negated(NumberOf(Eval(*n.A, c)));
        return v.Exact ? ExactValue(*v.Exact) : QVariant(v.Approx);
    }
    case Op::Not:
        return !Truth(Eval(*n.A, c));
    case Op::Add:
        return Plus(Eval(*n.A, c), Eval(*n.B, c));
    case Op::Sub:
        return Minus(Eval(*n.A, c), Eval(*n.B, c));
    case Op::Eq:
        return Compared(Eval(*n.A, c), Eval(*n.B, c), [](int o) { return o == 0; });
    case Op::Ne:
        return Compared(Eval(*n.A, c), Eval(*n.B, c), [](int o) { return o != 0; });
    case Op::Lt:
        return Compared(Eval(*n.A, c), Eval(*n.B, c), [](int o) { return o < 0; });
    case Op::Gt:
        return Compared(Eval(*n.A, c), Eval(*n.B, c), [](int o) { return o > 0; });
    case Op::Le:
        return Compared(Eval(*n.A, c), Eval(*n.B, c), [](int o) { return o <= 0; });
    case Op::Ge:
        return Compared(Eval(*n.A, c), Eval(*n.B, c), [](int o) { return o >= 0; });
    case Op::And:
        // The right side is evaluated only when the left one does not decide, so a test on the
        // left can keep a failing value on the right from being computed. Or works the same way.
        return Truth(Eval(*n.A, c)) && Truth(Eval(*n.B, c));
    case Op::Or:
        return Truth(Eval(*n.A, c)) || Truth(Eval(*n.B, c));
    case Op::IIf:
        // Only the chosen branch is evaluated, so the other may hold a value that cannot be
        // computed for this row.
        return Truth(Eval(*n.A, c)) ? Eval(*n.B, c) : Eval(*n.C, c);
    case Op::Aggregate:
        // Needs both a registry in the context and an id given while parsing; lacking either, the
        // aggregate runs over the context's range.
        if (c.Aggregates && n.Aggregate >= 0)
            return c.Aggregates->Value(n.Aggregate, c);
        return AggregateOverRange(n, c);
    }
    return {};
}

bool IsNameChar(QChar c)
{
    // The # belongs to names such as Page# and Line#. Unquoted field names, read in field(), do
    // not take it.
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('#');
}

bool VariableOf(const QString& upper, Op* op)
{
    static const QMap<QString, Op> kVariables = {
        {QStringLiteral("DATE"), Op::Date},
        {QStringLiteral("TIME"), Op::Time},
        {QStringLiteral("NOW"), Op::Now},
        {QStringLiteral("PAGE#"), Op::Page},
        {QStringLiteral("TOTALPAGES#"), Op::TotalPages},
        {QStringLiteral("LINE#"), Op::Line},
    };
    const auto it = kVariables.find(upper);
    if (it == kVariables.end())
        return false;
    *op = *it;
    return true;
}

int FunctionOf(const QString& upper)
{
    static const QMap<QString, int> kFunctions = {
        {QStringLiteral("SUM"), kSum}, {QStringLiteral("COUNT"), kCount}, {QStringLiteral("MIN"), kMin},
        {QStringLiteral("MAX"), kMax}, {QStringLiteral("AVG"), kAvg},
    };
    return kFunctions.value(upper, -1);
}

using Node = std::shared_ptr<const ExpressionNode>;

// Recursive descent over one text, for a single parse. From loosest to tightest binding: or, and,
// not, one comparison, + and -, signs, then single values. The methods share m_at, the next unread
// character, and leave it just past what they took. Errors are thrown, so no parsing method hands
// back an empty node.
class Parser {
public:
    Parser(const QString& text, const ReportDataSet* fields, ReportAggregates* aggregates, AggregateScope scope)
        : m_text(text), m_fields(fields), m_aggregates(aggregates), m_scope(scope)
    {
    }

    Node parse()
    {
        Node n = orExpr();
        skip();
        // Leftover text is an error: in a < b < c the second < ends up here, because comparison()
        // takes a single operator.
        if (m_at != m_text.size())
            fail(QStringLiteral("unexpected \"%1\"").arg(m_text.mid(m_at, kMaxShownExpression)));
        return n;
    }

    bool usesTotalPages() const { return m_usesTotalPages; }

private:
    // Every way the grammar recurses passes here, so a deep text ends with an error, not with the stack.
    class Nesting {
    public:
        explicit Nesting(Parser& p) : m_p(p)
        {
            // A throw here skips the destructor, so m_depth stays raised; the parse is given up at
            // that point, and nothing reads it again.
            if (++m_p.m_depth > kMaxExpressionDepth)
                m_p.fail(QStringLiteral("it is nested more than %1 deep").arg(kMaxExpressionDepth));
        }
        ~Nesting() { --m_p.m_depth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Parser& m_p;
    };

    [[noreturn]] void fail(const QString& why) const { Fail(m_text, why); }

    Node make(Op kind, Node a = {}, Node b = {}, Node c = {}) const
    {
        auto n = std::make_shared<ExpressionNode>();
        n->Kind = kind;
        for (const Node* child : {&a, &b, &c})
            if (*child)
                n->Depth = qMax(n->Depth, (*child)->Depth + 1);
        // Nesting does not see long chains: 1+1+1 and so on is read in a loop, yet its tree grows
        // one level per operator. Eval recurses along that depth, so it has to be bounded here as
        // well.
        if (n->Depth > kMaxExpressionDepth)
            fail(QStringLiteral("it is nested more than %1 deep").arg(kMaxExpressionDepth));
        n->A = std::move(a);
        n->B = std::move(b);
        n->C = std::move(c);
        return n;
    }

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
    bool eat(const char* token)
    {
        skip();
        const QLatin1String t(token);
        if (!m_text.mid(m_at, t.size()).startsWith(t))
            return false;
        m_at += t.size();
        return true;
    }
    // A word operator (and, or, not), not the start of a longer name.
    bool keyword(const char* word)
    {
        skip();
        const QLatin1String w(word);
        if (m_text.mid(m_at, w.size()).compare(w, Qt::CaseInsensitive) != 0)
            return false;
        if (m_at + w.size() < m_text.size() && IsNameChar(m_text[m_at + w.size()]))
            return false;
        m_at += w.size();
        return true;
    }

    Node orExpr()
    {
        Nesting guard(*this);
        Node n = andExpr();
        while (keyword("or"))
            n = make(Op::Or, n, andExpr());
        return n;
    }
    Node andExpr()
    {
        Node n = notExpr();
        while (keyword("and"))
            n = make(Op::And, n, notExpr());
        return n;
    }
    Node notExpr()
    {
        // Binds looser than a comparison, so not a = b means not (a = b).
        if (keyword("not")) {
            Nesting guard(*this);
            return make(Op::Not, notExpr());
        }
        return comparison();
    }
    Node comparison()
    {
        Node left = additive();
        Op op;
        // The two-character operators go first; otherwise < would take the start of <= and leave
        // the = behind.
        if (eat("<="))
            op = Op::Le;
        else if (eat("<>"))
            op = Op::Ne;
        else if (eat(">="))
            op = Op::Ge;
        else if (eat("<"))
            op = Op::Lt;
        else if (eat(">"))
            op = Op::Gt;
        else if (eat("="))
            op = Op::Eq;
        else
            return left;
        return make(op, left, additive());
    }
    Node additive()
    {
        Node n = unary();
        for (;;) {
            // Joined to the left: 10 - 3 - 2 is (10 - 3) - 2, which is 5.
            if (eat(QLatin1Char('+')))
                n = make(Op::Add, n, unary());
            else if (eat(QLatin1Char('-')))
                n = make(Op::Sub, n, unary());
            else
                return n;
        }
    }
    Node unary()
    {
        if (eat(QLatin1Char('-'))) {
            Nesting guard(*this);
            return make(Op::Neg, unary());
        }
        // A plus sign adds no node, so the depth kept in the nodes cannot notice a run of them;
        // only the guard does.
        if (eat(QLatin1Char('+'))) {
            Nesting guard(*this);
            return unary();
        }
        return term();
    }

    Node literal(const QVariant& v) const
    {
        auto n = std::make_shared<ExpressionNode>();
        n->Value = v;
        return n;
    }

    Node variable(Op op)
    {
        // TotalPages# comes through here both with and without angle brackets, so the flag does
        // not depend on the spelling.
        if (op == Op::TotalPages)
            m_usesTotalPages = true;
        return make(op);
    }

    Node term()
    {
        skip();
        if (m_at >= m_text.size())
            fail(QStringLiteral("a value is missing"));
        const QChar c = m_text[m_at];
        if (c == QLatin1Char('\''))
            return literal(stringLiteral());
        if (c == QLatin1Char('(')) {
            ++m_at;
            Node n = orExpr();
            if (!eat(QLatin1Char(')')))
                fail(QStringLiteral("a \")\" is missing"));
            return n;
        }
        if (c.isDigit()) {
            // Takes any run of digits and points; something like 1.2.3 is then refused by both
            // conversions below.
            const qsizetype start = m_at;
            while (m_at < m_text.size() && (m_text[m_at].isDigit() || m_text[m_at] == QLatin1Char('.')))
                ++m_at;
            const QString digits = m_text.mid(start, m_at - start);
            // Exact, as the database's numbers are; only a literal past 18 decimals or 38 digits is a double.
            if (const auto exact = ReportDecimal::FromText(digits))
                return literal(ExactValue(*exact));
            bool ok = false;
            const double d = digits.toDouble(&ok);
            if (!ok)
                fail(QStringLiteral("\"%1\" is not a number").arg(digits));
            return literal(d);
        }
        if (c == QLatin1Char('<'))
            return angle();
        const qsizetype start = m_at;
        while (m_at < m_text.size() && IsNameChar(m_text[m_at]))
            ++m_at;
        const QString word = m_text.mid(start, m_at - start);
        if (word.isEmpty())
            fail(QStringLiteral("unexpected \"%1\"").arg(c));
        skip();
        // A point after the word makes it a data set's name. This is tested before the variables,
        // so a data set may be called Date. Reading goes back to the word's start because field()
        // reads the name itself.
        if (m_at < m_text.size() && m_text[m_at] == QLatin1Char('.')) {
            m_at = start;
            return field();
        }
        const QString upper = word.toUpper();
        Op op;
        if (VariableOf(upper, &op))
            return variable(op);
        if (upper == QLatin1String("IIF"))
            return iif();
        const int function = FunctionOf(upper);
        if (function >= 0)
            return aggregate(function, upper);
        fail(QStringLiteral("\"%1\" is not known").arg(word.left(kMaxShownExpression)));
    }

    QString stringLiteral()
    {
        // Two quotes in a row stand for one, so 'it''s' is the text it's.
        QString s;
        ++m_at;
        for (;;) {
            if (m_at >= m_text.size())
                fail(QStringLiteral("a string is not closed"));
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

    // <DataSet."Field"> or a variable in angle brackets: <Page#>, <Date>.
    Node angle()
    {
        ++m_at;
        skip();
        const qsizetype start = m_at;
        while (m_at < m_text.size() && IsNameChar(m_text[m_at]))
            ++m_at;
        const QString word = m_text.mid(start, m_at - start);
        Op op;
        // The > has to come next, or the word may be a data set's name, as in <Date."Total">.
        // eat() leaves the word consumed, so m_at is put back before field() reads it.
        if (!word.isEmpty() && VariableOf(word.toUpper(), &op) && eat(QLatin1Char('>')))
            return variable(op);
        m_at = start;
        Node n = field();
        if (!eat(QLatin1Char('>')))
            fail(QStringLiteral("a \">\" is missing"));
        return n;
    }

    // DataSet."Field" or DataSet.Field, the data set being the report's one.
    Node field()
    {
        skip();
        const qsizetype start = m_at;
        // Everything up to the first point is the data set's name, spaces included, so within
        // angle brackets it may be called My Set. The name itself cannot hold a point.
        while (m_at < m_text.size() && m_text[m_at] != QLatin1Char('.'))
            ++m_at;
        const QString set = m_text.mid(start, m_at - start).trimmed();
        if (m_at >= m_text.size())
            fail(QStringLiteral("a field is expected"));
        ++m_at;
        QString name;
        if (m_at < m_text.size() && m_text[m_at] == QLatin1Char('"')) {
            const qsizetype end = m_text.indexOf(QLatin1Char('"'), m_at + 1);
            if (end < 0)
                fail(QStringLiteral("a field name is not closed"));
            name = m_text.mid(m_at + 1, end - m_at - 1);
            m_at = end + 1;
        } else {
            const qsizetype s = m_at;
            while (m_at < m_text.size() && (m_text[m_at].isLetterOrNumber() || m_text[m_at] == QLatin1Char('_')))
                ++m_at;
            name = m_text.mid(s, m_at - s);
        }
        if (!m_fields || set.compare(m_fields->Name, Qt::CaseInsensitive) != 0)
            fail(QStringLiteral("the data set \"%1\" is not known").arg(set.left(kMaxShownExpression)));
        // Resolved once, while parsing. Eval reads the row by this index, so the values of a row
        // must stand in the order of FieldNames and Captions.
        const int index = m_fields->FieldIndex(name);
        if (index < 0)
            fail(QStringLiteral("the field \"%1\" is not known").arg(name.left(kMaxShownExpression)));
        auto n = std::make_shared<ExpressionNode>();
        n->Kind = Op::Field;
        n->Field = index;
        return n;
    }

    Node iif()
    {
        if (!eat(QLatin1Char('(')))
            fail(QStringLiteral("\"(\" is missing after IIF"));
        Node condition = orExpr();
        if (!eat(QLatin1Char(',')))
            fail(QStringLiteral("IIF takes three values"));
        Node yes = orExpr();
        if (!eat(QLatin1Char(',')))
            fail(QStringLiteral("IIF takes three values"));
        Node no = orExpr();
        if (!eat(QLatin1Char(')')))
            fail(QStringLiteral("a \")\" is missing"));
        return make(Op::IIf, condition, yes, no);
    }

    // Past the band and flags of an aggregate, to its closing bracket.
    void skipArguments()
    {
        // Starts at 1 for the bracket the caller has already taken. The text passed over is not
        // interpreted: which rows count comes from the AggregateScope. A doubled quote flips the
        // flag twice and so changes nothing.
        int depth = 1;
        bool quoted = false;
        while (m_at < m_text.size() && depth > 0) {
            const QChar ch = m_text[m_at++];
            if (ch == QLatin1Char('\''))
                quoted = !quoted;
            else if (!quoted && ch == QLatin1Char('('))
                ++depth;
            else if (!quoted && ch == QLatin1Char(')'))
                --depth;
        }
        if (depth != 0)
            fail(QStringLiteral("a \")\" is missing"));
    }

    // SUM(expr, Band[, flags]); COUNT(Band[, flags]).
    Node aggregate(int function, const QString& name)
    {
        if (!eat(QLatin1Char('(')))
            fail(QStringLiteral("\"(\" is missing after %1").arg(name));
        // Raised before the inner expression is read and lowered once it is closed: SUM(SUM(x))
        // reaches 2, SUM(x) + SUM(y) only 1.
        if (++m_aggregateDepth > kMaxAggregateNesting)
            fail(QStringLiteral("aggregates are nested more than %1 deep").arg(kMaxAggregateNesting));
        Node inner;
        if (function == kCount) {
            skipArguments();
        } else {
            inner = orExpr();
            if (eat(QLatin1Char(',')))
                skipArguments();
            else if (!eat(QLatin1Char(')')))
                fail(QStringLiteral("a \")\" is missing"));
        }
        --m_aggregateDepth;
        auto n = std::make_shared<ExpressionNode>();
        n->Kind = Op::Aggregate;
        n->Function = function;
        n->Depth = inner ? inner->Depth + 1 : 1;
        n->A = inner;
        // Registered only after the inner expression was parsed, so a nested aggregate gets the
        // smaller id; Commit depends on that order. Without a registry the id stays -1.
        if (m_aggregates) {
            if (m_aggregates->Count() >= kMaxAggregates)
                fail(QStringLiteral("the report holds more than %1 aggregates").arg(kMaxAggregates));
            n->Aggregate = m_aggregates->Add(function, inner, m_scope);
        }
        return n;
    }

    QString m_text;
    const ReportDataSet* m_fields;
    ReportAggregates* m_aggregates;
    AggregateScope m_scope;
    qsizetype m_at = 0;
    int m_depth = 0;
    int m_aggregateDepth = 0;
    bool m_usesTotalPages = false;
};

// The Windows programs' date letters in Qt's form: "m" is the month, or the minute right after an hour;
// "n" is the minute.
QString QtDateFormat(const QString& f)
{
    QString out;
    // Stays set across separators and is cleared by the next other letter: in dd/mm/yyyy hh:mm:ss
    // the first mm becomes MM and the second stays mm. Three or more m are the month in either
    // place.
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

[[noreturn]] void FormatTooLarge(const QString& format)
{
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
    // pass the bound. An empty text, for a width left out, gives 0.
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
            // The C locale omits group separators until its number options are cleared.
            QLocale c = QLocale::c();
            c.setNumberOptions({});
            return c.toString(m_approx, 'f', decimals);
        }
        QString text;
        if (decimals <= m_exact->Scale) {
            // Keeping or dropping decimals always has room, so the result is read without a test.
            text = m_exact->withScale(decimals)->toString();
        } else {
            // The zeros are added to the text because withScale might find no room for them: 12.5
            // with 4 places is "12.5" and "000".
            text = m_exact->toString();
            if (m_exact->Scale == 0)
                text += QLatin1Char('.');
            text += QString(decimals - m_exact->Scale, QLatin1Char('0'));
        }
        if (grouped) {
            const qsizetype first = text.startsWith(QLatin1Char('-')) ? 1 : 0;
            qsizetype point = text.indexOf(QLatin1Char('.'));
            if (point < 0)
                point = text.size();
            // Goes from right to left, so the places still to come keep their index: -1234567.50
            // gets commas at 5 and then 2, giving -1,234,567.50. Stopping at first keeps -123 from
            // getting a comma after its sign.
            for (qsizetype at = point - 3; at > first; at -= 3)
                text.insert(at, QLatin1Char(','));
        }
        return text;
    }

    // Rounds halves away from zero, so 12.5 prints as 13. Infinity and NaN take the last form,
    // since llround has no usable result for them.
    QString integer() const
    {
        if (m_exact)
            return fixed(0, false);
        // Beyond 64-bit integers the rounded value is written out in full.
        return std::isfinite(m_approx) && std::fabs(m_approx) < 9.2e18 ? QString::number(qint64(std::llround(m_approx)))
                                                                        : QString::number(m_approx, 'f', 0);
    }

private:
    std::optional<ReportDecimal> m_exact;
    double m_approx;
};

// FormatFloat patterns: "0", "0.00", "#,##0.00".
QString FormatFloatPattern(const NumberText& v, const QString& pattern)
{
    // Only the places after the point and the presence of a comma matter: #,##0.00 means two
    // decimals with grouping, so 1234.5 prints as 1,234.50. Counting stops at the first other
    // character.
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
    // Text before, a percent sign, a minus for left alignment, a width, a precision, a letter and
    // text after. The surrounding text is kept in the result. A format without such a part is read
    // as a FormatFloat pattern.
    static const QRegularExpression printf(QStringLiteral("^(.*?)%(-?)(\\d*)(?:\\.(\\d+))?([dfgnemDFGNEM])(.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const auto m = printf.match(f);
    if (!m.hasMatch())
        return FormatFloatPattern(v, f);
    const int width = FormatBound(m.captured(3), kMaxFormatWidth, f);
    const bool left = !m.captured(2).isEmpty();
    // -1 marks a precision left out, so each letter can apply its own default; an explicit 0 stays
    // 0.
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
    // The width pads but does not cut: 1234.5 under %4.2n still prints as 1,234.50.
    body = left ? body.leftJustified(width) : body.rightJustified(width);
    return m.captured(1) + body + m.captured(6);
}

} // namespace

struct ReportAggregates::Item {
    int Function = kSum;
    std::shared_ptr<const ExpressionNode> Inner;
    AggregateScope Scope;
    // Holds committed rows only; Value adds the current row to a copy.
    Totals Kept;
    QString Failure; // why a row's value could not be computed; the aggregate then shows as written
};

ReportAggregates::ReportAggregates() = default;
ReportAggregates::~ReportAggregates() = default;

// The id is the position in m_items. No method here removes an item, so the ids kept in the nodes
// stay valid.
int ReportAggregates::Add(int function, std::shared_ptr<const ExpressionNode> inner, AggregateScope scope)
{
    Item item;
    item.Function = function;
    item.Inner = std::move(inner);
    item.Scope = scope;
    m_items.push_back(std::move(item));
    return int(m_items.size()) - 1;
}

int ReportAggregates::Count() const
{
    return int(m_items.size());
}

// Takes the context's row into the totals that collect, Running and Counted ones. It has to be
// called once per row, as a second call would count the row again.
void ReportAggregates::Commit(const ExpressionContext& context)
{
    ExpressionContext c = context;
    c.Aggregates = this;
    // Tells Value to leave the current row out of a Running aggregate, which has already counted
    // it. With 5 kept and a row of 7, the inner sum is 12 by the time the outer aggregate reads
    // it; adding the row again would make it 19.
    c.Committing = true;
    // Inner aggregates were added before the ones that hold them, so these see the row already counted.
    for (Item& item : m_items) {
        if (item.Scope.Rows != AggregateRows::Running && item.Scope.Rows != AggregateRows::Counted)
            continue;
        if (!item.Failure.isEmpty())
            continue;
        try {
            item.Kept.add(item.Function, item.Inner ? Eval(*item.Inner, c) : QVariant());
        } catch (const EvalFailure& f) {
            // The first failure is kept and ends the collecting, since a total that quietly lacks
            // this row would look like a valid one.
            item.Failure = f.Why;
        }
    }
}

// Empties the totals that share the key, whatever rows they take. A Failure stays until ResetAll.
void ReportAggregates::Reset(int resetKey)
{
    for (Item& item : m_items)
        if (item.Scope.ResetKey == resetKey)
            item.Kept = Totals();
}

void ReportAggregates::ResetAll()
{
    for (Item& item : m_items) {
        item.Kept = Totals();
        item.Failure.clear();
    }
}

// Works on a copy of the kept totals, so a row can be evaluated repeatedly before its Commit
// without being counted. None gives the result of no rows, Counted the committed rows, Running
// those and the current row, CurrentRow that row alone. A stored or new failure is thrown as
// EvalFailure, which Evaluate turns into the error callers see.
QVariant ReportAggregates::Value(int id, const ExpressionContext& context) const
{
    const Item& item = m_items.at(size_t(id));
    if (!item.Failure.isEmpty())
        throw EvalFailure{item.Failure};
    Totals t;
    switch (item.Scope.Rows) {
    case AggregateRows::None:
        break;
    case AggregateRows::Counted:
        t = item.Kept;
        break;
    case AggregateRows::Running:
        t = item.Kept;
        if (context.Committing)
            break;
        [[fallthrough]];
    case AggregateRows::CurrentRow:
        if (context.Values)
            t.add(item.Function, item.Inner ? Eval(*item.Inner, context) : QVariant());
        break;
    }
    return t.result(item.Function);
}

ReportExpression::ReportExpression(const QString& text, const ReportDataSet* fields, ReportAggregates* aggregates,
                                   AggregateScope scope)
{
    // A text that does not parse throws EReportTemplateError from here, so an expression that
    // exists has a complete tree.
    Parser p(text, fields, aggregates, scope);
    m_root = p.parse();
    m_usesTotalPages = p.usesTotalPages();
    m_text = text;
}

QVariant ReportExpression::Evaluate(const ExpressionContext& context) const
{
    try {
        return Eval(*m_root, context);
    } catch (const EvalFailure& f) {
        // EvalFailure lives in the unnamed namespace, so callers elsewhere could not catch it by
        // type; from here on it is an EReportTemplateError that quotes the expression.
        Fail(m_text, f.Why);
    }
}

ReportText::ReportText(const QString& text, const ReportDataSet* fields, ReportAggregates* aggregates,
                       AggregateScope scope)
{
    // Joins neighbouring literal texts into one part. A part with an Error is not extended, so the
    // error stays tied to its own text.
    const auto literal = [this](const QString& s) {
        if (s.isEmpty())
            return;
        if (!m_parts.isEmpty() && !m_parts.last().Expression && m_parts.last().Error.isEmpty())
            m_parts.last().Text += s;
        else
            m_parts << Part{s, {}, {}};
    };
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('['), at);
        if (open < 0) {
            literal(text.mid(at));
            break;
        }
        literal(text.mid(at, open - at));
        // The closing bracket that matches, skipping quoted strings and nested brackets.
        int depth = 0;
        // Brackets inside a string do not count: ['a]b' + 'c'] closes at its last character, not
        // after the a.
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
            // Without a matching bracket the rest is shown as plain text, and no error is noted.
            literal(text.mid(open));
            break;
        }
        Part part;
        // Kept with its brackets, since Expand shows it this way when the value cannot be
        // computed.
        part.Text = text.mid(open, close - open + 1);
        try {
            part.Expression =
                std::make_shared<ReportExpression>(text.mid(open + 1, close - open - 1), fields, aggregates, scope);
        } catch (const EReportTemplateError& e) {
            // Stored instead of thrown, so one bad expression does not cost the rest of the text.
            // Expand notes it whenever the text is expanded.
            part.Error = e.message();
        }
        m_parts << part;
        at = close + 1;
    }
    // An empty text still gets one part, because Expand reads m_parts[0] for a plain text.
    if (m_parts.isEmpty())
        m_parts << Part{};
}

bool ReportText::UsesTotalPages() const
{
    for (const Part& p : m_parts)
        if (p.Expression && p.Expression->UsesTotalPages())
            return true;
    return false;
}

QString ReportText::Expand(const ExpressionContext& context, const QString& formatKind, const QString& formatStr,
                           QStringList* errors) const
{
    if (IsPlain())
        return m_parts[0].Text;
    QString out;
    // The format applies to each computed value, not to the text around it. A part that fails is
    // shown as written, and the parts after it are still expanded.
    for (const Part& p : m_parts) {
        if (!p.Expression) {
            if (!p.Error.isEmpty())
                NoteReportError(errors, p.Error);
            out += p.Text;
            continue;
        }
        try {
            out += FormatValue(p.Expression->Evaluate(context), formatKind, formatStr);
        } catch (const EReportTemplateError& e) {
            NoteReportError(errors, e.message());
            out += p.Text;
        }
    }
    return out;
}

// Null prints as nothing, whatever the format. The numeric and date formats apply only to values
// of a fitting type; others take the plain forms below. Plus and Compare call this without a
// format, so changing a plain form also changes joined and compared texts.
QString FormatValue(const QVariant& value, const QString& formatKind, const QString& formatStr)
{
    if (!value.isValid() || value.isNull())
        return {};
    if (!formatStr.isEmpty()) {
        if (formatKind == QLatin1String("fkNumeric") && IsNumber(value)) {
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
            // The word for false comes first: with No,Yes a true value prints Yes. A missing word
            // falls back to True or False.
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
        // Fifteen digits hide the binary tail of a double: a double sum of 0.1 and 0.2 prints as
        // 0.3.
        return QString::number(value.toDouble(), 'g', 15);
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("dd/MM/yyyy"));
    case QMetaType::QTime:
        return value.toTime().toString(QStringLiteral("HH:mm:ss"));
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        // At midnight the time is dropped, so a plain day held as a date and time prints as a
        // date.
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
    // Parses the text anew on each call and passes no registry, so its aggregates run over the
    // range given in the context. For repeated use, one ReportText expanded many times saves the
    // parsing.
    return ReportText(text, context.Data).Expand(context, formatKind, formatStr, errors);
}

void NoteReportError(QStringList* errors, const QString& message)
{
    // Keeps up to ten different messages, then "and more" as the eleventh entry; after that the
    // size test turns further ones away. A null list means the caller does not collect errors.
    if (!errors || errors->size() > kMaxErrors || errors->contains(message))
        return;
    if (errors->size() == kMaxErrors)
        *errors << QStringLiteral("and more");
    else
        *errors << message;
}

} // namespace tarnel::platform
