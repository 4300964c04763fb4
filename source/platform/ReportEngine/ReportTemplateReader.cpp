#include "ReportTemplateReader.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Streams.h"

#include <QIODevice>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace tarnel::platform {

namespace {

constexpr int kMaxDepth = 256;
constexpr qint64 kChunk = 64 * 1024;

[[noreturn]] void Refuse(const QString& why)
{
    throw EReportTemplateError(QStringLiteral("The report template cannot be read: %1").arg(why));
}

// Bytes of a device read in chunks, counted, so the caller can put the position back exactly.
class ByteSource {
public:
    explicit ByteSource(QIODevice& d) : m_device(d), m_start(d.pos()) {}
    char next()
    {
        if (m_at == m_buffer.size()) {
            m_buffer = m_device.read(kChunk);
            m_at = 0;
            if (m_buffer.isEmpty())
                throw ETNLEndOfStream(QStringLiteral("Stream end reached"));
        }
        ++m_consumed;
        return m_buffer[m_at++];
    }
    char peek()
    {
        const char c = next();
        --m_at;
        --m_consumed;
        return c;
    }
    void finish() { m_device.seek(m_start + m_consumed); }
    qint64 consumed() const { return m_consumed; }

private:
    QIODevice& m_device;
    qint64 m_start;
    QByteArray m_buffer;
    qsizetype m_at = 0;
    qint64 m_consumed = 0;
};

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads up to and including `end`, collecting the bytes.
void ReadUntil(ByteSource& in, const char* end, QByteArray& out)
{
    const qsizetype n = qsizetype(strlen(end));
    while (!out.endsWith(QByteArray::fromRawData(end, n)))
        out += in.next();
}

} // namespace

QByteArray ReadReportTemplateStream(QIODevice& stream)
{
    ByteSource in(stream);
    QByteArray out;
    int depth = 0;
    bool rootSeen = false;
    for (;;) {
        char c = in.next();
        out += c;
        if (c != '<') {
            if (!rootSeen && !IsSpace(c) && !(out.size() <= 3 && QByteArray("\xEF\xBB\xBF").startsWith(out)))
                Refuse(QStringLiteral("text before the root element"));
            continue;
        }
        c = in.next();
        out += c;
        if (c == '?') {
            ReadUntil(in, "?>", out);
            continue;
        }
        if (c == '!') {
            QByteArray head;
            while (head.size() < 7 && !head.startsWith("--")) {
                head += in.next();
            }
            out += head;
            if (head.startsWith("--"))
                ReadUntil(in, "-->", out);
            else if (head == "[CDATA[")
                ReadUntil(in, "]]>", out);
            else
                Refuse(QStringLiteral("it declares a DTD or an entity"));
            continue;
        }
        // A start or end tag; ">" inside a quoted attribute value belongs to the value.
        const bool endTag = c == '/';
        char quote = 0;
        char last = c;
        for (;;) {
            c = in.next();
            out += c;
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '<') {
                Refuse(QStringLiteral("a broken tag"));
            } else if (c == '>') {
                break;
            }
            last = c;
        }
        if (endTag) {
            if (--depth < 0)
                Refuse(QStringLiteral("an end tag without its start"));
        } else if (last != '/') {
            if (++depth > kMaxDepth)
                Refuse(QStringLiteral("elements nested too deeply"));
        }
        rootSeen = true;
        if (depth == 0)
            break;
    }
    in.finish();
    return out;
}

namespace {

struct Element {
    QByteArray Name;
    QList<std::pair<QByteArray, QString>> Attributes;
    std::vector<std::unique_ptr<Element>> Children;

