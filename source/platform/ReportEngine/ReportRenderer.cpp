#include "ReportRenderer.h"

#include "ReportTemplateReader.h"

#include <QBuffer>
#include <QFileDevice>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QTextLayout>
#include <QRawFont>
#include <QGlyphRun>
#include <QFontMetricsF>
#include <mutex>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnel::platform {

namespace {

constexpr double kGapX = 2;
constexpr double kGapY = 1;
// Between the columns of the plain table, so a cut value never runs into the next one.
constexpr double kColumnGap = 8;

// Passes writes on to the real output and remembers the first one it refused: the PDF writer does not look
// at what its device answers.
class CheckedOutput : public QIODevice {
public:
    explicit CheckedOutput(QIODevice& target) : m_target(target) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

    void check() const
    {
        if (m_failed)
            throw EFileError(QStringLiteral("Cannot write the report. %1").arg(m_error));
    }
    // Raises when a write failed or what is buffered cannot be written out.
    void finish()
    {
        check();
        if (auto* file = qobject_cast<QFileDevice*>(&m_target); file && !file->flush())
            throw EFileError(QStringLiteral("Cannot write the report. %1").arg(file->errorString()));
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        if (m_failed)
            return -1;
        for (qint64 done = 0; done < size;) {
            const qint64 n = m_target.write(data + done, size - done);
            if (n <= 0) {
                m_failed = true;
                m_error = m_target.errorString();
                return -1;
            }
            done += n;
        }
        return size;
    }

private:
    QIODevice& m_target;
    bool m_failed = false;
    QString m_error;
};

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

QPolygonF ShapePolygon(const QRectF& r, ReportShapeKind kind)
{
    if (kind == ReportShapeKind::Triangle)
        return QPolygonF({QPointF(r.center().x(), r.top()), r.bottomRight(), r.bottomLeft()});
    return QPolygonF({QPointF(r.center().x(), r.top()), QPointF(r.right(), r.center().y()),
                      QPointF(r.center().x(), r.bottom()), QPointF(r.left(), r.center().y())});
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

class PdfReportWriter : public ReportWriter {
public:
    PdfReportWriter(QIODevice& out, const QString& title) : m_out(out), m_writer(&m_out)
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
        m_writer.setPageLayout(
            QPageLayout(QPageSize(size, QPageSize::Millimeter, QString(), QPageSize::ExactMatch),
                        QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    }

    struct Face {
        QFont Font;
        QRawFont Raw; // the font's own glyphs, without fallbacks
        bool Plain = false; // its glyphs and kerning are what the painter's shaping gives
        double Ascent = 0;
        double Descent = 0;
    };

    const Face& faceOf(const ReportObject& o)
    {
        auto it = m_faces.find(&o);
        if (it == m_faces.end()) {
            Face f;
            f.Font = FontOf(o.Font);
            f.Raw = QRawFont::fromFont(f.Font);
            const QFontMetricsF fm(f.Font);
            f.Ascent = fm.ascent();
            f.Descent = fm.descent();
            f.Plain = f.Raw.isValid() && ShapesPlainly(f);
            it = m_faces.insert(&o, f);
        }
        return *it;
    }

    // Glyphs and places of a text as the font maps and kerns it.
    struct Run {
        QList<quint32> Glyphs;
        QList<QPointF> Positions;
        double Width = 0;  // the advances, by which the painter aligns a line
        double Extent = 0; // to the last glyph's right edge
    };

    static bool RunOf(const Face& face, const QString& text, Run& run)
    {
        run.Glyphs = face.Raw.glyphIndexesForString(text);
        if (run.Glyphs.size() != text.size() || run.Glyphs.contains(0u))
            return false;
        const QList<QPointF> advances = face.Raw.advancesForGlyphIndexes(run.Glyphs, QRawFont::KernedAdvances);
        run.Positions.clear();
        run.Positions.reserve(advances.size());
        double x = 0;
        for (const QPointF& a : advances) {
            run.Positions << QPointF(x, 0);
            x += a.x();
        }
        run.Width = x;
        // A last glyph reaching past its advance must still fit the box.
        const QRectF box = face.Raw.boundingRect(run.Glyphs.last());
        run.Extent = x + qMax(0.0, box.right() - advances.last().x());
        return true;
    }

    // Whether the font's shaping (ligatures, kerning) gives the same glyphs and places as its own mapping, on
    // a text full of the pairs where they would differ; only then are texts drawn from the mapping.
    static bool ShapesPlainly(const Face& face)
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
    // else (several lines, blanks at an end, other scripts, a glyph from another font, a font that shapes,
    // lines through the text) returns false.
    bool drawOneLine(const LaidOutItem& item)
    {
        const ReportObject& o = *item.Object;
        const QString& text = item.Text;
        if (o.Font.Underline || o.Font.StrikeOut || text.front().isSpace() || text.back().isSpace()
            || !PlainCharacters(text))
            return false;
        const Face& face = faceOf(o);
        if (!face.Plain)
            return false;
        Run run;
        if (!RunOf(face, text, run))
            return false;
        // As the painter places a single line: no leading above it.
        const double height = face.Ascent + face.Descent;
        const QRectF r = item.Rect.adjusted(kGapX, kGapY, -kGapX, -kGapY);
        if (run.Extent > r.width() || height > r.height())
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
        QGlyphRun glyphs;
        glyphs.setRawFont(face.Raw);
        glyphs.setGlyphIndexes(run.Glyphs);
        glyphs.setPositions(run.Positions);
        m_painter.setPen(o.Font.Color);
        m_painter.drawGlyphRun(QPointF(x, y + face.Ascent), glyphs);
        return true;
    }

    void draw(const LaidOutItem& item)
    {
        QPainter& p = m_painter;
        const ReportObject& o = *item.Object;
        const QRectF& r = item.Rect;
        switch (o.Kind) {
        case ReportObjectKind::Memo: {
            if (o.Fill.isValid())
                p.fillRect(r, o.Fill);
            if (!item.Text.isEmpty() && !drawOneLine(item)) {
                p.save();
                p.setClipRect(r);
                p.setFont(faceOf(o).Font);
                p.setPen(o.Font.Color);
                p.drawText(r.adjusted(kGapX, kGapY, -kGapX, -kGapY), AlignmentOf(o) | (o.WordWrap ? Qt::TextWordWrap : 0),
                           item.Text);
                p.restore();
            }
            DrawFrame(p, item);
            break;
        }
        case ReportObjectKind::Line:
            p.setPen(QPen(o.Frame.Color, o.Frame.Width));
            p.drawLine(r.topLeft(), r.bottomRight());
            break;
        case ReportObjectKind::Shape: {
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
            break;
        }
        case ReportObjectKind::Picture: {
            const QImage image = QImage::fromData(o.Picture);
            if (!image.isNull())
                p.drawImage(r, image);
            DrawFrame(p, item);
            break;
        }
        case ReportObjectKind::Unsupported:
            p.setPen(QPen(Qt::gray, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRect(r);
            break;
        }
    }

    CheckedOutput m_out;
    QPdfWriter m_writer;
    QPainter m_painter;
    QSizeF m_size;
    QHash<const ReportObject*, Face> m_faces;
};

QString CssColor(const QColor& c)
{
    return c.name(QColor::HexRgb);
}

QString Px(double v)
{
    return QString::number(v, 'f', 2) + QStringLiteral("px");
}

// A font name as CSS: nothing but letters, digits, blanks and hyphens, so it cannot leave its quotes.
QString FontFamilies(const QString& name)
{
    QString family;
    for (const QChar c : name)
        if (c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-'))
            family += c;
    family = family.simplified();
    if (family.isEmpty())
        return QStringLiteral("'Liberation Sans', Arial, sans-serif");
    return QStringLiteral("'%1', 'Liberation Sans', Arial, sans-serif").arg(family);
}

// An attribute value between double quotes.
QString Attr(const QString& value)
{
    return value.toHtmlEscaped();
}

QString HtmlItem(const LaidOutItem& item)
{
    const ReportObject& o = *item.Object;
    const QRectF& r = item.Rect;
    const QString box = QStringLiteral("left:%1;top:%2;width:%3;height:%4;")
                            .arg(Px(r.left()), Px(r.top()), Px(r.width()), Px(r.height()));
    QString frame;
    const ReportFrame& f = o.Frame;
    const QString edge = QStringLiteral("%1 solid %2;").arg(Px(f.Width), CssColor(f.Color));
    if (f.Top)
        frame += QStringLiteral("border-top:") + edge;
    if (f.Bottom)
        frame += QStringLiteral("border-bottom:") + edge;
    if (f.Left)
        frame += QStringLiteral("border-left:") + edge;
    if (f.Right)
        frame += QStringLiteral("border-right:") + edge;
    switch (o.Kind) {
    case ReportObjectKind::Memo: {
        QString style = box + frame;
        if (o.Fill.isValid())
            style += QStringLiteral("background:%1;").arg(CssColor(o.Fill));
        style += QStringLiteral("font-family:%1;font-size:%2px;color:%3;")
                     .arg(FontFamilies(o.Font.Name))
                     .arg(o.Font.PixelSize)
                     .arg(CssColor(o.Font.Color));
        if (o.Font.Bold)
            style += QStringLiteral("font-weight:bold;");
        if (o.Font.Italic)
            style += QStringLiteral("font-style:italic;");
        if (o.Font.Underline || o.Font.StrikeOut)
            style += QStringLiteral("text-decoration:%1;")
                         .arg(o.Font.Underline ? QStringLiteral("underline") : QStringLiteral("line-through"));
        const char* justify = o.VAlign == ReportVAlign::Center   ? "center"
                              : o.VAlign == ReportVAlign::Bottom ? "flex-end"
                                                                 : "flex-start";
        const char* align = o.HAlign == ReportHAlign::Right    ? "right"
                            : o.HAlign == ReportHAlign::Center ? "center"
                            : o.HAlign == ReportHAlign::Block  ? "justify"
                                                               : "left";
        style += QStringLiteral("justify-content:%1;text-align:%2;white-space:%3;")
                     .arg(QLatin1String(justify), QLatin1String(align),
                          o.WordWrap ? QStringLiteral("pre-wrap") : QStringLiteral("pre"));
        return QStringLiteral("<div class=\"m\" style=\"%1\"><div>%2</div></div>\n")
            .arg(Attr(style), item.Text.toHtmlEscaped());
    }
    case ReportObjectKind::Line: {
        const double w = qMax(1.0, r.width());
        const double h = qMax(1.0, r.height());
        return QStringLiteral("<svg class=\"o\" style=\"%1\" width=\"%2\" height=\"%3\">"
                              "<line x1=\"0\" y1=\"0\" x2=\"%4\" y2=\"%5\" stroke=\"%6\" stroke-width=\"%7\"/></svg>\n")
            .arg(Attr(QStringLiteral("left:%1;top:%2;overflow:visible").arg(Px(r.left()), Px(r.top()))))
            .arg(w)
            .arg(h)
            .arg(r.width())
            .arg(r.height())
            .arg(Attr(CssColor(o.Frame.Color)))
            .arg(o.Frame.Width);
    }
    case ReportObjectKind::Shape: {
        const QString stroke =
            QStringLiteral("stroke=\"%1\" stroke-width=\"%2\" fill=\"%3\"")
                .arg(Attr(CssColor(o.Frame.Color)))
                .arg(o.Frame.Width)
                .arg(Attr(o.Fill.isValid() ? CssColor(o.Fill) : QStringLiteral("none")));
        const QRectF local(0, 0, r.width(), r.height());
        QString shape;
        switch (o.Shape) {
        case ReportShapeKind::Rectangle:
        case ReportShapeKind::RoundRectangle:
            shape = QStringLiteral("<rect x=\"0\" y=\"0\" width=\"%1\" height=\"%2\" rx=\"%3\" %4/>")
                        .arg(r.width())
                        .arg(r.height())
                        .arg(o.Shape == ReportShapeKind::RoundRectangle ? 8 : 0)
                        .arg(stroke);
            break;
        case ReportShapeKind::Ellipse:
            shape = QStringLiteral("<ellipse cx=\"%1\" cy=\"%2\" rx=\"%1\" ry=\"%2\" %3/>")
                        .arg(r.width() / 2)
                        .arg(r.height() / 2)
                        .arg(stroke);
            break;
        default: {
            QString points;
            for (const QPointF& pt : ShapePolygon(local, o.Shape))
                points += QStringLiteral("%1,%2 ").arg(pt.x()).arg(pt.y());
            shape = QStringLiteral("<polygon points=\"%1\" %2/>").arg(Attr(points.trimmed()), stroke);
        }
        }
        return QStringLiteral("<svg class=\"o\" style=\"%1\">%2</svg>\n")
            .arg(Attr(box + QStringLiteral("overflow:visible")), shape);
    }
    case ReportObjectKind::Picture: {
        const QImage image = QImage::fromData(o.Picture);
        QString img;
        if (!image.isNull()) {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            img = QStringLiteral("<img src=\"data:image/png;base64,%1\" style=\"width:100%;height:100%\" alt=\"\">")
                      .arg(QString::fromLatin1(png.toBase64()));
        }
        return QStringLiteral("<div class=\"o\" style=\"%1\">%2</div>\n").arg(Attr(box + frame), img);
    }
    case ReportObjectKind::Unsupported:
        return QStringLiteral("<div class=\"o\" style=\"%1\"></div>\n")
            .arg(Attr(box + QStringLiteral("border:1px solid gray")));
    }
    return {};
}

class HtmlReportWriter : public ReportWriter {
public:
    HtmlReportWriter(QIODevice& out, const QString& title) : m_out(out)
    {
        write(QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%1</title>\n<style>\n"
                             "body{background:#808080;margin:0;padding:8px 0}\n"
                             ".page{position:relative;background:#fff;margin:0 auto 8px auto;overflow:hidden}\n"
                             ".o,.m{position:absolute;box-sizing:border-box;margin:0}\n"
                             ".m{display:flex;flex-direction:column;overflow:hidden;padding:1px 2px;line-height:1.15}\n"
                             "@media print{body{background:none;padding:0}.page{margin:0;page-break-after:always}}\n"
                             "</style>\n</head>\n<body>\n")
                  .arg(title.toHtmlEscaped()));
    }

    void Page(const LaidOutPage& page) override
    {
        QString html = QStringLiteral("<div class=\"page\" style=\"%1\">\n")
                           .arg(Attr(QStringLiteral("width:%1;height:%2")
                                         .arg(Px(MmToPx(page.WidthMm)), Px(MmToPx(page.HeightMm)))));
        for (const LaidOutItem& item : page.Items)
            html += HtmlItem(item);
        html += QStringLiteral("</div>\n");
        write(html);
    }

    void Finish() override
    {
        write(QStringLiteral("</body>\n</html>\n"));
        m_out.finish();
    }

private:
    void write(const QString& text)
    {
        m_out.write(text.toUtf8());
        m_out.check();
    }

    CheckedOutput m_out;
};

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
        return std::make_unique<PdfReportWriter>(out, title);
    return std::make_unique<HtmlReportWriter>(out, title);
}

void WritePdf(const LaidOutReport& report, QIODevice& out, const QString& title)
{
    WriteAll(ReportFormat::PDF, report, out, title);
}

void WriteHtml(const LaidOutReport& report, QIODevice& out, const QString& title)
{
    WriteAll(ReportFormat::HTML, report, out, title);
}

ReportTemplate PlainTableTemplate(const ReportDataSet& data, const QString& title)
{
    ReportTemplate t;
    ReportPage page;
    const int columns = int(qMax<qsizetype>(1, data.Captions.size()));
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
        h.Width = qMax(1.0, columnWidth - kColumnGap);
        h.Height = 20;
        h.Text = data.Captions[i];
        h.Font.Bold = true;
        h.WordWrap = false;
        h.OneLine = true;
        h.Fill = QColor(220, 220, 220);
        h.Frame.Bottom = true;
        header.Objects << h;
        ReportObject m = h;
        m.Height = 18;
        // Fields by name: a caption may repeat, a name cannot.
        m.Text = QStringLiteral("[%1.\"%2\"]").arg(data.Name, data.FieldNames.value(i));
        m.Font.Bold = false;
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
                    bound = bound || b.DataSetName.compare(fields.Name, Qt::CaseInsensitive) == 0;
                }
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
    if (ReportNeedsPageCount(t, fields))
        totalPages = LayoutReportPass(t, fields, rows, now, 0, nullptr, true, maxPages).PageCount;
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

ReportRenderResult RenderReport(const QByteArray& templateXml, const ReportDataSet& data, const QString& title,
                                ReportFormat format, QIODevice& out, const QDateTime& now, int maxPages)
{
    ReportRowList rows(data.Rows);
    return RenderReport(templateXml, data, rows, title, format, out, now, maxPages);
}

} // namespace tarnel::platform
