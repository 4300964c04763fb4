#include "ReportRenderer.h"

#include "ReportTemplateReader.h"

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>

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

QPolygonF ShapePolygon(const QRectF& r, ReportShapeKind kind)
{
    if (kind == ReportShapeKind::Triangle)
        return QPolygonF({QPointF(r.center().x(), r.top()), r.bottomRight(), r.bottomLeft()});
    return QPolygonF({QPointF(r.center().x(), r.top()), QPointF(r.right(), r.center().y()),
                      QPointF(r.center().x(), r.bottom()), QPointF(r.left(), r.center().y())});
}

void DrawFrame(QPainter& p, const LaidOutItem& item)
{
    const ReportFrame& f = item.Object.Frame;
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

void DrawItem(QPainter& p, const LaidOutItem& item)
{
    const ReportObject& o = item.Object;
    const QRectF& r = item.Rect;
    switch (o.Kind) {
    case ReportObjectKind::Memo: {
        if (o.Fill.isValid())
            p.fillRect(r, o.Fill);
        p.save();
        p.setClipRect(r);
        p.setFont(FontOf(o.Font));
        p.setPen(o.Font.Color);
        const int flags = AlignmentOf(o) | (o.WordWrap ? Qt::TextWordWrap : 0);
        p.drawText(r.adjusted(kGapX, kGapY, -kGapX, -kGapY), flags, item.Text);
        p.restore();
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

QString CssColor(const QColor& c)
{
    return c.name(QColor::HexRgb);
}

QString Px(double v)
{
    return QString::number(v, 'f', 2) + QStringLiteral("px");
}

QString FontFamilies(const QString& name)
{
    // The name stays inside its quotes whatever the template says.
    QString family = name;
    family.remove(QLatin1Char('\'')).remove(QLatin1Char('\\')).remove(QLatin1Char('"'));
    return QStringLiteral("'%1', 'Liberation Sans', Arial, sans-serif").arg(family);
}

QString HtmlItem(const LaidOutItem& item)
{
    const ReportObject& o = item.Object;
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
            .arg(style, item.Text.toHtmlEscaped());
    }
    case ReportObjectKind::Line: {
        const double w = qMax(1.0, r.width());
        const double h = qMax(1.0, r.height());
        return QStringLiteral("<svg class=\"o\" style=\"left:%1;top:%2;overflow:visible\" width=\"%3\" height=\"%4\">"
                              "<line x1=\"0\" y1=\"0\" x2=\"%5\" y2=\"%6\" stroke=\"%7\" stroke-width=\"%8\"/></svg>\n")
            .arg(Px(r.left()), Px(r.top()))
            .arg(w)
            .arg(h)
            .arg(r.width())
            .arg(r.height())
            .arg(CssColor(o.Frame.Color))
            .arg(o.Frame.Width);
    }
    case ReportObjectKind::Shape: {
        const QString stroke = QStringLiteral("stroke=\"%1\" stroke-width=\"%2\" fill=\"%3\"")
                                   .arg(CssColor(o.Frame.Color))
                                   .arg(o.Frame.Width)
                                   .arg(o.Fill.isValid() ? CssColor(o.Fill) : QStringLiteral("none"));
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
            shape = QStringLiteral("<polygon points=\"%1\" %2/>").arg(points.trimmed(), stroke);
        }
        }
        return QStringLiteral("<svg class=\"o\" style=\"%1overflow:visible\">%2</svg>\n").arg(box, shape);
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
        return QStringLiteral("<div class=\"o\" style=\"%1%2\">%3</div>\n").arg(box, frame, img);
    }
    case ReportObjectKind::Unsupported:
        return QStringLiteral("<div class=\"o\" style=\"%1border:1px solid gray\"></div>\n").arg(box);
    }
    return {};
}

} // namespace