    QString attr(const char* name, const QString& fallback = {}) const
    {
        for (const auto& [n, v] : Attributes)
            if (n == name)
                return v;
        return fallback;
    }
    bool has(const char* name) const
    {
        for (const auto& a : Attributes)
            if (a.first == name)
                return true;
        return false;
    }
};

// An attribute's text: its bytes decoded by the attribute's encoding (UTF-8 for the "UTF8" attributes; else
// UTF-8 when every run of bytes is valid UTF-8, Windows-1252 otherwise), and its references, numeric or named,
// as the characters they name, apart from that encoding.
QString DecodeAttribute(const QByteArray& name, const QByteArray& raw)
{
    struct Piece {
        QByteArray Bytes;
        char32_t Code = 0; // a reference; 0 for a run of bytes
    };
    QList<Piece> pieces;
    for (qsizetype i = 0; i < raw.size();) {
        const qsizetype amp = raw.indexOf('&', i);
        if (amp != i) {
            const qsizetype end = amp < 0 ? raw.size() : amp;
            pieces << Piece{raw.mid(i, end - i)};
            i = end;
            continue;
        }
        const qsizetype semi = raw.indexOf(';', i);
        if (semi < 0 || semi - i > 12)
            Refuse(QStringLiteral("a broken character reference"));
        const QByteArray ref = raw.mid(i + 1, semi - i - 1);
        i = semi + 1;
        char32_t code = 0;
        if (ref == "amp")
            code = '&';
        else if (ref == "lt")
            code = '<';
        else if (ref == "gt")
            code = '>';
        else if (ref == "quot")
            code = '"';
        else if (ref == "apos")
            code = '\'';
        else if (ref.startsWith('#')) {
            bool ok = false;
            code = ref.startsWith("#x") || ref.startsWith("#X") ? ref.mid(2).toUInt(&ok, 16) : ref.mid(1).toUInt(&ok, 10);
            if (!ok || code == 0 || code > 0x10FFFF)
                Refuse(QStringLiteral("a broken character reference"));
            if (code >= 0xD800 && code <= 0xDFFF)
                code = 0xFFFD;
        } else {
            Refuse(QStringLiteral("an unknown entity"));
        }
        pieces << Piece{{}, code};
    }
    bool utf8 = name.endsWith("UTF8") || name.endsWith("UTF8W");
    if (!utf8) {
        utf8 = true;
        for (const Piece& p : std::as_const(pieces))
            if (!p.Code && !IsValidUtf8(p.Bytes))
                utf8 = false;
    }
    QString text;
    text.reserve(raw.size());
    for (const Piece& p : std::as_const(pieces)) {
        if (p.Code)
            text += QString::fromUcs4(&p.Code, 1);
        else
            text += utf8 ? QString::fromUtf8(p.Bytes) : FromWindows1252(p.Bytes);
    }
    return text;
}

class TagParser {
public:
    explicit TagParser(const QByteArray& xml) : m_xml(xml) {}

    std::unique_ptr<Element> parse()
    {
        std::vector<Element*> stack;
        std::unique_ptr<Element> root;
        while (m_at < m_xml.size()) {
            const qsizetype lt = m_xml.indexOf('<', m_at);
            if (lt < 0)
                break;
            m_at = lt + 1;
            if (at('?')) {
                skipPast("?>");
            } else if (m_xml.mid(m_at, 3) == "!--") {
                skipPast("-->");
            } else if (m_xml.mid(m_at, 8) == "![CDATA[") {
                skipPast("]]>");
            } else if (at('!')) {
                Refuse(QStringLiteral("it declares a DTD or an entity"));
            } else if (at('/')) {
                ++m_at;
                const QByteArray name = readName();
                skipPast(">");
                if (stack.empty() || stack.back()->Name != name)
                    Refuse(QStringLiteral("the end tag </%1> does not match").arg(QString::fromLatin1(name)));
                stack.pop_back();
                if (stack.empty())
                    return root;
            } else {
                auto e = std::make_unique<Element>();
                e->Name = readName();
                if (e->Name.isEmpty())
                    Refuse(QStringLiteral("a tag without a name"));
                const bool selfClosing = readAttributes(*e);
                Element* raw = e.get();
                if (stack.empty()) {
                    if (root)
                        Refuse(QStringLiteral("a second root element"));
                    root = std::move(e);
                } else {
                    stack.back()->Children.push_back(std::move(e));
                }
                if (!selfClosing) {
                    if (stack.size() >= size_t(kMaxDepth))
                        Refuse(QStringLiteral("elements nested too deeply"));
                    stack.push_back(raw);
                } else if (stack.empty()) {
                    return root;
                }
            }
        }
        Refuse(QStringLiteral("the root element is not closed"));
    }

private:
    bool at(char c) const { return m_at < m_xml.size() && m_xml[m_at] == c; }
    void skipSpace()
    {
        while (m_at < m_xml.size() && IsSpace(m_xml[m_at]))
            ++m_at;
    }
    void skipPast(const char* end)
    {
        const qsizetype i = m_xml.indexOf(end, m_at);
        if (i < 0)
            Refuse(QStringLiteral("a tag is not closed"));
        m_at = i + qsizetype(strlen(end));
    }
    QByteArray readName()
    {
        const qsizetype start = m_at;
        while (m_at < m_xml.size()) {
            const char c = m_xml[m_at];
            if (IsSpace(c) || c == '>' || c == '/' || c == '=' || c == '<')
                break;
            ++m_at;
        }
        return m_xml.mid(start, m_at - start);
    }
    // True for a self-closing tag.
    bool readAttributes(Element& e)
    {
        for (;;) {
            skipSpace();
            if (m_at >= m_xml.size())
                Refuse(QStringLiteral("a tag is not closed"));
            if (at('>')) {
                ++m_at;
                return false;
            }
            if (at('/')) {
                ++m_at;
                if (!at('>'))
                    Refuse(QStringLiteral("a broken tag"));
                ++m_at;
                return true;
            }
            const QByteArray name = readName();
            skipSpace();
            if (name.isEmpty() || !at('='))
                Refuse(QStringLiteral("a broken attribute"));
            ++m_at;
            skipSpace();
            if (!at('"') && !at('\''))
                Refuse(QStringLiteral("an attribute value without quotes"));
            const char quote = m_xml[m_at++];
            const qsizetype end = m_xml.indexOf(quote, m_at);
            if (end < 0)
                Refuse(QStringLiteral("an attribute value is not closed"));
            e.Attributes.append({name, DecodeAttribute(name, m_xml.mid(m_at, end - m_at))});
            m_at = end + 1;
        }
    }

