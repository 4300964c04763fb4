/*
 * Turns a report template and its rows into positioned items, one page after another. For each
 * design page a Layouter compiles the bands once, then walks the rows and places band after band:
 * the items are built with their texts expanded and measured, the band goes on this page, on a new
 * one or is split, and its items are shifted to page coordinates. These steps share the vertical
 * position, the limit above the page footer, the page being filled and the aggregates, so the
 * order of calls decides both positions and totals. A finished page goes to the sink before the
 * next one starts. When a text shows the page count, a first pass without a sink finds it.
 */
#include "ReportLayout.h"

#include "ReportExpression.h"

#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QTextLayout>
#include <algorithm>
#include <deque>
#include <optional>

namespace tarnel::platform {

namespace {

// Gaps between a memo's box and its text, in pixels, taken off on both sides: a box 100 wide wraps
// its text at 96.
constexpr double kGapX = 2;
constexpr double kGapY = 1;
// Slack for comparing positions held as doubles, so a band that fits exactly is not moved on by a
// rounding error.
constexpr double kEps = 0.01;
// An item starting this close to a band's top cannot be moved further down by a page break.
constexpr double kAtTop = 1;
// Bounds both the handing down of scopes in compile and the recursion in place, so child bands
// that name each other in a circle come to an end.
constexpr int kMaxChildChain = 16;

// Reset keys of the aggregates: the page footer's start again on each page, a group footer's with its group.
constexpr int kPageKey = 1;
// Group g, counted from the outermost, has the key 100 + g.
constexpr int kGroupKeyBase = 100;

int TextFlags(const ReportObject& o)
{
    return o.WordWrap ? Qt::TextWordWrap : 0;
}

// The height the text needs at the memo's width, gaps included. The 1e6 leaves the height open,
// and the width stays at least 1 for memos narrower than their gaps.
double TextHeight(const QFontMetricsF& fm, const ReportObject& o, const QString& text)
{
    const QRectF r = fm.boundingRect(QRectF(0, 0, qMax(1.0, o.Width - 2 * kGapX), 1e6), TextFlags(o), text);
    return r.height() + 2 * kGapY;
}

QString OneLine(QString text)
{
    // The pair goes first, so that a Windows line end becomes one space and not two.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (QChar& c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return text;
}

struct CompiledObject {
    // Laid-out items keep this copy alive, so finished pages do not depend on the Layouter.
    std::shared_ptr<const ReportObject> Object; // a copy of the template's, shared by the items laid out
    ReportText Text;
    // Set for stretching memos alone; build takes its presence as the sign to measure.
    std::optional<QFontMetricsF> Metrics; // for memos that grow with their text
};

struct CompiledBand {
    const ReportBand* Band = nullptr;
    AggregateScope Scope;
    std::vector<CompiledObject> Objects;
    const CompiledBand* Child = nullptr;
};

// Where each line of a memo's text starts, and where the text's height stands after it.
struct LineBreak {
    qsizetype Start = 0;
    // Counted from the top of the text, without kGapY.
    double Bottom = 0;
};

// Breaks the text into lines at the memo's width, so that cut can find where a piece may end.
QList<LineBreak> LinesOf(const ReportObject& o, const QString& text)
{
    QString shown = text;
    // One character replaces one character, so a line's Start is also an index into the text that
    // was passed in.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    const QFont font = FontOf(o.Font);
    QTextLayout layout(shown, font);
    QTextOption option;
    // ManualWrap breaks at the line separators alone, which is what a memo without word wrap
    // needs.
    option.setWrapMode(o.WordWrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
    layout.setTextOption(option);
    const double leading = QFontMetricsF(font).leading();
    const double width = qMax(1.0, o.Width - 2 * kGapX);
    QList<LineBreak> lines;
    double y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        y += leading;
        line.setPosition(QPointF(0, y));
        y += line.height();
        lines << LineBreak{line.textStart(), y};
    }
    layout.endLayout();
    return lines;
}

class Layouter {
public:
    // The design, fields, rows and error list are kept by reference or pointer and must outlive
    // the Layouter.
    Layouter(const ReportPage& design, const ReportDataSet& fields, ReportRowSource& rows, const QDateTime& now,
             int totalPages, ReportPageSink* sink, QStringList& errors, int maxPages)
        : m_design(design), m_rows(rows), m_sink(sink), m_errors(errors), m_maxPages(maxPages)
    {
        m_ctx.Data = &fields;
        m_ctx.Now = now;
        m_ctx.TotalPages = totalPages;
        // Points at a member of this object, so a copied or moved Layouter would still use the old
        // one's aggregates.
        m_ctx.Aggregates = &m_aggregates;
        compile(fields);
        m_top = MmToPx(design.TopMargin);
        m_left = MmToPx(design.LeftMargin);
        // The lowest usable line of the paper: 297 mm high with a 10 mm margin gives 287 * 96 /
        // 25.4, about 1084.7 pixels.
        m_bottom = MmToPx(design.PaperHeight - design.BottomMargin);
    }

