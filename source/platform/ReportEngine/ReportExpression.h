// The expressions in brackets of a report's texts: fields of the data set (DataSet."Field", <DataSet."Field">),
// the variables Date, Time, Now, Page#, TotalPages# and Line# (also in angle brackets), numbers and string
// literals, + and -, comparisons with and/or/not, IIF, and SUM/COUNT/MIN/MAX/AVG over the rows of a band.
// A text is read once; its expressions are then evaluated for each print of its band.
#pragma once

#include "ReportData.h"

#include <QDateTime>
#include <memory>
#include <vector>

namespace tarnel::platform {

// Bounds on what one expression may hold; past them the expression is shown as written, with a warning.
inline constexpr int kMaxExpressionDepth = 200;
inline constexpr int kMaxAggregateNesting = 4;
inline constexpr int kMaxAggregates = 256; // per report page design
// Bounds on a display format's width and digits.
inline constexpr int kMaxFormatWidth = 255;
inline constexpr int kMaxFormatPrecision = 64;

class ReportAggregates;
struct ExpressionNode;

struct ExpressionContext {
    const ReportDataSet* Data = nullptr;  // the fields; with no ReportAggregates, its Rows serve aggregates
    const QVariantList* Values = nullptr; // the current row; none before the first
    int Page = 1;
    int TotalPages = 0; // 0 while not yet known: the current page stands in
    int Line = 0;       // 1-based number of the current data row
    int RangeFrom = 0;  // rows of Data->Rows an aggregate runs over when there is no ReportAggregates
    int RangeTo = 0;
    QDateTime Now;
    ReportAggregates* Aggregates = nullptr;
    bool Committing = false; // set by ReportAggregates while it adds the current row
};

// Which rows an aggregate of a band counts, and when its count starts again.
enum class AggregateRows {
    None,       // bands before the data: no rows
    CurrentRow, // a group header: the row that starts the group
    Running,    // the data band: the rows so far and the current one
    Counted,    // footers: the rows added so far
};

struct AggregateScope {
    AggregateRows Rows = AggregateRows::None;
    int ResetKey = 0; // ReportAggregates::Reset(key) starts these again
};

// The running totals of one layout pass: each aggregate of the report keeps its count, total and extreme,
// and every data row is added once, so an aggregate costs the same on the last row as on the first.
class ReportAggregates {
public:
    ReportAggregates();
    ~ReportAggregates();
    ReportAggregates(const ReportAggregates&) = delete;
    ReportAggregates& operator=(const ReportAggregates&) = delete;

    // Adds the context's current row to every aggregate that counts rows.
    void Commit(const ExpressionContext& context);
    void Reset(int resetKey);
    void ResetAll();
    int Count() const;

    // For the expressions that hold them.
    int Add(int function, std::shared_ptr<const ExpressionNode> inner, AggregateScope scope);
    QVariant Value(int id, const ExpressionContext& context) const;

private:
    struct Item;
    std::vector<Item> m_items;
};

// One expression, read once. Raises EReportTemplateError for what it cannot read.
class ReportExpression {
public:
    // Fields are found in `fields`; aggregates are kept by `aggregates` when given (else they run over the
    // context's range each time).
    ReportExpression(const QString& text, const ReportDataSet* fields, ReportAggregates* aggregates = nullptr,
                     AggregateScope scope = {});
    // Raises EReportTemplateError for a value it cannot compute.
    QVariant Evaluate(const ExpressionContext& context) const;
    bool UsesTotalPages() const { return m_usesTotalPages; }

private:
    std::shared_ptr<const ExpressionNode> m_root;
    QString m_text;
    bool m_usesTotalPages = false;
};

// A memo's text, its [expressions] read once.
class ReportText {
public:
    ReportText() = default;
    ReportText(const QString& text, const ReportDataSet* fields, ReportAggregates* aggregates = nullptr,
               AggregateScope scope = {});
    // The text with every expression replaced by its value in the memo's display format; an expression that
    // cannot be read or evaluated, or a format past its bounds, stays as written and its error goes to `errors`
    // once.
    QString Expand(const ExpressionContext& context, const QString& formatKind, const QString& formatStr,
                   QStringList* errors) const;
    bool UsesTotalPages() const;
    bool IsPlain() const { return m_parts.size() == 1 && !m_parts[0].Expression && m_parts[0].Error.isEmpty(); }

private:
    struct Part {
        QString Text; // literal text, or the expression as written with its brackets
        std::shared_ptr<const ReportExpression> Expression;
        QString Error; // why the expression cannot be read
    };
    QList<Part> m_parts;
};

// A value as the text of a memo, with the memo's display format (fkNumeric, fkDateTime, fkBoolean or none).
// Raises EReportTemplateError for a format whose width or digits pass the bounds.
QString FormatValue(const QVariant& value, const QString& formatKind, const QString& formatStr);

// ReportText(text, context.Data).Expand(...): for a text evaluated once.
QString ExpandText(const QString& text, const ExpressionContext& context, const QString& formatKind,
                   const QString& formatStr, QStringList* errors);

// Adds an error once, keeping the list and each line short.
void NoteReportError(QStringList* errors, const QString& message);

} // namespace tarnel::platform
