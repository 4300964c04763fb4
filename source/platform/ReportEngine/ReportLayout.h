// Lays a report's bands out on pages: titles, headers, groups, data rows, footers and summaries. Pages are
// handed on one by one as they are finished, so a report of any length holds one page at a time.
#pragma once

#include "ReportData.h"
#include "ReportTemplate.h"

#include <QDateTime>
#include <QFont>
#include <QRectF>
#include <memory>

namespace tarnel::platform {

struct LaidOutItem {
    // Shared by the items of one layout pass, and kept by them: a page outlives the template it came from.
    std::shared_ptr<const ReportObject> Object;
    QRectF Rect;  // on the page, pixels at 96 dpi, margins included
    QString Text; // a memo's text with its expressions evaluated; a part of it when the memo was split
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

class ReportPageSink {
public:
    virtual ~ReportPageSink() = default;
    virtual void Page(const LaidOutPage& page) = 0;
};

struct ReportLayoutResult {
    int PageCount = 0;
    QStringList Errors;
};

inline double MmToPx(double mm)
{
    return mm * 96.0 / 25.4;
}

// Whether the page count appears in the report's texts, so laying out takes a first pass that only counts.
bool ReportNeedsPageCount(const ReportTemplate& report, const ReportDataSet& fields);

// How many walks over the rows LayoutReportPass makes (each design page with a data band walks them once).
int ReportRowWalks(const ReportTemplate& report);

// No report of the product comes near this; a template that would make more pages is refused.
inline constexpr int kMaxReportPages = 100000;

// One pass over every design page: pages go to sink (none: they are only counted). totalPages is the count
// that [TotalPages#] shows (0: the current page stands in). moreWalks: the rows are walked again afterwards.
// Raises EReportTemplateError when the report would have more than maxPages pages.
ReportLayoutResult LayoutReportPass(const ReportTemplate& report, const ReportDataSet& fields, ReportRowSource& rows,
                                    const QDateTime& now, int totalPages, ReportPageSink* sink, bool moreWalks,
                                    int maxPages = kMaxReportPages);

// Every page of a report over rows held in memory, the page count filled in.
LaidOutReport LayoutReport(const ReportTemplate& report, const ReportDataSet& data, const QDateTime& now);

// The font a memo is drawn in, shared by layout and output.
QFont FontOf(const ReportFont& font);

} // namespace tarnel::platform