    bool walksRows() const { return m_master != nullptr; }

    // Lays out one design page from title to summary. firstPageNumber continues the count of the
    // design pages before it.
    void run(int firstPageNumber, bool moreWalks)
    {
        // startPage counts up before it does anything else, so the number starts one short.
        m_pageNumber = firstPageNumber - 1;
        // The report title comes above the first page header, as the Windows engine printed it.
        startPage(m_title != nullptr);
        if (m_title) {
            place(*m_title);
            // The header held back by startPage goes below the title. If the title ran on to a
            // second page, startPage has put the header there already.
            if (m_pageHeader && m_pageHeader->Band->PrintOnFirstPage && m_pageOfDesign == 1)
                put(*m_pageHeader);
        }
        // Two rows are kept because a group's end shows only when the next row is read, while its
        // footer still has to print the row before.
        QVariantList current;
        QVariantList previous;
        bool have = false;
        if (m_master) {
            m_rows.Start(moreWalks);
            have = m_rows.Next(current);
        }
        // The column header and footer belong to the data band: without rows neither is printed.
        if (m_header && have)
            place(*m_header);
        // Set after the column header is placed: were it set earlier, a page break made for that
        // header would print it twice.
        m_inData = true;
        QList<QVariant> groupValues;
        int row = 0;
        for (; have; ++row) {
            m_ctx.Values = &current;
            QList<QVariant> values;
            for (const ReportExpression* condition : m_conditions)
                values << evaluate(condition);
            // The outermost group whose value changed; it and the groups inside it restart. With
            // three groups and a change in the second, changed is 1: footers 2 and 1 print, then
            // headers 1 and 2. Without a change it stays 3 and neither loop runs.
            int changed = int(m_groupHeaders.size());
            for (int g = 0; g < m_groupHeaders.size(); ++g)
                if (row == 0 || values[g] != groupValues[g]) {
                    changed = g;
                    break;
                }
            if (row > 0) {
                // The footers belong to the row before. Line still holds that row's number too, as
                // it is set further down.
                m_ctx.Values = &previous;
                closeGroups(changed);
                m_ctx.Values = &current;
            }
            for (int g = changed; g < m_groupHeaders.size(); ++g) {
                // The closing footer has printed its total by now, so the count can start again
                // for the group that opens.
                m_aggregates.Reset(kGroupKeyBase + g);
                place(*m_groupHeaders[g]);
            }
            groupValues = values;
            m_ctx.Line = row + 1;
            place(*m_master);
            // Counted after placing: if the band moved to a new page, the old page's footer was
            // printed and the page key reset first, so the row goes into the new page's totals.
            m_aggregates.Commit(m_ctx);
            // The row just printed becomes the previous one without a copy; the list swapped into
            // current is there for Next to fill.
            previous.swap(current);
            have = m_rows.Next(current);
        }
        // The last row now sits in previous, and the closing footers and the summary read their
        // fields from it. Without rows there are no values.
        m_ctx.Values = row > 0 ? &previous : nullptr;
        if (row > 0)
            closeGroups(0);
        // Cleared before the footer and the summary, so a page they start does not repeat the
        // column header.
        m_inData = false;
        if (m_footer && row > 0)
            place(*m_footer);
        if (m_summary)
            place(*m_summary);
        finishPage(true);
        // The context must not keep pointing at the two local lists.
        m_ctx.Values = nullptr;
    }

