// The report engine: template reading, expressions, band layout, and the PDF and HTML it writes.
#include "SmallFileSystem.h"
#include "TestSupport.h"

#include "ReportEngine/ReportDecimal.h"
#include "ReportEngine/ReportExpression.h"
#include "ReportEngine/ReportPdfJoin.h"
#include "ReportEngine/ReportPdfWriter.h"
#include "ReportEngine/ReportRenderer.h"
#include "ReportEngine/ReportTemplateReader.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::platform;
using namespace tarnel::test;

namespace {

// The engine measures and draws text, so the program needs a display; listing the tests happens outside
// CTest's environment, so the offscreen one is chosen here, before the application object exists.
const bool kOffscreen = [] {
    // A platform already set in the environment wins, so a run can still be pointed at a real
    // display; the offscreen one only fills the gap.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The value carries no meaning. The constant exists so that its initializer runs during static
    // initialization, which comes before main and so before an application object made there.
    return true;
}();

// Builds a data set whose expected totals can be worked out by hand. SIZE is the row number, so n
// rows total n(n+1)/2: Data(4) gives 10. KIND is A for the first rows/2 rows and B for the rest,
// which leaves the rows already ordered by group; the division is whole, so Data(3) has one A and
// two B. Data(0) keeps the columns and has no rows.
ReportDataSet Data(int rows)
{
    // Tests overwrite cells by position, Rows[0][0] for the host name and Rows[0][1] for the kind,
    // so the column order here is relied on further down.
    ReportDataSet d;
    d.FieldNames = {QStringLiteral("HOST_NAME"), QStringLiteral("KIND"), QStringLiteral("SIZE"),
                    QStringLiteral("SEEN")};
    d.Captions = {QStringLiteral("Host Name"), QStringLiteral("Kind"), QStringLiteral("Size"), QStringLiteral("Seen")};
    // The day i % 28 + 1 stays within 1 to 28, so the date is valid for any row count; row 28
    // falls back to day 1.
    for (int i = 1; i <= rows; ++i)
        d.Rows << QVariantList{QStringLiteral("h%1").arg(i), i <= rows / 2 ? QStringLiteral("A") : QStringLiteral("B"),
                               i, QDateTime(QDate(2026, 1, i % 28 + 1), QTime(10, 5, 0))};
    return d;
}

// Every layout and rendering here is given this moment instead of the clock, which is what lets
// expected texts hold fixed dates and times. A 17th cannot be read as a month, so day and month
// swapped in a format would show.
const QDateTime kNow(QDate(2026, 12, 17), QTime(9, 30, 15));

// Wraps bands in a report with a single page. All three arguments go in as they are, so callers
// escape quotes and angle brackets themselves (&#34;, &lt;). Empty page attributes leave paper
// size and margins to the reader's defaults, which the position checks below take as margins of 10
// mm.
QByteArray Xml(const QByteArray& pageAttributes, const QByteArray& bands, const QByteArray& rootAttributes = {})
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<TfrxReport Version=\"4.9\" " + rootAttributes
           + "><TfrxReportPage Name=\"Page1\" " + pageAttributes + ">" + bands + "</TfrxReportPage></TfrxReport>";
}

// Collects the expanded memo texts in the order they were laid out, so one list comparison checks
// both content and band order. Lines, shapes and pictures are passed over; an empty memo still
// adds an empty string.
QStringList Texts(const LaidOutPage& page)
{
    QStringList out;
    for (const LaidOutItem& i : page.Items)
        if (i.Object->Kind == ReportObjectKind::Memo)
            out << i.Text;
    return out;
}

} // namespace

TEST(ReportExpressions, TheSubsetTheTemplatesUse)
{
    // The current row is Rows[2], the third of four: host h3, size 3 and kind B, since only rows 1
    // and 2 are A. The IIF cases depend on that.
    const ReportDataSet d = Data(4);
    ExpressionContext c;
    // The context holds pointers, so the data set and the row have to outlive every ExpandText
    // call made with it.
    c.Data = &d;
    c.Values = &d.Rows[2];
    c.Page = 3;
    c.TotalPages = 9;
    c.Line = 7;
    // The range is half open: 0 up to but not including 4 takes in all four rows. Aggregates run
    // over this range and not over the current row, so SUM is 1+2+3+4 = 10 and AVG is 2.50.
    c.RangeFrom = 0;
    c.RangeTo = 4;
    c.Now = kNow;
    // Kind and format are the memo's display format, and empty ones mean plain output. An expected
    // text equal to the input says that the expression is not evaluated and must stay as written.
    const struct {
        const char* text;
        QString kind;
        QString format;
        QString expected;
    } kCases[] = {
        {"[Tarnel_Data.\"Host Name\"]", {}, {}, "h3"}, // by caption
        {"[Tarnel_Data.\"HOST_NAME\"]", {}, {}, "h3"}, // by name
        {"[<Tarnel_Data.\"Size\">]", {}, {}, "3"},
        {"Page [Page#] of [TotalPages#]", {}, {}, "Page 3 of 9"},
        {"#[Line#]", {}, {}, "#7"},
        {"[Date]", "fkDateTime", "dd.mm.yyyy", "17.12.2026"},
        {"[Time]", "fkDateTime", "hh:mm", "09:30"},
        {"[Now]", "fkDateTime", "yyyy-mm-dd hh:nn:ss", "2026-12-17 09:30:15"},
        {"[SUM(<Tarnel_Data.\"Size\">,MasterData1)]", {}, {}, "10"},
        {"[SUM(<Tarnel_Data.\"Size\">,MasterData1)]", "fkNumeric", "%2.2f", "10.00"},
        {"[AVG(<Tarnel_Data.\"Size\">,MasterData1)]", "fkNumeric", "#,##0.00", "2.50"},
        {"[MIN(<Tarnel_Data.\"Size\">,MasterData1)]-[MAX(<Tarnel_Data.\"Size\">,MasterData1)]", {}, {}, "1-4"},
        {"[COUNT(MasterData1)] rows", {}, {}, "4 rows"},
        {"['Host: ' + Tarnel_Data.\"Host Name\" + ' (it''s)']", {}, {}, "Host: h3 (it's)"},
        {"[1 + 2]", {}, {}, "3"},
        {"no brackets", {}, {}, "no brackets"},
        {"[Tarnel_Data.\"Missing\"] stays", {}, {}, "[Tarnel_Data.\"Missing\"] stays"},
        {"[Other.\"Host Name\"]", {}, {}, "[Other.\"Host Name\"]"},
        {"[UnknownFunction(1)]", {}, {}, "[UnknownFunction(1)]"},
        // Variables in angle brackets, subtraction, comparisons and IIF, as saved templates use them.
        {"Page [<Page#>] of [<TotalPages#>]", {}, {}, "Page 3 of 9"},
        {"[<Date>]", "fkDateTime", "dd.mm.yyyy", "17.12.2026"},
        {"[< Time >]", "fkDateTime", "hh:nn", "09:30"},
        {"#[<Line#>]", {}, {}, "#7"},
        {"[<TotalPages#> - <Page#>] to go", {}, {}, "6 to go"},
        {"[10 - 3 - 2]", {}, {}, "5"},
        {"[<Tarnel_Data.\"Size\"> - 0.5]", {}, {}, "2.5"},
        {"[-<Tarnel_Data.\"Size\"> + 1]", {}, {}, "-2"},
        {"[<Date> - 1]", "fkDateTime", "yyyy-mm-dd", "2026-12-16"},
        {"[IIF(<Tarnel_Data.\"Size\"> > 2, 'big', 'small')]", {}, {}, "big"},
        {"[IIF(<Tarnel_Data.\"Size\"> <= 2, 'small', <Tarnel_Data.\"Host Name\">)]", {}, {}, "h3"},
        {"[IIF(<Tarnel_Data.\"Kind\"> = 'A' or not (<Tarnel_Data.\"Size\"> >= 3), 'x', 'y')]", {}, {}, "y"},
        {"[IIF(<Tarnel_Data.\"Kind\"> <> 'A' and <Page#> = 3, 'B on 3', 'other')]", {}, {}, "B on 3"},
        {"[IIF(<Tarnel_Data.\"Size\"> < 10, <Tarnel_Data.\"Size\"> - 1, 0)]", {}, {}, "2"},
        // Not drawn: one warning, the text as written.
        {"[<Pages#>]", {}, {}, "[<Pages#>]"},
        {"[2 * 3]", {}, {}, "[2 * 3]"},
        {"[IIF(1, 2)]", {}, {}, "[IIF(1, 2)]"},
        {"['a' - 1]", {}, {}, "['a' - 1]"},
    };
    for (const auto& k : kCases) {
        // A fresh list for each case, so that an error left by one expression cannot be counted
        // against the next.
        QStringList errors;
        EXPECT_EQ(ExpandText(QString::fromUtf8(k.text), c, k.kind, k.format, &errors), k.expected) << k.text;
        // A "[" in the expected text marks a case that must fail, and such a case reports exactly
        // one error. A case that succeeds therefore must not have a bracket in its expected text,
        // or this line would wrongly look for an error.
        EXPECT_EQ(errors.size(), k.expected.contains(QLatin1Char('[')) ? 1 : 0) << k.text;
    }
}

TEST(ReportTemplates, ObjectsPagesAndTextsAreRead)
{
    // Memo.Text holds single-byte (Windows-1252) text; Memo.UTF8 UTF-8; entities give line breaks and quotes.
    const QByteArray xml =
        Xml("PaperWidth=\"297\" PaperHeight=\"210\" Orientation=\"poLandscape\" LeftMargin=\"15\" RightMargin=\"5\" "
            "TopMargin=\"12.5\" BottomMargin=\"8\"",
            "<TfrxReportTitle Name=\"T\" Height=\"40\" Top=\"20\" Stretched=\"True\" Child=\"C1\">"
            "<TfrxMemoView Name=\"A\" Left=\"1.5\" Top=\"2\" Width=\"100\" Height=\"20\" Font.Name=\"Times New Roman\" "
            "Font.Height=\"-16\" Font.Color=\"255\" Font.Style=\"5\" Color=\"16777215\" Frame.Typ=\"9\" "
            "Frame.Color=\"16711680\" "
            "Frame.Width=\"2\" HAlign=\"haCenter\" VAlign=\"vaBottom\" WordWrap=\"False\" StretchMode=\"smMaxHeight\" "
            "DisplayFormat.Kind=\"fkNumeric\" DisplayFormat.FormatStr=\"%2.2f\" "
            "Memo.Text=\"Caf\xE9&#13;&#10;&#34;x&#34; &amp; y\"/>"
            "<TfrxMemoView Name=\"B\" Memo.UTF8=\"Gr\xC3\xBC&#223;e\"/>"
            "<TfrxLineView Name=\"L\" Width=\"100\" Height=\"0\" Diagonal=\"True\"/>"
            "<TfrxShapeView Name=\"S\" Shape=\"skEllipse\"/>"
            "<TfrxChartView Name=\"Chart\" Width=\"50\" Height=\"50\"/></TfrxReportTitle>"
            "<TfrxChild Name=\"C1\" Height=\"10\"/>"
            "<TfrxCrossView Name=\"X\"/><TfrxDetailData Name=\"D\"/>",
            "ScriptText.Text=\"begin&#13;&#10;  ShowMessage('x');&#13;&#10;end.\"");
    const ReportTemplate t = ParseReportTemplate(xml);
    ASSERT_EQ(t.Pages.size(), 1);
    const ReportPage& p = t.Pages[0];
    EXPECT_TRUE(p.Landscape);
    EXPECT_EQ(p.PaperWidth, 297);
    EXPECT_EQ(p.PaperHeight, 210);
    EXPECT_EQ(p.LeftMargin, 15);
    EXPECT_EQ(p.TopMargin, 12.5);
    // The title names its child C1, and the child is still listed as a band of the page in its own
    // right; the two are tied by name and not by nesting.
    ASSERT_EQ(p.Bands.size(), 2); // title and child; the detail band is not drawn
    const ReportBand& title = p.Bands[0];
    EXPECT_EQ(title.Kind, ReportBandKind::ReportTitle);
    EXPECT_TRUE(title.Stretched);
    EXPECT_EQ(title.ChildName, QStringLiteral("C1"));
    // All five objects stay in the list, the chart included. An object that cannot be drawn is
    // kept as an Unsupported one, so the indexes used below match the order in the XML.
    ASSERT_EQ(title.Objects.size(), 5);
    const ReportObject& a = title.Objects[0];
    // The single byte E9 becomes é, and the entity pair for carriage return and line feed becomes
    // one line feed.
    EXPECT_EQ(a.Text, QStringLiteral("Caf\u00E9\n\"x\" & y"));
    EXPECT_EQ(a.Left, 1.5);
    EXPECT_EQ(a.Font.Name, QStringLiteral("Times New Roman"));
    // Font.Height is given as -16 and read as a size of 16 pixels: the sign is dropped.
    EXPECT_EQ(a.Font.PixelSize, 16);
    // Colours are numbers with red in the lowest byte. 255 is therefore pure red, and the frame's
    // 16711680, which is 255 * 65536, is pure blue. Reading them as web colours would swap the
    // two.
    EXPECT_EQ(a.Font.Color, QColor(255, 0, 0));
    // Font.Style is a set of bits: 5 is 1 + 4, bold and underline, while the 2 for italic is
    // missing.
    EXPECT_TRUE(a.Font.Bold);
    EXPECT_FALSE(a.Font.Italic);
    EXPECT_TRUE(a.Font.Underline);
    EXPECT_EQ(a.Fill, QColor(255, 255, 255));
    // Frame.Typ is a set of bits too: 9 is 1 + 8, which gives the left and bottom edges and leaves
    // out the others. The value 15 used in later tests turns on all four.
    EXPECT_TRUE(a.Frame.Left);
    EXPECT_TRUE(a.Frame.Bottom);
    EXPECT_FALSE(a.Frame.Top);
    EXPECT_EQ(a.Frame.Color, QColor(0, 0, 255));
    EXPECT_EQ(a.Frame.Width, 2);
    EXPECT_EQ(a.HAlign, ReportHAlign::Center);
    EXPECT_EQ(a.VAlign, ReportVAlign::Bottom);
    EXPECT_FALSE(a.WordWrap);
    EXPECT_TRUE(a.Stretch);
    EXPECT_EQ(a.FormatStr, QStringLiteral("%2.2f"));
    EXPECT_EQ(title.Objects[1].Text, QStringLiteral("Gr\u00FC\u00DFe"));
    // A memo without a Color attribute has an invalid colour, meaning no fill. That differs from
    // the white 16777215 of the first memo, which is a real fill and hides what lies beneath it.
    EXPECT_FALSE(title.Objects[1].Fill.isValid());
    EXPECT_EQ(title.Objects[2].Kind, ReportObjectKind::Line);
    EXPECT_TRUE(title.Objects[2].Diagonal);
    EXPECT_EQ(title.Objects[3].Shape, ReportShapeKind::Ellipse);
    EXPECT_EQ(title.Objects[4].Kind, ReportObjectKind::Unsupported);
    // The list drives the warning shown to the user. The script comes first, then the element
    // names in document order, whether they stood inside a band or directly on the page.
    EXPECT_EQ(t.Unsupported, (QStringList{QStringLiteral("scripts"), QStringLiteral("TfrxChartView"),
                                          QStringLiteral("TfrxCrossView"), QStringLiteral("TfrxDetailData")}));
}

