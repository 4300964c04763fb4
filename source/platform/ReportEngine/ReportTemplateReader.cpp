/*
 * Turns template XML into the page, band and object structures that the layout works on.
 * ParseReportTemplate gets a tree of tags, PageOf walks the bands of a page, and ObjectOf reads
 * the contents of a band. A single damaged value falls back to a default or is clamped, while a
 * template without a usable page is refused. The ReportTemplate is passed down through the calls
 * so that parts which cannot be drawn are collected in one list while reading goes on.
 */
#include "ReportTemplateReader.h"

#include "ReportTemplateTags.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <memory>

namespace tarnel::platform {

namespace {

// Every number of a template is kept within what a page can show: positions and sizes within a few metres
// of paper, fonts up to a page's height. What is not a finite number takes the default.
constexpr double kMaxPixels = 20000;
// Far above the 5000 mm that PageOf accepts, so an oversized sheet is still refused there: a width
// of 9000 stays 9000, where a clamp at 5000 would let it pass.
constexpr double kMaxMillimetres = 100000;
// In pixels; FontOf converts it to 750 points for sizes given in points.
constexpr double kMaxFontPixels = 1000;
constexpr double kMaxFrameWidth = 100;

// Missing or unreadable text gives the fallback, and a readable number is clamped: a Left of "1e9"
// becomes 20000. The finite check comes before the clamp because a NaN would pass through
// std::clamp unchanged. The fallback itself is not clamped, so callers have to pass one within the
// range.
double Number(const TemplateElement& e, const char* name, double fallback, double low, double high)
{
    bool ok = false;
    const double v = e.attr(name).toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return fallback;
    return std::clamp(v, low, high);
}

// The fallback applies to a missing or empty attribute. Other text that is neither "True" nor "1"
// counts as false, even where the fallback is true.
bool Flag(const TemplateElement& e, const char* name, bool fallback)
{
    const QString v = e.attr(name);
    if (v.isEmpty())
        return fallback;
    return v.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 || v == QLatin1String("1");
}

// A colour of the Windows programs: 0x00BBGGRR, a few names, clNone and system colours as "none".
QColor ColorOf(const QString& text, const QColor& fallback)
{
    if (text.isEmpty())
        return fallback;
    // Keys are in lower case because the lookup lowers the text first. A new name has to be added
    // in lower case to be found.
    static const QMap<QString, QColor> kNamed = {
        {QStringLiteral("clblack"), Qt::black},
        {QStringLiteral("clwhite"), Qt::white},
        {QStringLiteral("clred"), Qt::red},
        {QStringLiteral("clgreen"), QColor(0, 128, 0)},
        {QStringLiteral("clblue"), Qt::blue},
        {QStringLiteral("clsilver"), QColor(192, 192, 192)},
        {QStringLiteral("clgray"), QColor(128, 128, 128)},
        {QStringLiteral("clnavy"), QColor(0, 0, 128)},
        {QStringLiteral("clmaroon"), QColor(128, 0, 0)},
        {QStringLiteral("clyellow"), Qt::yellow},
        {QStringLiteral("clnone"), QColor()},
        {QStringLiteral("clwindow"), Qt::white},
        {QStringLiteral("clwindowtext"), Qt::black},
        {QStringLiteral("clbtnface"), QColor(240, 240, 240)},
    };
    const auto named = kNamed.find(text.toLower());
    // A hit on clnone returns an invalid colour and not the fallback, so an explicit "none"
    // differs from a missing value.
    if (named != kNamed.end())
        return *named;
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    if (!ok)
        return fallback;
    // Numbers outside 24 bits become "none", while text that is not a number took the fallback
    // above.
    if (v < 0 || v > 0xFFFFFF)
        return QColor();
    // Red is in the lowest byte: 255 gives pure red and 16711680, which is 0xFF0000, gives pure
    // blue.
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
}

// A picture property: the class name as a short string, then the graphic's bytes, for some kinds after
// their 32-bit size.
QByteArray PictureBytes(const QString& propData)
{
    QByteArray data = QByteArray::fromHex(propData.toLatin1());
    // Has to come before data[0] is read, as a missing property gives no bytes.
    if (data.isEmpty())
        return {};
    // The cast keeps lengths from 128 up positive. A first byte of 7 makes the next line drop 8
    // bytes, the length byte and the name.
    const int nameLength = uchar(data[0]);
    data = data.mid(1 + nameLength);
    const auto isImage = [](const QByteArray& b) {
        return b.startsWith("BM") || b.startsWith("\x89PNG") || b.startsWith("\xFF\xD8") || b.startsWith("GIF8");
    };
    // The four bytes are skipped only if an image signature follows them and none stands at the
    // front, so an image stored without a size keeps its start. Data with no known signature is
    // returned as it is.
    if (!isImage(data) && isImage(data.mid(4)))
        return data.mid(4);
    return data;
}

// Font.Height wins over Font.Size when both are present. The height is in pixels and its sign is
// dropped, so -16 gives 16. The size is in points: 12 gives 12 * 96 / 72 = 16 pixels. Both are
// held at one pixel or more.
ReportFont FontOf(const TemplateElement& e)
{
    ReportFont f;
    f.Name = e.attr("Font.Name", f.Name);
    if (e.has("Font.Height"))
        f.PixelSize = qMax(1, int(qAbs(Number(e, "Font.Height", -13, -kMaxFontPixels, kMaxFontPixels))));
    else if (e.has("Font.Size"))
        f.PixelSize = qMax(
            1, int(Number(e, "Font.Size", 10, -kMaxFontPixels * 72 / 96, kMaxFontPixels * 72 / 96) * 96 / 72 + 0.5));
    f.Color = ColorOf(e.attr("Font.Color"), Qt::black);
    // Text needs a real colour, so "none" becomes black here, unlike a fill, where it means
    // transparent.
    if (!f.Color.isValid())
        f.Color = Qt::black;
    const QString style = e.attr("Font.Style");
    bool numeric = false;
    const int bits = style.toInt(&numeric);
    // The style is either a sum of bits or a list of names: 5 is bold and underlined, the same as
    // a text holding fsBold and fsUnderline. An empty style is not a number and finds no names, so
    // it leaves the font plain.
    if (numeric) {
        f.Bold = bits & 1;
        f.Italic = bits & 2;
        f.Underline = bits & 4;
        f.StrikeOut = bits & 8;
    } else {
        f.Bold = style.contains(QLatin1String("fsBold"));
        f.Italic = style.contains(QLatin1String("fsItalic"));
        f.Underline = style.contains(QLatin1String("fsUnderline"));
        f.StrikeOut = style.contains(QLatin1String("fsStrikeOut"));
    }
    return f;
}

// The sides come as bits or names, like the font style: 15 is a full frame and 12 is top and
// bottom. Without Frame.Typ no side is set, which ReadLine relies on.
ReportFrame FrameOf(const TemplateElement& e)
{
    ReportFrame fr;
    const QString typ = e.attr("Frame.Typ");
    bool numeric = false;
    const int bits = typ.toInt(&numeric);
    if (numeric) {
        fr.Left = bits & 1;
        fr.Right = bits & 2;
        fr.Top = bits & 4;
        fr.Bottom = bits & 8;
    } else {
        fr.Left = typ.contains(QLatin1String("ftLeft"));
        fr.Right = typ.contains(QLatin1String("ftRight"));
        fr.Top = typ.contains(QLatin1String("ftTop"));
        fr.Bottom = typ.contains(QLatin1String("ftBottom"));
    }
    fr.Color = ColorOf(e.attr("Frame.Color"), Qt::black);
    if (!fr.Color.isValid())
        fr.Color = Qt::black;
    fr.Width = Number(e, "Frame.Width", 1, 0, kMaxFrameWidth);
    return fr;
}

// Keeps the list free of repeats, since RenderReport joins it into one warning.
void NoteUnsupported(ReportTemplate& t, const QString& what)
{
    if (!t.Unsupported.contains(what))
        t.Unsupported << what;
}

void ReadMemo(const TemplateElement& e, ReportObject& o, ReportTemplate& t)
{
    o.Kind = ReportObjectKind::Memo;
    // Chosen by which attribute is present, not by which has text: an empty Memo.UTF8 still hides
    // Memo.Text.
    o.Text = e.has("Memo.UTF8")    ? e.attr("Memo.UTF8")
             : e.has("Memo.UTF8W") ? e.attr("Memo.UTF8W")
                                   : e.attr("Memo.Text");
    if (o.Text.isEmpty() && e.has("Text"))
        o.Text = e.attr("Text");
    o.Text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // A memo bound to a field without text of its own gets the matching expression: data set
    // Orders and field Id give [Orders."Id"]. Existing text takes precedence.
    if (o.Text.isEmpty() && e.has("DataField"))
        o.Text = QStringLiteral("[%1.\"%2\"]").arg(e.attr("DataSetName", e.attr("DataSet")), e.attr("DataField"));
    o.Font = FontOf(e);
    const QString h = e.attr("HAlign");
    // Unknown or missing alignments fall to left here and to top below.
    o.HAlign = h == QLatin1String("haRight")    ? ReportHAlign::Right
               : h == QLatin1String("haCenter") ? ReportHAlign::Center
               : h == QLatin1String("haBlock")  ? ReportHAlign::Block
                                                : ReportHAlign::Left;
    const QString v = e.attr("VAlign");
    o.VAlign = v == QLatin1String("vaBottom")   ? ReportVAlign::Bottom
               : v == QLatin1String("vaCenter") ? ReportVAlign::Center
                                                : ReportVAlign::Top;
    o.WordWrap = Flag(e, "WordWrap", true);
    const QString stretch = e.attr("StretchMode");
    // smActualHeight sets the first flag alone; smMaxHeight sets both, so the memo grows with its
    // text and then fills its band.
    o.Stretch = stretch == QLatin1String("smActualHeight") || stretch == QLatin1String("smMaxHeight");
    o.StretchToBand = stretch == QLatin1String("smMaxHeight");
    o.FormatKind = e.attr("DisplayFormat.Kind", QStringLiteral("fkText"));
    o.FormatStr = e.attr("DisplayFormat.FormatStr");
    // The condition is reported and not applied; the memo is kept with its normal look.
    if (e.has("Highlight.Condition") && !e.attr("Highlight.Condition").isEmpty())
        NoteUnsupported(t, QStringLiteral("highlight conditions"));
}

void ReadLine(const TemplateElement& e, ReportObject& o)
{
    o.Kind = ReportObjectKind::Line;
    o.Diagonal = Flag(e, "Diagonal", false);
    // FrameOf has set no side in this case, so the top side stands for the line. A Frame.Typ that
    // is present is kept, even when it names no side.
    if (!e.has("Frame.Typ"))
        o.Frame.Top = true;
}

void ReadShape(const TemplateElement& e, ReportObject& o)
{
    o.Kind = ReportObjectKind::Shape;
    const QString s = e.attr("Shape");
    // An unknown shape becomes a rectangle and is not reported as unsupported.
    o.Shape = s == QLatin1String("skRoundRectangle") ? ReportShapeKind::RoundRectangle
              : s == QLatin1String("skEllipse")      ? ReportShapeKind::Ellipse
              : s == QLatin1String("skTriangle")     ? ReportShapeKind::Triangle
              : s == QLatin1String("skDiamond")      ? ReportShapeKind::Diamond
                                                     : ReportShapeKind::Rectangle;
}

void ReadPicture(const TemplateElement& e, ReportObject& o)
{
    o.Kind = ReportObjectKind::Picture;
    o.Picture = PictureBytes(e.attr("Picture.PropData"));
}

// What every object has (place, size, frame, fill), then what its kind adds.
ReportObject ObjectOf(const TemplateElement& e, ReportTemplate& t)
{
    ReportObject o;
    o.ClassName = QString::fromLatin1(e.Name);
    o.Name = e.attr("Name");
    // Positions may be negative, while width and height are held at zero or more.
    o.Left = Number(e, "Left", 0, -kMaxPixels, kMaxPixels);
    o.Top = Number(e, "Top", 0, -kMaxPixels, kMaxPixels);
    o.Width = Number(e, "Width", 0, 0, kMaxPixels);
    o.Height = Number(e, "Height", 0, 0, kMaxPixels);
    // Has to be set before the readers below, because ReadLine changes the frame.
    o.Frame = FrameOf(e);
    o.Fill = ColorOf(e.attr("Color"), QColor());
    if (e.Name == "TfrxMemoView" || e.Name == "TfrxSysMemoView" || e.Name == "TfrxDMPMemoView") {
        ReadMemo(e, o, t);
    } else if (e.Name == "TfrxLineView") {
        ReadLine(e, o);
    } else if (e.Name == "TfrxShapeView") {
        ReadShape(e, o);
    } else if (e.Name == "TfrxPictureView") {
        ReadPicture(e, o);
    } else {
        // The object stays in its band with its place and size, marked as unsupported.
        o.Kind = ReportObjectKind::Unsupported;
        NoteUnsupported(t, o.ClassName);
    }
    return o;
}

// Names are matched exactly, including case. An unknown name gives Unsupported, which makes PageOf
// drop the band.
ReportBandKind BandKindOf(const QByteArray& name)
{
    static const QMap<QByteArray, ReportBandKind> kBands = {
        {"TfrxReportTitle", ReportBandKind::ReportTitle}, {"TfrxPageHeader", ReportBandKind::PageHeader},
        {"TfrxHeader", ReportBandKind::Header},           {"TfrxGroupHeader", ReportBandKind::GroupHeader},
        {"TfrxMasterData", ReportBandKind::MasterData},   {"TfrxGroupFooter", ReportBandKind::GroupFooter},
        {"TfrxFooter", ReportBandKind::Footer},           {"TfrxReportSummary", ReportBandKind::ReportSummary},
        {"TfrxPageFooter", ReportBandKind::PageFooter},   {"TfrxChild", ReportBandKind::Child},
    };
    return kBands.value(name, ReportBandKind::Unsupported);
}

ReportPage PageOf(const TemplateElement& e, ReportTemplate& t)
{
    ReportPage p;
    p.Name = e.attr("Name");
    p.Landscape = e.attr("Orientation") == QLatin1String("poLandscape");
    // Orientation is read first because it picks the defaults. Sizes given in the template are
    // taken as already oriented and are not swapped.
    p.PaperWidth = Number(e, "PaperWidth", p.Landscape ? 297 : 210, 0, kMaxMillimetres);
    p.PaperHeight = Number(e, "PaperHeight", p.Landscape ? 210 : 297, 0, kMaxMillimetres);
    p.LeftMargin = Number(e, "LeftMargin", 10, 0, kMaxMillimetres);
    p.RightMargin = Number(e, "RightMargin", 10, 0, kMaxMillimetres);
    p.TopMargin = Number(e, "TopMargin", 10, 0, kMaxMillimetres);
    p.BottomMargin = Number(e, "BottomMargin", 10, 0, kMaxMillimetres);
    // Margins that together equal the paper size are refused too, as they leave a width or height
    // of zero. On 210 mm paper, margins of 105 and 105 fail, while 100 and 100 leave 10 mm.
    if (p.PaperWidth <= 1 || p.PaperHeight <= 1 || p.PaperWidth > 5000 || p.PaperHeight > 5000
        || p.LeftMargin + p.RightMargin >= p.PaperWidth || p.TopMargin + p.BottomMargin >= p.PaperHeight)
        RefuseTemplate(QStringLiteral("the page \"%1\" has no room for its contents").arg(p.Name));
    bool masterSeen = false;
    for (const auto& child : e.Children) {
        ReportBand b;
        b.ClassName = QString::fromLatin1(child->Name);
        b.Kind = BandKindOf(child->Name);
        // One data band walks the rows; a second one (a detail of the first) is not drawn.
        if (b.Kind == ReportBandKind::MasterData) {
            if (masterSeen)
                b.Kind = ReportBandKind::Unsupported;
            masterSeen = true;
        }
        // Skipped before its objects are read, so the warning names the band and not what it
        // contains.
        if (b.Kind == ReportBandKind::Unsupported) {
            NoteUnsupported(t, b.ClassName);
            continue;
        }
        b.Name = child->attr("Name");
        b.Top = Number(*child, "Top", 0, -kMaxPixels, kMaxPixels);
        b.Height = Number(*child, "Height", 0, 0, kMaxPixels);
        b.Stretched = Flag(*child, "Stretched", false);
        b.StartNewPage = Flag(*child, "StartNewPage", false);
        b.PrintOnFirstPage = Flag(*child, "PrintOnFirstPage", true);
        b.PrintOnLastPage = Flag(*child, "PrintOnLastPage", true);
        b.ReprintOnNewPage = Flag(*child, "ReprintOnNewPage", false);
        b.DataSetName = child->attr("DataSetName", child->attr("DataSet"));
        b.Condition = child->attr("Condition");
        b.ChildName = child->attr("Child");
        // The handlers are not run; the band is still drawn from its stored properties.
        if (child->has("OnBeforePrint") || child->has("OnAfterPrint"))
            NoteUnsupported(t, QStringLiteral("scripts"));
        for (const auto& obj : child->Children)
            b.Objects << ObjectOf(*obj, t);
        // Bands keep the order of the file; Top carries the design position for later ordering.
        p.Bands << b;
    }
    return p;
}

} // namespace

ReportTemplate ParseReportTemplate(const QByteArray& xml)
{
    std::unique_ptr<TemplateElement> root = ParseTemplateTags(xml);
    if (!root || root->Name != "TfrxReport")
        RefuseTemplate(QStringLiteral("its root element is not TfrxReport"));
    ReportTemplate t;
    t.Name = root->attr("ReportOptions.Name");
    // An empty script is "begin end." with line breaks; anything more would have run in the Windows engine.
    QString script = root->attr("ScriptText.Text");
    // Removing white space first makes the comparison independent of line breaks and indents:
    // "begin", two line breaks and "end." become "beginend.".
    script.remove(QRegularExpression(QStringLiteral("\\s")));
    if (!script.isEmpty() && script.compare(QLatin1String("beginend."), Qt::CaseInsensitive) != 0)
        NoteUnsupported(t, QStringLiteral("scripts"));
    // Children of other kinds are passed over without a note.
    for (const auto& child : root->Children) {
        if (child->Name == "TfrxReportPage")
            t.Pages << PageOf(*child, t);
        else if (child->Name == "TfrxDialogPage")
            NoteUnsupported(t, QStringLiteral("dialog pages"));
    }
    // A template with nothing but dialog pages ends here too, which leads RenderReport to the
    // plain table.
    if (t.Pages.isEmpty())
        RefuseTemplate(QStringLiteral("it has no report page"));
    return t;
}

} // namespace tarnel::platform