    int lastPageNumber() const { return m_pageNumber; }

private:
    // Works in a fixed order: groups are sorted, since their rank gives the reset keys; scopes
    // follow, since the texts are built with them; links between bands come last, since they need
    // the compiled bands to exist.
    void compile(const ReportDataSet& fields)
    {
        QList<const ReportBand*> groupHeaders;
        QList<const ReportBand*> groupFooters;
        for (const ReportBand& b : m_design.Bands) {
            if (b.Kind == ReportBandKind::GroupHeader)
                groupHeaders << &b;
            else if (b.Kind == ReportBandKind::GroupFooter)
                groupFooters << &b;
        }
        // Outer groups sit higher in the design; their footers lower.
        std::stable_sort(groupHeaders.begin(), groupHeaders.end(), [](auto a, auto b) { return a->Top < b->Top; });
        // Headers and footers are paired by rank alone, both lists running outermost first.
        // Footers at Top 300 and 340 put the one at 340 first, with the highest header.
        std::stable_sort(groupFooters.begin(), groupFooters.end(), [](auto a, auto b) { return a->Top > b->Top; });

        // Which rows each band's aggregates count; a child band counts those of the band it follows.
        QHash<const ReportBand*, AggregateScope> scopes;
        for (const ReportBand& b : m_design.Bands) {
            AggregateScope s;
            switch (b.Kind) {
            case ReportBandKind::MasterData:
                s.Rows = AggregateRows::Running;
                break;
            case ReportBandKind::GroupHeader:
                s.Rows = AggregateRows::CurrentRow;
                break;
            case ReportBandKind::GroupFooter:
                s.Rows = AggregateRows::Counted;
                // The rank in the sorted list, which is the g that run uses when it resets the
                // group's key.
                s.ResetKey = kGroupKeyBase + int(groupFooters.indexOf(&b));
                break;
            case ReportBandKind::Footer:
            case ReportBandKind::ReportSummary:
                s.Rows = AggregateRows::Counted;
                break;
            case ReportBandKind::PageFooter:
                s.Rows = AggregateRows::Counted;
                s.ResetKey = kPageKey;
                break;
            default:
                break;
            }
            if (b.Kind != ReportBandKind::Child)
                scopes.insert(&b, s);
        }
        // Follows each chain of child bands and gives them the scope of the band at its head. A
        // child that has a scope already ends the walk, so the first chain to reach it wins and a
        // circle stops.
        for (const ReportBand& b : m_design.Bands) {
            if (b.Kind == ReportBandKind::Child)
                continue;
            const ReportBand* parent = &b;
            for (int i = 0; i < kMaxChildChain && !parent->ChildName.isEmpty(); ++i) {
                const ReportBand* child = byName(parent->ChildName);
                if (!child || child->Kind != ReportBandKind::Child || scopes.contains(child))
                    break;
                scopes.insert(child, scopes.value(&b));
                parent = child;
            }
        }

        QHash<const ReportBand*, CompiledBand*> compiled;
        for (const ReportBand& b : m_design.Bands) {
            // A deque leaves its elements in place as it grows, so the pointers taken here stay
            // valid.
            CompiledBand& cb = m_bands.emplace_back();
            cb.Band = &b;
            cb.Scope = scopes.value(&b);
            for (const ReportObject& o : b.Objects) {
                CompiledObject& co = cb.Objects.emplace_back();
                co.Object = std::make_shared<const ReportObject>(o);
                if (o.Kind != ReportObjectKind::Memo)
                    continue;
                co.Text = ReportText(o.Text, &fields, &m_aggregates, cb.Scope);
                if (o.Stretch)
                    co.Metrics.emplace(FontOf(o.Font));
            }
            compiled.insert(&b, &cb);
        }
        // A name that matches no band gives null, which means no child.
        for (CompiledBand& cb : m_bands)
            if (!cb.Band->ChildName.isEmpty())
                cb.Child = compiled.value(byName(cb.Band->ChildName));

        // Where a kind occurs more than once the last band in the design is used, except for the
        // data band, where the first one stays.
        for (CompiledBand& cb : m_bands) {
            switch (cb.Band->Kind) {
            case ReportBandKind::ReportTitle:
                m_title = &cb;
                break;
            case ReportBandKind::PageHeader:
                m_pageHeader = &cb;
                break;
            case ReportBandKind::Header:
                m_header = &cb;
                break;
            case ReportBandKind::MasterData:
                if (!m_master)
                    m_master = &cb;
                break;
            case ReportBandKind::Footer:
                m_footer = &cb;
                break;
            case ReportBandKind::ReportSummary:
                m_summary = &cb;
                break;
            case ReportBandKind::PageFooter:
                m_pageFooter = &cb;
                break;
            default:
                break;
            }
        }
        for (const ReportBand* b : std::as_const(groupHeaders)) {
            m_groupHeaders << compiled.value(b);
            std::unique_ptr<ReportExpression> condition;
            if (!b->Condition.trimmed().isEmpty()) {
                try {
                    condition = std::make_unique<ReportExpression>(b->Condition, &fields);
                } catch (const EReportTemplateError& e) {
                    NoteReportError(&m_errors, e.message());
                }
            }
            // Kept in step with m_groupHeaders, with null for a condition that is empty or does
            // not parse. Such a group has the same invalid value on each row, so it opens at the
            // first row and closes only when a group outside it changes or the rows end.
            m_conditions << condition.get();
            m_conditionStore.push_back(std::move(condition));
        }
        for (const ReportBand* b : std::as_const(groupFooters))
            m_groupFooters << compiled.value(b);
    }