TEST(ReportTemplates, PicturesAreDrawnInlineFromTheirStoredForm)
{
    // The same small image is stored twice, as PNG and as BMP, because the two have different
    // layouts in Picture.PropData.
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer pngOut(&png);
    pngOut.open(QIODevice::WriteOnly);
    image.save(&pngOut, "PNG");
    QByteArray bmp;
    QBuffer bmpOut(&bmp);
    bmpOut.open(QIODevice::WriteOnly);
    image.save(&bmpOut, "BMP");
    // The class name as a short string, then the graphic; a bitmap's bytes follow their 32-bit size.
    const QByteArray pngProp = (QByteArray("\x09TPngImage") + png).toHex().toUpper();
    // The leading byte is the length of the class name, 7 for TBitmap as it is 9 for TPngImage.
    // The four zero bytes need the explicit length of fromRawData, since a plain literal would end
    // at its first zero. They stand in the place of the size, and the picture still has to come
    // back whole.
    const QByteArray bmpProp =
        (QByteArray("\x07TBitmap") + QByteArray::fromRawData("\0\0\0\0", 4) + bmp).toHex().toUpper();
    const QByteArray xml =
        Xml("", "<TfrxReportTitle Name=\"T\" Height=\"40\"><TfrxPictureView Name=\"P\" Width=\"40\" Height=\"30\" "
                "Picture.PropData=\""
                    + pngProp
                    + "\"/><TfrxPictureView Name=\"Q\" Left=\"50\" Width=\"40\" Height=\"30\" "
                      "Picture.PropData=\""
                    + bmpProp
                    + "\"/></TfrxReportTitle>"
                      "<TfrxMasterData Name=\"MD\" Height=\"20\" DataSetName=\"Tarnel_Data\"/>");
    // The reader hands out the picture bytes exactly as they were stored, with the class name and
    // size field taken off and nothing converted yet.
    const ReportTemplate t = ParseReportTemplate(xml);
    const QList<ReportObject>& objects = t.Pages[0].Bands[0].Objects;
    ASSERT_EQ(objects.size(), 2);
    EXPECT_EQ(objects[0].Picture, png);
    EXPECT_EQ(objects[1].Picture, bmp);

    QByteArray html;
    QBuffer out(&html);
    out.open(QIODevice::WriteOnly);
    // No rows are given: the pictures sit in the title band, which prints without data.
    const ReportRenderResult r = RenderReport(xml, Data(0), QStringLiteral("P"), ReportFormat::HTML, out, kNow);
    EXPECT_TRUE(r.Warnings.isEmpty()) << r.Warnings.join(QLatin1Char('\n')).toStdString();
    // Both pictures arrive as PNG, so the bitmap has been converted on its way into the page.
    EXPECT_EQ(html.count("src=\"data:image/png;base64,"), 2);
}

TEST(ReportTemplates, WhatCannotBeReadIsRefused)
{
    // In order: a document type, an undeclared entity, crossed end tags, a root without a page, a
    // root of another name, margins that leave no room (150 + 80 = 230 mm on a page that defaults
    // to 210 mm), an unquoted attribute value, and no input at all. Each has to be refused by the
    // reader itself; turning a refusal into a plain table is left to RenderReport.
    const QByteArray kCases[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE TfrxReport SYSTEM \"http://example.test/x.dtd\"><TfrxReport/>",
        "<?xml version=\"1.0\"?><TfrxReport Name=\"&xxe;\"/>",
        "<?xml version=\"1.0\"?><TfrxReport><TfrxReportPage></TfrxReport></TfrxReportPage>",
        "<?xml version=\"1.0\"?><TfrxReport/>",
        "<?xml version=\"1.0\"?><frxReport><TfrxReportPage/></frxReport>",
        "<?xml version=\"1.0\"?><TfrxReport><TfrxReportPage LeftMargin=\"150\" RightMargin=\"80\"/></TfrxReport>",
        "<?xml version=\"1.0\"?><TfrxReport><TfrxReportPage Name=unquoted/></TfrxReport>",
        "",
    };
    for (const QByteArray& xml : kCases)
        EXPECT_THROW(ParseReportTemplate(xml), EReportTemplateError) << xml.constData();
}

TEST(ReportTemplates, TheScannerStopsRightAfterTheRootElement)
{
    // Everything here could end a simple scan at the wrong place: a byte order mark, a comment
    // with a tag in it, ">" and "<" inside quoted attribute values of either quote style, and the
    // root's own end tag inside a CDATA section. Only the last end tag closes the root.
    const QByteArray tmpl =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- a <comment> -->"
        "<TfrxReport A=\"a > b\" B='<'><TfrxReportPage><x/></TfrxReportPage><![CDATA[</TfrxReport>]]>"
        "</TfrxReport>";
    QByteArray bytes = tmpl + "\r\nNEXT";
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(ReadReportTemplateStream(buffer), tmpl);
    // The position matters as much as the bytes. The template is followed by other data in the
    // same stream, so the reader has to leave the device directly after the root's ">" with
    // "\r\nNEXT" still unread.
    EXPECT_EQ(buffer.pos(), tmpl.size());

    // A root that closes itself has no end tag to look for, and the line break after it is not
    // part of the template.
    QByteArray selfClosed = "<?xml version=\"1.0\"?><TfrxReport/>\r\n";
    QBuffer second(&selfClosed);
    second.open(QIODevice::ReadOnly);
    EXPECT_EQ(ReadReportTemplateStream(second), QByteArray("<?xml version=\"1.0\"?><TfrxReport/>"));
}

TEST(ReportTemplates, TheScannerReadsNoFurtherThanItsBound)
{
    // One long attribute: a template of the bound's length is read, one a byte longer is refused without
    // reading past the bound.
    const QByteArray head = "<?xml version=\"1.0\"?><TfrxReport A=\"";
    const QByteArray tail = "\"/>";
    // With extra 0 the template has exactly kMaxTemplateBytes bytes, with extra 1 it is one byte
    // longer. Together they pin the bound from both sides.
    for (const qint64 extra : {0, 1}) {
        // The filler is what remains after head and tail, so head, filler and tail add up to the
        // bound plus extra, whatever the value of the bound.
        QByteArray bytes = head + QByteArray(kMaxTemplateBytes - head.size() - tail.size() + extra, 'a') + tail;
        bytes += "NEXT";
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        if (extra == 0) {
            EXPECT_EQ(ReadReportTemplateStream(buffer).size(), kMaxTemplateBytes);
            continue;
        }
        // Caught by hand because the message is compared as well as the type; the failure line
        // above the handler is reached only if nothing was thrown.
        try {
            ReadReportTemplateStream(buffer);
            ADD_FAILURE() << "a template longer than the bound was read";
        } catch (const EReportTemplateError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("The report template cannot be read: it is longer than %1 bytes")
                                       .arg(kMaxTemplateBytes));
        }
        // The refused template must not have been read to its end first. Without this, a reader
        // that loads everything and then measures it would pass too.
        EXPECT_LE(buffer.pos(), kMaxTemplateBytes);
    }
}

namespace {

// One report with nearly every kind of band, shared by the layout and output tests. Several tests
// change it with QByteArray::replace, which does nothing and reports nothing when its search text
// is absent. Reordering attributes or rewording a tag here can therefore turn off what such a test
// means to add, for example the piece from Height="18" to [Line#] in the data band.
const QByteArray kGroupedBands =
    "<TfrxReportTitle Name=\"RT\" Height=\"30\" Top=\"0\"><TfrxMemoView Width=\"300\" Height=\"20\" "
    "Memo.UTF8=\"Title\"/>"
    "</TfrxReportTitle>"
    "<TfrxPageHeader Name=\"PH\" Height=\"20\" Top=\"40\"><TfrxMemoView Width=\"300\" Height=\"18\" Memo.UTF8=\"Head "
    "[Page#]\"/>"
    "</TfrxPageHeader>"
    "<TfrxHeader Name=\"H\" Height=\"20\" Top=\"60\" ReprintOnNewPage=\"True\"><TfrxMemoView Width=\"300\" "
    "Height=\"18\" "
    "Memo.UTF8=\"Columns\"/></TfrxHeader>"
    "<TfrxGroupHeader Name=\"GH\" Height=\"20\" Top=\"80\" Condition=\"Tarnel_Data.&#34;Kind&#34;\">"
    "<TfrxMemoView Width=\"300\" Height=\"18\" Memo.UTF8=\"Group [Tarnel_Data.&#34;Kind&#34;]\"/></TfrxGroupHeader>"
    "<TfrxMasterData Name=\"MD\" Height=\"20\" Top=\"100\" DataSetName=\"Tarnel_Data\" Child=\"CH\">"
    "<TfrxMemoView Width=\"300\" Height=\"18\" Memo.UTF8=\"[Line#] [Tarnel_Data.&#34;Host "
    "Name&#34;]\"/></TfrxMasterData>"
    "<TfrxChild Name=\"CH\" Height=\"0\"/>"
    "<TfrxGroupFooter Name=\"GF\" Height=\"20\" Top=\"140\"><TfrxMemoView Width=\"300\" Height=\"18\" "
    "Memo.UTF8=\"Sum [SUM(&lt;Tarnel_Data.&#34;Size&#34;&gt;,MD)] of [COUNT(MD)]\"/></TfrxGroupFooter>"
    "<TfrxFooter Name=\"F\" Height=\"20\" Top=\"160\"><TfrxMemoView Width=\"300\" Height=\"18\" Memo.UTF8=\"All "
    "[COUNT(MD)]\"/>"
    "</TfrxFooter>"
    "<TfrxReportSummary Name=\"RS\" Height=\"20\" Top=\"180\"><TfrxMemoView Width=\"300\" Height=\"18\" "
    "Memo.UTF8=\"End\"/>"
    "</TfrxReportSummary>"
    "<TfrxPageFooter Name=\"PF\" Height=\"20\" Top=\"200\"><TfrxMemoView Width=\"300\" Height=\"18\" "
    "Memo.UTF8=\"[Page#] of [TotalPages#]\"/></TfrxPageFooter>";

} // namespace

