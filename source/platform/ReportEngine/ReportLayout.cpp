#include "ReportLayout.h"

#include "ReportExpression.h"

#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <algorithm>

namespace tarnel::platform {

namespace {

constexpr double kGapX = 2;
constexpr double kGapY = 1;

class Layouter {
public:
    Layouter(const ReportPage& design, const ReportDataSet& data, const QDateTime& now, LaidOutReport& out)
        : m_design(design), m_data(data), m_out(out)
    {
        m_ctx.Data = &data;
        m_ctx.Now = now;
        for (const ReportBand& b : design.Bands) {
            switch (b.Kind) {
            case ReportBandKind::ReportTitle:
                m_title = &b;
                break;
            case ReportBandKind::PageHeader:
                m_pageHeader = &b;
                break;
            case ReportBandKind::Header:
                m_header = &b;
                break;
            case ReportBandKind::MasterData:
                if (!m_master)
                    m_master = &b;
                break;
            case ReportBandKind::Footer:
                m_footer = &b;
                break;
            case ReportBandKind::ReportSummary:
                m_summary = &b;
                break;
            case ReportBandKind::PageFooter:
                m_pageFooter = &b;
                break;
            case ReportBandKind::GroupHeader:
                m_groupHeaders << &b;
                break;
            case ReportBandKind::GroupFooter:
                m_groupFooters << &b;
                break;
            default:
                break;
            }
        }
        // Outer groups sit higher in the design; their footers lower.
        std::stable_sort(m_groupHeaders.begin(), m_groupHeaders.end(), [](auto a, auto b) { return a->Top < b->Top; });
        std::stable_sort(m_groupFooters.begin(), m_groupFooters.end(), [](auto a, auto b) { return a->Top > b->Top; });
        m_top = MmToPx(design.TopMargin);
        m_left = MmToPx(design.LeftMargin);
        m_bottom = MmToPx(design.PaperHeight - design.BottomMargin);
    }

    void run(int firstPageNumber)
    {
        m_pageNumber = firstPageNumber - 1;
        const int rows = m_master ? int(m_data.Rows.size()) : 0;
        // The report title comes above the first page header, as the Windows engine printed it.
        startPage(m_title != nullptr);
        if (m_title) {
            place(*m_title, {});
            if (m_pageHeader && m_pageHeader->PrintOnFirstPage && m_out.Pages.size() == m_firstPageIndex + 1)
                put(*m_pageHeader, {});
        }
        // The column header and footer belong to the data band: without rows neither is printed.
        if (m_header && rows > 0)
            place(*m_header, {});
        m_inData = true;
        QList<QVariant> current;
        QList<int> groupStart;
        for (int row = 0; row < rows; ++row) {
            m_ctx.Row = row;
            QList<QVariant> values;
            for (const ReportBand* g : std::as_const(m_groupHeaders))
                values << evaluate(g->Condition);
            int changed = int(m_groupHeaders.size());
            for (int g = 0; g < m_groupHeaders.size(); ++g)
                if (row == 0 || values[g] != current[g]) {
                    changed = g;
                    break;
                }
            if (row > 0)
                closeGroups(changed, groupStart, row);
            for (int g = changed; g < m_groupHeaders.size(); ++g) {
                groupStart.resize(g + 1);
                groupStart[g] = row;
                m_ctx.Row = row;
                place(*m_groupHeaders[g], {row, row + 1});
            }
            current = values;
            m_ctx.Row = row;
            m_ctx.Line = row + 1;
            place(*m_master, {0, row + 1});
        }
        if (rows > 0)
            closeGroups(0, groupStart, rows);
        m_inData = false;
        m_ctx.Row = rows > 0 ? rows - 1 : -1;
        if (m_footer && rows > 0)
            place(*m_footer, {0, rows});
        if (m_summary)
            place(*m_summary, {0, rows});
        finishPage(true);
    }

    int lastPageNumber() const { return m_pageNumber; }

private:
    struct Range {
        int from = 0;
        int to = 0;
    };

    QVariant evaluate(const QString& expr)
    {
        if (expr.trimmed().isEmpty())
            return {};
        try {
            return EvaluateExpression(expr, m_ctx);
        } catch (const EReportTemplateError& e) {
            if (!m_out.Errors.contains(e.message()))
                m_out.Errors << e.message();
            return {};
        }
    }

    void closeGroups(int downTo, const QList<int>& groupStart, int row)
    {
        for (int g = int(m_groupHeaders.size()) - 1; g >= downTo; --g) {
            m_ctx.Row = row - 1;
            if (g < m_groupFooters.size())
                place(*m_groupFooters[g], {groupStart.value(g), row});
        }
    }

    const ReportBand* byName(const QString& name) const
    {
        for (const ReportBand& b : m_design.Bands)
            if (b.Name == name)
                return &b;
        return nullptr;
    }

    void startPage(bool holdPageHeader = false)
    {
        ++m_pageNumber;
        LaidOutPage page;
        page.WidthMm = m_design.PaperWidth;
        page.HeightMm = m_design.PaperHeight;
        m_out.Pages << page;
        m_y = m_top;
        m_pageRowFrom = m_ctx.Row < 0 ? 0 : m_ctx.Row;
        m_contentOnPage = false;
        m_ctx.Page = m_pageNumber;
        m_limit = m_bottom - (m_pageFooter ? m_pageFooter->Height : 0);
        const bool first = m_firstPageOfDesign;
        if (first)
            m_firstPageIndex = int(m_out.Pages.size()) - 1;
        if (m_pageHeader && !holdPageHeader && (!first || m_pageHeader->PrintOnFirstPage))
            put(*m_pageHeader, {m_pageRowFrom, m_pageRowFrom});
        if (!first && m_inData && m_header && m_header->ReprintOnNewPage)
            put(*m_header, {});
        m_firstPageOfDesign = false;
    }

