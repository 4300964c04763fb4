// The report engine: template reading, expressions, band layout, and the PDF and HTML it writes.
#include "TestSupport.h"

#include "ReportEngine/ReportExpression.h"
#include "ReportEngine/ReportRenderer.h"
#include "ReportEngine/ReportTemplateReader.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::platform;
using namespace tarnel::test;

namespace {

// The engine measures and draws text, so the program needs a display; listing the tests happens outside
// CTest's environment, so the offscreen one is chosen here, before the application object exists.
const bool kOffscreen = [] {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}();

ReportDataSet Data(int rows)
{
    ReportDataSet d;
    d.FieldNames = {QStringLiteral("HOST_NAME"), QStringLiteral("KIND"), QStringLiteral("SIZE"),
                    QStringLiteral("SEEN")};
    d.Captions = {QStringLiteral("Host Name"), QStringLiteral("Kind"), QStringLiteral("Size"), QStringLiteral("Seen")};
    for (int i = 1; i <= rows; ++i)
        d.Rows << QVariantList{QStringLiteral("h%1").arg(i), i <= rows / 2 ? QStringLiteral("A") : QStringLiteral("B"),
                               i, QDateTime(QDate(2026, 1, i % 28 + 1), QTime(10, 5, 0))};
    return d;
}

const QDateTime kNow(QDate(2026, 12, 17), QTime(9, 30, 15));

QByteArray Xml(const QByteArray& pageAttributes, const QByteArray& bands, const QByteArray& rootAttributes = {})
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<TfrxReport Version=\"4.9\" " + rootAttributes
           + "><TfrxReportPage Name=\"Page1\" " + pageAttributes + ">" + bands + "</TfrxReportPage></TfrxReport>";
}

QStringList Texts(const LaidOutPage& page)
{
    QStringList out;
    for (const LaidOutItem& i : page.Items)
        if (i.Object.Kind == ReportObjectKind::Memo)
            out << i.Text;
    return out;
}

} // namespace