    const QByteArray& m_xml;
    qsizetype m_at = 0;
};

// Every number of a template is kept within what a page can show: positions and sizes within a few metres
// of paper, fonts up to a page's height. What is not a finite number takes the default.
constexpr double kMaxPixels = 20000;
constexpr double kMaxMillimetres = 100000;
constexpr double kMaxFontPixels = 1000;
constexpr double kMaxFrameWidth = 100;

double Number(const Element& e, const char* name, double fallback, double low, double high)
{
    bool ok = false;
    const double v = e.attr(name).toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return fallback;
    return std::clamp(v, low, high);
}

bool Flag(const Element& e, const char* name, bool fallback)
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
    if (named != kNamed.end())
        return *named;
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    if (!ok)
        return fallback;
    if (v < 0 || v > 0xFFFFFF)
        return QColor();
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
}

// A picture property: the class name as a short string, then the graphic's bytes, for some kinds after
// their 32-bit size.
QByteArray PictureBytes(const QString& propData)
{
    QByteArray data = QByteArray::fromHex(propData.toLatin1());
    if (data.isEmpty())
        return {};
    const int nameLength = uchar(data[0]);
    data = data.mid(1 + nameLength);
    const auto isImage = [](const QByteArray& b) {
        return b.startsWith("BM") || b.startsWith("\x89PNG") || b.startsWith("\xFF\xD8") || b.startsWith("GIF8");
    };
    if (!isImage(data) && isImage(data.mid(4)))
        return data.mid(4);
    return data;
}

