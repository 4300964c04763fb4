// The expressions in brackets of a report's texts: fields of the data set, Date, Time, Now, Page#,
// TotalPages#, Line#, SUM/COUNT/MIN/MAX/AVG over the rows of a band, string literals and "+".
#pragma once

#include "ReportData.h"

#include <QDateTime>

namespace tarnel::platform {

// Stands for the page count until every page is laid out.
inline const QString kTotalPagesMark = QStringLiteral("\uE000TotalPages\uE001");

struct ExpressionContext {
    const ReportDataSet* Data = nullptr;
    int Row = -1; // the current row; -1 when none
    int Page = 1;
    int Line = 0;      // 1-based number of the current data row
    int RangeFrom = 0; // rows an aggregate runs over
    int RangeTo = 0;
    QDateTime Now;
};

// Evaluates one expression (the text inside brackets). Raises EReportTemplateError for what it cannot read.
QVariant EvaluateExpression(const QString& expression, const ExpressionContext& context);

// A value as the text of a memo, with the memo's display format (fkNumeric, fkDateTime, fkBoolean or none).
QString FormatValue(const QVariant& value, const QString& formatKind, const QString& formatStr);

// The text with every [expression] replaced by its formatted value; an expression that cannot be read stays as
// written and its error goes to `errors` once.
QString ExpandText(const QString& text, const ExpressionContext& context, const QString& formatKind,
                   const QString& formatStr, QStringList* errors);

} // namespace tarnel::platform