// Follows one pass through the bands on a page that holds everything. The report title stands
// above the page header. Aggregates in the group footer start again with each group, giving 1 + 2
// = 3 and then 3 + 4 = 7, while the footer after the last group counts all four rows.
TEST(ReportLayout, BandsGroupsAndFootersInOrder)
{
    const ReportTemplate t = ParseReportTemplate(Xml("PaperWidth=\"210\" PaperHeight=\"297\"", kGroupedBands));
    const LaidOutReport r = LayoutReport(t, Data(4), kNow);
    ASSERT_EQ(r.Pages.size(), 1);
    EXPECT_TRUE(r.Errors.isEmpty()) << r.Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(Texts(r.Pages[0]), (QStringList{"Title", "Head 1", "Columns", "Group A", "1 h1", "2 h2", "Sum 3 of 2",
                                              "Group B", "3 h3", "4 h4", "Sum 7 of 2", "All 4", "End", "1 of 1"}));
    // Bands follow each other down the page from the top margin; the page footer sits on the bottom margin.
    const QList<LaidOutItem>& items = r.Pages[0].Items;
    // Positions are pixels from the paper's corner, so the first band starts at the 10 mm margin
    // and the page header follows 30 pixels below it, the height of the title. The page footer is
    // placed from the bottom instead: 297 - 10 mm, less its own 20 pixels.
    EXPECT_DOUBLE_EQ(items[0].Rect.top(), MmToPx(10));
    EXPECT_DOUBLE_EQ(items[1].Rect.top(), MmToPx(10) + 30);
    EXPECT_DOUBLE_EQ(items.last().Rect.top(), MmToPx(297 - 10) - 20);
    EXPECT_DOUBLE_EQ(items[0].Rect.left(), MmToPx(10));
}

// Without rows, the bands that belong to the data (column header, group bands, footer) all vanish.
// Title, page header, summary and page footer still print, so the reader of the report gets a page
// and not an empty file.
TEST(ReportLayout, NoRowsPrintNeitherColumnHeaderNorFooter)
{
    const ReportTemplate t = ParseReportTemplate(Xml("PaperWidth=\"210\" PaperHeight=\"297\"", kGroupedBands));
    const LaidOutReport r = LayoutReport(t, Data(0), kNow);
    ASSERT_EQ(r.Pages.size(), 1);
    EXPECT_EQ(Texts(r.Pages[0]), (QStringList{"Title", "Head 1", "End", "1 of 1"}));
}

TEST(ReportLayout, PagesBreakAndRepeatTheirHeaders)
{
    // An A6 page holds a few rows only.
    const ReportTemplate t = ParseReportTemplate(Xml("PaperWidth=\"105\" PaperHeight=\"148\"", kGroupedBands));
    const LaidOutReport r = LayoutReport(t, Data(40), kNow);
    // Three pages at least, so that there is a middle page, the only kind on which the repeated
    // column header is checked below.
    ASSERT_GE(r.Pages.size(), 3);
    const QString total = QString::number(r.Pages.size());
    QStringList all;
    for (int i = 0; i < r.Pages.size(); ++i) {
        const QStringList texts = Texts(r.Pages[i]);
        all << texts;
        // The total is known only once the layout has ended, yet the footer of the first page has
        // to show it as well.
        EXPECT_EQ(texts.last(), QStringLiteral("%1 of %2").arg(i + 1).arg(total)) << i;
        EXPECT_TRUE(texts.contains(QStringLiteral("Head %1").arg(i + 1))) << i;
        // The first page has the title ahead of its headers, and the last may hold no rows but
        // just what follows them, so neither is sure to have the column header in second place.
        if (i > 0 && i + 1 < r.Pages.size()) {
            EXPECT_EQ(texts[1], QStringLiteral("Columns")) << i; // the column header again
        }
        // The limit is the bottom margin of the A6 page. The 0.01 allows for rounding in the
        // summed band heights.
        for (const LaidOutItem& item : r.Pages[i].Items)
            EXPECT_LE(item.Rect.bottom(), MmToPx(148 - 10) + 0.01) << i;
    }
    // Both %1 markers are filled by the one arg call, so row 7 looks for "7 h7". A count of
    // exactly one catches a row lost at a page break as well as one printed on both sides of it.
    for (int i = 1; i <= 40; ++i)
        EXPECT_EQ(all.count(QStringLiteral("%1 h%1").arg(i)), 1) << i;
    // Group totals have to survive page breaks. Rows 1 to 20 make 20 * 21 / 2 = 210, and rows 21
    // to 40 make the rest of 820, which is 610.
    EXPECT_TRUE(all.contains(QStringLiteral("Sum 210 of 20")));
    EXPECT_TRUE(all.contains(QStringLiteral("Sum 610 of 20")));
}

TEST(ReportLayout, NewPagePerGroupAndStretchedText)
{
    QByteArray bands = kGroupedBands;
    // These replacements set up three things together: a page break before each group, a data band
    // allowed to grow, and a memo in it that grows with its text. Both the band and the memo need
    // their own switch.
    bands.replace("<TfrxGroupHeader Name=\"GH\"", "<TfrxGroupHeader Name=\"GH\" StartNewPage=\"True\"");
    bands.replace("<TfrxMasterData Name=\"MD\" Height=\"20\"",
                  "<TfrxMasterData Name=\"MD\" Height=\"20\" Stretched=\"True\"");
    bands.replace("Height=\"18\" Memo.UTF8=\"[Line#]",
                  "Height=\"18\" StretchMode=\"smActualHeight\" Memo.UTF8=\"[Line#]");
    // Two more memos share the band: M follows the height of the band, F has no stretch mode and
    // serves as the control.
    bands.replace("</TfrxMasterData>",
                  "<TfrxMemoView Left=\"310\" Width=\"40\" Height=\"18\" StretchMode=\"smMaxHeight\" "
                  "Memo.UTF8=\"M[Line#]\"/><TfrxMemoView Left=\"360\" Width=\"40\" Height=\"18\" "
                  "Memo.UTF8=\"F[Line#]\"/></TfrxMasterData>");
    const ReportTemplate t = ParseReportTemplate(Xml("PaperWidth=\"210\" PaperHeight=\"297\"", bands));
    ReportDataSet d = Data(4);
    d.Rows[0][0] =
        QStringLiteral("a long host name that wraps over several lines in a memo only three hundred pixels wide");
    const LaidOutReport r = LayoutReport(t, d, kNow);
    // Two groups give two pages. The first group must not start a new page of its own, which would
    // leave one with nothing but the title and headers ahead of it.
    ASSERT_EQ(r.Pages.size(), 2);
    EXPECT_TRUE(Texts(r.Pages[1]).contains(QStringLiteral("Group B")));
    const QList<LaidOutItem>& items = r.Pages[0].Items;
    const auto row1 = std::find_if(items.begin(), items.end(),
                                   [](const LaidOutItem& i) { return i.Text.startsWith(QLatin1String("1 a long")); });
    const auto row2 =
        std::find_if(items.begin(), items.end(), [](const LaidOutItem& i) { return i.Text == QLatin1String("2 h2"); });
    ASSERT_NE(row1, items.end());
    ASSERT_NE(row2, items.end());
    // An unstretched memo is 18 pixels high, so more than 30 shows that the text really took
    // several lines.
    EXPECT_GT(row1->Rect.height(), 30);
    // The band has grown to the bottom of its tallest memo and the next row starts right there.
    // The child band between the two rows has height 0 and adds nothing.
    EXPECT_DOUBLE_EQ(row2->Rect.top(), row1->Rect.bottom());
    // A memo that takes the band's height reaches the grown text's bottom; the others keep theirs.
    const auto byText = [&](const QString& text) {
        return std::find_if(items.begin(), items.end(), [&](const LaidOutItem& i) { return i.Text == text; });
    };
    ASSERT_NE(byText(QStringLiteral("M1")), items.end());
    ASSERT_NE(byText(QStringLiteral("F1")), items.end());
    EXPECT_DOUBLE_EQ(byText(QStringLiteral("M1"))->Rect.bottom(), row1->Rect.bottom());
    EXPECT_DOUBLE_EQ(byText(QStringLiteral("F1"))->Rect.height(), 18);
}

TEST(ReportOutput, PdfAndHtmlWithOneWarningForWhatIsNotDrawn)
{
    QByteArray bands = kGroupedBands;
    // Two undrawable objects of different kinds are added to the title, to see that they share a
    // single warning that names both.
    bands.replace("</TfrxReportTitle>",
                  "<TfrxRichView Name=\"R\" Left=\"400\" Width=\"50\" Height=\"20\"/>"
                  "<TfrxChartView Name=\"C\" Left=\"460\" Width=\"50\" Height=\"20\"/></TfrxReportTitle>");
    const QByteArray xml = Xml("PaperWidth=\"210\" PaperHeight=\"297\"", bands);
    const ReportDataSet d = Data(6);

    QByteArray pdf;
    QBuffer pdfOut(&pdf);
    pdfOut.open(QIODevice::WriteOnly);
    const ReportRenderResult r = RenderReport(xml, d, QStringLiteral("T"), ReportFormat::PDF, pdfOut, kNow);
    EXPECT_EQ(r.PageCount, 1);
    EXPECT_FALSE(r.PlainTable);
    EXPECT_EQ(r.Warnings,
              QStringList{QStringLiteral(
                  "WARNING: The report uses what this build cannot draw (TfrxRichView, TfrxChartView); those "
                  "parts are left empty.")});
    EXPECT_TRUE(pdf.startsWith("%PDF-"));
    // FontFile2 is the PDF key under which an embedded TrueType font program is stored.
    EXPECT_TRUE(pdf.contains("/FontFile2")); // fonts embedded

    QByteArray html;
    QBuffer htmlOut(&html);
    htmlOut.open(QIODevice::WriteOnly);
    // The title is passed as "<T>" this time because it goes into the markup of the page and has
    // to be escaped there.
    RenderReport(xml, d, QStringLiteral("<T>"), ReportFormat::HTML, htmlOut, kNow);
    EXPECT_TRUE(html.contains("<title>&lt;T&gt;</title>"));
    EXPECT_EQ(html.count("class=\"page\""), 1);
    EXPECT_TRUE(html.contains(">6 h6<"));
    EXPECT_TRUE(html.contains("1 of 1"));
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_FALSE(html.contains("src=\"http"));
    EXPECT_FALSE(html.contains("href="));

}

