// Evaluating report expressions: a tree's value for one print of its band, and a memo's text with its values.
#include "ReportExpressionTree.h"

#include "ReportTemplate.h"

namespace tarnel::platform {

namespace expression {

namespace {

// A comparison's truth, or Null when the values have no order.
template <class Test> QVariant Compared(const QVariant& l, const QVariant& r, Test test)
{
    // Both operands are already evaluated here. When they have no order the result is Null for
    // every operator, so "not equal" gives Null too, not true.
    const std::optional<int> order = Compare(l, r);
    return order ? QVariant(test(*order)) : QVariant();
}

// Walks the rows again on each call, so the cost grows with the range; this is the path for
// expressions without running totals. With no data set, or an empty range, the result is that of a
// fresh Totals.
QVariant AggregateOverRange(const ExpressionNode& n, const ExpressionContext& c)
{
    Totals t;
    if (!c.Data)
        return t.result(n.Function);
    // A copy, so that moving Values from row to row leaves the caller's context alone. The range
    // is copied with it, so a nested aggregate runs over the same rows.
    ExpressionContext row = c;
    // Both ends are clamped to the rows that exist: with 3 rows, a range of -1 to 10 visits rows
    // 0, 1 and 2.
    const int to = qMin(c.RangeTo, int(c.Data->Rows.size()));
    for (int i = qMax(0, c.RangeFrom); i < to; ++i) {
        row.Values = &c.Data->Rows.at(i);
        t.add(n.Function, n.A ? Eval(*n.A, row) : QVariant());
    }
    return t.result(n.Function);
}

} // namespace

[[noreturn]] void Fail(const QString& expression, const QString& why)
{
    // The cut text plus its dots is exactly kMaxShownExpression long.
    const QString shown = expression.size() > kMaxShownExpression
                              ? expression.left(kMaxShownExpression - 3) + QStringLiteral("...")
                              : expression;
    throw EReportTemplateError(QStringLiteral("Cannot evaluate [%1]: %2").arg(shown, why));
}

// Recursive: each operator evaluates its operands in the same context. Failures leave as
// EvalFailure, which ReportExpression::Evaluate turns into an error naming the expression.
QVariant Eval(const ExpressionNode& n, const ExpressionContext& c)
{
    switch (n.Kind) {
    case Op::Literal:
        return n.Value;
    case Op::Field:
        // Before the first row, or in a row shorter than the field's index, the field is Null
        // instead of an error.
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
        // The right side is evaluated only when the left is true, so a failure there is not raised
        // otherwise; Or skips it when the left is true.
        return Truth(Eval(*n.A, c)) && Truth(Eval(*n.B, c));
    case Op::Or:
        return Truth(Eval(*n.A, c)) || Truth(Eval(*n.B, c));
    case Op::IIf:
        // Only the chosen branch is evaluated, so the other one cannot fail the expression.
        return Truth(Eval(*n.A, c)) ? Eval(*n.B, c) : Eval(*n.C, c);
    case Op::Aggregate:
        // Needs both the running totals and an id in them; lacking either, the rows are walked.
        if (c.Aggregates && n.Aggregate >= 0)
            return c.Aggregates->Value(n.Aggregate, c);
        return AggregateOverRange(n, c);
    }
    return {};
}

} // namespace expression

using namespace expression;

namespace {

constexpr int kMaxErrors = 10;

} // namespace

QVariant ReportExpression::Evaluate(const ExpressionContext& context) const
{
    try {
        return Eval(*m_root, context);
    } catch (const EvalFailure& f) {
        // Fail never returns, so no value is needed after the catch.
        Fail(m_text, f.Why);
    }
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
    for (const Part& p : m_parts) {
        if (!p.Expression) {
            if (!p.Error.isEmpty())
                NoteReportError(errors, p.Error);
            out += p.Text;
            continue;
        }
        // Formatting is inside the try as well, so a format past its bounds also leaves the
        // expression as written. Nothing is appended to the output until both steps succeed.
        try {
            out += FormatValue(p.Expression->Evaluate(context), formatKind, formatStr);
        } catch (const EReportTemplateError& e) {
            NoteReportError(errors, e.message());
            out += p.Text;
        }
    }
    return out;
}

QString ExpandText(const QString& text, const ExpressionContext& context, const QString& formatKind,
                   const QString& formatStr, QStringList* errors)
{
    return ReportText(text, context.Data).Expand(context, formatKind, formatStr, errors);
}

void NoteReportError(QStringList* errors, const QString& message)
{
    // The list ends at kMaxErrors messages and one closing line: the 11th distinct message becomes
    // "and more", and at size 11 later ones are dropped.
    if (!errors || errors->size() > kMaxErrors || errors->contains(message))
        return;
    if (errors->size() == kMaxErrors)
        *errors << QStringLiteral("and more");
    else
        *errors << message;
}

} // namespace tarnel::platform
