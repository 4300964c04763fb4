#include "ReportPdfWriter.h"

#include "ReportPdfJoin.h"
#include "ReportWriterParts.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QRawFont>
#include <QTextLayout>
#include <QThread>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnel::platform {

namespace {

constexpr double kGapX = 2;
constexpr double kGapY = 1;

int AlignmentOf(const ReportObject& o)
{
    int a = 0;
    switch (o.HAlign) {
    case ReportHAlign::Left:
        a |= Qt::AlignLeft;
        break;
    case ReportHAlign::Right:
        a |= Qt::AlignRight;
        break;
    case ReportHAlign::Center:
        a |= Qt::AlignHCenter;
        break;
    case ReportHAlign::Block:
        a |= Qt::AlignJustify;
        break;
    }
    switch (o.VAlign) {
    case ReportVAlign::Top:
        a |= Qt::AlignTop;
        break;
    case ReportVAlign::Bottom:
        a |= Qt::AlignBottom;
        break;
    case ReportVAlign::Center:
        a |= Qt::AlignVCenter;
        break;
    }
    return a;
}

void DrawFrame(QPainter& p, const LaidOutItem& item)
{
    const ReportFrame& f = item.Object->Frame;
    if (!f.any())
        return;
    p.setPen(QPen(f.Color, f.Width));
    const QRectF& r = item.Rect;
    if (f.Top)
        p.drawLine(r.topLeft(), r.topRight());
    if (f.Bottom)
        p.drawLine(r.bottomLeft(), r.bottomRight());
    if (f.Left)
        p.drawLine(r.topLeft(), r.bottomLeft());
    if (f.Right)
        p.drawLine(r.topRight(), r.bottomRight());
}

// The PDF writer takes 16 MB buffers for each page it compresses and frees them again; glibc maps and unmaps
// such buffers every time, and the page faults cost more than writing the page. Buffers up to the largest
// glibc allows (32 MB) are kept on the heap instead, for the rest of the process (dastrel writes one report
// and ends); only the pages touched count in its memory.
void KeepLargeBuffersOnTheHeap()
{
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    });
#endif
}

// Paints every page it is given into one document.
class PdfPainterWriter : public ReportWriter {
public:
    PdfPainterWriter(QIODevice& out, const QString& title) : m_out(out), m_writer(&m_out)
    {
        KeepLargeBuffersOnTheHeap();
        m_writer.setResolution(96);
        m_writer.setTitle(title);
        m_writer.setCreator(QStringLiteral("Tarnel"));
    }

    void Page(const LaidOutPage& page) override
    {
        const QSizeF size(page.WidthMm, page.HeightMm);
        if (!m_painter.isActive()) {
            setSize(size);
            if (!m_painter.begin(&m_writer))
                throw EFileError(QStringLiteral("Cannot start the PDF document."));
            m_painter.setRenderHint(QPainter::Antialiasing);
        } else {
            if (size != m_size)
                setSize(size);
            if (!m_writer.newPage())
                throw EFileError(QStringLiteral("Cannot start a new page of the PDF document."));
        }
        for (const LaidOutItem& item : page.Items)
            draw(item);
        drawWaitingGlyphs();
        m_out.check();
    }