TEST(ReportOutput, AnUnreadableTemplateBecomesAPlainTable)
{
    ReportDataSet d = Data(3);
    // The cell already holds an entity as text. It must be escaped once more, to "&amp;amp;", so
    // that a browser shows the characters &amp; and not a lone ampersand.
    d.Rows[1][0] = QStringLiteral("<b>&amp;\"]");
    // There are two ways to end up with the plain table. In the first the reader refuses the
    // template; in the second the template reads well, but its data band belongs to another data
    // set, so the rows would be missing. RenderReport throws in neither case: the rows still come
    // out, and the warning gives the reason.
    const struct {
        const char* what;
        QByteArray xml;
        QString warning;
    } kCases[] = {
        {"not the engine's form", "<?xml version=\"1.0\"?><Report/>",
         "WARNING: The report template cannot be read: its root element is not TfrxReport. The rows are shown as a "
         "plain table."},
        {"no band shows the data set", Xml("", "<TfrxMasterData Name=\"MD\" Height=\"20\" DataSetName=\"Other\"/>"),
         "WARNING: The report template cannot be read: no data band shows Tarnel_Data. The rows are shown as a plain "
         "table."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        QByteArray html;
        QBuffer out(&html);
        out.open(QIODevice::WriteOnly);
        const ReportRenderResult r = RenderReport(c.xml, d, QStringLiteral("Hosts"), ReportFormat::HTML, out, kNow);
        EXPECT_TRUE(r.PlainTable);
        EXPECT_EQ(r.Warnings, QStringList{c.warning});
        // The plain table heads its columns with the captions, not the field names: "Host Name"
        // and not HOST_NAME.
        EXPECT_TRUE(html.contains(">Host Name<"));
        EXPECT_TRUE(html.contains(">h3<"));
        EXPECT_TRUE(html.contains(">&lt;b&gt;&amp;amp;&quot;]<"));
        EXPECT_TRUE(html.contains(">Hosts<"));
    }
}

namespace {

struct Rendered {
    QByteArray Bytes;
    ReportRenderResult Result;
};

// Renders into memory with a fixed title and a fixed time, so that results can be compared between
// runs. Exceptions pass through to the test. Result carries the warnings and the page count that
// go with Bytes.
Rendered Render(const QByteArray& xml, const ReportDataSet& data, ReportFormat format)
{
    Rendered r;
    QBuffer out(&r.Bytes);
    out.open(QIODevice::WriteOnly);
    r.Result = RenderReport(xml, data, QStringLiteral("T"), format, out, kNow);
    return r;
}

// The first pages of a PDF as PNG files in the build's screenshots folder, for a person to look at.
void SavePages(const QByteArray& pdf, const QString& name, int pages = 2)
{
    // The folder lies beside the one with the test program, so the files outlive the run, unlike
    // those put in a QTemporaryDir.
    const QString dir = QDir(BinDir()).filePath(QStringLiteral("../screenshots"));
    QDir().mkpath(dir);
    const QString file = QDir(dir).filePath(name + QStringLiteral(".pdf"));
    WriteWholeFile(file, pdf);
    // Draws pages up to the given number at 50 dots per inch. The result is not looked at, since
    // the pictures are an aid for people and no check rests on them.
    RunProgram(QStringLiteral("/usr/bin/pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("50"),
                                                     QStringLiteral("-l"), QString::number(pages), file,
                                                     QDir(dir).filePath(name)});
}

// The text is placed in the attribute as it is, so callers write it already escaped: &#34; for
// quotes and &lt; for angle brackets. The size of 300 by 18 fits inside the 20 pixel band that the
// Band helper makes by default.
QByteArray Memo(const QByteArray& text, const QByteArray& attributes = {})
{
    return "<TfrxMemoView Width=\"300\" Height=\"18\" " + attributes + " Memo.UTF8=\"" + text + "\"/>";
}

QByteArray Band(const QByteArray& kind, const QByteArray& name, const QByteArray& objects,
                const QByteArray& attributes = {})
{
    // The default height is left out as soon as the caller gives one, so the band does not carry
    // two Height attributes. Passing Height="600" yields a band of 600, passing none yields 20.
    const QByteArray height = attributes.contains("Height=") ? QByteArray() : QByteArray("Height=\"20\" ");
    return "<" + kind + " Name=\"" + name + "\" " + height + attributes + ">" + objects + "</" + kind + ">";
}

const QByteArray kMaster = "TfrxMasterData";
// Ties a data band to the data set that expressions call Tarnel_Data. With another name the band
// would not show the rows, and rendering would fall back to the plain table.
const QByteArray kOnData = "DataSetName=\"Tarnel_Data\"";

// What the page footer of each page shows, and the texts of the data rows above it.
struct PageTexts {
    QStringList Rows;
    QString Footer;
};

// Sorts the texts of each page by how they begin: the footer prefix is tried first, then an "r"
// for a data row, and anything else is dropped. Templates used with this helper have to write
// their rows as "r" and a number, and their footer prefix must fit no row.
QList<PageTexts> RowsAndFooters(const LaidOutReport& r, const QString& footerPrefix)
{
    QList<PageTexts> pages;
    for (const LaidOutPage& p : r.Pages) {
        PageTexts t;
        for (const QString& text : Texts(p)) {
            if (text.startsWith(footerPrefix))
                t.Footer = text;
            else if (text.startsWith(QLatin1Char('r')))
                t.Rows << text;
        }
        pages << t;
    }
    return pages;
}

// The partial sums of partial sums, `depth` times over 1..n, as nested running totals give them: exactly, as
// integers are totalled.
QString NestedSum(int n, int depth)
{
    // Starts from 1..n and adds up in place, once per level: for n = 3 the values 1, 2, 3 become
    // 1, 3, 6 and then 1, 4, 10, so depth 2 gives 10. 128 bits are needed because nesting grows
    // fast: 20,000 rows at depth 4 come to about 2.7e19, past a signed 64-bit integer. At least
    // one row is required, since the last element is the result.
    std::vector<ReportInt128> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = i + 1;
    for (int d = 0; d < depth; ++d)
        for (size_t i = 1; i < v.size(); ++i)
            v[i] += v[i - 1];
    return ReportDecimal{v.back(), 0}.toString();
}

// A device that takes `room` bytes, then refuses every write.
class FullDevice : public QIODevice {
public:
    // The device opens itself, so a test can hand it straight to a writer.
    explicit FullDevice(qint64 room) : m_room(room) { open(QIODevice::WriteOnly); }
    // Bytes accepted so far. Tests compare it with the room to see that the writer used up the
    // space before it failed.
    qint64 taken = 0;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 size) override
    {
        // Refusal starts with the first write after the room is used up. The error text is set
        // here because the code above reads it from the device to explain the failure.
        if (taken >= m_room) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        // A write that crosses the limit is taken in part, as a disk that fills up does. With a
        // room of 100, two writes of 60 give 60 and then 40, and the third gives -1. Callers
        // therefore have to notice a short count as well as an error.
        const qint64 n = qMin(size, m_room - taken);
        taken += n;
        return n;
    }

private:
    qint64 m_room;
};

} // namespace

TEST(ReportExpressions, PastTheBoundsTheTextStaysAsWrittenWithOneWarning)
{
    // The expression is valid and its value is 1, so nothing but the limit on depth can refuse it.
    // A parser that calls itself for each bracket would otherwise use up the stack.
    const QString deep = QString(10000, QLatin1Char('(')) + QLatin1Char('1') + QString(10000, QLatin1Char(')'));
    QString chain = QStringLiteral("1");
    for (int i = 0; i < 1000; ++i)
        chain = QStringLiteral("IIF(1 = 1, %1, 0)").arg(chain);
    QString nested = QStringLiteral("<Tarnel_Data.\"Size\">");
    // The "<=" makes one level more than kMaxAggregateNesting. The test on running totals uses "<"
    // and so covers the deepest nesting that is still allowed.
    for (int i = 0; i <= kMaxAggregateNesting; ++i)
        nested = QStringLiteral("SUM(%1, MD)").arg(nested);
    // The first four cases are too deep to parse or total; the others are plain numbers with a
    // display format that asks for far more digits or padding than any number needs. Such a format
    // has to be turned down before memory is set aside for its output.
    const struct {
        const char* what;
        QString expression;
        QByteArray format; // a numeric display format
    } kCases[] = {
        {"brackets nested 10,000 deep", deep, {}},
        {"signs 10,000 deep", QString(10000, QLatin1Char('-')) + QLatin1Char('1'), {}},
        {"IIF nested 1,000 deep", chain, {}},
        {"aggregates nested past the bound", nested, {}},
        {"a precision past any number", QStringLiteral("1.5"), "%.2147483647f"},
        {"a precision of 300 MB", QStringLiteral("1.5"), "%.99999999f"},
        {"a width of 4 GB", QStringLiteral("7"), "%2147483647d"},
        {"a width past 32 bits", QStringLiteral("7"), "%99999999999999999999d"},
        {"a pattern with 100 decimals", QStringLiteral("7"), "0." + QByteArray(100, '0')},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        const QString written = QLatin1Char('[') + k.expression + QLatin1Char(']');
        QByteArray attributes;
        if (!k.format.isEmpty())
            attributes = "DisplayFormat.Kind=\"fkNumeric\" DisplayFormat.FormatStr=\"" + k.format + "\"";
        // Escaping turns the quotes and angle brackets of the expression into entities, which the
        // template reader turns back. The expression stands in both a data band and the summary,
        // so three rows make it appear four times.
        const QByteArray xml = Xml(
            "", Band(kMaster, "MD", Memo(written.toHtmlEscaped().toUtf8(), attributes), kOnData)
                    + Band("TfrxReportSummary", "RS", Memo("end " + written.toHtmlEscaped().toUtf8(), attributes)));
        for (const ReportFormat format : {ReportFormat::PDF, ReportFormat::HTML}) {
            const Rendered r = Render(xml, Data(3), format);
            // Four failures of the same expression, and still one warning: they are gathered for
            // the whole report and not reported per row.
            ASSERT_EQ(r.Result.Warnings.size(), 1) << r.Result.Warnings.join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(r.Result.Warnings[0].startsWith(
                QStringLiteral("WARNING: Some expressions of the report cannot be evaluated and are shown as written")));
            // The longest expression has 20,001 characters, so the warning has to shorten what it
            // quotes.
            EXPECT_LT(r.Result.Warnings[0].size(), 2000);
            // Four copies of 20,000 characters stay far below this. The bound would be passed if a
            // width or precision from the format ever reached the output.
            EXPECT_LT(r.Bytes.size(), 1000000);
            if (format == ReportFormat::HTML) {
                EXPECT_TRUE(QString::fromUtf8(r.Bytes).contains(written.left(60).toHtmlEscaped()));
            }
        }
    }
}

TEST(ReportLayout, AggregatesKeepRunningTotals)
{
    // A running total in the data band, and aggregates nested as deep as allowed in the summary: every row
    // costs the same, so 20,000 rows take seconds where re-summing took many minutes.
    QByteArray nested = "&lt;Tarnel_Data.&#34;Size&#34;&gt;";
    // Exactly as many levels as are allowed, so this must evaluate without an error.
    for (int i = 0; i < kMaxAggregateNesting; ++i)
        nested = "SUM(" + nested + ",MD)";
    const QByteArray xml =
        Xml("PaperWidth=\"210\" PaperHeight=\"297\"",
            Band(kMaster, "MD",
                 Memo("r[Line#] [SUM(&lt;Tarnel_Data.&#34;Size&#34;&gt;,MD)] [COUNT(MD)] "
                      "[MAX(&lt;Tarnel_Data.&#34;Size&#34;&gt;,MD)]"),
                 kOnData)
                + Band("TfrxReportSummary", "RS",
                       Memo("S[" + nested + "] [SUM(SUM(&lt;Tarnel_Data.&#34;Size&#34;&gt;,MD),MD)]", "Width=\"700\"")));
    const ReportTemplate t = ParseReportTemplate(xml);
    const int kRows = 20000;
    QElapsedTimer clock;
    clock.start();
    const LaidOutReport r = LayoutReport(t, Data(kRows), kNow);
    EXPECT_LT(clock.elapsed(), 120000); // a bound for a stuck run, not a speed figure
    EXPECT_TRUE(r.Errors.isEmpty()) << r.Errors.join(QLatin1Char('\n')).toStdString();
    QStringList all;
    for (const LaidOutPage& p : r.Pages)
        all << Texts(p);
    // One memo per row and one for the summary, with no headers or footers in between, so the text
    // of row n is found at index n - 1.
    ASSERT_EQ(all.size(), kRows + 1);
    // Row number, count and maximum are the same figure because SIZE is the row number. Row 57
    // reads "r57 1653 57 57", where 57 * 58 / 2 = 1653.
    for (const int n : {1, 2, 57, 9999, kRows})
        EXPECT_EQ(all[n - 1], QStringLiteral("r%1 %2 %1 %1").arg(n).arg(qint64(n) * (n + 1) / 2)) << n;
    // An aggregate inside another adds up the running totals of the inner one, row by row. For
    // sizes 1, 2, 3 the inner sum runs 1, 3, 6 and the outer one ends at 10, just as NestedSum
    // works it out separately.
    EXPECT_EQ(all.last(),
              QStringLiteral("S%1 %2").arg(NestedSum(kRows, kMaxAggregateNesting), NestedSum(kRows, 2)));
}

// In a page footer an aggregate covers the rows of that page alone, unlike in a group footer or a
// summary. The expected figures are rebuilt from the row texts found on the page, so the test does
// not depend on how many rows fit.
TEST(ReportLayout, PageFootersCountTheRowsOfTheirOwnPage)
{
    const QByteArray xml =
        Xml("PaperWidth=\"105\" PaperHeight=\"148\"",
            Band(kMaster, "MD", Memo("r[Tarnel_Data.&#34;Size&#34;]"), kOnData)
                + Band("TfrxPageFooter", "PF",
                       Memo("Page [SUM(&lt;Tarnel_Data.&#34;Size&#34;&gt;,MD)] of [COUNT(MD)] rows")));
    const LaidOutReport r = LayoutReport(ParseReportTemplate(xml), Data(60), kNow);
    ASSERT_GE(r.Pages.size(), 3);
    int seen = 0;
    for (const PageTexts& page : RowsAndFooters(r, QStringLiteral("Page "))) {
        int sum = 0;
        // The row texts are "r" and the size, so dropping the first character leaves the number to
        // add.
        for (const QString& row : page.Rows)
            sum += row.mid(1).toInt();
        seen += int(page.Rows.size());
        EXPECT_EQ(page.Footer, QStringLiteral("Page %1 of %2 rows").arg(sum).arg(page.Rows.size()));
    }
    // All rows must have been seen. Otherwise a row missing from both the page and its footer
    // would go unnoticed.
    EXPECT_EQ(seen, 60);
    SavePages(Render(xml, Data(60), ReportFormat::PDF).Bytes, QStringLiteral("report-page-footer-totals"), 2);
}