TEST(ReportExpressions, TheSubsetTheTemplatesUse)
{
    const ReportDataSet d = Data(4);
    ExpressionContext c;
    c.Data = &d;
    c.Row = 2;
    c.Page = 3;
    c.Line = 7;
    c.RangeFrom = 0;
    c.RangeTo = 4;
    c.Now = kNow;
    const struct {
        const char* text;
        QString kind;
        QString format;
        QString expected;
    } kCases[] = {
        {"[Tarnel_Data.\"Host Name\"]", {}, {}, "h3"}, // by caption
        {"[Tarnel_Data.\"HOST_NAME\"]", {}, {}, "h3"}, // by name
        {"[<Tarnel_Data.\"Size\">]", {}, {}, "3"},
        {"Page [Page#] of [TotalPages#]", {}, {}, "Page 3 of " + kTotalPagesMark},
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
    };
    for (const auto& k : kCases) {
        QStringList errors;
        EXPECT_EQ(ExpandText(QString::fromUtf8(k.text), c, k.kind, k.format, &errors), k.expected) << k.text;
        EXPECT_EQ(errors.isEmpty(), !k.expected.contains(QLatin1Char('['))) << k.text;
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
    ASSERT_EQ(p.Bands.size(), 2); // title and child; the detail band is not drawn
    const ReportBand& title = p.Bands[0];
    EXPECT_EQ(title.Kind, ReportBandKind::ReportTitle);
    EXPECT_TRUE(title.Stretched);
    EXPECT_EQ(title.ChildName, QStringLiteral("C1"));
    ASSERT_EQ(title.Objects.size(), 5);
    const ReportObject& a = title.Objects[0];
    EXPECT_EQ(a.Text, QStringLiteral("Caf\u00E9\n\"x\" & y"));
    EXPECT_EQ(a.Left, 1.5);
    EXPECT_EQ(a.Font.Name, QStringLiteral("Times New Roman"));
    EXPECT_EQ(a.Font.PixelSize, 16);
    EXPECT_EQ(a.Font.Color, QColor(255, 0, 0));
    EXPECT_TRUE(a.Font.Bold);
    EXPECT_FALSE(a.Font.Italic);
    EXPECT_TRUE(a.Font.Underline);
    EXPECT_EQ(a.Fill, QColor(255, 255, 255));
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
    EXPECT_FALSE(title.Objects[1].Fill.isValid());
    EXPECT_EQ(title.Objects[2].Kind, ReportObjectKind::Line);
    EXPECT_TRUE(title.Objects[2].Diagonal);
    EXPECT_EQ(title.Objects[3].Shape, ReportShapeKind::Ellipse);
    EXPECT_EQ(title.Objects[4].Kind, ReportObjectKind::Unsupported);
    EXPECT_EQ(t.Unsupported, (QStringList{QStringLiteral("scripts"), QStringLiteral("TfrxChartView"),
                                          QStringLiteral("TfrxCrossView"), QStringLiteral("TfrxDetailData")}));
}

TEST(ReportTemplates, PicturesAreDrawnInlineFromTheirStoredForm)
{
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
    const ReportTemplate t = ParseReportTemplate(xml);
    const QList<ReportObject>& objects = t.Pages[0].Bands[0].Objects;
    ASSERT_EQ(objects.size(), 2);
    EXPECT_EQ(objects[0].Picture, png);
    EXPECT_EQ(objects[1].Picture, bmp);

    QByteArray html;
    QBuffer out(&html);
    out.open(QIODevice::WriteOnly);
    const ReportRenderResult r = RenderReport(xml, Data(0), QStringLiteral("P"), ReportFormat::HTML, out, kNow);
    EXPECT_TRUE(r.Warnings.isEmpty()) << r.Warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(html.count("src=\"data:image/png;base64,"), 2);
}

TEST(ReportTemplates, WhatCannotBeReadIsRefused)
{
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
    const QByteArray tmpl =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- a <comment> -->"
        "<TfrxReport A=\"a > b\" B='<'><TfrxReportPage><x/></TfrxReportPage><![CDATA[</TfrxReport>]]>"
        "</TfrxReport>";
    QByteArray bytes = tmpl + "\r\nNEXT";
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(ReadReportTemplateStream(buffer), tmpl);
    EXPECT_EQ(buffer.pos(), tmpl.size());

    QByteArray selfClosed = "<?xml version=\"1.0\"?><TfrxReport/>\r\n";
    QBuffer second(&selfClosed);
    second.open(QIODevice::ReadOnly);
    EXPECT_EQ(ReadReportTemplateStream(second), QByteArray("<?xml version=\"1.0\"?><TfrxReport/>"));
}

namespace {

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
    EXPECT_DOUBLE_EQ(items[0].Rect.top(), MmToPx(10));
    EXPECT_DOUBLE_EQ(items[1].Rect.top(), MmToPx(10) + 30);
    EXPECT_DOUBLE_EQ(items.last().Rect.top(), MmToPx(297 - 10) - 20);
    EXPECT_DOUBLE_EQ(items[0].Rect.left(), MmToPx(10));
}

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
    ASSERT_GE(r.Pages.size(), 3);
    const QString total = QString::number(r.Pages.size());
    QStringList all;
    for (int i = 0; i < r.Pages.size(); ++i) {
        const QStringList texts = Texts(r.Pages[i]);
        all << texts;
        EXPECT_EQ(texts.last(), QStringLiteral("%1 of %2").arg(i + 1).arg(total)) << i;
        EXPECT_TRUE(texts.contains(QStringLiteral("Head %1").arg(i + 1))) << i;
        if (i > 0 && i + 1 < r.Pages.size()) {
            EXPECT_EQ(texts[1], QStringLiteral("Columns")) << i; // the column header again
        }
        for (const LaidOutItem& item : r.Pages[i].Items)
            EXPECT_LE(item.Rect.bottom(), MmToPx(148 - 10) + 0.01) << i;
    }
    for (int i = 1; i <= 40; ++i)
        EXPECT_EQ(all.count(QStringLiteral("%1 h%1").arg(i)), 1) << i;
    EXPECT_TRUE(all.contains(QStringLiteral("Sum 210 of 20")));
    EXPECT_TRUE(all.contains(QStringLiteral("Sum 610 of 20")));
}

