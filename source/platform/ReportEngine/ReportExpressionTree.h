// What the units of report expressions share: the tree a text is read into, the values it computes with, and
// the running totals of an aggregate. Internal to the report engine.
#pragma once

#include "ReportDecimal.h"
#include "ReportExpression.h"

#include <QDateTime>
#include <optional>

namespace tarnel::platform {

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

struct ExpressionNode {
    Op Kind = Op::Literal;
    QVariant Value;     // a literal
    int Field = -1;     // a field's index
    int Function = 0;   // an aggregate's function
    int Aggregate = -1; // its id in ReportAggregates; -1: it runs over the context's range
    int Depth = 1;
    std::shared_ptr<const ExpressionNode> A, B, C;
};

namespace expression {

enum Function { kSum, kCount, kMin, kMax, kAvg };

// How much of an expression an error shows.
inline constexpr qsizetype kMaxShownExpression = 80;

// Why a value cannot be computed; the expression adds its text.
struct EvalFailure {
    QString Why;
};

// Raises EReportTemplateError "Cannot evaluate [expression]: why".
[[noreturn]] void Fail(const QString& expression, const QString& why);

// Values (ReportExpressionValues.cpp).
bool IsNumber(const QVariant& v);
bool IsNull(const QVariant& v);

// A number of an expression: exact while its operands are, a double once one is not.
struct Number {
    std::optional<ReportDecimal> Exact;
    double Approx = 0;
};

Number NumberOf(const QVariant& v);
QVariant ExactValue(const ReportDecimal& d);
Number Negated(const Number& n);
bool Truth(const QVariant& v);
QVariant Plus(const QVariant& l, const QVariant& r);
QVariant Minus(const QVariant& l, const QVariant& r);
// -1, 0 or 1; Null is the empty text next to a text and 0 next to a number. Next to a date it is neither
// before nor after it: nullopt.
std::optional<int> Compare(const QVariant& l, const QVariant& r);

// Count, total and extreme of the rows an aggregate has seen (ReportAggregates.cpp). Totals stay exact while
// every value is; MIN and MAX keep the value itself, so dates and texts have theirs too.
struct Totals {
    int Rows = 0;
    int Values = 0; // rows whose value was not Null
    bool Exact = true;
    ReportDecimal ExactTotal;
    double Total = 0;
    QVariant Best;

    void add(int function, const QVariant& v);
    QVariant result(int function) const;
};

// The value of a tree (ReportExpressionEval.cpp); raises EvalFailure.
QVariant Eval(const ExpressionNode& n, const ExpressionContext& c);

} // namespace expression
} // namespace tarnel::platform