TEST(ReportLayout, ALaidOutReportKeepsTheObjectsItsItemsShow)
{
    // The template is gone before the pages are drawn, and its memory taken by other templates of the same
    // shape: each item still shows its own memo, frame and font.
    const auto make = [](const QByteArray& name, const QByteArray& font) {
        return ParseReportTemplate(
            Xml("PaperWidth=\"105\" PaperHeight=\"148\"",
                Band(kMaster, "MD",
                     Memo(name + " r[Line#]", "Name=\"" + name + "\" Font.Name=\"" + font + "\" Frame.Typ=\"15\""),
                     kOnData)));
    };
    // The template is a temporary that is gone at the end of this statement; from here on only the
    // laid-out report can keep its objects alive.
    const LaidOutReport r = LayoutReport(make("Kept", "Courier"), Data(3), kNow);
    // Holding fifty templates of the same shape makes it likely that freed memory is in use again,
    // so an item still pointing into the old template would show "Other" or Times.
    std::vector<ReportTemplate> others;
    for (int i = 0; i < 50; ++i)
        others.push_back(make("Other", "Times"));
    ASSERT_EQ(r.Pages.size(), 1);
    ASSERT_EQ(r.Pages[0].Items.size(), 3);
    for (const LaidOutItem& item : r.Pages[0].Items) {
        ASSERT_TRUE(item.Object);
        EXPECT_EQ(item.Object->Name, QStringLiteral("Kept"));
        // The object keeps the text as the template wrote it, while the item holds the expanded
        // one: "Kept r[Line#]" here against "Kept r1" in the item.
        EXPECT_EQ(item.Object->Text, QStringLiteral("Kept r[Line#]"));
        EXPECT_EQ(item.Object->Font.Name, QStringLiteral("Courier"));
        EXPECT_TRUE(item.Object->Frame.any());
    }
    EXPECT_EQ(Texts(r.Pages[0]),
              (QStringList{QStringLiteral("Kept r1"), QStringLiteral("Kept r2"), QStringLiteral("Kept r3")}));
}

TEST(ReportLayout, ABandTallerThanThePageIsSplitBetweenLines)
{
    // A5 page with a page header and footer; a stretched data band whose memo grows with its text.
    const QByteArray xml = Xml(
        "PaperWidth=\"148\" PaperHeight=\"210\"",
        Band("TfrxPageHeader", "PH", Memo("Head [Page#]")) +
            Band(kMaster, "MD",
                 "<TfrxMemoView Width=\"200\" Height=\"18\" StretchMode=\"smActualHeight\" Frame.Typ=\"15\" "
                 "Memo.UTF8=\"[Tarnel_Data.&#34;Host Name&#34;]\"/>"
                 "<TfrxMemoView Left=\"210\" Width=\"100\" Height=\"18\" Memo.UTF8=\"r[Line#]\"/>",
                 kOnData + " Stretched=\"True\"")
            + Band("TfrxPageFooter", "PF", Memo("Foot [Page#] of [TotalPages#]"), "Height=\"30\""));
    // Two kinds of long text are tried: 150 lines with hard breaks in the first row, and 700 words
    // wrapped by width in the second. The third row stays short, to show that normal layout
    // carries on after the splits.
    ReportDataSet d = Data(3);
    QStringList lines;
    for (int i = 1; i <= 150; ++i)
        lines << QStringLiteral("line %1").arg(i);
    d.Rows[0][0] = lines.join(QLatin1Char('\n'));
    QString words;
    for (int i = 1; i <= 700; ++i)
        words += QStringLiteral("word%1 ").arg(i);
    d.Rows[1][0] = words.trimmed();
    const ReportTemplate t = ParseReportTemplate(xml);
    const LaidOutReport r = LayoutReport(t, d, kNow);
    ASSERT_GE(r.Pages.size(), 4);
    // The paper ends at 210 mm, less the 10 mm margin and the 30 pixels of the footer. A piece of
    // a split band has to stop above this, or it would print over the footer.
    const double footerTop = MmToPx(210 - 10) - 30;
    QString pieces[2];
    for (int i = 0; i < r.Pages.size(); ++i) {
        bool footer = false;
        for (const LaidOutItem& item : r.Pages[i].Items) {
            if (item.Text.startsWith(QLatin1String("Foot "))) {
                footer = true;
                EXPECT_DOUBLE_EQ(item.Rect.top(), footerTop);
                continue;
            }
            EXPECT_LE(item.Rect.bottom(), footerTop + 0.01) << i << " " << item.Text.left(20).toStdString();
            // A page break between two hard lines takes the place of their line feed, so it is put
            // back when the pieces are joined.
            if (item.Text.startsWith(QLatin1String("line ")))
                pieces[0] += (pieces[0].isEmpty() ? QString() : QStringLiteral("\n")) + item.Text;
            else if (item.Text.startsWith(QLatin1String("word")))
                pieces[1] += item.Text;
        }
        EXPECT_TRUE(footer) << i;
        EXPECT_EQ(Texts(r.Pages[i]).first(), QStringLiteral("Head %1").arg(i + 1));
    }
    // Every line once, in order: nothing lost at a page break, nothing doubled.
    EXPECT_EQ(pieces[0], lines.join(QLatin1Char('\n')));
    // The wrapped words are joined with nothing in between: the blank at a break has to stay with
    // one of the two pieces, or two words would run together here.
    EXPECT_EQ(pieces[1], words.trimmed());
    QStringList all;
    for (const LaidOutPage& p : r.Pages)
        all << Texts(p);
    // The short memo beside the split one belongs to the same band but must not be repeated on
    // every page that the band reaches.
    EXPECT_EQ(all.count(QStringLiteral("r1")), 1);
    EXPECT_EQ(all.count(QStringLiteral("r3")), 1);
    EXPECT_EQ(all.count(QStringLiteral("h3")), 1);

    const Rendered pdf = Render(xml, d, ReportFormat::PDF);
    // The renderer has to break pages just as the direct layout did, or the positions checked
    // above would say nothing about the PDF.
    EXPECT_EQ(pdf.Result.PageCount, r.Pages.size());
    SavePages(pdf.Bytes, QStringLiteral("report-split-band"), 3);
}

TEST(ReportTemplates, CharacterReferencesAreCodePointsWhateverTheBytes)
{
    // The case with C3 BC in Memo.Text shows that bytes forming UTF-8 are read as such even there,
    // giving ü. A lone E9 is no UTF-8 and is read as Windows-1252, giving é. References are
    // resolved apart from the bytes, so both kinds can stand in one value.
    const struct {
        const char* what;
        QByteArray attribute;
        QString expected;
    } kCases[] = {
        {"references below and above 255", "Memo.Text=\"&#220;bersicht &#8211; Preis in &#8364;\"",
         QStringLiteral("\u00DCbersicht \u2013 Preis in \u20AC")},
        {"a Windows-1252 byte beside a reference", "Memo.Text=\"Caf\xE9 &#x20AC; &#252;\"",
         QStringLiteral("Caf\u00E9 \u20AC \u00FC")},
        {"UTF-8 bytes beside references", "Memo.UTF8=\"Gr\xC3\xBC&#223;e &#8364; &amp;\"",
         QStringLiteral("Gr\u00FC\u00DFe \u20AC &")},
        {"UTF-8 bytes in a single-byte attribute", "Memo.Text=\"\xC3\xBC &#8364;\"", QStringLiteral("\u00FC \u20AC")},
        {"a code below 256 is that code point", "Memo.Text=\"&#233;&#160;&#127;\"", QStringLiteral("\u00E9\u00A0\u007F")},
        // As a browser reads them: 128 to 159 are the Windows-1252 characters; the five it leaves out stay.
        {"128 to 159 are Windows-1252", "Memo.Text=\"&#128; &#150; &#x9F; &#153;\"",
         QStringLiteral("\u20AC \u2013 \u0178 \u2122")},
        {"what Windows-1252 leaves out", "Memo.UTF8=\"&#129;&#x8D;\"", QStringLiteral("\u0081\u008D")},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        const QByteArray xml =
            Xml("", "<TfrxReportTitle Name=\"T\" Height=\"40\"><TfrxMemoView Width=\"500\" Height=\"20\" "
                        + k.attribute + "/></TfrxReportTitle>");
        const ReportTemplate t = ParseReportTemplate(xml);
        EXPECT_EQ(t.Pages[0].Bands[0].Objects[0].Text, k.expected);
        // The text is checked again in the written page, since it is encoded once more on the way
        // out.
        const Rendered html = Render(xml, Data(1), ReportFormat::HTML);
        EXPECT_TRUE(QString::fromUtf8(html.Bytes).contains(k.expected.toHtmlEscaped()));
    }
    const Rendered pdf =
        Render(Xml("", "<TfrxReportTitle Name=\"T\" Height=\"40\"><TfrxMemoView Width=\"500\" Height=\"34\" "
                       "Font.Height=\"-24\" Memo.Text=\"&#220;bersicht &#8211; Preis in &#8364;\"/></TfrxReportTitle>"),
               Data(1), ReportFormat::PDF);
    SavePages(pdf.Bytes, QStringLiteral("report-references"), 1);
}

TEST(ReportTemplates, NumbersAreKeptWithinWhatAPageShows)
{
    // Mixes values that are no number or infinite with finite ones far out of range, because the
    // two are handled differently: the former fall back to a default, the latter are brought to
    // the nearest bound.
    const QByteArray xml = Xml("PaperWidth=\"nan\" LeftMargin=\"-1e300\"",
                               "<TfrxReportTitle Name=\"T\" Height=\"1e300\" Top=\"-inf\">"
                               "<TfrxMemoView Name=\"A\" Left=\"1e300\" Top=\"-1e300\" Width=\"-5\" Height=\"inf\" "
                               "Font.Height=\"1e300\" Frame.Typ=\"15\" Frame.Width=\"1e308\" Memo.UTF8=\"a\"/>"
                               "<TfrxMemoView Name=\"B\" Width=\"1e30\" Height=\"nan\" Font.Size=\"-1e30\" "
                               "Memo.UTF8=\"b\"/>"
                               "<TfrxMemoView Name=\"C\" Font.Size=\"1e30\" Memo.UTF8=\"c\"/>"
                               "<TfrxMemoView Name=\"D\" Font.Height=\"nan\" Memo.UTF8=\"d\"/>"
                               "</TfrxReportTitle>");
    const ReportTemplate t = ParseReportTemplate(xml);
    const ReportPage& p = t.Pages[0];
    // "nan" gives the default width of 210 mm, while the negative margin is raised to 0.
    EXPECT_EQ(p.PaperWidth, 210);
    EXPECT_EQ(p.LeftMargin, 0);
    const ReportBand& b = p.Bands[0];
    // 1e300 is finite and is cut to 20000, but the band's top of "-inf" counts as not given and
    // becomes 0.
    EXPECT_EQ(b.Height, 20000);
    EXPECT_EQ(b.Top, 0);
    const ReportObject& a = b.Objects[0];
    // Positions may be negative, so they are bounded on both sides, at 20000 and -20000. Sizes
    // start at 0, which is why a width of -5 becomes 0.
    EXPECT_EQ(a.Left, 20000);
    EXPECT_EQ(a.Top, -20000);
    EXPECT_EQ(a.Width, 0);
    // An infinite height takes the default 0 and not the upper bound.
    EXPECT_EQ(a.Height, 0);
    EXPECT_EQ(a.Font.PixelSize, 1000);
    EXPECT_EQ(a.Frame.Width, 100);
    EXPECT_EQ(b.Objects[1].Width, 20000);
    EXPECT_EQ(b.Objects[1].Height, 0);
    // The size of -1e30 ends at the lower bound of 1 and never at 0; only a value that is no
    // number brings the default of 13 pixels.
    EXPECT_EQ(b.Objects[1].Font.PixelSize, 1);
    EXPECT_EQ(b.Objects[2].Font.PixelSize, 1000);
    EXPECT_EQ(b.Objects[3].Font.PixelSize, 13);
    for (const ReportFormat format : {ReportFormat::PDF, ReportFormat::HTML}) {
        const Rendered r = Render(xml, Data(2), format);
        EXPECT_GE(r.Result.PageCount, 1);
        // A band of 20000 pixels takes about twenty pages of A4 height. The bounds on the numbers
        // are thus also what keeps the page count down.
        EXPECT_LT(r.Result.PageCount, 100);
    }
}

// A template with no data band at all is a cover sheet and is drawn as it is. That is different
// from a data band for another data set, which leads to the plain table. The five rows are left
// out without a warning.
TEST(ReportOutput, ACoverSheetWithoutDataBandIsDrawnAsItIs)
{
    const QByteArray xml = Xml("", Band("TfrxReportTitle", "RT", Memo("Cover of [Date]", "Width=\"500\""))
                                       + Band("TfrxPageFooter", "PF", Memo("[Page#] of [TotalPages#]")));
    for (const ReportFormat format : {ReportFormat::PDF, ReportFormat::HTML}) {
        const Rendered r = Render(xml, Data(5), format);
        EXPECT_FALSE(r.Result.PlainTable);
        EXPECT_TRUE(r.Result.Warnings.isEmpty()) << r.Result.Warnings.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(r.Result.PageCount, 1);
        if (format == ReportFormat::HTML) {
            // Without a display format, [Date] comes out as day, month and year with slashes.
            EXPECT_TRUE(r.Bytes.contains(">Cover of 17/12/2026<"));
            EXPECT_TRUE(r.Bytes.contains(">1 of 1<"));
            EXPECT_FALSE(r.Bytes.contains(">h3<"));
        } else {
            SavePages(r.Bytes, QStringLiteral("report-cover-sheet"), 1);
        }
    }
}