    void finishPage(bool last)
    {
        const bool first = m_out.Pages.size() == m_firstPageIndex + 1;
        if (m_pageFooter && (!last || m_pageFooter->PrintOnLastPage) && (!first || m_pageFooter->PrintOnFirstPage)) {
            const double keep = m_y;
            m_y = m_bottom - m_pageFooter->Height;
            const int to = m_ctx.Row < 0 ? 0 : m_ctx.Row + 1;
            put(*m_pageFooter, {m_pageRowFrom, qMax(m_pageRowFrom, to)});
            m_y = keep;
        }
    }

    double memoHeight(const ReportObject& o, const QString& text) const
    {
        const QFontMetricsF fm(FontOf(o.Font));
        const int flags = o.WordWrap ? Qt::TextWordWrap : 0;
        const QRectF r = fm.boundingRect(QRectF(0, 0, qMax(1.0, o.Width - 2 * kGapX), 1e6), flags, text);
        return r.height() + 2 * kGapY;
    }

    // Places a band where the page has room, on a new page otherwise; then its child band.
    void place(const ReportBand& band, Range range)
    {
        // A band that starts a new page does so from its second print on, as the Windows engine did.
        if (band.StartNewPage && m_printed.value(&band) > 0 && m_contentOnPage) {
            finishPage(false);
            startPage();
        }
        QList<LaidOutItem> items = build(band, range);
        const double h = bandHeight(band, items);
        if (m_y + h > m_limit + 0.01 && m_contentOnPage) {
            finishPage(false);
            startPage();
            items = build(band, range); // Page# has changed
        }
        output(items, bandHeight(band, items));
        m_contentOnPage = true;
        ++m_printed[&band];
        if (!band.ChildName.isEmpty() && m_depth < 16) {
            if (const ReportBand* child = byName(band.ChildName)) {
                ++m_depth;
                place(*child, range);
                --m_depth;
            }
        }
    }

    // Page headers and footers go where they are put, without a page break.
    void put(const ReportBand& band, Range range)
    {
        QList<LaidOutItem> items = build(band, range);
        output(items, bandHeight(band, items));
    }

    QList<LaidOutItem> build(const ReportBand& band, Range range)
    {
        m_ctx.RangeFrom = range.from;
        m_ctx.RangeTo = range.to;
        m_ctx.Page = m_pageNumber;
        QList<LaidOutItem> items;
        for (const ReportObject& o : band.Objects) {
            LaidOutItem item;
            item.Object = o;
            item.Rect = QRectF(o.Left, o.Top, o.Width, o.Height);
            if (o.Kind == ReportObjectKind::Memo) {
                item.Text = ExpandText(o.Text, m_ctx, o.FormatKind, o.FormatStr, &m_out.Errors);
                if (o.Stretch || band.Stretched) {
                    const double need = memoHeight(o, item.Text);
                    if (o.Stretch && need > item.Rect.height())
                        item.Rect.setHeight(need);
                }
            }
            items << item;
        }
        return items;
    }

    double bandHeight(const ReportBand& band, const QList<LaidOutItem>& items) const
    {
        double h = band.Height;
        if (band.Stretched)
            for (const LaidOutItem& i : items)
                h = qMax(h, i.Rect.bottom());
        return h;
    }

    void output(QList<LaidOutItem>& items, double height)
    {
        for (LaidOutItem& i : items) {
            if (i.Object.StretchToBand && i.Rect.bottom() < height)
                i.Rect.setBottom(height);
            i.Rect.translate(m_left, m_y);
            m_out.Pages.last().Items << i;
        }
        m_y += height;
    }

    const ReportPage& m_design;
    const ReportDataSet& m_data;
    LaidOutReport& m_out;
    ExpressionContext m_ctx;
    const ReportBand* m_title = nullptr;
    const ReportBand* m_pageHeader = nullptr;
    const ReportBand* m_header = nullptr;
    const ReportBand* m_master = nullptr;
    const ReportBand* m_footer = nullptr;
    const ReportBand* m_summary = nullptr;
    const ReportBand* m_pageFooter = nullptr;
    QList<const ReportBand*> m_groupHeaders;
    QList<const ReportBand*> m_groupFooters;
    double m_top = 0;
    double m_left = 0;
    double m_bottom = 0;
    double m_limit = 0;
    double m_y = 0;
    int m_pageNumber = 0;
    int m_pageRowFrom = 0;
    int m_depth = 0;
    bool m_contentOnPage = false;
    bool m_inData = false;
    bool m_firstPageOfDesign = true;
    int m_firstPageIndex = 0;
    QHash<const ReportBand*, int> m_printed;
};

} // namespace

QFont FontOf(const ReportFont& font)
{
    QFont f(font.Name);
    f.setPixelSize(font.PixelSize);
    f.setBold(font.Bold);
    f.setItalic(font.Italic);
    f.setUnderline(font.Underline);
    f.setStrikeOut(font.StrikeOut);
    return f;
}

LaidOutReport LayoutReport(const ReportTemplate& report, const ReportDataSet& data, const QDateTime& now)
{
    LaidOutReport out;
    int next = 1;
    for (const ReportPage& design : report.Pages) {
        Layouter l(design, data, now, out);
        l.run(next);
        next = l.lastPageNumber() + 1;
    }
    const QString total = QString::number(out.Pages.size());
    for (LaidOutPage& page : out.Pages)
        for (LaidOutItem& item : page.Items)
            item.Text.replace(kTotalPagesMark, total);
    return out;
}

} // namespace tarnel::platform