ReportFont FontOf(const Element& e)
{
    ReportFont f;
    f.Name = e.attr("Font.Name", f.Name);
    if (e.has("Font.Height"))
        f.PixelSize = qMax(1, int(qAbs(Number(e, "Font.Height", -13, -kMaxFontPixels, kMaxFontPixels))));
    else if (e.has("Font.Size"))
        f.PixelSize =
            qMax(1, int(Number(e, "Font.Size", 10, -kMaxFontPixels * 72 / 96, kMaxFontPixels * 72 / 96) * 96 / 72 + 0.5));
    f.Color = ColorOf(e.attr("Font.Color"), Qt::black);
    if (!f.Color.isValid())
        f.Color = Qt::black;
    const QString style = e.attr("Font.Style");
    bool numeric = false;
    const int bits = style.toInt(&numeric);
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

ReportFrame FrameOf(const Element& e)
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

void NoteUnsupported(ReportTemplate& t, const QString& what)
{
    if (!t.Unsupported.contains(what))
        t.Unsupported << what;
}

ReportObject ObjectOf(const Element& e, ReportTemplate& t)
{
    ReportObject o;
    o.ClassName = QString::fromLatin1(e.Name);
    o.Name = e.attr("Name");
    o.Left = Number(e, "Left", 0, -kMaxPixels, kMaxPixels);
    o.Top = Number(e, "Top", 0, -kMaxPixels, kMaxPixels);
    o.Width = Number(e, "Width", 0, 0, kMaxPixels);
    o.Height = Number(e, "Height", 0, 0, kMaxPixels);
    o.Frame = FrameOf(e);
    o.Fill = ColorOf(e.attr("Color"), QColor());
    if (e.Name == "TfrxMemoView" || e.Name == "TfrxSysMemoView" || e.Name == "TfrxDMPMemoView") {
        o.Kind = ReportObjectKind::Memo;
        o.Text = e.has("Memo.UTF8")    ? e.attr("Memo.UTF8")
                 : e.has("Memo.UTF8W") ? e.attr("Memo.UTF8W")
                                       : e.attr("Memo.Text");
        if (o.Text.isEmpty() && e.has("Text"))
            o.Text = e.attr("Text");
        o.Text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        if (o.Text.isEmpty() && e.has("DataField"))
            o.Text = QStringLiteral("[%1.\"%2\"]").arg(e.attr("DataSetName", e.attr("DataSet")), e.attr("DataField"));
        o.Font = FontOf(e);
        const QString h = e.attr("HAlign");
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
        o.Stretch = stretch == QLatin1String("smActualHeight") || stretch == QLatin1String("smMaxHeight");
        o.StretchToBand = stretch == QLatin1String("smMaxHeight");
        o.FormatKind = e.attr("DisplayFormat.Kind", QStringLiteral("fkText"));
        o.FormatStr = e.attr("DisplayFormat.FormatStr");
        if (e.has("Highlight.Condition") && !e.attr("Highlight.Condition").isEmpty())
            NoteUnsupported(t, QStringLiteral("highlight conditions"));
    } else if (e.Name == "TfrxLineView") {
        o.Kind = ReportObjectKind::Line;
        o.Diagonal = Flag(e, "Diagonal", false);
        if (!e.has("Frame.Typ"))
            o.Frame.Top = true;
    } else if (e.Name == "TfrxShapeView") {
        o.Kind = ReportObjectKind::Shape;
        const QString s = e.attr("Shape");
        o.Shape = s == QLatin1String("skRoundRectangle") ? ReportShapeKind::RoundRectangle
                  : s == QLatin1String("skEllipse")      ? ReportShapeKind::Ellipse
                  : s == QLatin1String("skTriangle")     ? ReportShapeKind::Triangle
                  : s == QLatin1String("skDiamond")      ? ReportShapeKind::Diamond
                                                         : ReportShapeKind::Rectangle;
    } else if (e.Name == "TfrxPictureView") {
        o.Kind = ReportObjectKind::Picture;
        o.Picture = PictureBytes(e.attr("Picture.PropData"));
    } else {
        o.Kind = ReportObjectKind::Unsupported;
        NoteUnsupported(t, o.ClassName);
    }
    return o;
}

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

ReportPage PageOf(const Element& e, ReportTemplate& t)
{
    ReportPage p;
    p.Name = e.attr("Name");
    p.Landscape = e.attr("Orientation") == QLatin1String("poLandscape");
    p.PaperWidth = Number(e, "PaperWidth", p.Landscape ? 297 : 210, 0, kMaxMillimetres);
    p.PaperHeight = Number(e, "PaperHeight", p.Landscape ? 210 : 297, 0, kMaxMillimetres);
    p.LeftMargin = Number(e, "LeftMargin", 10, 0, kMaxMillimetres);
    p.RightMargin = Number(e, "RightMargin", 10, 0, kMaxMillimetres);
    p.TopMargin = Number(e, "TopMargin", 10, 0, kMaxMillimetres);
    p.BottomMargin = Number(e, "BottomMargin", 10, 0, kMaxMillimetres);
    if (p.PaperWidth <= 1 || p.PaperHeight <= 1 || p.PaperWidth > 5000 || p.PaperHeight > 5000
        || p.LeftMargin + p.RightMargin >= p.PaperWidth || p.TopMargin + p.BottomMargin >= p.PaperHeight)
        Refuse(QStringLiteral("the page \"%1\" has no room for its contents").arg(p.Name));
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
        if (child->has("OnBeforePrint") || child->has("OnAfterPrint"))
            NoteUnsupported(t, QStringLiteral("scripts"));
        for (const auto& obj : child->Children)
            b.Objects << ObjectOf(*obj, t);
        p.Bands << b;
    }
    return p;
}

} // namespace

ReportTemplate ParseReportTemplate(const QByteArray& xml)
{
    std::unique_ptr<Element> root = TagParser(xml).parse();
    if (!root || root->Name != "TfrxReport")
        Refuse(QStringLiteral("its root element is not TfrxReport"));
    ReportTemplate t;
    t.Name = root->attr("ReportOptions.Name");
    // An empty script is "begin end." with line breaks; anything more would have run in the Windows engine.
    QString script = root->attr("ScriptText.Text");
    script.remove(QRegularExpression(QStringLiteral("\\s")));
    if (!script.isEmpty() && script.compare(QLatin1String("beginend."), Qt::CaseInsensitive) != 0)
        NoteUnsupported(t, QStringLiteral("scripts"));
    for (const auto& child : root->Children) {
        if (child->Name == "TfrxReportPage")
            t.Pages << PageOf(*child, t);
        else if (child->Name == "TfrxDialogPage")
            NoteUnsupported(t, QStringLiteral("dialog pages"));
    }
    if (t.Pages.isEmpty())
        Refuse(QStringLiteral("it has no report page"));
    return t;
}

} // namespace tarnel::platform