TEST(ReportOutput, ThePlainTableKeepsItsColumnsApartOnOneLine)
{
    ReportDataSet d = Data(3);
    // Line breaks inside a value would make a cell several lines high, so each becomes one blank,
    // and the pair of carriage return and line feed counts as a single break.
    d.Rows[0][0] = QStringLiteral("30/06/2024 11:\r\n32:33");
    d.Rows[0][1] = QStringLiteral("first\nsecond");
    const LaidOutReport r = LayoutReport(PlainTableTemplate(d, QStringLiteral("Hosts")), d, kNow);
    ASSERT_EQ(r.Pages.size(), 1);
    QList<LaidOutItem> row;
    // Item 0 is the title and items 1 to 4 are the column headings, so item 5 is the first cell of
    // the first row. Cells of one row share the same top exactly, which makes the plain comparison
    // enough.
    for (const LaidOutItem& item : r.Pages[0].Items)
        if (item.Rect.top() == r.Pages[0].Items[1 + 4].Rect.top()) // the first data row, under title and header
            row << item;
    ASSERT_EQ(row.size(), 4);
    EXPECT_EQ(row[0].Text, QStringLiteral("30/06/2024 11: 32:33"));
    EXPECT_EQ(row[1].Text, QStringLiteral("first second"));
    // At least 6 pixels between neighbouring cells, so that a value filling its column does not
    // run into the next one.
    for (int i = 0; i + 1 < row.size(); ++i)
        EXPECT_LE(row[i].Rect.right() + 6, row[i + 1].Rect.left()) << i;
}

TEST(ReportOutput, AFontNameCarriesNoCss)
{
    // The name ends up between quotes inside a style attribute, so only letters, digits, blanks
    // and hyphens are kept. The names are escaped for the template; the reader undoes one level,
    // so "&amp;#39;" arrives as the text &#39; and leaves just the digits 39. Ordinary names such
    // as Noto-Sans pass unchanged.
    const struct {
        QByteArray name;
        QString family;
    } kCases[] = {
        {"x&amp;#39;;background:url(http://example.test/a.png);&amp;#39;",
         "x39backgroundurlhttpexampletestapng39"},
        {"x'; background:url(http://example.test/) \\' &quot;", "x backgroundurlhttpexampletest"},
        {"Arial&quot;&gt;&lt;/div&gt;&lt;img src=x onerror=alert(1)&gt;", "Arialdivimg srcx onerroralert1"},
        {"Times New Roman", "Times New Roman"},
        {"Noto-Sans", "Noto-Sans"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name.constData());
        const QByteArray xml =
            Xml("", "<TfrxReportTitle Name=\"T\" Height=\"40\"><TfrxMemoView Width=\"300\" Height=\"20\" Font.Name=\""
                        + k.name + "\" Memo.UTF8=\"Title\"/></TfrxReportTitle>");
        const QByteArray html = Render(xml, Data(1), ReportFormat::HTML).Bytes;
        EXPECT_TRUE(html.contains("font-family:'" + k.family.toUtf8() + "', 'Liberation Sans'"))
            << html.constData();
        EXPECT_FALSE(html.contains("url("));
        EXPECT_FALSE(html.contains("<img"));
        // A browser resolves entities in an attribute before it reads the style, so an escaped
        // quote would end the font name just as a plain one would.
        EXPECT_FALSE(html.contains("&#39;"));
    }
}

TEST(ReportOutput, AWriteTheDeviceRefusesIsAnError)
{
    const QByteArray xml = Xml("PaperWidth=\"105\" PaperHeight=\"148\"", kGroupedBands);
    const ReportDataSet d = Data(40);
    for (const ReportFormat format : {ReportFormat::PDF, ReportFormat::HTML}) {
        // The full size is measured first, so the rooms below can be set relative to it.
        const qint64 whole = Render(xml, d, format).Bytes.size();
        // The failure is placed at the very first write, early on, halfway, and within the last
        // ten bytes. The last one counts because output still held in a buffer is written only at
        // the end, where an error is easily missed.
        for (const qint64 room : {qint64(0), qint64(100), whole / 2, whole - 10}) {
            SCOPED_TRACE(room);
            FullDevice out(room);
            EXPECT_THROW(RenderReport(xml, d, QStringLiteral("T"), format, out, kNow), EFileError);
            EXPECT_EQ(out.taken, room);
        }
        // Room for exactly the measured size is enough. This shows that the errors above come from
        // the missing space and from nothing else.
        FullDevice roomy(whole);
        EXPECT_NO_THROW(RenderReport(xml, d, QStringLiteral("T"), format, roomy, kNow));
    }
}

TEST(ReportOutput, AReportPastThePageBoundIsRefused)
{
    // A data band taller than an A6 page takes two pages a row: 40 rows pass a bound of 50 pages.
    const QByteArray xml = Xml("PaperWidth=\"105\" PaperHeight=\"148\"",
                               Band(kMaster, "MD", Memo("[Line#]"), kOnData + " Height=\"600\"")
                                   + Band("TfrxPageFooter", "PF", Memo("[Page#] of [TotalPages#]")));
    QByteArray pdf;
    QBuffer out(&pdf);
    out.open(QIODevice::WriteOnly);
    // The last argument lowers the page bound to 50. Forty rows at two pages each would make 80
    // pages, so the report is refused with an error and not cut short.
    EXPECT_EQ(ErrorOf([&] { RenderReport(xml, Data(40), QStringLiteral("T"), ReportFormat::PDF, out, kNow, 50); }),
              QStringLiteral("The report would have more than 50 pages"));
    // Without the argument the normal bound applies, and 20 rows give their 40 pages.
    EXPECT_EQ(Render(xml, Data(20), ReportFormat::HTML).Result.PageCount, 40);
}

TEST(ReportOutput, TextsSitWhereThePainterPutsThem)
{
    // The PDF draws a text that fits its box on one line from its glyphs; every word must land where the
    // painter's own text drawing puts it, whatever the font, alignment and wrapping.
    const char* const kFonts[] = {"Arial", "Times New Roman", "Courier New", "Tahoma"};
    const char* const kTexts[] = {"Type: Printer", "host-001.example.test", "AVATAR Tokyo WAVE", "office fiction",
                                  "1,234.50", "\u00DCbersicht \u2013 Preis in \u20AC", "a long text that wraps in its box",
                                  // blanks after the text (a padded CHAR column), past the box's edge in the last
                                  "Server ", "Type   AV   ", "host-001.example.test  office                  "};
    QByteArray memos;
    int top = 0;
    for (const char* font : kFonts)
        for (const char* h : {"haLeft", "haRight", "haCenter"})
            for (const char* v : {"vaTop", "vaCenter", "vaBottom"})
                for (const char* text : kTexts) {
                    // Boxes are 24 pixels high and set 26 apart, so no two touch. Since the top
                    // grows in steps of 26, top % 52 is 0 for every second memo, which switches
                    // word wrap off and on in turn.
                    memos += QByteArray("<TfrxMemoView Left=\"10\" Top=\"") + QByteArray::number(top)
                             + "\" Width=\"150\" Height=\"24\" Font.Name=\"" + font + "\" HAlign=\"" + h
                             + "\" VAlign=\"" + v + "\" WordWrap=\"" + (top % 52 ? "True" : "False")
                             + "\" Memo.UTF8=\"" + text + "\"/>";
                    top += 26;
                }
    const QByteArray xml = Xml("PaperWidth=\"210\" PaperHeight=\"2000\"",
                               "<TfrxReportTitle Name=\"T\" Height=\"7000\">" + memos + "</TfrxReportTitle>");
    const QTemporaryDir dir;
    const QString ours = dir.filePath(QStringLiteral("ours.pdf"));
    const QString painted = dir.filePath(QStringLiteral("painted.pdf"));
    WriteWholeFile(ours, Render(xml, Data(0), ReportFormat::PDF).Bytes);
    {
        // The block ends the painter, the writer and the file in that order, so the PDF is
        // complete on disk before pdftotext opens it.
        QFile file(painted);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QPdfWriter writer(&file);
        // 96 dots per inch makes one painter unit one report pixel, the unit in which the template
        // gives its positions.
        writer.setResolution(96);
        // Margins are zero because the boxes already include the 10 mm of the report, and the
        // exact match keeps Qt from replacing the size with a standard one close to it.
        writer.setPageLayout(QPageLayout(QPageSize(QSizeF(210, 2000), QPageSize::Millimeter, QString(),
                                                   QPageSize::ExactMatch),
                                         QPageLayout::Portrait, QMarginsF()));
        QPainter p(&writer);
        const ReportTemplate t = ParseReportTemplate(xml);
        for (const ReportObject& o : t.Pages[0].Bands[0].Objects) {
            p.setFont(FontOf(o.Font));
            const int h = o.HAlign == ReportHAlign::Right    ? Qt::AlignRight
                          : o.HAlign == ReportHAlign::Center ? Qt::AlignHCenter
                                                             : Qt::AlignLeft;
            const int v = o.VAlign == ReportVAlign::Bottom   ? Qt::AlignBottom
                          : o.VAlign == ReportVAlign::Center ? Qt::AlignVCenter
                                                             : Qt::AlignTop;
            const QRectF box(MmToPx(10) + o.Left, MmToPx(10) + o.Top, o.Width, o.Height);
            // The inset of 2 pixels at the sides and 1 at top and bottom has to equal the padding
            // the report writer puts inside a memo; if that padding changes, this line must
            // follow.
            p.drawText(box.adjusted(2, 1, -2, -1), h | v | (o.WordWrap ? Qt::TextWordWrap : 0), o.Text);
        }
    }
    const auto words = [](const QString& pdf) {
        // With -bbox, pdftotext writes one line for each word, holding its text and the
        // coordinates of its box. That makes the comparison one of positions and not just of text.
        const ProgramResult r = RunProgram(QStringLiteral("/usr/bin/pdftotext"),
                                           {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
        QStringList out;
        for (const QByteArray& line : SplitLines(r.out))
            if (line.contains("<word"))
                out << QString::fromUtf8(line.trimmed());
        return out;
    };
    // The same place, reached through other sums, may differ in pdftotext's last digit.
    const auto samePlace = [](const QString& a, const QString& b) {
        static const QRegularExpression number(QStringLiteral("\"([0-9.]+)\""));
        // With the numbers taken out, the rest of the two lines has to be equal, so a different
        // word is never accepted because it stands in the same place.
        if (QString(a).remove(number) != QString(b).remove(number))
            return false;
        QRegularExpressionMatchIterator i = number.globalMatch(a);
        QRegularExpressionMatchIterator j = number.globalMatch(b);
        while (i.hasNext() && j.hasNext())
            if (std::abs(i.next().captured(1).toDouble() - j.next().captured(1).toDouble()) > 0.001)
                return false;
        return true;
    };
    const QStringList expected = words(painted);
    // Guards against an empty comparison: if pdftotext failed, both lists would be empty and
    // equal.
    ASSERT_GT(expected.size(), 700);
    const QStringList got = words(ours);
    // Words are compared by index, so a count that differs has to stop the test here.
    ASSERT_EQ(got.size(), expected.size());
    int moved = 0;
    // The count goes up only for words that differ, and just the first ten are printed, so a
    // general shift does not flood the log while the total is still reported below.
    for (qsizetype i = 0; i < got.size(); ++i)
        if (!samePlace(got[i], expected[i]) && ++moved <= 10)
            ADD_FAILURE() << got[i].toStdString() << "\n  where the painter puts\n" << expected[i].toStdString();
    EXPECT_EQ(moved, 0);
}

namespace {

// What pdftoppm, pdftotext and pdffonts make of a PDF: the pages as pictures, the text, the fonts.
struct PdfLook {
    QList<QImage> Pages;
    QByteArray Text;
    QByteArray Fonts;
};

PdfLook LookAt(const QByteArray& pdf, const QString& dir, const QString& name)
{
    const QString file = QDir(dir).filePath(name + QStringLiteral(".pdf"));
    WriteWholeFile(file, pdf);
    PdfLook look;
    // 40 dots per inch keeps the pictures small. Code that looks up pixels in them has to scale
    // its positions by 40/96.
    const ProgramResult pictures = RunProgram(QStringLiteral("/usr/bin/pdftoppm"),
                                              {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("40"),
                                               file, QDir(dir).filePath(name)});
    EXPECT_EQ(pictures.exitCode, 0) << pictures.err.toStdString();
    // pdftoppm pads page numbers with zeros to equal length, so sorting by name gives page order.
    // The hyphen in the pattern keeps "parted1" from also matching the pictures of another name
    // that begins the same way.
    QStringList pngs = QDir(dir).entryList({name + QStringLiteral("-*.png")}, QDir::Files, QDir::Name);
    for (const QString& png : pngs)
        look.Pages << QImage(QDir(dir).filePath(png)).convertToFormat(QImage::Format_RGB32);
    look.Text = RunProgram(QStringLiteral("/usr/bin/pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")}).out;
    // Without the object numbers, which differ once parts are joined.
    for (const QByteArray& line : SplitLines(RunProgram(QStringLiteral("/usr/bin/pdffonts"), {file}).out))
        look.Fonts += line.left(line.lastIndexOf("yes") + 3).simplified() + '\n';
    return look;
}

// Joined PDFs list a font once for each part that uses it, so fonts are compared as a set, without
// regard to order or repeats.
QSet<QByteArray> ToSet(const QByteArray& lines)
{
    const QList<QByteArray> list = lines.split('\n');
    return QSet<QByteArray>(list.begin(), list.end());
}

} // namespace

TEST(ReportOutput, PagesPaintedInPartsAreThePagesPaintedAsOne)
{
    // A long report is painted on several threads, in parts that are joined afterwards: the pages, their text
    // and their fonts must be those of the report painted as one document, whatever the part size.
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 30));
    QByteArray png;
    QBuffer pngOut(&png);
    pngOut.open(QIODevice::WriteOnly);
    image.save(&pngOut, "PNG");
    QByteArray bands = kGroupedBands;
    // Shapes, a diagonal line and a picture are added so that parts hold more than text: each part
    // has its own resources, and these must still be found after joining.
    bands.replace("</TfrxReportTitle>",
                  "<TfrxShapeView Left=\"310\" Width=\"30\" Height=\"20\" Shape=\"skEllipse\" Color=\"65280\"/>"
                  "<TfrxLineView Left=\"350\" Width=\"30\" Height=\"20\" Diagonal=\"True\"/>"
                  "<TfrxPictureView Left=\"390\" Width=\"16\" Height=\"12\" Picture.PropData=\""
                      + (QByteArray("\x09TPngImage") + png).toHex().toUpper() + "\"/></TfrxReportTitle>");
    bands.replace("</TfrxMasterData>",
                  "<TfrxMemoView Left=\"300\" Width=\"70\" Height=\"18\" Color=\"15790320\" Frame.Typ=\"15\" "
                  "Font.Name=\"Times New Roman\" Font.Style=\"1\" HAlign=\"haRight\" "
                  "Memo.UTF8=\"\u00DC [Tarnel_Data.&#34;Size&#34;] \u20AC\"/>"
                  "<TfrxMemoView Left=\"375\" Width=\"22\" Height=\"18\" Memo.UTF8=\"wraps [Line#]\"/>"
                  "</TfrxMasterData>");
    const ReportTemplate t = ParseReportTemplate(Xml("PaperWidth=\"148\" PaperHeight=\"105\"", bands));
    const LaidOutReport r = LayoutReport(t, Data(120), kNow);
    ASSERT_GE(r.Pages.size(), 10);
    // The same laid-out pages go through the writer every time, so a difference can only come from
    // how they were divided into parts. Pages are handed over in order and Finish ends the
    // document.
    const auto write = [&](int partPages) {
        QByteArray pdf;
        QBuffer out(&pdf);
        out.open(QIODevice::WriteOnly);
        const auto writer = NewPdfReportWriter(out, QStringLiteral("Parts"), partPages);
        for (const LaidOutPage& page : r.Pages)
            writer->Page(page);
        writer->Finish();
        return pdf;
    };
    const QTemporaryDir dir;
    // A part of 1000 pages is larger than the whole report, so this one is painted in one piece
    // and serves as the reference.
    const PdfLook whole = LookAt(write(1000), dir.path(), QStringLiteral("whole"));
    ASSERT_EQ(whole.Pages.size(), r.Pages.size());
    // The first of two groups holds rows 1 to 60, and 60 * 61 / 2 = 1830. This shows that the
    // reference itself has the right content.
    EXPECT_TRUE(whole.Text.contains("Sum 1830 of 60"));
    EXPECT_TRUE(whole.Fonts.contains("CID TrueType Identity-H yes")) << whole.Fonts.toStdString();
    // One page per part gives the most joins, three is an ordinary division, and one page less
    // than the total leaves a last part with a single page.
    for (const int partPages : {1, 3, int(r.Pages.size()) - 1}) {
        SCOPED_TRACE(partPages);
        const QByteArray pdf = write(partPages);
        const PdfLook parted = LookAt(pdf, dir.path(), QStringLiteral("parted%1").arg(partPages));
        ASSERT_EQ(parted.Pages.size(), whole.Pages.size());
        for (int i = 0; i < whole.Pages.size(); ++i)
            EXPECT_TRUE(parted.Pages[i] == whole.Pages[i]) << "page " << i + 1;
        EXPECT_EQ(parted.Text, whole.Text);
        // Each part brings its own copy of the fonts it uses.
        EXPECT_EQ(ToSet(parted.Fonts),
                  ToSet(whole.Fonts));
        if (partPages == 3)
            SavePages(pdf, QStringLiteral("report-parts"), 3);
    }
    // A write refused while parts are joined fails the report.
    const auto refuse = [&](qint64 room) {
        FullDevice out(room);
        const auto writer = NewPdfReportWriter(out, QStringLiteral("Parts"), 3);
        for (const LaidOutPage& page : r.Pages)
            writer->Page(page);
        writer->Finish();
    };
    const qint64 joined = write(3).size();
    for (const qint64 room : {qint64(0), joined / 2, joined - 10})
        EXPECT_THROW(refuse(room), EFileError) << room;
    // The joined size as room is just enough, so the refusals above were due to the space alone.
    EXPECT_NO_THROW(refuse(joined));
    // An empty report is one empty page, as before.
    QByteArray empty;
    QBuffer emptyOut(&empty);
    emptyOut.open(QIODevice::WriteOnly);
    const auto writer = NewPdfReportWriter(emptyOut, QStringLiteral("Empty"), 1);
    writer->Finish();
    EXPECT_EQ(LookAt(empty, dir.path(), QStringLiteral("empty")).Pages.size(), 1);
}