    void Finish() override
    {
        if (!m_painter.isActive()) {
            setSize(QSizeF(210, 297));
            if (!m_painter.begin(&m_writer))
                throw EFileError(QStringLiteral("Cannot start the PDF document."));
        }
        if (!m_painter.end())
            throw EFileError(QStringLiteral("Cannot end the PDF document."));
        m_out.finish();
    }

private:
    void setSize(const QSizeF& size)
    {
        m_size = size;
        m_writer.setPageLayout(QPageLayout(QPageSize(size, QPageSize::Millimeter, QString(), QPageSize::ExactMatch),
                                           QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    }

    struct Face {
        QFont Font;
        QRawFont Raw;       // the font's own glyphs, without fallbacks
        bool Plain = false; // its glyphs and kerning are what the painter's shaping gives
        double Ascent = 0;
        double Descent = 0;
        // The font's kerned advance of a glyph, by the glyph that follows it (0: none), kept as asked: the font
        // kerns pair by pair, and asking it for every text costs more than the rest of drawing it.
        QHash<quint64, double> Advances;

        double advance(quint32 glyph, quint32 next)
        {
            const quint64 key = quint64(glyph) << 32 | next;
            auto it = Advances.constFind(key);
            if (it == Advances.cend()) {
                const quint32 pair[] = {glyph, next};
                QPointF kerned[2];
                Raw.advancesForGlyphIndexes(pair, kerned, next ? 2 : 1, QRawFont::KernedAdvances);
                it = Advances.insert(key, kerned[0].x());
            }
            return *it;
        }
    };

    // Objects that ask for the same font share one face, so their texts can be drawn together.
    Face& faceOf(const ReportObject& o)
    {
        Face*& known = m_faceOf[&o];
        if (known)
            return *known;
        const QFont font = FontOf(o.Font);
        for (const std::unique_ptr<Face>& f : m_faces)
            if (f->Font == font)
                return *(known = f.get());
        auto f = std::make_unique<Face>();
        f->Font = font;
        f->Raw = QRawFont::fromFont(font);
        const QFontMetricsF fm(font);
        f->Ascent = fm.ascent();
        f->Descent = fm.descent();
        f->Plain = f->Raw.isValid() && ShapesPlainly(*f);
        known = f.get();
        m_faces.push_back(std::move(f));
        return *known;
    }

    // Glyphs and places of a text as the font maps and kerns it.
    struct Run {
        QList<quint32> Glyphs;
        QList<QPointF> Positions;
        double Width = 0;  // the advances, by which the painter aligns a line, blanks at its end included
        // To the right edge of the last glyph that shows: blanks at the end (a padded CHAR column) may run
        // past a left-aligned box, as they do when the painter draws them.
        double Extent = 0;
    };

    // The text must hold something besides blanks.
    static bool RunOf(Face& face, const QString& text, Run& run)
    {
        run.Glyphs = face.Raw.glyphIndexesForString(text);
        if (run.Glyphs.size() != text.size() || run.Glyphs.contains(0u))
            return false;
        const qsizetype count = run.Glyphs.size();
        qsizetype shown = count;
        while (shown > 0 && text[shown - 1] == u' ')
            --shown;
        if (shown == 0)
            return false;
        run.Positions.clear();
        run.Positions.reserve(count);
        double x = 0;
        double last = 0; // the advance of the last glyph that shows
        for (qsizetype i = 0; i < count; ++i) {
            run.Positions << QPointF(x, 0);
            const double advance = face.advance(run.Glyphs[i], i + 1 < count ? run.Glyphs[i + 1] : 0);
            if (i == shown - 1)
                last = advance;
            x += advance;
        }
        run.Width = x;
        // A last glyph reaching past its advance must still fit the box.
        const QRectF box = face.Raw.boundingRect(run.Glyphs[shown - 1]);
        run.Extent = (shown < count ? run.Positions[shown].x() : x) + qMax(0.0, box.right() - last);
        return true;
    }

    // Whether the font's shaping (ligatures, kerning) gives the same glyphs and places as its own mapping, on
    // a text full of the pairs where they would differ; only then are texts drawn from the mapping.
    static bool ShapesPlainly(Face& face)
    {
        static const QString kProbe = QStringLiteral(
            "AV Ta Te To Tr Ty Yo Va We Wa LT PA ff fi fl ffi ffl ft Th st ct f. r, y. 1/2 -- << >> ... "
            "The quick brown fox jumps over the lazy dog 0123456789 \u00C4\u00D6\u00DC \u00E4\u00F6\u00FC "
            "\u00DF \u20AC \u2013 \u201Cq\u201D");
        Run mine;
        if (!RunOf(face, kProbe, mine))
            return false;
        QTextLayout layout(kProbe, face.Font);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(1e6);
        layout.endLayout();
        const QList<QGlyphRun> shaped = layout.glyphRuns();
        if (shaped.size() != 1 || shaped[0].glyphIndexes() != mine.Glyphs)
            return false;
        const QList<QPointF> at = shaped[0].positions();
        for (qsizetype i = 0; i < at.size(); ++i)
            if (std::abs(at[i].x() - at[0].x() - mine.Positions[i].x()) > 0.001)
                return false;
        return true;
    }

    // Characters that need no shaping: each is one glyph of its own, left to right.
    static bool PlainCharacters(const QString& text)
    {
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            const bool plain = (u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u < 0x250 && u != 0xAD)
                               || (u >= 0x2010 && u < 0x2028) || (u >= 0x2030 && u < 0x205F)
                               || (u >= 0x20A0 && u < 0x20C0) || u == 0x2122;
            if (!plain)
                return false;
        }
        return true;
    }

    // A text that fits its box on one line is drawn from its glyphs, where the painter would lay out, shape
    // and clip the same text at several times the cost; the glyphs and their places are the same. Anything
    // else (several lines, blanks at its start, other scripts, a glyph from another font, a font that shapes,
    // lines through the text) returns false.
    bool drawOneLine(const LaidOutItem& item)
    {
        const ReportObject& o = *item.Object;
        const QString& text = item.Text;
        if (o.Font.Underline || o.Font.StrikeOut || text.front().isSpace()
            || !PlainCharacters(text))
            return false;
        Face& face = faceOf(o);
        if (!face.Plain)
            return false;
        Run run;
        if (!RunOf(face, text, run))
            return false;
        // As the painter places a single line: no leading above it.
        const double height = face.Ascent + face.Descent;
        const QRectF r = item.Rect.adjusted(kGapX, kGapY, -kGapX, -kGapY);
        if (run.Extent > r.width() || height > r.height()
            || (o.HAlign != ReportHAlign::Left && run.Width > r.width()))
            return false;
        double x = r.left();
        if (o.HAlign == ReportHAlign::Right)
            x = r.right() - run.Width;
        else if (o.HAlign == ReportHAlign::Center)
            x = r.left() + (r.width() - run.Width) / 2;
        double y = r.top();
        if (o.VAlign == ReportVAlign::Bottom)
            y = r.bottom() - height;
        else if (o.VAlign == ReportVAlign::Center)
            y = r.top() + (r.height() - height) / 2;
        if (m_waiting.Typeface != &face || m_waiting.Color != o.Font.Color) {
            drawWaitingGlyphs();
            m_waiting.Typeface = &face;
            m_waiting.Color = o.Font.Color;
        }
        // The sums the painter would make from the run's place and the glyphs' own.
        const QPointF at(x, y + face.Ascent);
        m_waiting.Glyphs += run.Glyphs;
        for (const QPointF& p : std::as_const(run.Positions))
            m_waiting.Positions << at + p;
        return true;
    }

    // The painter's PDF engine opens a text object, sets the colour and looks up the font for every run it is
    // given; texts of one face and colour that follow each other are given to it as one run, which places
    // the same glyphs at the same points. Whatever else is drawn draws them first, so nothing changes order.
    void drawWaitingGlyphs()
    {
        if (m_waiting.Glyphs.isEmpty())
            return;
        QGlyphRun glyphs;
        glyphs.setRawFont(m_waiting.Typeface->Raw);
        glyphs.setGlyphIndexes(m_waiting.Glyphs);
        glyphs.setPositions(m_waiting.Positions);
        m_painter.setPen(m_waiting.Color);
        m_painter.drawGlyphRun(QPointF(0, 0), glyphs);
        m_waiting.Glyphs.clear();
        m_waiting.Positions.clear();
    }

    void draw(const LaidOutItem& item)
    {
        if (item.Object->Kind != ReportObjectKind::Memo)
            drawWaitingGlyphs();
        switch (item.Object->Kind) {
        case ReportObjectKind::Memo:
            drawMemo(item);
            break;
        case ReportObjectKind::Line:
            drawLine(item);
            break;
        case ReportObjectKind::Shape:
            drawShape(item);
            break;
        case ReportObjectKind::Picture:
            drawPicture(item);
            break;
        case ReportObjectKind::Unsupported:
            drawUnsupported(item);
            break;
        }
    }

    void drawMemo(const LaidOutItem& item)
    {
        QPainter& p = m_painter;
        const ReportObject& o = *item.Object;
        const QRectF& r = item.Rect;
        if (o.Fill.isValid()) {
            drawWaitingGlyphs();
            p.fillRect(r, o.Fill);
        }
        if (!item.Text.isEmpty() && !drawOneLine(item)) {
            drawWaitingGlyphs();
            p.save();
            p.setClipRect(r);
            p.setFont(faceOf(o).Font);
            p.setPen(o.Font.Color);
            p.drawText(r.adjusted(kGapX, kGapY, -kGapX, -kGapY), AlignmentOf(o) | (o.WordWrap ? Qt::TextWordWrap : 0),
                       item.Text);
            p.restore();
        }
        if (o.Frame.any())
            drawWaitingGlyphs();
        DrawFrame(p, item);
    }

    void drawLine(const LaidOutItem& item)
    {
        const ReportObject& o = *item.Object;
        m_painter.setPen(QPen(o.Frame.Color, o.Frame.Width));
        m_painter.drawLine(item.Rect.topLeft(), item.Rect.bottomRight());
    }

    void drawShape(const LaidOutItem& item)
    {
        QPainter& p = m_painter;
        const ReportObject& o = *item.Object;
        const QRectF& r = item.Rect;
        p.setPen(QPen(o.Frame.Color, o.Frame.Width));
        p.setBrush(o.Fill.isValid() ? QBrush(o.Fill) : Qt::NoBrush);
        switch (o.Shape) {
        case ReportShapeKind::Rectangle:
            p.drawRect(r);
            break;
        case ReportShapeKind::RoundRectangle:
            p.drawRoundedRect(r, 8, 8);
            break;
        case ReportShapeKind::Ellipse:
            p.drawEllipse(r);
            break;
        default:
            p.drawPolygon(ShapePolygon(r, o.Shape));
            break;
        }
        p.setBrush(Qt::NoBrush);
    }

    // A picture that cannot be read leaves its frame empty.
    void drawPicture(const LaidOutItem& item)
    {
        const QImage image = QImage::fromData(item.Object->Picture);
        if (!image.isNull())
            m_painter.drawImage(item.Rect, image);
        DrawFrame(m_painter, item);
    }

    // What is not drawn keeps its place as a grey box.
    void drawUnsupported(const LaidOutItem& item)
    {
        m_painter.setPen(QPen(Qt::gray, 1));
        m_painter.setBrush(Qt::NoBrush);
        m_painter.drawRect(item.Rect);
    }

    CheckedOutput m_out;
    QPdfWriter m_writer;
    QPainter m_painter;
    QSizeF m_size;
    std::vector<std::unique_ptr<Face>> m_faces;
    QHash<const ReportObject*, Face*> m_faceOf;
    struct {
        const Face* Typeface = nullptr;
        QColor Color;
        QList<quint32> Glyphs;
        QList<QPointF> Positions;
    } m_waiting; // texts drawn from their glyphs, not yet given to the painter
};

QByteArray PaintPart(const QList<LaidOutPage>& pages, const QString& title)
{
    QByteArray document;
    QBuffer buffer(&document);
    buffer.open(QIODevice::WriteOnly);
    PdfPainterWriter writer(buffer, title);
    for (const LaidOutPage& page : pages)
        writer.Page(page);
    writer.Finish();
    return document;
}

// The painter's PDF engine writes one text operator per glyph and deflates every page, which is most of a
// long report's time; so pages are painted on other threads, in parts that are whole documents of their own,
// and the parts are joined here in order. A report of one part is that part as it is. The painting threads
// read the pages' template objects, so the writer waits for them before it goes.
class PartedPdfWriter : public ReportWriter {
public:
    PartedPdfWriter(QIODevice& out, const QString& title, int partPages)
        : m_out(out), m_title(title), m_partPages(std::max(1, partPages)),
          m_threads(std::clamp(QThread::idealThreadCount() - 1, 1, 4))
    {
    }