void WritePdf(const LaidOutReport& report, QIODevice& out, const QString& title)
{
    QPdfWriter writer(&out);
    writer.setResolution(96);
    writer.setTitle(title);
    writer.setCreator(QStringLiteral("Tarnel"));
    const auto pageSize = [](const LaidOutPage& p) {
        return QPageSize(QSizeF(p.WidthMm, p.HeightMm), QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
    };
    const LaidOutPage blank;
    const LaidOutPage& first = report.Pages.isEmpty() ? blank : report.Pages.first();
    writer.setPageLayout(QPageLayout(pageSize(first), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    QPainter p;
    if (!p.begin(&writer))
        throw EReportTemplateError(QStringLiteral("Cannot start the PDF document."));
    p.setRenderHint(QPainter::Antialiasing);
    for (qsizetype i = 0; i < report.Pages.size(); ++i) {
        if (i > 0) {
            writer.setPageLayout(QPageLayout(pageSize(report.Pages[i]), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
            writer.newPage();
        }
        for (const LaidOutItem& item : report.Pages[i].Items)
            DrawItem(p, item);
    }
    p.end();
}

void WriteHtml(const LaidOutReport& report, QIODevice& out, const QString& title)
{
    QString html =
        QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%1</title>\n<style>\n"
                       "body{background:#808080;margin:0;padding:8px 0}\n"
                       ".page{position:relative;background:#fff;margin:0 auto 8px auto;overflow:hidden}\n"
                       ".o,.m{position:absolute;box-sizing:border-box;margin:0}\n"
                       ".m{display:flex;flex-direction:column;overflow:hidden;padding:1px 2px;line-height:1.15}\n"
                       "@media print{body{background:none;padding:0}.page{margin:0;page-break-after:always}}\n"
                       "</style>\n</head>\n<body>\n")
            .arg(title.toHtmlEscaped());
    for (const LaidOutPage& page : report.Pages) {
        html += QStringLiteral("<div class=\"page\" style=\"width:%1;height:%2\">\n")
                    .arg(Px(MmToPx(page.WidthMm)), Px(MmToPx(page.HeightMm)));
        for (const LaidOutItem& item : page.Items)
            html += HtmlItem(item);
        html += QStringLiteral("</div>\n");
    }
    html += QStringLiteral("</body>\n</html>\n");
    const QByteArray bytes = html.toUtf8();
    if (out.write(bytes) != bytes.size())
        throw EReportTemplateError(QStringLiteral("Cannot write the HTML document."));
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
        h.Width = columnWidth;
        h.Height = 20;
        h.Text = data.Captions[i];
        h.Font.Bold = true;
        h.WordWrap = false;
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

ReportRenderResult RenderReport(const QByteArray& templateXml, const ReportDataSet& data, const QString& title,
                                ReportFormat format, QIODevice& out, const QDateTime& now)
{
    ReportRenderResult result;
    ReportTemplate t;
    try {
        t = ParseReportTemplate(templateXml);
        bool bound = false;
        for (const ReportPage& p : t.Pages)
            for (const ReportBand& b : p.Bands)
                bound = bound
                        || (b.Kind == ReportBandKind::MasterData
                            && b.DataSetName.compare(data.Name, Qt::CaseInsensitive) == 0);
        if (!bound)
            throw EReportTemplateError(
                QStringLiteral("The report template cannot be read: no data band shows %1").arg(data.Name));
        if (!t.Unsupported.isEmpty())
            result.Warnings
                << QStringLiteral(
                       "WARNING: The report uses what this build cannot draw (%1); those parts are left empty.")
                       .arg(t.Unsupported.join(QStringLiteral(", ")));
    } catch (const EReportTemplateError& e) {
        result.Warnings << QStringLiteral("WARNING: %1. The rows are shown as a plain table.").arg(e.message());
        result.PlainTable = true;
        t = PlainTableTemplate(data, title);
    }
    LaidOutReport laid = LayoutReport(t, data, now);
    if (!laid.Errors.isEmpty())
        result.Warnings
            << QStringLiteral(
                   "WARNING: Some expressions of the report cannot be evaluated and are shown as written: %1")
                   .arg(laid.Errors.join(QStringLiteral("; ")));
    result.PageCount = int(laid.Pages.size());
    if (format == ReportFormat::PDF)
        WritePdf(laid, out, title);
    else
        WriteHtml(laid, out, title);
    return result;
}

} // namespace tarnel::platform
