// Lays a report's bands out on pages: titles, headers, groups, data rows, footers and summaries.
#pragma once

#include "ReportData.h"
#include "ReportTemplate.h"

#include <QDateTime>
#include <QFont>
#include <QRectF>

namespace tarnel::platform {

struct LaidOutItem {
    ReportObject Object;
    QRectF Rect;  // on the page, pixels at 96 dpi, margins included
    QString Text; // a memo's text with its expressions evaluated
};

struct LaidOutPage {
    double WidthMm = 210;
    double HeightMm = 297;
    QList<LaidOutItem> Items;
};

struct LaidOutReport {
    QList<LaidOutPage> Pages;
    QStringList Errors; // expressions that could not be evaluated, once each
};

inline double MmToPx(double mm)
{
    return mm * 96.0 / 25.4;
}

// Every page, with the page count filled in.
LaidOutReport LayoutReport(const ReportTemplate& report, const ReportDataSet& data, const QDateTime& now);

// The font a memo is drawn in, shared by layout and output.
QFont FontOf(const ReportFont& font);

} // namespace tarnel::platform