    const ReportBand* byName(const QString& name) const
    {
        for (const ReportBand& b : m_design.Bands)
            if (b.Name == name)
                return &b;
        return nullptr;
    }

    // A failing expression is noted and gives an invalid value instead of ending the report; rows
    // that fail one after another compare equal and stay in one group.
    QVariant evaluate(const ReportExpression* expression)
    {
        if (!expression)
            return {};
        try {
            return expression->Evaluate(m_ctx);
        } catch (const EReportTemplateError& e) {
            NoteReportError(&m_errors, e.message());
            return {};
        }
    }

    // Prints footers from the innermost group out to downTo. A group whose rank has no footer is
    // passed over.
    void closeGroups(int downTo)
    {
        for (int g = int(m_groupHeaders.size()) - 1; g >= downTo; --g)
            if (g < m_groupFooters.size())
                place(*m_groupFooters[g]);
    }

    // Opens a page and puts the headers that repeat on it. holdPageHeader leaves the page header
    // to run, which puts it below the title.
    void startPage(bool holdPageHeader = false)
    {
        // Compared with the number in the whole report, not in this design page. Pages finished
        // earlier have already gone to the sink.
        if (++m_pageNumber > m_maxPages)
            throw EReportTemplateError(QStringLiteral("The report would have more than %1 pages").arg(m_maxPages));
        ++m_pageOfDesign;
        m_page.WidthMm = m_design.PaperWidth;
        m_page.HeightMm = m_design.PaperHeight;
        m_page.Items.clear();
        m_y = m_top;
        // Headers do not count as content: otherwise a tall band would leave behind a page with
        // nothing but headers.
        m_contentOnPage = false;
        m_ctx.Page = m_pageNumber;
        m_aggregates.Reset(kPageKey);
        // The footer's room is kept free on each page, even on one where finishPage leaves the
        // footer out.
        m_limit = m_bottom - (m_pageFooter ? m_pageFooter->Band->Height : 0);
        const bool first = m_pageOfDesign == 1;
        if (m_pageHeader && !holdPageHeader && (!first || m_pageHeader->Band->PrintOnFirstPage))
            put(*m_pageHeader);
        if (!first && m_inData && m_header && m_header->Band->ReprintOnNewPage)
            put(*m_header);
    }

    void finishPage(bool last)
    {
        const bool first = m_pageOfDesign == 1;
        if (m_pageFooter && (!last || m_pageFooter->Band->PrintOnLastPage)
            && (!first || m_pageFooter->Band->PrintOnFirstPage)) {
            // put moves m_y down, but the footer sits at a fixed place and must not shift the
            // position of the content.
            const double keep = m_y;
            m_y = m_bottom - m_pageFooter->Band->Height;
            put(*m_pageFooter);
            m_y = keep;
        }
        // The sink gets a reference to a page that startPage clears and fills again, so it has to
        // copy what it wants to keep.
        if (m_sink)
            m_sink->Page(m_page);
    }

