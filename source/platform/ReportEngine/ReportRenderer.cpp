/*
 * Turns a template and its rows into a finished document. RenderReport parses the template, or
 * puts a plain table in its place, lays it out once without output if the page count is needed,
 * then lays it out again into a writer. Both passes share the same template, rows, time and page
 * limit. The writer receives pages during the layout and has to be finished afterwards. WritePdf
 * and WriteHtml skip parsing and layout and send pages that are already laid out through the same
 * writers.
 */
#include "ReportRenderer.h"

#include "ReportHtmlWriter.h"
#include "ReportPdfWriter.h"
#include "ReportTemplateReader.h"

namespace tarnel::platform {

namespace {

// Between the columns of the plain table, so a cut value never runs into the next one.
constexpr double kColumnGap = 8;

// An exception from Page leaves before Finish, so the document is then not ended.
void WriteAll(ReportFormat format, const LaidOutReport& report, QIODevice& out, const QString& title)
{
    const auto writer = NewReportWriter(format, out, title);
    for (const LaidOutPage& page : report.Pages)
        writer->Page(page);
    writer->Finish();
}

} // namespace

std::unique_ptr<ReportWriter> NewReportWriter(ReportFormat format, QIODevice& out, const QString& title)
{
    if (format == ReportFormat::PDF)
        return NewPdfReportWriter(out, title);
    return NewHtmlReportWriter(out, title);
}

void WritePdf(const LaidOutReport& report, QIODevice& out, const QString& title)
{
    WriteAll(ReportFormat::PDF, report, out, title);
}

void WriteHtml(const LaidOutReport& report, QIODevice& out, const QString& title)
{
    WriteAll(ReportFormat::HTML, report, out, title);
}

// Builds the same structure that ParseReportTemplate returns, so RenderReport lays out both in the
// same way.
ReportTemplate PlainTableTemplate(const ReportDataSet& data, const QString& title)
{
    ReportTemplate t;
    ReportPage page;
    // Data without captions counts as one column, which keeps the division below valid; the loop
    // then adds no cells.
    const int columns = int(qMax<qsizetype>(1, data.Captions.size()));
    // Six columns on portrait paper get 190 mm, about 718 px, or 120 px each; a seventh turns the
    // page, giving 277 mm, about 1047 px, or 150 px each.
    page.Landscape = columns > 6;
    page.PaperWidth = page.Landscape ? 297 : 210;
    page.PaperHeight = page.Landscape ? 210 : 297;
    const double width = MmToPx(page.PaperWidth - page.LeftMargin - page.RightMargin);
    const double columnWidth = width / columns;

    ReportBand titleBand;
    titleBand.Kind = ReportBandKind::ReportTitle;
    titleBand.Height = 32;
    ReportObject titleMemo;
    titleMemo.Width = width;
    titleMemo.Height = 26;
    titleMemo.Text = title;
    titleMemo.Font.PixelSize = 19;
    titleMemo.Font.Bold = true;
    titleBand.Objects << titleMemo;

    ReportBand header;
    header.Kind = ReportBandKind::Header;
    header.Height = 20;
    header.ReprintOnNewPage = true;
    ReportBand master;
    master.Kind = ReportBandKind::MasterData;
    master.Height = 18;
    master.DataSetName = data.Name;
    for (int i = 0; i < data.Captions.size(); ++i) {
        ReportObject h;
        h.Left = i * columnWidth;
        // From 117 columns on, a column is narrower than the gap plus one pixel, and the width is
        // held at 1 instead of nearing zero or going negative.
        h.Width = qMax(1.0, columnWidth - kColumnGap);
        h.Height = 20;
        h.Text = data.Captions[i];
        h.Font.Bold = true;
        h.WordWrap = false;
        h.OneLine = true;
        h.Fill = QColor(220, 220, 220);
        h.Frame.Bottom = true;
        header.Objects << h;
        // The copy keeps the heading's position, width and single-line setting, so values line up
        // under their captions; what differs is reset below.
        ReportObject m = h;
        m.Height = 18;
        // Fields by name: a caption may repeat, a name cannot.
        m.Text = QStringLiteral("[%1.\"%2\"]").arg(data.Name, data.FieldNames.value(i));
        m.Font.Bold = false;
        // An invalid colour means transparent, which removes the grey copied from the heading.
        m.Fill = QColor();
        m.Frame = ReportFrame();
        m.Frame.Bottom = true;
        m.Frame.Color = QColor(200, 200, 200);
        master.Objects << m;
    }
    ReportBand footer;
    footer.Kind = ReportBandKind::PageFooter;
    footer.Height = 20;
    ReportObject pageMemo;
    pageMemo.Top = 2;
    pageMemo.Width = width;
    pageMemo.Height = 18;
    pageMemo.HAlign = ReportHAlign::Right;
    // Shows the total, which is the case for which RenderReport counts the pages first.
    pageMemo.Text = QStringLiteral("[Page#] of [TotalPages#]");
    footer.Objects << pageMemo;
    page.Bands << titleBand << header << master << footer;
    t.Pages << page;
    return t;
}

ReportRenderResult RenderReport(const QByteArray& templateXml, const ReportDataSet& fields, ReportRowSource& rows,
                                const QString& title, ReportFormat format, QIODevice& out, const QDateTime& now,
                                int maxPages)
{
    ReportRenderResult result;
    ReportTemplate t;
    // Errors in reading the template end in the plain table. Layout and writing stay outside the
    // try, so their errors, such as too many pages, reach the caller.
    try {
        t = ParseReportTemplate(templateXml);
        // A template without a data band (a cover sheet) is drawn as it is; one whose data band walks a data
        // set other than the query's cannot show the rows.
        bool hasData = false;
        bool bound = false;
        for (const ReportPage& p : t.Pages)
            for (const ReportBand& b : p.Bands)
                if (b.Kind == ReportBandKind::MasterData) {
                    hasData = true;
                    // One matching data band on one page is enough; the others may name different
                    // data sets.
                    bound = bound || b.DataSetName.compare(fields.Name, Qt::CaseInsensitive) == 0;
                }
        // Raised here to take the same path to the plain table as a template that cannot be
        // parsed.
        if (hasData && !bound)
            throw EReportTemplateError(
                QStringLiteral("The report template cannot be read: no data band shows %1").arg(fields.Name));
        if (!t.Unsupported.isEmpty())
            result.Warnings
                << QStringLiteral(
                       "WARNING: The report uses what this build cannot draw (%1); those parts are left empty.")
                       .arg(t.Unsupported.join(QStringLiteral(", ")));
    } catch (const EReportTemplateError& e) {
        result.Warnings << QStringLiteral("WARNING: %1. The rows are shown as a plain table.").arg(e.message());
        result.PlainTable = true;
        t = PlainTableTemplate(fields, title);
    }
    int totalPages = 0;
    // The counting pass has no writer and its errors are dropped, since the writing pass reports
    // its own.
    if (ReportNeedsPageCount(t, fields))
        totalPages = LayoutReportPass(t, fields, rows, now, 0, nullptr, true, maxPages).PageCount;
    // Created after the count, so a report refused for its length in that pass has not yet started
    // a document.
    const auto writer = NewReportWriter(format, out, title);
    const ReportLayoutResult laid = LayoutReportPass(t, fields, rows, now, totalPages, writer.get(), false, maxPages);
    writer->Finish();
    if (!laid.Errors.isEmpty())
        result.Warnings
            << QStringLiteral(
                   "WARNING: Some expressions of the report cannot be evaluated and are shown as written: %1")
                   .arg(laid.Errors.join(QStringLiteral("; ")));
    result.PageCount = laid.PageCount;
    return result;
}

// Here data supplies both the field names and the rows.
ReportRenderResult RenderReport(const QByteArray& templateXml, const ReportDataSet& data, const QString& title,
                                ReportFormat format, QIODevice& out, const QDateTime& now, int maxPages)
{
    ReportRowList rows(data.Rows);
    return RenderReport(templateXml, data, rows, title, format, out, now, maxPages);
}

} // namespace tarnel::platform