TEST(ReportOutput, WhatIsDrawnLaterCoversTheTextsBeforeIt)
{
    // Texts drawn from their glyphs are handed to the painter together; whatever comes after them in the
    // template must still be drawn over them. A text under a white box stays hidden, one beside it shows.
    const QByteArray text = Memo("HIDDEN HIDDEN HIDDEN", "Left=\"10\" Top=\"10\"");
    const QByteArray shown = Memo("SHOWN SHOWN SHOWN", "Left=\"10\" Top=\"80\"");
    const struct {
        const char* what;
        QByteArray cover;
    } kCovers[] = {
        {"a filled text box", Memo("", "Left=\"10\" Top=\"10\" Color=\"16777215\"")},
        {"a filled text box with a text of its own",
         Memo("x", "Left=\"10\" Top=\"10\" Color=\"16777215\" Font.Color=\"16777215\"")},
        {"a filled shape",
         "<TfrxShapeView Left=\"4\" Top=\"4\" Width=\"312\" Height=\"30\" Shape=\"skRectangle\" "
         "Color=\"16777215\" Frame.Color=\"16777215\"/>"},
    };
    const QTemporaryDir dir;
    for (const auto& c : kCovers) {
        SCOPED_TRACE(c.what);
        const QByteArray xml = Xml("PaperWidth=\"210\" PaperHeight=\"100\"",
                                   "<TfrxReportTitle Name=\"T\" Height=\"200\">" + text + c.cover + shown
                                       + "</TfrxReportTitle>");
        const PdfLook look = LookAt(Render(xml, Data(0), ReportFormat::PDF).Bytes, dir.path(), QStringLiteral("cover"));
        ASSERT_EQ(look.Pages.size(), 1);
        // Dark pixels within a text box, at the 40 dots per inch of the pictures; the page margin is 10 mm.
        const auto dark = [&](int top) {
            const double scale = 40.0 / 96;
            const QRect box(QPointF((MmToPx(10) + 10) * scale, (MmToPx(10) + top) * scale).toPoint(),
                            QSizeF(300 * scale, 18 * scale).toSize());
            int n = 0;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    n += qGray(look.Pages[0].pixel(x, y)) < 160;
            return n;
        };
        EXPECT_EQ(dark(10), 0);
        // The uncovered text must show, or a blank page would satisfy the check for the hidden one
        // as well.
        EXPECT_GT(dark(80), 20);
    }
}

TEST(ReportOutput, APartNotLaidOutAsThePainterWritesItIsRefused)
{
    // The smallest document the writer makes, a single empty page, is both the valid part and the
    // source of the damaged ones.
    QByteArray good;
    {
        QBuffer out(&good);
        out.open(QIODevice::WriteOnly);
        const auto writer = NewPdfReportWriter(out, QStringLiteral("T"), 1);
        writer->Finish();
    }
    // Searched from the end, and moved by one to step over the line feed, so that it points at the
    // word "xref" itself.
    const qsizetype xref = good.lastIndexOf("\nxref\n") + 1;
    // Putting a 9 in front of the offset turns, for example, 1234 into 91234, which lies past the
    // end of the file. The replacements rely on the exact text the painter writes, such as "/Root
    // 2 0 R".
    const QByteArray kParts[] = {
        {},
        "%PDF-1.4\n",
        good.left(xref),                                              // no cross-reference table
        QByteArray(good).replace("/Root 2 0 R", "/Root 4 0 R"),        // another catalogue
        QByteArray(good).replace("startxref\n", "startxref\n9"),      // a table past the end
        good.left(xref + 40) + good.mid(good.lastIndexOf("trailer")), // a short table
    };
    for (const QByteArray& part : kParts) {
        QByteArray joined;
        QBuffer out(&joined);
        out.open(QIODevice::WriteOnly);
        // Each part gets a joiner and a buffer of its own, so one refused part has no influence on
        // the next case.
        PdfJoiner joiner(out);
        EXPECT_THROW(joiner.Add(part), EFileError) << part.size() << " " << part.right(60).toStdString();
    }
    QByteArray joined;
    QBuffer out(&joined);
    out.open(QIODevice::WriteOnly);
    PdfJoiner joiner(out);
    // The same part twice means that every object number occurs twice, so the joiner has to
    // renumber them and still count two pages.
    joiner.Add(good);
    joiner.Add(good);
    joiner.Finish();
    EXPECT_EQ(joiner.PageCount(), 2);
}

TEST(ReportData, RowsReadOnceServeEveryWalk)
{
    ReportDataSet d = Data(3000);
    // Shared with the reader by reference: it tells how often the source was asked for a row, and
    // setting it back to 0 rewinds the source for the next object.
    int read = 0;
    const auto reader = [&](QVariantList& row) {
        if (read >= d.Rows.size())
            return false;
        row = d.Rows[read++];
        return true;
    };
    QString spoolName;
    {
        // Past a small memory limit the kept rows go to a temporary file, which goes with the rows.
        SpooledRows rows(reader, 4096);
        for (int walk = 0; walk < 3; ++walk) {
            // The argument says whether another walk will follow. It is true for the first two
            // walks and false for the third, after which the rows need not be kept.
            rows.Start(walk < 2);
            QVariantList row;
            int n = 0;
            while (rows.Next(row)) {
                ASSERT_EQ(row, d.Rows[n]) << walk << " " << n;
                ++n;
            }
            EXPECT_EQ(n, 3000) << walk;
        }
        EXPECT_TRUE(rows.SpilledToFile());
        EXPECT_EQ(rows.RowCount(), 3000);
        // Three walks over 3000 rows took 3000 reads from the source and not 9000: the later walks
        // were served from the kept rows.
        EXPECT_EQ(read, 3000);
    }
    // The block above has ended and the row store with it, so its temporary file must be gone by
    // now.
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({QStringLiteral("tarnel-rows-*")}).isEmpty());

    // One walk keeps nothing; the count still takes in the rows no walk read.
    read = 0;
    SpooledRows once(reader);
    // The first walk is announced as the last one, so nothing is stored. A second walk is then
    // impossible and has to fail with an error instead of yielding no rows.
    once.Start(false);
    QVariantList row;
    ASSERT_TRUE(once.Next(row));
    EXPECT_FALSE(once.SpilledToFile());
    // Only one row has been fetched, so the count has to read the remaining 2999 from the source.
    EXPECT_EQ(once.RowCount(), 3000);
    EXPECT_THROW(once.Start(false), ETarnelError);

    // A report over such rows: the first pass counts the pages, the second shows the count.
    read = 0;
    SpooledRows report(reader, 4096);
    QByteArray html;
    QBuffer out(&html);
    out.open(QIODevice::WriteOnly);
    // Here the rows come from the store, and the data set beside it supplies the columns. The page
    // footer shows the total number of pages, which is why the rows are needed twice.
    const ReportRenderResult r =
        RenderReport(Xml("PaperWidth=\"105\" PaperHeight=\"148\"", kGroupedBands), d, report, QStringLiteral("T"),
                     ReportFormat::HTML, out, kNow);
    EXPECT_GT(r.PageCount, 100);
    // The last page shows its own number as the total, so the count from the first pass matches
    // what the second pass wrote.
    EXPECT_TRUE(html.contains(QStringLiteral(">%1 of %1<").arg(r.PageCount).toUtf8()));
    EXPECT_TRUE(html.contains(">3000 h3000<"));
    EXPECT_EQ(report.RowCount(), 3000);
}