    // Places a band where the page has room, on a new page otherwise, split over pages when it is taller
    // than a page holds; then its child band.
    void place(const CompiledBand& band)
    {
        // A band that starts a new page does so from its second print on, as the Windows engine did.
        if (band.Band->StartNewPage && m_printed.value(&band) > 0 && m_contentOnPage) {
            finishPage(false);
            startPage();
        }
        QList<LaidOutItem> items = build(band);
        double h = bandHeight(band, items);
        // With m_y at 900, a height of 200 and the limit at 1050, the band would end at 1100 and
        // moves to a new page. On a page without content a break would gain nothing, so the band
        // goes on to split.
        if (m_y + h > m_limit + kEps && m_contentOnPage) {
            finishPage(false);
            startPage();
            items = build(band); // Page# has changed
            h = bandHeight(band, items);
        }
        if (m_y + h > m_limit + kEps)
            split(items, h);
        else
            output(items, h);
        m_contentOnPage = true;
        ++m_printed[&band];
        // The child is placed as a band of its own, so a page break may fall between it and its
        // parent.
        if (band.Child && m_depth < kMaxChildChain) {
            ++m_depth;
            place(*band.Child);
            --m_depth;
        }
    }

    // Page headers and footers go where they are put, without a page break.
    void put(const CompiledBand& band)
    {
        QList<LaidOutItem> items = build(band);
        output(items, bandHeight(band, items));
    }

    // Makes the band's items with rectangles relative to the band's top left corner; output moves
    // them onto the page. Texts are expanded with the context of this moment, so items built
    // before a page break are out of date after it. A stretching memo grows to its text but does
    // not shrink below its design height.
    QList<LaidOutItem> build(const CompiledBand& band)
    {
        m_ctx.Page = m_pageNumber;
        QList<LaidOutItem> items;
        items.reserve(qsizetype(band.Objects.size()));
        for (const CompiledObject& co : band.Objects) {
            const ReportObject& o = *co.Object;
            LaidOutItem& item = items.emplace_back();
            item.Object = co.Object;
            item.Rect = QRectF(o.Left, o.Top, o.Width, o.Height);
            if (o.Kind != ReportObjectKind::Memo)
                continue;
            item.Text = co.Text.Expand(m_ctx, o.FormatKind, o.FormatStr, &m_errors);
            if (o.OneLine)
                item.Text = OneLine(item.Text);
            if (co.Metrics) {
                const double need = TextHeight(*co.Metrics, o, item.Text);
                if (need > item.Rect.height())
                    item.Rect.setHeight(need);
            }
        }
        return items;
    }

    // The design height is the least a band takes. Only a stretched band grows with its items.
    static double bandHeight(const CompiledBand& band, const QList<LaidOutItem>& items)
    {
        double h = band.Band->Height;
        if (band.Band->Stretched)
            for (const LaidOutItem& i : items)
                h = qMax(h, i.Rect.bottom());
        return h;
    }

    // Moves the items onto the page and m_y below them; the list holds moved-from items
    // afterwards.
    void output(QList<LaidOutItem>& items, double height)
    {
        for (LaidOutItem& i : items) {
            // Done before the shift, while height and rectangle share the band's top as origin.
            // For a split band the height is the room, so the item reaches down to the cut.
            if (i.Object->StretchToBand && i.Rect.bottom() < height)
                i.Rect.setBottom(height);
            i.Rect.translate(m_left, m_y);
            m_page.Items << std::move(i);
        }
        m_y += height;
    }

    // A band taller than the room left on a fresh page: each page takes what fits, memos cut between lines,
    // and the rest goes on below the next page's headers. Nothing is drawn over the page footer.
    void split(QList<LaidOutItem>& items, double h)
    {
        // A band 2500 high with 1000 of room on each page, cut without moving an item, leaves
        // 1500, then 500, which the third page takes. The loop moves on because cut draws at least
        // a piece of whatever stands at the top.
        for (;;) {
            const double room = m_limit - m_y;
            // No room at all under the headers: nothing could ever fit, so the band goes where it is.
            if (h <= room + kEps || room < kAtTop) {
                output(items, h);
                return;
            }
            QList<LaidOutItem> first;
            QList<LaidOutItem> rest;
            double restHeight = 0;
            cut(items, h, room, first, rest, restHeight);
            output(first, room);
            m_contentOnPage = true;
            finishPage(false);
            startPage();
            items = std::move(rest);
            h = restHeight;
        }
    }