TEST(ReportLayout, NewPagePerGroupAndStretchedText)
{
    QByteArray bands = kGroupedBands;
    bands.replace("<TfrxGroupHeader Name=\"GH\"", "<TfrxGroupHeader Name=\"GH\" StartNewPage=\"True\"");
    bands.replace("<TfrxMasterData Name=\"MD\" Height=\"20\"",
                  "<TfrxMasterData Name=\"MD\" Height=\"20\" Stretched=\"True\"");
    bands.replace("Height=\"18\" Memo.UTF8=\"[Line#]",
                  "Height=\"18\" StretchMode=\"smActualHeight\" Memo.UTF8=\"[Line#]");
    bands.replace("</TfrxMasterData>",
                  "<TfrxMemoView Left=\"310\" Width=\"40\" Height=\"18\" StretchMode=\"smMaxHeight\" "
                  "Memo.UTF8=\"M[Line#]\"/><TfrxMemoView Left=\"360\" Width=\"40\" Height=\"18\" "
                  "Memo.UTF8=\"F[Line#]\"/></TfrxMasterData>");
    const ReportTemplate t = ParseReportTemplate(Xml("PaperWidth=\"210\" PaperHeight=\"297\"", bands));
    ReportDataSet d = Data(4);
    d.Rows[0][0] =
        QStringLiteral("a long host name that wraps over several lines in a memo only three hundred pixels wide");
    const LaidOutReport r = LayoutReport(t, d, kNow);
    ASSERT_EQ(r.Pages.size(), 2);
    EXPECT_TRUE(Texts(r.Pages[1]).contains(QStringLiteral("Group B")));
    const QList<LaidOutItem>& items = r.Pages[0].Items;
    const auto row1 = std::find_if(items.begin(), items.end(),
                                   [](const LaidOutItem& i) { return i.Text.startsWith(QLatin1String("1 a long")); });
    const auto row2 =
        std::find_if(items.begin(), items.end(), [](const LaidOutItem& i) { return i.Text == QLatin1String("2 h2"); });
    ASSERT_NE(row1, items.end());
    ASSERT_NE(row2, items.end());
    EXPECT_GT(row1->Rect.height(), 30);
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
    EXPECT_TRUE(pdf.contains("/FontFile2")); // fonts embedded

    QByteArray html;
    QBuffer htmlOut(&html);
    htmlOut.open(QIODevice::WriteOnly);
    RenderReport(xml, d, QStringLiteral("<T>"), ReportFormat::HTML, htmlOut, kNow);
    EXPECT_TRUE(html.contains("<title>&lt;T&gt;</title>"));
    EXPECT_EQ(html.count("class=\"page\""), 1);
    EXPECT_TRUE(html.contains(">6 h6<"));
    EXPECT_TRUE(html.contains("1 of 1"));
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_FALSE(html.contains("src=\"http"));
    EXPECT_FALSE(html.contains("href="));

    // A font name cannot leave its quotes in the style.
    QByteArray hostile = xml;
    hostile.replace("Memo.UTF8=\"Title\"",
                    "Font.Name=\"x'; background:url(http://example.test/) \\' &quot;\" Memo.UTF8=\"Title\"");
    QByteArray page;
    QBuffer pageOut(&page);
    pageOut.open(QIODevice::WriteOnly);
    RenderReport(hostile, d, QStringLiteral("T"), ReportFormat::HTML, pageOut, kNow);
    EXPECT_TRUE(page.contains("font-family:'x; background:url(http://example.test/)  ', 'Liberation Sans'"));
}

TEST(ReportOutput, AnUnreadableTemplateBecomesAPlainTable)
{
    ReportDataSet d = Data(3);
    d.Rows[1][0] = QStringLiteral("<b>&amp;\"]");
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
        EXPECT_TRUE(html.contains(">Host Name<"));
        EXPECT_TRUE(html.contains(">h3<"));
        EXPECT_TRUE(html.contains(">&lt;b&gt;&amp;amp;&quot;]<"));
        EXPECT_TRUE(html.contains(">Hosts<"));
    }
}