namespace {

// Rows as a query gives them: a timestamp, a text, a BIGINT past a double's 53 bits and a date, Null in one row.
ReportDataSet Values()
{
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992. The smallest and largest
    // values are spread over different rows, so MIN or MAX cannot pass by taking just the first or
    // last row.
    ReportDataSet d;
    d.FieldNames = {QStringLiteral("AT"), QStringLiteral("HOST"), QStringLiteral("BIG"), QStringLiteral("SEEN")};
    d.Captions = d.FieldNames;
    d.Rows << QVariantList{QDateTime(QDate(2024, 6, 30), QTime(11, 0), Qt::UTC), QStringLiteral("h9.s2.site5.test"),
                           qlonglong(9007199254740993LL), QDate(2024, 6, 28)}
           << QVariantList{QDateTime(QDate(2024, 6, 27), QTime(16, 0), Qt::UTC), QStringLiteral("h1.s0.site3.test"),
                           qlonglong(1), QVariant()}
           << QVariantList{QDateTime(QDate(9999, 12, 31), QTime(12, 0), Qt::UTC), QStringLiteral("h5.s1.site4.test"),
                           qlonglong(-2), QDate(9999, 12, 31)};
    return d;
}

struct ExpressionCase {
    // Index of the current row. Aggregates ignore it and run over all the rows.
    int row;
    const char* text;
    QString kind;
    QString format;
    QString expected; // a "[" in it: shown as written, with one error
};

void ExpectExpansions(const ReportDataSet& d, const std::vector<ExpressionCase>& cases)
{
    for (const auto& k : cases) {
        ExpressionContext c;
        c.Data = &d;
        c.Values = &d.Rows[k.row];
        // The range covers the whole data set, whichever row is current.
        c.RangeFrom = 0;
        c.RangeTo = int(d.Rows.size());
        c.Now = kNow;
        QStringList errors;
        EXPECT_EQ(ExpandText(QString::fromUtf8(k.text), c, k.kind, k.format, &errors), k.expected) << k.text;
        EXPECT_EQ(errors.size(), k.expected.contains(QLatin1Char('[')) ? 1 : 0)
            << k.text << " " << errors.join('|').toStdString();
    }
}

} // namespace

TEST(ReportExpressions, DatesTextsAndLargeIntegersKeepTheirValues)
{
    const QString stamp = QStringLiteral("yyyy-mm-dd hh:nn");
    // BIG totals 9007199254740993 + 1 - 2, which ends in 992. A date minus a date is a number of
    // days: midnight on 28 June less 11:00 on 30 June is -2 - 11/24. In the last row, noon on the
    // final day plus 0.25 is 18:00 and valid, while plus 0.5 would reach the year 10000. Taking
    // 3652058 days from that final day lands on 0001-01-01, the earliest date.
    ExpectExpansions(Values(), {
        // MIN and MAX of any comparable type; SUM and AVG of what is no number are an error.
        {0, "[MIN(<Tarnel_Data.\"AT\">,MasterData1)] [MAX(<Tarnel_Data.\"AT\">,MasterData1)]", "fkDateTime", stamp,
         "2024-06-27 16:00 9999-12-31 12:00"},
        {0, "[MIN(<Tarnel_Data.\"HOST\">,MasterData1)] [MAX(<Tarnel_Data.\"HOST\">,MasterData1)]", {}, {},
         "h1.s0.site3.test h9.s2.site5.test"},
        {0, "[MAX(<Tarnel_Data.\"SEEN\">,MasterData1)]", "fkDateTime", "yyyy-mm-dd", "9999-12-31"},
        {0, "[SUM(<Tarnel_Data.\"AT\">,MasterData1)]", {}, {}, "[SUM(<Tarnel_Data.\"AT\">,MasterData1)]"},
        {0, "[AVG(<Tarnel_Data.\"HOST\">,MasterData1)]", {}, {}, "[AVG(<Tarnel_Data.\"HOST\">,MasterData1)]"},
        // A BIGINT stays exact through arithmetic, totals and formats.
        {0, "[<Tarnel_Data.\"BIG\"> + 0]", {}, {}, "9007199254740993"},
        {0, "[<Tarnel_Data.\"BIG\"> - 1 + 2]", "fkNumeric", "%d", "9007199254740994"},
        {0, "[<Tarnel_Data.\"BIG\">]", "fkNumeric", "%2.2f", "9007199254740993.00"},
        {0, "[<Tarnel_Data.\"BIG\">]", "fkNumeric", "#,##0", "9,007,199,254,740,993"},
        {0, "[-<Tarnel_Data.\"BIG\">]", "fkNumeric", "%n", "-9,007,199,254,740,993.00"},
        {0, "[SUM(<Tarnel_Data.\"BIG\">,MasterData1)]", {}, {}, "9007199254740992"},
        {0, "[IIF(<Tarnel_Data.\"BIG\"> > 9007199254740992, 'more', 'not more')]", {}, {}, "more"},
        {0, "[0.1 + 0.2]", {}, {}, "0.3"},
        // A Null date has no difference to a date and no order beside it.
        {1, "d[<Tarnel_Data.\"SEEN\"> - <Tarnel_Data.\"AT\">]", {}, {}, "d"},
        {1, "d[<Tarnel_Data.\"AT\"> - <Tarnel_Data.\"SEEN\">]", {}, {}, "d"},
        {1, "[IIF(<Tarnel_Data.\"SEEN\"> < <Tarnel_Data.\"AT\">, 'less', IIF(<Tarnel_Data.\"SEEN\"> > "
            "<Tarnel_Data.\"AT\">, 'greater', IIF(<Tarnel_Data.\"SEEN\"> = <Tarnel_Data.\"AT\">, 'equal', "
            "'neither')))]",
         {}, {}, "neither"},
        {0, "[<Tarnel_Data.\"SEEN\"> - <Tarnel_Data.\"AT\">]", {}, {}, QString::number(-2 - 11.0 / 24, 'g', 15)},
        // Past the last date is an error; up to it is a date.
        {2, "[<Tarnel_Data.\"SEEN\"> + 1]", {}, {}, "[<Tarnel_Data.\"SEEN\"> + 1]"},
        {2, "[<Tarnel_Data.\"AT\"> + 0.5]", {}, {}, "[<Tarnel_Data.\"AT\"> + 0.5]"},
        {2, "[<Tarnel_Data.\"AT\"> + 0.25]", "fkDateTime", stamp, "9999-12-31 18:00"},
        {2, "[<Tarnel_Data.\"SEEN\"> - 3652058]", "fkDateTime", "yyyy-mm-dd", "0001-01-01"},
        {2, "[<Tarnel_Data.\"SEEN\"> - 3652059]", {}, {}, "[<Tarnel_Data.\"SEEN\"> - 3652059]"},
    });
}

TEST(ReportExpressions, ScaledNumbersStayExactThroughExpressionsTotalsAndFormats)
{
    ReportDataSet d;
    d.FieldNames = {QStringLiteral("AMOUNT"), QStringLiteral("FINE"), QStringLiteral("RATE")};
    d.Captions = d.FieldNames;
    // NUMERIC(18,2), NUMERIC(18,4) and a DOUBLE PRECISION.
    d.Rows << QVariantList{ScaledReportValue(9876543210987654LL, -2), ScaledReportValue(123456789012345678LL, -4), 0.5}
           << QVariantList{ScaledReportValue(-5, -2), ScaledReportValue(1, -4), 0.25}
           << QVariantList{ScaledReportValue(1, -2), QVariant(), 0.125};
    const QString amount = QStringLiteral("<Tarnel_Data.\"AMOUNT\">");
    // A raw 9876543210987654 with scale -2 is 98765432109876.54. Adding numbers of two and four
    // decimals keeps four. The average divides ...876.50 by 3 and gives ten decimals. Adding RATE,
    // a double, makes the result a double with fewer digits, hence ...877. The empty FINE is
    // skipped by SUM, and 0.010 equals 0.01 although their scales differ.
    ExpectExpansions(d, {
        {0, "[<Tarnel_Data.\"AMOUNT\">] [<Tarnel_Data.\"FINE\">]", {}, {}, "98765432109876.54 12345678901234.5678"},
        {0, "[<Tarnel_Data.\"AMOUNT\">]", "fkNumeric", "%2.2f", "98765432109876.54"},
        {0, "[<Tarnel_Data.\"AMOUNT\">]", "fkNumeric", "#,##0.00", "98,765,432,109,876.54"},
        {0, "[<Tarnel_Data.\"AMOUNT\">]", "fkNumeric", "%2.1f", "98765432109876.5"},
        {0, "[<Tarnel_Data.\"FINE\">]", "fkNumeric", "%2.3f", "12345678901234.568"},
        {0, "[<Tarnel_Data.\"FINE\">]", "fkNumeric", "%2.6f", "12345678901234.567800"},
        {0, "[<Tarnel_Data.\"AMOUNT\">]", "fkNumeric", "%d", "98765432109877"},
        {1, "[<Tarnel_Data.\"AMOUNT\">]", "fkNumeric", "%2.1f", "-0.1"}, // halves away from zero
        {0, "[<Tarnel_Data.\"AMOUNT\"> + <Tarnel_Data.\"FINE\">]", {}, {}, "111111111011111.1078"},
        {0, "[<Tarnel_Data.\"AMOUNT\"> - 0.04]", {}, {}, "98765432109876.50"},
        {0, "[<Tarnel_Data.\"AMOUNT\"> + <Tarnel_Data.\"RATE\">]", {}, {}, "98765432109877"}, // a double stays one
        {0, "[SUM(<Tarnel_Data.\"AMOUNT\">,MasterData1)]", {}, {}, "98765432109876.50"},
        {0, "[SUM(<Tarnel_Data.\"FINE\">,MasterData1)]", "fkNumeric", "#,##0.0000", "12,345,678,901,234.5679"},
        {0, "[AVG(<Tarnel_Data.\"AMOUNT\">,MasterData1)]", {}, {}, "32921810703292.1666666667"},
        {0, "[MIN(<Tarnel_Data.\"AMOUNT\">,MasterData1)] [MAX(<Tarnel_Data.\"AMOUNT\">,MasterData1)]", {}, {},
         "-0.05 98765432109876.54"},
        {1, "[IIF(<Tarnel_Data.\"AMOUNT\"> < 0, 'debit', 'credit')]", {}, {}, "debit"},
        {2, "[IIF(<Tarnel_Data.\"AMOUNT\"> = 0.010, 'cent', 'other')]", {}, {}, "cent"},
    });
    Q_UNUSED(amount);

    // Kept rows read back as they were, also from a temporary file.
    int read = 0;
    // Three rows repeated to 300 are enough to pass the limit of 1024 bytes, so the values go
    // through the file and not just through memory.
    SpooledRows rows(
        [&](QVariantList& row) {
            if (read >= 300)
                return false;
            row = d.Rows[read++ % 3];
            return true;
        },
        1024);
    rows.Start(true);
    QVariantList row;
    // The empty loop does the work: walking to the end is what reads the rows from the source and
    // keeps them.
    while (rows.Next(row)) {
    }
    rows.Start(false);
    int n = 0;
    // The rows must be equal in value after the round trip, the scaled numbers and the empty field
    // included.
    while (rows.Next(row))
        ASSERT_EQ(row, d.Rows[n++ % 3]) << n;
    EXPECT_TRUE(rows.SpilledToFile());
    EXPECT_EQ(n, 300);
}

TEST(ReportData, AFullTemporaryFolderIsNamedAsTheCause)
{
    TARNEL_REQUIRE_SMALL_FS(small, 64 * 1024);
    // The temporary folder is taken from TMPDIR, so the variable is pointed at the small file
    // system for this test and put back at the end for those that follow.
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", small.path().toLocal8Bit());
    // A row takes at least 4000 bytes, so the 1000 rows on offer come to about 4 MB, far more than
    // the 64 KiB available. The limit of 16 KiB in memory sends them to the file after a few rows.
    const QVariantList big{QString(4000, QLatin1Char('x')), 42};
    int read = 0;
    SpooledRows rows(
        [&](QVariantList& row) {
            if (read >= 1000)
                return false;
            ++read;
            row = big;
            return true;
        },
        16 * 1024);
    rows.Start(true);
    QVariantList row;
    try {
        while (rows.Next(row)) {
        }
        // A write held in a buffer may fail only when the file is read again, so the start of the
        // second walk belongs inside the try as well.
        rows.Start(false);
        ADD_FAILURE() << "the rows fit";
    } catch (const EFileError& e) {
        // The message has two parts, what could not be done and the reason given by the system, so
        // that a full disk is not mistaken for a fault in the report.
        EXPECT_EQ(e.message(), QStringLiteral("Cannot keep the report's rows in a temporary file. No space left on device"))
            << e.message().toStdString();
    }
    qputenv("TMPDIR", saved);
}