    // Sorts the items by where they lie against a cut at room. Those ending above it go to first
    // and those starting below it to rest; of those crossing it, a memo is cut between lines and
    // anything else moves on whole. Rectangles stay relative to the top of the part, those in rest
    // to the top of the next one.
    void cut(const QList<LaidOutItem>& items, double h, double room, QList<LaidOutItem>& first,
             QList<LaidOutItem>& rest, double& restHeight) const
    {
        QList<LaidOutItem> below; // continue at their place relative to the cut
        QList<LaidOutItem> moved; // start the next part
        for (LaidOutItem item : items) {
            const QRectF r = item.Rect;
            if (r.bottom() <= room + kEps) {
                first << item;
                continue;
            }
            if (r.top() >= room - kEps) {
                below << item;
                continue;
            }
            const bool atTop = r.top() < kAtTop;
            if (item.Object->Kind != ReportObjectKind::Memo || item.Text.isEmpty()) {
                // What no page can hold is drawn into the room there is.
                if (atTop) {
                    item.Rect.setBottom(room);
                    first << item;
                } else {
                    moved << item;
                }
                continue;
            }
            const ReportObject& o = *item.Object;
            const QList<LineBreak> lines = LinesOf(o, item.Text);
            const QFontMetricsF fm(FontOf(o.Font));
            const double avail = room - r.top();
            // The number of lines that fit: with bottoms at 18, 36 and 54 and 40 available, 36 + 2
            // fits and 54 + 2 does not, so k is 2.
            qsizetype k = 0;
            while (k < lines.size() && lines[k].Bottom + 2 * kGapY <= avail + kEps)
                ++k;
            // The piece's own measure decides, as drawing it will.
            const auto headOf = [&](qsizetype n) {
                if (n >= lines.size())
                    return item.Text;
                QString head = item.Text.left(lines[n].Start);
                // The line break before line n would otherwise count as one more, empty line of
                // the piece.
                if (head.endsWith(QLatin1Char('\n')))
                    head.chop(1);
                return head;
            };
            while (k > 0 && TextHeight(fm, o, headOf(k)) > avail + kEps)
                --k;
            // A line taller than the page: it is drawn cut rather than never.
            if (k == 0 && atTop)
                k = 1;
            // Not even one line fits, but the memo starts lower down and may have more room on the
            // next page, so it moves whole.
            if (k == 0) {
                moved << item;
                continue;
            }
            if (k >= lines.size()) {
                // All the text fits; only the empty foot of its box is dropped.
                item.Rect.setBottom(room);
                first << item;
                continue;
            }
            LaidOutItem top = item;
            top.Text = headOf(k);
            // Ends at the text, yet never below the cut, which matters when one line was forced
            // in.
            top.Rect.setBottom(qMin(room, r.top() + TextHeight(fm, o, top.Text)));
            first << top;
            LaidOutItem tail = item;
            tail.Text = item.Text.mid(lines[k].Start);
            // The lines left over, with their gaps: bottoms at 18, 36, 54 and 72 with k at 2 give
            // 72 - 36 + 2 = 38. If only 30 of the box is left below the cut, the tail is made 38
            // high.
            const double tailText = lines.last().Bottom - lines[k - 1].Bottom + 2 * kGapY;
            tail.Rect = QRectF(r.left(), room, r.width(), qMax(r.bottom() - room, tailText));
            below << tail;
        }
        // The next part starts at the highest moved item, so distances between the items are kept.
        // With room 500, a picture at 460 and the band 800 high, shift is 460: the picture goes to
        // 0, an item at 520 to 60, and 340 of height remain.
        double shift = room;
        for (const LaidOutItem& m : std::as_const(moved))
            shift = qMin(shift, m.Rect.top());
        restHeight = h - shift;
        for (QList<LaidOutItem>* part : {&moved, &below})
            for (LaidOutItem& item : *part) {
                item.Rect.translate(0, -shift);
                // A tail that needed more than its box can reach below the height worked out
                // above.
                restHeight = qMax(restHeight, item.Rect.bottom());
                rest << item;
            }
    }

