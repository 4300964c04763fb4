/*
 * Writes laid-out report pages as a single HTML document that carries its styles and pictures
 * within itself. The writer sends the head when it is built, one block for each page and the
 * closing tags at the end, so pages must come before Finish(). Each item of a page is turned into
 * a fragment chosen by the kind of its object and placed absolutely by its rectangle within the
 * page. Styles are put together as plain text and escaped once, as they enter their attribute.
 */
#include "ReportHtmlWriter.h"

#include "ReportWriterParts.h"

#include <QBuffer>
#include <QImage>

namespace tarnel::platform {

namespace {

// Gives #rrggbb; transparency is dropped, so a half-transparent red becomes #ff0000.
QString CssColor(const QColor& c)
{
    return c.name(QColor::HexRgb);
}

// Fixed notation with a dot in every locale and no exponent, as CSS needs: 12.5 gives 12.50px.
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
    // Removes the blanks that dropped characters leave behind. A name made only of signs ends up
    // empty and gets the fallback fonts alone.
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

// Each declaration ends with a semicolon, so callers can append more. The position counts from the
// page's block, which is position:relative.
QString BoxStyle(const QRectF& r)
{
    return QStringLiteral("left:%1;top:%2;width:%3;height:%4;")
        .arg(Px(r.left()), Px(r.top()), Px(r.width()), Px(r.height()));
}

// Gives an empty text when no side is set. The style sheet's border-box sizing keeps the border
// inside the item's rectangle.
QString FrameStyle(const ReportFrame& f)
{
    QString frame;
    const QString edge = QStringLiteral("%1 solid %2;").arg(Px(f.Width), CssColor(f.Color));
    if (f.Top)
        frame += QStringLiteral("border-top:") + edge;
    if (f.Bottom)
        frame += QStringLiteral("border-bottom:") + edge;
    if (f.Left)
        frame += QStringLiteral("border-left:") + edge;
    if (f.Right)
        frame += QStringLiteral("border-right:") + edge;
    return frame;
}

// Two nested blocks: the outer is a flex column, so justify-content sets the vertical place of the
// text and text-align the horizontal one; the inner holds the text.
QString HtmlMemo(const LaidOutItem& item)
{
    const ReportObject& o = *item.Object;
    QString style = BoxStyle(item.Rect) + FrameStyle(o.Frame);
    if (o.Fill.isValid())
        style += QStringLiteral("background:%1;").arg(CssColor(o.Fill));
    // Each chained arg() searches the result so far for markers. The font name can go first
    // because FontFamilies() lets no percent sign through.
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
    // Both values keep line breaks and runs of blanks; only pre-wrap also breaks long lines.
    style += QStringLiteral("justify-content:%1;text-align:%2;white-space:%3;")
                 .arg(QLatin1String(justify), QLatin1String(align),
                      o.WordWrap ? QStringLiteral("pre-wrap") : QStringLiteral("pre"));
    // Both values go into one arg() call, so a "%1" within the memo's text stays text and is not
    // replaced.
    return QStringLiteral("<div class=\"m\" style=\"%1\"><div>%2</div></div>\n")
        .arg(Attr(style), item.Text.toHtmlEscaped());
}

QString HtmlLine(const LaidOutItem& item)
{
    const ReportObject& o = *item.Object;
    const QRectF& r = item.Rect;
    // A level line has no height, and an SVG of zero size is not drawn, so the canvas is at least
    // 1 by 1. The line keeps its true size: 200 by 0 gives a canvas of 200 by 1 and a line from
    // 0,0 to 200,0.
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

QString HtmlShape(const LaidOutItem& item)
{
    const ReportObject& o = *item.Object;
    const QRectF& r = item.Rect;
    // Without a fill this must say "none", since SVG fills shapes with black by default.
    const QString stroke = QStringLiteral("stroke=\"%1\" stroke-width=\"%2\" fill=\"%3\"")
                               .arg(Attr(CssColor(o.Frame.Color)))
                               .arg(o.Frame.Width)
                               .arg(Attr(o.Fill.isValid() ? CssColor(o.Fill) : QStringLiteral("none")));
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
        // The centre and the radii are the same halves, so each marker serves twice: 100 by 40
        // gives centre 50,20 and radii 50 and 20.
        shape = QStringLiteral("<ellipse cx=\"%1\" cy=\"%2\" rx=\"%1\" ry=\"%2\" %3/>")
                    .arg(r.width() / 2)
                    .arg(r.height() / 2)
                    .arg(stroke);
        break;
    // The other kinds are polygons, with corners computed in a box that starts at 0,0, as the SVG
    // element itself is already moved into place.
    default: {
        QString points;
        for (const QPointF& pt : ShapePolygon(QRectF(0, 0, r.width(), r.height()), o.Shape))
            points += QStringLiteral("%1,%2 ").arg(pt.x()).arg(pt.y());
        shape = QStringLiteral("<polygon points=\"%1\" %2/>").arg(Attr(points.trimmed()), stroke);
    }
    }
    // Half of an outline's width falls outside the shape's box and would be cut off without
    // overflow:visible.
    return QStringLiteral("<svg class=\"o\" style=\"%1\">%2</svg>\n")
        .arg(Attr(BoxStyle(r) + QStringLiteral("overflow:visible")), shape);
}

// The picture inline as PNG, whatever its stored form; one that cannot be read leaves its frame empty.
QString HtmlPicture(const LaidOutItem& item)
{
    const ReportObject& o = *item.Object;
    const QImage image = QImage::fromData(o.Picture);
    QString img;
    if (!image.isNull()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        // Stretched to the full frame, whatever the picture's own proportions.
        img = QStringLiteral("<img src=\"data:image/png;base64,%1\" style=\"width:100%;height:100%\" alt=\"\">")
                  .arg(QString::fromLatin1(png.toBase64()));
    }
    return QStringLiteral("<div class=\"o\" style=\"%1\">%2</div>\n")
        .arg(Attr(BoxStyle(item.Rect) + FrameStyle(o.Frame)), img);
}

// What is not drawn keeps its place as a grey box.
QString HtmlUnsupported(const LaidOutItem& item)
{
    return QStringLiteral("<div class=\"o\" style=\"%1\"></div>\n")
        .arg(Attr(BoxStyle(item.Rect) + QStringLiteral("border:1px solid gray")));
}

// The item's Object must not be null. A kind outside the cases gives an empty text and so draws
// nothing.
QString HtmlItem(const LaidOutItem& item)
{
    switch (item.Object->Kind) {
    case ReportObjectKind::Memo:
        return HtmlMemo(item);
    case ReportObjectKind::Line:
        return HtmlLine(item);
    case ReportObjectKind::Shape:
        return HtmlShape(item);
    case ReportObjectKind::Picture:
        return HtmlPicture(item);
    case ReportObjectKind::Unsupported:
        return HtmlUnsupported(item);
    }
    return {};
}

class HtmlReportWriter : public ReportWriter {
public:
    HtmlReportWriter(QIODevice& out, const QString& title) : m_out(out)
    {
        // The head goes out at once, so a report without pages is still a complete document after
        // Finish(). The text passes through arg(), so a percent sign followed by a digit in these
        // styles would be taken for a marker.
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
        // The page's size is converted from millimetres here, while the items' rectangles are used
        // as they are and so must already be in pixels.
        QString html =
            QStringLiteral("<div class=\"page\" style=\"%1\">\n")
                .arg(Attr(
                    QStringLiteral("width:%1;height:%2").arg(Px(MmToPx(page.WidthMm)), Px(MmToPx(page.HeightMm)))));
        // The order of the items matters: where two overlap, the later one covers the earlier.
        for (const LaidOutItem& item : page.Items)
            html += HtmlItem(item);
        html += QStringLiteral("</div>\n");
        write(html);
    }

    // Call it once, after the last page; the closing tags are written here and the output is then
    // finished.
    void Finish() override
    {
        write(QStringLiteral("</body>\n</html>\n"));
        m_out.finish();
    }

private:
    void write(const QString& text)
    {
        m_out.write(text.toUtf8());
        // Checked after each write, not only at the end of the document.
        m_out.check();
    }

    CheckedOutput m_out;
};

} // namespace

// The head has already been written to out when this returns.
std::unique_ptr<ReportWriter> NewHtmlReportWriter(QIODevice& out, const QString& title)
{
    return std::make_unique<HtmlReportWriter>(out, title);
}

} // namespace tarnel::platform
