// The running totals of report aggregates: each row added once, each aggregate's count, total and extreme kept.
#include "ReportExpressionTree.h"

namespace tarnel::platform {

namespace expression {

namespace {

// Decimals an average of exact numbers gets beyond those of its values, before trailing zeros are dropped.
constexpr int kAverageDecimals = 8;

} // namespace

void Totals::add(int function, const QVariant& v)
{
    ++Rows;
    if (IsNull(v))
        return;
    if (function == kMin || function == kMax) {
        const std::optional<int> order = Values == 0 ? std::nullopt : Compare(v, Best);
        if (Values == 0 || (order && ((function == kMin && *order < 0) || (function == kMax && *order > 0))))
            Best = v;
        ++Values;
        return;
    }
    if (function == kSum || function == kAvg) {
        const Number n = NumberOf(v); // a date or a text is no number to total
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
QVariant Totals::result(int function) const
{
    switch (function) {
    case kSum:
        return Exact ? ExactValue(ExactTotal) : QVariant(Total);
    case kCount:
        return Rows;
    case kAvg:
        if (Values == 0)
            return 0.0;
        if (Exact) {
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

} // namespace expression

using namespace expression;

struct ReportAggregates::Item {
    int Function = kSum;
    std::shared_ptr<const ExpressionNode> Inner;
    AggregateScope Scope;
    Totals Kept;
    QString Failure; // why a row's value could not be computed; the aggregate then shows as written
};

ReportAggregates::ReportAggregates() = default;
ReportAggregates::~ReportAggregates() = default;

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

void ReportAggregates::Commit(const ExpressionContext& context)
{
    ExpressionContext c = context;
    c.Aggregates = this;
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
            item.Failure = f.Why;
        }
    }
}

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

} // namespace tarnel::platform