    const ReportPage& m_design;
    ReportRowSource& m_rows;
    ReportPageSink* m_sink;
    QStringList& m_errors;
    int m_maxPages;
    ExpressionContext m_ctx;
    ReportAggregates m_aggregates;
    std::deque<CompiledBand> m_bands;
    const CompiledBand* m_title = nullptr;
    const CompiledBand* m_pageHeader = nullptr;
    const CompiledBand* m_header = nullptr;
    const CompiledBand* m_master = nullptr;
    const CompiledBand* m_footer = nullptr;
    const CompiledBand* m_summary = nullptr;
    const CompiledBand* m_pageFooter = nullptr;
    QList<const CompiledBand*> m_groupHeaders;
    QList<const CompiledBand*> m_groupFooters;
    QList<const ReportExpression*> m_conditions;
    // Owns what m_conditions points at.
    std::vector<std::unique_ptr<ReportExpression>> m_conditionStore;
    LaidOutPage m_page;
    double m_top = 0;
    double m_left = 0;
    double m_bottom = 0;
    // The lowest position a band may reach on the current page: m_bottom less the page footer.
    double m_limit = 0;
    double m_y = 0;
    int m_pageNumber = 0;
    // Counts this design page's own pages, so the first-page options apply anew to each design
    // page, while m_pageNumber runs on through the report.
    int m_pageOfDesign = 0;
    int m_depth = 0;
    bool m_contentOnPage = false;
    bool m_inData = false;
    QHash<const CompiledBand*, int> m_printed;
};

// Keeps a copy of each page, as the Layouter reuses its own; the items in the copies still share
// their objects.
class PageCollector : public ReportPageSink {
public:
    explicit PageCollector(QList<LaidOutPage>& pages) : m_pages(pages) {}
    void Page(const LaidOutPage& page) override { m_pages << page; }

private:
    QList<LaidOutPage>& m_pages;
};

} // namespace

QFont FontOf(const ReportFont& font)
{
    QFont f(font.Name);
    // Set in pixels rather than points, so that text measures come out in the units of the layout.
    f.setPixelSize(font.PixelSize);
    f.setBold(font.Bold);
    f.setItalic(font.Italic);
    f.setUnderline(font.Underline);
    f.setStrikeOut(font.StrikeOut);
    return f;
}

// The plain search spares building a ReportText for memos without the word; the built text then
// has the final say.
bool ReportNeedsPageCount(const ReportTemplate& report, const ReportDataSet& fields)
{
    for (const ReportPage& page : report.Pages)
        for (const ReportBand& band : page.Bands)
            for (const ReportObject& o : band.Objects)
                if (o.Kind == ReportObjectKind::Memo && o.Text.contains(QLatin1String("TotalPages#"), Qt::CaseInsensitive)
                    && ReportText(o.Text, &fields).UsesTotalPages())
                    return true;
    return false;
}

// A design page counts once however many data bands it has, since the Layouter uses only the
// first.
int ReportRowWalks(const ReportTemplate& report)
{
    int walks = 0;
    for (const ReportPage& page : report.Pages)
        walks += std::any_of(page.Bands.begin(), page.Bands.end(),
                             [](const ReportBand& b) { return b.Kind == ReportBandKind::MasterData; });
    return walks;
}

ReportLayoutResult LayoutReportPass(const ReportTemplate& report, const ReportDataSet& fields, ReportRowSource& rows,
                                    const QDateTime& now, int totalPages, ReportPageSink* sink, bool moreWalks,
                                    int maxPages)
{
    ReportLayoutResult result;
    int walksLeft = ReportRowWalks(report);
    int next = 1;
    for (const ReportPage& design : report.Pages) {
        Layouter l(design, fields, rows, now, totalPages, sink, result.Errors, maxPages);
        if (l.walksRows())
            --walksLeft;
        // Tells the row source whether another walk will follow. With two design pages that have
        // data bands and moreWalks false, the first gets true and the second false.
        l.run(next, moreWalks || walksLeft > 0);
        next = l.lastPageNumber() + 1;
    }
    // Each design page makes at least one page, so the last number is also the count.
    result.PageCount = next - 1;
    return result;
}

LaidOutReport LayoutReport(const ReportTemplate& report, const ReportDataSet& data, const QDateTime& now)
{
    ReportRowList rows(data.Rows);
    int total = 0;
    // The counting pass has no sink, and its errors are dropped because the second pass notes them
    // again. It announces more walks, as the same rows are read once more below.
    if (ReportNeedsPageCount(report, data))
        total = LayoutReportPass(report, data, rows, now, 0, nullptr, true).PageCount;
    LaidOutReport out;
    PageCollector collect(out.Pages);
    out.Errors = LayoutReportPass(report, data, rows, now, total, &collect, false).Errors;
    return out;
}

} // namespace tarnel::platform