    void Page(const LaidOutPage& page) override
    {
        m_part << page;
        if (m_part.size() >= m_partPages)
            send();
    }

    void Finish() override
    {
        // A report without pages is one empty page, as the painter makes it.
        if (!m_part.isEmpty() || (m_painting.empty() && m_first.isEmpty() && !m_joiner))
            send();
        while (!m_painting.empty())
            takeOldest();
        if (m_joiner)
            m_joiner->Finish();
        else
            m_out.write(m_first);
        m_out.finish();
    }

private:
    void send()
    {
        while (int(m_painting.size()) >= m_threads)
            takeOldest();
        m_painting.push_back(std::async(std::launch::async, PaintPart, std::move(m_part), m_title));
        m_part = {};
        while (!m_painting.empty()
               && m_painting.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            takeOldest();
    }

    // Raises the part's own error.
    void takeOldest()
    {
        QByteArray part = m_painting.front().get();
        m_painting.pop_front();
        if (!m_joiner && m_first.isEmpty()) {
            m_first = std::move(part);
            return;
        }
        if (!m_joiner) {
            m_joiner = std::make_unique<PdfJoiner>(m_out);
            m_joiner->Add(m_first);
            m_first = {};
        }
        m_joiner->Add(part);
        m_out.check();
    }

    CheckedOutput m_out;
    const QString m_title;
    const int m_partPages;
    const int m_threads;
    QList<LaidOutPage> m_part;
    QByteArray m_first; // the first part, written as it is when no other comes
    std::unique_ptr<PdfJoiner> m_joiner;
    std::deque<std::future<QByteArray>> m_painting; // last member: its threads end first
};

} // namespace

std::unique_ptr<ReportWriter> NewPdfReportWriter(QIODevice& out, const QString& title, int partPages)
{
    return std::make_unique<PartedPdfWriter>(out, title, partPages);
}

} // namespace tarnel::platform
