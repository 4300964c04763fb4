// dastrel running query collections end to end against a product database on the embedded engine: argument
// errors, reports to PDF and HTML checked with poppler and headless Chromium, mail to the SMTP sink, exports.
#include "../db/FbTestDatabase.h"
#include "EqcWriter.h"
#include "SmallFileSystem.h"
#include "SmtpSink.h"
#include "TestSupport.h"

#include "Tarnel.Keys.h"
#include "Tarnel.Strings.Encryption.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Title, column header, a group per address type with its count, two fields per row, "[Page#] of
// [TotalPages#]" at the foot of each A5 page.
QByteArray GroupedTemplate()
{
    // The bands are 483 wide because A5's 148 mm less two margins of 10 mm leaves 128 mm, about
    // 483 pixels at 96 per inch; the two columns share it as 200 + 283. A group starts where its
    // condition changes, so the query has to sort by address type. Fields are named both by their
    // display name ("IP Address") and by their column name (HOST_NAME).
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<TfrxReport Version=\"4.9\" ScriptText.Text=\"begin&#13;&#10;&#13;&#10;end.\">"
           "<Datasets><item DataSet=\"Tarnel_Data\" DataSetName=\"Tarnel_Data\"/></Datasets>"
           "<TfrxReportPage Name=\"Page1\" PaperWidth=\"148\" PaperHeight=\"210\" PaperSize=\"11\" LeftMargin=\"10\" "
           "RightMargin=\"10\" TopMargin=\"10\" BottomMargin=\"10\">"
           "<TfrxReportTitle Name=\"ReportTitle1\" Height=\"34\" Top=\"18\" Width=\"483\">"
           "<TfrxMemoView Name=\"Title\" Width=\"483\" Height=\"28\" Font.Height=\"-21\" Font.Name=\"Arial\" "
           "Font.Style=\"1\" HAlign=\"haCenter\" Memo.UTF8=\"Addresses by type\"/></TfrxReportTitle>"
           "<TfrxHeader Name=\"Header1\" Height=\"22\" Top=\"70\" Width=\"483\">"
           "<TfrxMemoView Name=\"H1\" Width=\"200\" Height=\"20\" Font.Style=\"1\" Color=\"15790320\" "
           "Frame.Typ=\"15\" Memo.UTF8=\"Address\"/>"
           "<TfrxMemoView Name=\"H2\" Left=\"200\" Width=\"283\" Height=\"20\" Font.Style=\"1\" Color=\"15790320\" "
           "Frame.Typ=\"15\" Memo.UTF8=\"Host\"/></TfrxHeader>"
           "<TfrxGroupHeader Name=\"GroupHeader1\" Height=\"22\" Top=\"110\" Width=\"483\" "
           "Condition=\"Tarnel_Data.&#34;Address Type&#34;\">"
           "<TfrxMemoView Name=\"G\" Width=\"483\" Height=\"20\" Font.Style=\"3\" "
           "Memo.UTF8=\"Type: [Tarnel_Data.&#34;Address Type&#34;]\"/></TfrxGroupHeader>"
           "<TfrxMasterData Name=\"MasterData1\" Height=\"18\" Top=\"150\" Width=\"483\" DataSet=\"Tarnel_Data\" "
           "DataSetName=\"Tarnel_Data\" RowCount=\"0\">"
           "<TfrxMemoView Name=\"F1\" Width=\"200\" Height=\"18\" DataField=\"IP Address\" DataSet=\"Tarnel_Data\" "
           "DataSetName=\"Tarnel_Data\" Memo.UTF8=\"[Tarnel_Data.&#34;IP Address&#34;]\"/>"
           "<TfrxMemoView Name=\"F2\" Left=\"200\" Width=\"283\" Height=\"18\" "
           "Memo.UTF8=\"[Tarnel_Data.&#34;HOST_NAME&#34;]\"/></TfrxMasterData>"
           "<TfrxGroupFooter Name=\"GroupFooter1\" Height=\"22\" Top=\"190\" Width=\"483\">"
           "<TfrxLineView Name=\"L\" Width=\"483\" Height=\"0\" Frame.Typ=\"4\"/>"
           "<TfrxMemoView Name=\"C\" Width=\"483\" Height=\"20\" HAlign=\"haRight\" "
           "Memo.UTF8=\"[COUNT(MasterData1)] addresses\"/></TfrxGroupFooter>"
           "<TfrxPageFooter Name=\"PageFooter1\" Height=\"22\" Top=\"260\" Width=\"483\">"
           "<TfrxMemoView Name=\"P\" Width=\"483\" Height=\"20\" HAlign=\"haRight\" "
           "Memo.UTF8=\"[Page#] of [TotalPages#]\"/></TfrxPageFooter>"
           "</TfrxReportPage></TfrxReport>";
}

QString ConsoleText(const QByteArray& line)
{
    // Strips what stands before the message: text without a tab that ends in a colon and three
    // digits, then one tab. The prefix cannot run past the first tab, so tabs within the message
    // stay. A line of another shape is returned whole and will then show up in a comparison.
    static const QRegularExpression shape(QStringLiteral("^[^\\t]+:\\d{3}\\t(.*)$"));
    const auto m = shape.match(QString::fromLocal8Bit(line));
    return m.hasMatch() ? m.captured(1) : QString::fromLocal8Bit(line);
}

QStringList ConsoleTexts(const QByteArray& out)
{
    QStringList texts;
    for (const QByteArray& line : SplitLines(out))
        texts << ConsoleText(line);
    return texts;
}

ProgramResult Tool(const QString& program, const QStringList& args)
{
    return RunProgram(program, args, {}, 120000);
}

// Gives each test a new embedded database with 150 addresses, a default collection in m_script and
// two folders. m_dir is the working folder of the program and holds the collections and named
// outputs; m_tmp is its temporary folder, kept apart so that a test can tell what the program put
// there by itself. Tests call run() with their switches and then check the exit code, the console
// texts and the files.
class QueryCollectionRun : public ::testing::Test {
protected:
    // Divides into 50 printers and 100 servers, and passes 100 so that an export prints one
    // progress line before it ends. Several tests name host-150, "50 addresses" or "100 addresses"
    // literally and have to change with it.
    static constexpr int kRows = 150;

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // folder that was not made.
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_tmp.isValid());
        m_db = FbTestDatabase::createEmbedded();
        m_db->createProductSchema();
        QStringList sql = {QStringLiteral(
            "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Main')")};
        for (int i = 1; i <= kRows; ++i)
            sql << QStringLiteral("insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, IP_ADDRESS, HOST_NAME, ADDRESS_TYPE) "
                                  "values (1, '010.000.%1.%2', 'host-%3.example.test', '%4')")
                       .arg(i / 100, 3, 10, QLatin1Char('0'))
                       .arg(i % 100, 3, 10, QLatin1Char('0'))
                       .arg(i, 3, 10, QLatin1Char('0'))
                       .arg(i % 3 == 0 ? QStringLiteral("Printer") : QStringLiteral("Server"));
        m_db->exec(sql);
        m_script = writeCollection("where ADDRESS_TYPE <> :SKIP");
    }

    // Writes a collection with one parameter, two reports and two exports, and returns its path.
    // The condition is pasted into the SQL as it stands. Callers keep :SKIP in it, since the
    // parameter is declared in each collection made here.
    QString writeCollection(const QByteArray& where,
                            const QByteArray& spec =
                                "TableType=teText\r\nFileName=out.csv\r\nSeparator=;\r\nAddTitle=True\r\nFlavour=x\r\n")
    {
        // The calls below follow the order of the file: head and body, parameters, reports,
        // exports. Moving one shifts everything after it.
        EqcWriter w;
        w.header(1).body("select IP_ADDRESS, HOST_NAME, ADDRESS_TYPE from ADDRESSES " + where
                             + " order by ADDRESS_TYPE, IP_ADDRESS",
                         "Addresses");
        // One parameter, SKIP. The text "none" equals no address type in the table, so the default
        // condition keeps all 150 rows.
        w.integer(1)
            .integer(1)
            .string("SKIP")
            .string("")
            .string("")
            .string("")
            .integer(1)
            .boolean(false)
            .string("none")
            .integer(0)
            .integer(0);
        // Broken is well-formed XML with the wrong root element, so it reaches the check of the
        // root and does not fail earlier as bad XML.
        w.integer(2).report("Summary", GroupedTemplate()).report("Broken", "<?xml version=\"1.0\"?><NotAReport/>");
        // Bare has no specification at all; CSV carries the one passed in.
        w.integer(2).exportWithout("Bare").exportWith("CSV", spec);
        // The counter gives each collection a name of its own, so a second one in a test does not
        // overwrite m_script.
        const QString path = m_dir.filePath(QStringLiteral("c%1.eqc").arg(m_n++));
        WriteWholeFile(path, w.bytes());
        return path;
    }

    // Runs dastrel in m_dir against the fixture's database. Both parameters are taken by value
    // because the switches and variables common to the runs are added to them here.
    ProgramResult run(QStringList args, QProcessEnvironment env = {})
    {
        // Static, so it is made on the first call and shared by all tests of the process.
        static QTemporaryDir runtime;
        // A runtime folder has to belong to its user alone, with mode 0700.
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        // A test may bring its own temporary folder, as the full disk test does; otherwise the
        // default report file lands in m_tmp.
        if (!env.contains(QStringLiteral("TMPDIR")))
            env.insert(QStringLiteral("TMPDIR"), m_tmp.path());
        // Set without a look at what the caller passed, unlike TMPDIR, so a test cannot set this
        // variable through env.
        env.insert(QStringLiteral("DASTREL_SMTPPASSWORD"), QString());
        args << QStringLiteral("-database") << m_db->path() << QStringLiteral("-username") << QStringLiteral("SYSDBA");
        // With m_dir as the working folder, a relative name such as out.csv in a specification
        // ends up there.
        return RunProgram(QStringLiteral("dastrel"), args, env, 120000, m_dir.path());
    }

    // Six pairs of switch and value, which is the full set a mail needs. The list stays flat, so a
    // test that drops a switch has to drop the value after it too. The password is passed in its
    // encoded form, made with the command line key.
    QStringList mailSwitches(int port, const QString& password = QStringLiteral("secret"))
    {
        return {QStringLiteral("-smtpto"),       QStringLiteral("ops@example.test"),
                QStringLiteral("-smtpfrom"),     QStringLiteral("dastrel@example.test"),
                QStringLiteral("-smtpserver"),   QStringLiteral("127.0.0.1"),
                QStringLiteral("-smtpuser"),     QStringLiteral("mailer"),
                QStringLiteral("-smtppassword"), HexXorEncode(password, CommandLineKey()),
                QStringLiteral("-smtpport"),     QString::number(port)};
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_tmp; // the run's temporary folder
    std::unique_ptr<FbTestDatabase> m_db;
    QString m_script;
    // Number of the next collection file. The derived fixture counts on with it for its own files.
    int m_n = 0;
};

// The first two console lines of a run that gets as far as the database. Tests put them in front
// of the texts they expect, or check that the first is absent.
const QStringList kConnected = {QStringLiteral("Connecting to database."), QStringLiteral("Connected to database.")};

} // namespace

TEST_F(QueryCollectionRun, ArgumentErrors)
{
    // The two port cases have values that look valid once cut short: 4294967321 is 2^32 + 25 and
    // would become 25 in 32 bits, and 70000 would become 4464 in 16 bits. Format and port errors
    // come before the collection is opened; a missing or unknown name can only be told after it.
    // An unknown export is reported with the same words as an unknown report.
    const struct {
        const char* what;
        QStringList args;
        QString last;
        bool opened; // the collection was opened before the error
    } kCases[] = {
        {"an export without a report format", {"-export", "CSV"}, "Invalid report format", false},
        {"an unknown format", {"-report", "Summary", "-reportformat", "rtf"}, "Invalid report format", false},
        {"neither report nor export", {"-reportformat", "pdf"}, "Missing report or export name", true},
        {"an unknown report", {"-report", "Nope", "-reportformat", "PDF"}, "Unable to find the report \"Nope\"", true},
        {"an unknown export", {"-export", "Nope", "-reportformat", "html"}, "Unable to find the report \"Nope\"", true},
        {"an SMTP port past 32 bits", {"-report", "Summary", "-reportformat", "pdf", "-smtpport", "4294967321"},
         "'4294967321' is not a valid integer value", false},
        {"an SMTP port past 65535", {"-report", "Summary", "-reportformat", "pdf", "-smtpport", "70000"},
         "'70000' is not a valid integer value", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto r = run(QStringList{QStringLiteral("-script"), m_script} + c.args);
        EXPECT_EQ(r.exitCode, 1);
        QStringList expected = kConnected;
        if (c.opened)
            expected << QStringLiteral("Opening query collection");
        expected << c.last;
        // The whole output is compared, so an extra line fails as much as a missing one.
        EXPECT_EQ(ConsoleTexts(r.out), expected);
        // The folder is shared by all the cases, so a file left by one also fails those after it.
        EXPECT_TRUE(QDir(m_tmp.path()).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(QueryCollectionRun, PdfReportInTheTemporaryFolderHoldsEveryRowAndThePageCount)
{
    // A report.pdf of someone else is left alone: the report takes the first free numbered name.
    WriteWholeFile(m_tmp.filePath(QStringLiteral("report.pdf")), "not ours");
    // A link planted under the next name is not followed either.
    const QString victim = m_dir.filePath(QStringLiteral("victim"));
    // The link's target does not exist, so a plain test for existence, which follows links, would
    // call the name free, and opening it would create the target.
    ASSERT_TRUE(QFile::link(victim, m_tmp.filePath(QStringLiteral("report1.pdf"))));
    // The collection spells the name "Summary": names are found whatever their case.
    const auto r = run({QStringLiteral("-script"), m_script, QStringLiteral("-report"), QStringLiteral("SUMMARY"),
                        QStringLiteral("-reportformat"), QStringLiteral("pdf")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    // The order counts here too. These six lines are the complete output of a report that is
    // neither mailed nor in trouble.
    const QStringList expected =
        kConnected
        + QStringList{QStringLiteral("Opening query collection"), QStringLiteral("Executing the query"),
                      QStringLiteral("Preparing report..."), QStringLiteral("Exporting report to pdf...")};
    EXPECT_EQ(ConsoleTexts(r.out), expected);
    EXPECT_EQ(ReadWholeFile(m_tmp.filePath(QStringLiteral("report.pdf"))), QByteArray("not ours"));
    EXPECT_FALSE(QFile::exists(victim));
    // report.pdf is taken by a file and report1.pdf by the link, which leaves number 2.
    const QString pdf = m_tmp.filePath(QStringLiteral("report2.pdf"));
    // Fatal, because the tools below have nothing to read without the file.
    ASSERT_TRUE(QFile::exists(pdf));

    const auto info = Tool(QStringLiteral("/usr/bin/pdfinfo"), {pdf});
    ASSERT_EQ(info.exitCode, 0) << info.err.toStdString();
    // The paper size of the template in points: 148 mm / 25.4 * 72 is 419.5 and 210 mm is 595.3.
    EXPECT_TRUE(info.out.contains("Page size:       420 x 595 pts (A5)")) << info.out.toStdString();
    const QRegularExpression pagesLine(QStringLiteral("Pages:\\s+(\\d+)"));
    // If the line is missing the capture is empty and toInt() gives 0, which fails the check
    // below.
    const int pages = pagesLine.match(QString::fromUtf8(info.out)).captured(1).toInt();
    // With a single page the checks of "1 of N" and "N of N" would be the same one.
    EXPECT_GT(pages, 1);

    // The switch -layout keeps texts that stand side by side on one line, and "-" sends the result
    // to standard output.
    const auto text = Tool(QStringLiteral("/usr/bin/pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    ASSERT_EQ(text.exitCode, 0);
    const QString t = QString::fromUtf8(text.out);
    // Looks for each host by name, so a row lost at a page or group break is reported with its
    // number.
    for (int i = 1; i <= kRows; ++i)
        EXPECT_TRUE(t.contains(QStringLiteral("host-%1.example.test").arg(i, 3, 10, QLatin1Char('0')))) << i;
    EXPECT_TRUE(t.contains(QStringLiteral("Addresses by type")));
    EXPECT_TRUE(t.contains(QStringLiteral("Type: Printer")));
    // The counts of the two groups: 150 / 3 printers, and the remaining 100 servers.
    EXPECT_TRUE(t.contains(QStringLiteral("50 addresses")));
    EXPECT_TRUE(t.contains(QStringLiteral("100 addresses")));
    // The first page has to show the final total, though the pages after it are laid out later.
    EXPECT_TRUE(t.contains(QStringLiteral("1 of %1").arg(pages)));
    // One arg() call fills both places, so 4 pages give "4 of 4".
    EXPECT_TRUE(t.contains(QStringLiteral("%1 of %1").arg(pages)));

    // A page to look at.
    Tool(QStringLiteral("/usr/bin/pdftoppm"),
         {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-f"), QStringLiteral("1"),
          QStringLiteral("-l"), QStringLiteral("1"), pdf, QDir(BinDir()).filePath(QStringLiteral("../report-page"))});
}

TEST_F(QueryCollectionRun, HtmlReportShowsTheRowsInABrowser)
{
    const QString html = m_dir.filePath(QStringLiteral("out.html"));
    const auto r =
        run({QStringLiteral("-script"), m_script, QStringLiteral("-report"), QStringLiteral("Summary"),
             QStringLiteral("-reportformat"), QStringLiteral("html"), QStringLiteral("-reportfilename"), html});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    ASSERT_TRUE(QFile::exists(html));
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    // The run and its file have been checked by now; only the look through a browser is skipped.
    if (chromium.isEmpty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    // Chromium does not start as root with its sandbox on. Its profile goes into the test's folder
    // and is removed with it.
    const QStringList common = {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                                QStringLiteral("--disable-gpu"),
                                QStringLiteral("--user-data-dir=") + m_dir.filePath(QStringLiteral("chromium"))};
    // Prints the document as the browser has parsed it, so the texts are found only if the page's
    // markup holds up.
    const auto dom =
        Tool(chromium, common + QStringList{QStringLiteral("--dump-dom"), QUrl::fromLocalFile(html).toString()});
    EXPECT_TRUE(dom.out.contains("host-001.example.test")) << dom.err.toStdString();
    EXPECT_TRUE(dom.out.contains("host-150.example.test"));
    EXPECT_TRUE(dom.out.contains("1 of "));
    // A picture for a person to look at; its result is not checked.
    Tool(chromium, common
                       + QStringList{QStringLiteral("--screenshot=")
                                         + QDir(BinDir()).filePath(QStringLiteral("../report-html.png")),
                                     QStringLiteral("--window-size=800,1000"), QUrl::fromLocalFile(html).toString()});
}

TEST_F(QueryCollectionRun, AnUnreadableTemplateFallsBackToAPlainTable)
{
    const QString pdf = m_dir.filePath(QStringLiteral("plain.pdf"));
    const auto r =
        run({QStringLiteral("-script"), m_script, QStringLiteral("-report"), QStringLiteral("Broken"),
             QStringLiteral("-reportformat"), QStringLiteral("pdf"), QStringLiteral("-reportfilename"), pdf});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QStringList texts = ConsoleTexts(r.out);
    // The six lines of a normal PDF report and one warning. Fatal, since the next check indexes
    // the seventh.
    ASSERT_EQ(texts.size(), 7) << texts.join(QLatin1Char('\n')).toStdString();
    // Only the beginning is compared; what follows the reason is left open.
    EXPECT_TRUE(texts[6].startsWith(
        QStringLiteral("WARNING: The report template cannot be read: its root element is not TfrxReport")));
    const auto text = Tool(QStringLiteral("/usr/bin/pdftotext"), {pdf, QStringLiteral("-")});
    // The plain table heads its columns with the display names and still holds the rows up to the
    // last.
    EXPECT_TRUE(text.out.contains("IP Address"));
    EXPECT_TRUE(text.out.contains("host-150.example.test"));
}

TEST_F(QueryCollectionRun, MailedReportCarriesTheSubjectAndBodyAndIsThenDeleted)
{
    // Made before the run, because its port goes into the switches.
    SmtpSink sink;
    const QString pdf = m_dir.filePath(QStringLiteral("mailed.pdf"));
    const auto r =
        run(QStringList{QStringLiteral("-script"), m_script, QStringLiteral("-report"), QStringLiteral("Summary"),
                        QStringLiteral("-reportformat"), QStringLiteral("pdf"), QStringLiteral("-reportfilename"), pdf}
            + mailSwitches(sink.port()));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QStringList texts = ConsoleTexts(r.out);
    // Counted from the end, so the lines of the report itself do not matter here.
    EXPECT_EQ(texts.mid(texts.size() - 2),
              (QStringList{QStringLiteral("Sending report via email"), QStringLiteral("Email sent successfully")}));
    const auto mails = sink.waitFor(1);
    ASSERT_EQ(mails.size(), 1);
    // The brackets hold the collection's title and the report's name. The part after the dash is
    // not compared.
    EXPECT_TRUE(MailHeader(mails[0], "Subject").startsWith(QStringLiteral("Tarnel V3 Report [Addresses/Summary] - ")));
    const QString body = QString::fromUtf8(mails[0]);
    EXPECT_TRUE(body.contains(QStringLiteral("Please find attached your Tarnel report:")));
    // "Report Name" carries the title of the collection, and "Report Type" the name of the report
    // in it.
    EXPECT_TRUE(body.contains(QStringLiteral("  Report Name: Addresses")));
    EXPECT_TRUE(body.contains(QStringLiteral("  Report Type: Summary")));
    EXPECT_TRUE(body.contains(QStringLiteral("  Generated: ")));
    EXPECT_TRUE(body.contains(QStringLiteral("  Total Records: %1").arg(kRows)));
    EXPECT_TRUE(body.contains(QStringLiteral("mailed.pdf")));
    // A sent report is removed even though its path was given by a switch. A failed send keeps the
    // file instead.
    EXPECT_FALSE(QFile::exists(pdf));
}

TEST_F(QueryCollectionRun, NoMailForAnEmptyResultWithSendIfEmptyNoOrWithoutEverySwitch)
{
    SmtpSink sink;
    // No address has the type 'none', so the query gives no rows. The second half of the condition
    // is there only to keep the parameter in use.
    const QString empty = writeCollection("where ADDRESS_TYPE = 'none' and ADDRESS_TYPE <> :SKIP");
    const QString pdf = m_dir.filePath(QStringLiteral("empty.pdf"));
    const QStringList base = {QStringLiteral("-script"),         empty,
                              QStringLiteral("-report"),         QStringLiteral("Summary"),
                              QStringLiteral("-reportformat"),   QStringLiteral("pdf"),
                              QStringLiteral("-reportfilename"), pdf};
    // The value is in capitals here, and it still holds the mail back.
    auto r = run(base + mailSwitches(sink.port()) + QStringList{QStringLiteral("-sendifempty"), QStringLiteral("NO")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_FALSE(ConsoleTexts(r.out).contains(QStringLiteral("Sending report via email")));
    // A report that is not mailed is not deleted either.
    EXPECT_TRUE(QFile::exists(pdf));

    // Five of the six switches: no mail and no error.
    QStringList five = mailSwitches(sink.port());
    // The value goes first, while its switch can still be found in front of it. The other way
    // round, the value would be left without anything to find it by.
    five.removeAt(five.indexOf(QStringLiteral("-smtpuser")) + 1);
    five.removeAt(five.indexOf(QStringLiteral("-smtpuser")));
    // Writes to the same path as the run before, so a file that already exists under the given
    // name is also covered.
    r = run(base + five);
    EXPECT_EQ(r.exitCode, 0);

    // Any other value sends, and the record line shows 0.
    r = run(base + mailSwitches(sink.port()) + QStringList{QStringLiteral("-sendifempty"), QStringLiteral("yes")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const auto mails = sink.waitFor(1);
    // The sink has served all three runs, so a single mail also shows that the first two sent
    // none.
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(QString::fromUtf8(mails[0]).contains(QStringLiteral("  Total Records: 0")));
}

TEST_F(QueryCollectionRun, AFailedSendKeepsTheReportAndSaysWhere)
{
    // A port nobody listens on: bound and closed again.
    QTcpServer probe;
    // Without a port number the system picks a free one, and closing the probe leaves that port
    // without a listener.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();
    const auto r = run(QStringList{QStringLiteral("-script"), m_script, QStringLiteral("-report"),
                                   QStringLiteral("Summary"), QStringLiteral("-reportformat"), QStringLiteral("html")}
                       + mailSwitches(port));
    // The report itself succeeded; the failed mail alone makes the exit code 1.
    EXPECT_EQ(r.exitCode, 1);
    const QString kept = m_tmp.filePath(QStringLiteral("report.html"));
    EXPECT_TRUE(QFile::exists(kept));
    // The message has to give the full path, since the user did not choose the file's name or
    // folder here.
    EXPECT_TRUE(ConsoleTexts(r.out).contains(QStringLiteral("The report was not sent and is kept as %1").arg(kept)))
        << r.out.toStdString();
}

TEST_F(QueryCollectionRun, ExportWritesBelowTheWorkingFolderWithProgress)
{
    // The export is stored as "CSV", so its name too is matched without regard to case. A report
    // format has to be given even for an export, although the text file does not depend on it.
    const auto r = run({QStringLiteral("-script"), m_script, QStringLiteral("-export"), QStringLiteral("csv"),
                        QStringLiteral("-reportformat"), QStringLiteral("pdf")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    // 150 rows pass 100 once, which gives one progress line; the last line has the full count. The
    // warning names Flavour, the made-up setting of the default specification.
    const QStringList expected =
        kConnected
        + QStringList{
            QStringLiteral("Opening query collection"),
            QStringLiteral("Executing the query"),
            QStringLiteral("Exporting data..."),
            QStringLiteral("WARNING: The export specification holds settings this build does not use: Flavour"),
            QStringLiteral("Exported 100 records..."),
            QStringLiteral("Finished exporting 150 record(s)")};
    EXPECT_EQ(ConsoleTexts(r.out), expected);
    const QList<QByteArray> lines = ReadWholeFile(m_dir.filePath(QStringLiteral("out.csv"))).split('\n');
    // Guards the two lines indexed below.
    ASSERT_GE(lines.size(), 3);
    // Splitting at the line feed leaves the carriage return at the end of each line. The titles
    // are display names, not column names.
    EXPECT_EQ(lines[0], QByteArray("IP Address;Host Name;Address Type\r"));
    // Printer sorts before Server, and row 3 is the first printer.
    EXPECT_EQ(lines[1], QByteArray("010.000.000.003;host-003.example.test;Printer\r"));
    // One title line, 150 rows, and the empty piece after the last line feed: 152.
    EXPECT_EQ(lines.size(), kRows + 2);

    // Both names given: the report is made, the export name is ignored.
    const QString pdf = m_dir.filePath(QStringLiteral("both.pdf"));
    const auto both = run({QStringLiteral("-script"), m_script, QStringLiteral("-export"), QStringLiteral("csv"),
                           QStringLiteral("-report"), QStringLiteral("Summary"), QStringLiteral("-reportformat"),
                           QStringLiteral("pdf"), QStringLiteral("-reportfilename"), pdf});
    EXPECT_EQ(both.exitCode, 0);
    EXPECT_TRUE(QFile::exists(pdf));
    // The export's own line must be absent, which shows that it was not run beside the report.
    EXPECT_FALSE(ConsoleTexts(both.out).contains(QStringLiteral("Exporting data...")));
}

TEST_F(QueryCollectionRun, ATargetThatIsNoRegularFileIsRefusedAndLeftAsItWas)
{
    // Gives the path in the local encoding for the system calls. The temporary array lives until
    // the call it is passed to has returned.
    const auto native = [](const QString& p) { return p.toLocal8Bit(); };
    const QString fifo = m_dir.filePath(QStringLiteral("fifo"));
    // Opening a FIFO for writing waits until someone reads it. Nobody does here, so the refusal
    // has to come before the file is opened in that way, or the run hangs.
    ASSERT_EQ(::mkfifo(native(fifo).constData(), 0600), 0);
    const QString folder = m_dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // A device node of the test's own, in the test's own folder.
    const QString device = m_dir.filePath(QStringLiteral("null-device"));
    // Only root may make device nodes, and mknod is not tried otherwise. It can fail for root too,
    // for example in a container, and then the case is left out.
    const bool haveDevice =
        ::geteuid() == 0 && ::mknod(native(device).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const QString block = m_dir.filePath(QStringLiteral("block-device"));
    const bool haveBlock =
        haveDevice && ::mknod(native(block).constData(), S_IFBLK | 0600, makedev(7, 250)) == 0;
    if (!haveDevice)
        std::printf("no device node case: mknod needs root\n");
    // The path is absolute, so the export aims at the FIFO and not at a file in the working
    // folder.
    const QString exportToFifo =
        writeCollection("where ADDRESS_TYPE <> :SKIP", "TableType=teText\r\nFileName=" + fifo.toLocal8Bit() + "\r\n");
    const QStringList report = {QStringLiteral("-script"), m_script, QStringLiteral("-report"),
                                QStringLiteral("Summary"), QStringLiteral("-reportformat"), QStringLiteral("pdf")};
    // A report or export target is refused after the connection is made; a log file is refused
    // before it, as the log has to be open from the start.
    const struct {
        const char* what;
        QStringList args;
        QString target;
        bool connects; // the refusal comes after the connection
    } kCases[] = {
        {"a report to a FIFO", report + QStringList{QStringLiteral("-reportfilename"), fifo}, fifo, true},
        {"a report to a folder", report + QStringList{QStringLiteral("-reportfilename"), folder}, folder, true},
        {"a report to a device node", report + QStringList{QStringLiteral("-reportfilename"), device}, device, true},
        {"an export to a FIFO",
         {QStringLiteral("-script"), exportToFifo, QStringLiteral("-export"), QStringLiteral("CSV"),
          QStringLiteral("-reportformat"), QStringLiteral("pdf")},
         fifo,
         true},
        // It would block every log line of the run.
        {"a log file that is a FIFO", report + QStringList{QStringLiteral("-logfile"), fifo}, fifo, false},
        {"a log file that is a folder", report + QStringList{QStringLiteral("-logfile"), folder}, folder, false},
        {"a log file that is a block device", report + QStringList{QStringLiteral("-logfile"), block}, block, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Both device cases stay in the table and are passed over here if the node could not be
        // made.
        if ((c.target == device && !haveDevice) || (c.target == block && !haveBlock))
            continue;
        struct stat before {};
        // lstat looks at the entry itself, so an entry replaced by a link would be noticed.
        ASSERT_EQ(::lstat(native(c.target).constData(), &before), 0);
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
        const QStringList texts = ConsoleTexts(r.out);
        // value() gives an empty string for an index out of range, so a run without output fails
        // the comparison and does not stop the test program. Both places in the message are filled
        // by the one arg().
        EXPECT_EQ(texts.value(texts.size() - 1),
                  QStringLiteral("Cannot write file \"%1\". \"%1\" is not a regular file.").arg(c.target));
        EXPECT_EQ(texts.contains(kConnected.first()), c.connects);
        struct stat after {};
        ASSERT_EQ(::lstat(native(c.target).constData(), &after), 0);
        // The mode includes the type of the file, so a FIFO turned into a regular file shows here.
        EXPECT_EQ(after.st_mode, before.st_mode);
        // The same inode means that the entry was not removed and made anew under its old name.
        EXPECT_EQ(after.st_ino, before.st_ino);
        // The device number, which matters for the device nodes.
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        // Nothing written beside it either.
        EXPECT_TRUE(QDir(m_dir.path()).entryList({QStringLiteral(".*part")}, QDir::Files | QDir::Hidden).isEmpty());
    }
}

TEST_F(QueryCollectionRun, TheDefaultReportFileIsReadableByItsOwnerOnly)
{
    // Even under a umask that hides nothing.
    const mode_t saved = ::umask(0);
    const auto r = run({QStringLiteral("-script"), m_script, QStringLiteral("-report"), QStringLiteral("Summary"),
                        QStringLiteral("-reportformat"), QStringLiteral("html")});
    ::umask(saved);
    // The old umask is back before the first check, so a failing one cannot leave it changed for
    // later tests.
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QString html = m_tmp.filePath(QStringLiteral("report.html"));
    struct stat st {};
    ASSERT_EQ(::stat(html.toLocal8Bit().constData(), &st), 0);
    // The mask drops the type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
    EXPECT_TRUE(ReadWholeFile(html).contains("host-150.example.test"));
}

TEST_F(QueryCollectionRun, AFullDiskFailsTheRunAndLeavesNoPartialFile)
{
    // Declares small, the folder of a file system that has too little room for the files written
    // below.
    TARNEL_REQUIRE_SMALL_FS(small, 4 * 1024);
    const QString csv = small.filePath(QStringLiteral("out.csv"));
    const QString exportToSmall =
        writeCollection("where ADDRESS_TYPE <> :SKIP", "TableType=teText\r\nFileName=" + csv.toLocal8Bit() + "\r\n");
    const QStringList report = {QStringLiteral("-script"), m_script, QStringLiteral("-report"),
                                QStringLiteral("Summary")};
    // Covers the ways a file is written: the name the program chooses, a named PDF, a named HTML
    // file and an export. The target is the path the error has to name.
    const struct {
        const char* what;
        QStringList args;
        QString target;
        bool inTemporaryFolder; // the run's temporary folder is the small one
    } kCases[] = {
        {"the default report file",
         report + QStringList{QStringLiteral("-reportformat"), QStringLiteral("pdf")},
         small.filePath(QStringLiteral("report.pdf")),
         true},
        {"a named PDF report",
         report + QStringList{QStringLiteral("-reportformat"), QStringLiteral("pdf"), QStringLiteral("-reportfilename"),
                              small.filePath(QStringLiteral("named.pdf"))},
         small.filePath(QStringLiteral("named.pdf")),
         false},
        {"a named HTML report",
         report + QStringList{QStringLiteral("-reportformat"), QStringLiteral("html"),
                              QStringLiteral("-reportfilename"), small.filePath(QStringLiteral("named.html"))},
         small.filePath(QStringLiteral("named.html")),
         false},
        {"an export",
         {QStringLiteral("-script"), exportToSmall, QStringLiteral("-export"), QStringLiteral("CSV"),
          QStringLiteral("-reportformat"), QStringLiteral("pdf")},
         csv,
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        QProcessEnvironment env;
        // run() leaves a TMPDIR that is already set alone, so only this case moves the temporary
        // folder to the small file system.
        if (c.inTemporaryFolder)
            env.insert(QStringLiteral("TMPDIR"), small.path());
        const auto r = run(c.args, env);
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
        // The last line has to give both the path and the system's reason. value() covers output
        // without lines.
        EXPECT_EQ(ConsoleTexts(r.out).value(ConsoleTexts(r.out).size() - 1),
                  QStringLiteral("Cannot write file \"%1\". No space left on device").arg(c.target));
        // Checked after each case, because a file left behind would also take room from the next
        // one.
        EXPECT_TRUE(small.entries().isEmpty()) << small.entries().join(' ').toStdString();
    }
}

TEST_F(QueryCollectionRun, AWindowsFileNameOfTheSpecificationLandsInTheWorkingFolder)
{
    // last is a pattern whose %1 is the path in written. For a drive or UNC path just the part
    // after the last backslash counts, so C:\Exports\hosts.csv becomes hosts.csv in the working
    // folder, with a note to the user. A relative path keeps its folder and needs no note. The
    // path to :colon.csv is joined by hand because Qt takes a name that starts with a colon as
    // absolute, and filePath() would return it without the folder.
    const struct {
        const char* what;
        QByteArray fileName;
        QString written; // empty: the run fails
        QString last;
    } kCases[] = {
        {"a drive letter", "C:\\Exports\\hosts.csv", m_dir.filePath(QStringLiteral("hosts.csv")),
         QStringLiteral("The export was written to %1 (the specification names C:\\Exports\\hosts.csv)")},
        {"a UNC path", "\\\\files\\share\\unc.csv", m_dir.filePath(QStringLiteral("unc.csv")),
         QStringLiteral("The export was written to %1 (the specification names \\\\files\\share\\unc.csv)")},
        {"a drive letter before a name starting with a colon", "C::colon.csv",
         m_dir.path() + QStringLiteral("/:colon.csv"),
         QStringLiteral("The export was written to %1 (the specification names C::colon.csv)")},
        {"a relative Windows folder", "sub\\rel.csv", m_dir.filePath(QStringLiteral("sub/rel.csv")), QString()},
        {"a folder without a file", "C:\\Exports\\", QString(),
         QStringLiteral("The export specification names no file.")},
    };
    // Made before the runs, as the relative case expects its file inside this folder.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("sub")));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The file name is part of the specification, so each case needs a collection of its own.
        const QString script =
            writeCollection("where ADDRESS_TYPE <> :SKIP", "TableType=teText\r\nFileName=" + c.fileName + "\r\n");
        const auto r = run({QStringLiteral("-script"), script, QStringLiteral("-export"), QStringLiteral("CSV"),
                            QStringLiteral("-reportformat"), QStringLiteral("pdf")});
        const QStringList texts = ConsoleTexts(r.out);
        // The folder without a file name is the case that must fail, and its message is compared
        // as it stands.
        if (c.written.isEmpty()) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(texts.value(texts.size() - 1), c.last);
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        // 150 rows and a title line, which is written although this specification has no AddTitle
        // setting.
        EXPECT_EQ(ReadWholeFile(c.written).count('\n'), kRows + 1);
        if (!c.last.isEmpty()) {
            // The note about the other place comes just before the closing count, hence the last
            // but one line.
            EXPECT_EQ(texts.value(texts.size() - 2), c.last.arg(c.written));
        }
        EXPECT_EQ(texts.value(texts.size() - 1), QStringLiteral("Finished exporting %1 record(s)").arg(kRows));
    }
    // No file of a Windows name in the working folder.
    for (const QString& name : QDir(m_dir.path()).entryList(QDir::Files))
        EXPECT_FALSE(name.contains(QLatin1Char('\\'))) << name.toStdString();

    // An export without a specification names no file.
    const auto bare = run({QStringLiteral("-script"), m_script, QStringLiteral("-export"), QStringLiteral("Bare"),
                           QStringLiteral("-reportformat"), QStringLiteral("pdf")});
    EXPECT_EQ(bare.exitCode, 1);
    // The same message as for a name that ends in a backslash: both leave no file to write to.
    EXPECT_EQ(ConsoleTexts(bare.out).value(ConsoleTexts(bare.out).size() - 1),
              QStringLiteral("The export specification names no file."));
}

namespace {

// Timestamps about the spring change of Berlin's clocks (02:00 to 03:00 on 2024-03-31), a date at the end of
// the range and a Null one, exact numbers of every width, host names and a control character.
const QStringList kValueRows = {
    QStringLiteral("create table VALS (ID integer, START_AT timestamp, END_AT timestamp, SEEN date, HOST "
                   "varchar(40), AMOUNT numeric(18,2), FINE numeric(18,4), BIG bigint, NOTE varchar(20))"),
    QStringLiteral("insert into VALS values (1, '2024-03-31 01:30:00', '2024-03-31 03:30:00', '2024-06-28', "
                   "'h9.s2.site5.test', 98765432109876.54, 12345678901234.5678, 9007199254740993, "
                   "'ctl' || ascii_char(1) || 'x')"),
    QStringLiteral("insert into VALS values (2, '2024-03-31 02:30:00', '2024-06-30 11:00:00', '9999-12-31', "
                   "'h1.s0.site3.test', 0.01, 0.0001, 1, 'plain')"),
    QStringLiteral("insert into VALS values (3, '2024-06-27 16:00:00', '2024-06-27 16:30:00', null, "
                   "'h5.s1.site4.test', -0.05, 1, -2, null)"),
};

// The number is both the position and part of the memo's name. The text goes into an attribute
// without any escaping, so the caller has to pass it escaped already.
QByteArray ValueMemo(int top, const QByteArray& text, const QByteArray& kind = {}, const QByteArray& format = {})
{
    QByteArray memo = "<TfrxMemoView Name=\"M" + QByteArray::number(top) + "\" Top=\"" + QByteArray::number(top)
                      + "\" Width=\"1000\" Height=\"18\" Memo.UTF8=\"" + text + "\"";
    // The format is written only together with a kind; a format without a kind is dropped.
    if (!kind.isEmpty())
        memo += " DisplayFormat.Kind=\"" + kind + "\" DisplayFormat.FormatStr=\"" + format + "\"";
    return memo + "/>";
}

QByteArray ValuesTemplate()
{
    const QByteArray f = "Tarnel_Data.&#34;";
    // field("ID") gives &lt;Tarnel_Data.&#34;ID&#34;&gt;, which the XML reader turns into
    // <Tarnel_Data."ID">, the form of a field inside an expression.
    const auto field = [&](const char* name) { return "&lt;" + f + name + "&#34;&gt;"; };
    // Each memo starts with the row's number or host, so the test can find the text of one row by
    // its full content. "+ 0" makes BIG pass through the engine's arithmetic instead of being
    // printed directly. The summary holds the totals, with one sum over a date that cannot be
    // calculated. The tops go in steps of 18, the height of a memo, and stay within their band:
    // the last one in the master data ends at 126 of 130.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<TfrxReport Version=\"4.9\"><TfrxReportPage Name=\"Page1\" PaperWidth=\"420\" PaperHeight=\"297\">"
           "<TfrxMasterData Name=\"MasterData1\" Height=\"130\" DataSetName=\"Tarnel_Data\">"
           + ValueMemo(0, "R[" + field("ID") + "] at [" + field("START_AT") + "]", "fkDateTime", "yyyy-mm-dd hh:nn:ss")
           // A numeric format applies to every number of its memo: these are named by their host.
           + ValueMemo(18, "[" + field("HOST") + "] days [" + field("END_AT") + " - " + field("START_AT") + "]",
                       "fkNumeric", "%2.6f")
           + ValueMemo(36, "R[" + field("ID") + "] exact [" + field("AMOUNT") + "] [" + field("FINE") + "] ["
                               + field("BIG") + " + 0]")
           + ValueMemo(54, "[" + field("HOST") + "] f [" + field("AMOUNT") + "]", "fkNumeric", "%2.2f")
           + ValueMemo(72, "[" + field("HOST") + "] g [" + field("AMOUNT") + "]", "fkNumeric", "#,##0.00")
           + ValueMemo(90, "R[" + field("ID") + "] seen [IIF(" + field("SEEN") + " &lt; " + field("END_AT")
                               + ", 'before', IIF(" + field("SEEN") + " &gt;= " + field("END_AT")
                               + ", 'after', 'neither'))] d[" + field("SEEN") + " - " + field("END_AT") + "]")
           + ValueMemo(108, "R[" + field("ID") + "] next [" + field("SEEN") + " + 1]", "fkDateTime", "yyyy-mm-dd")
           + "</TfrxMasterData><TfrxReportSummary Name=\"S\" Height=\"80\">"
           + ValueMemo(0, "dates [MIN(" + field("END_AT") + ",MasterData1)] [MAX(" + field("END_AT") + ",MasterData1)]",
                       "fkDateTime", "yyyy-mm-dd hh:nn:ss")
           + ValueMemo(18, "hosts [MIN(" + field("HOST") + ",MasterData1)] [MAX(" + field("HOST") + ",MasterData1)]")
           + ValueMemo(36, "sum [SUM(" + field("AMOUNT") + ",MasterData1)]", "fkNumeric", "#,##0.00")
           + ValueMemo(54, "bad [SUM(" + field("END_AT") + ",MasterData1)]")
           + "</TfrxReportSummary></TfrxReportPage></TfrxReport>";
}

// Lines of "set heading off" output, as isql-fb gives them.
QStringList IsqlLines(const QString& database, const QString& sql)
{
    // The folder and the input file are removed when the function returns.
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("q.sql"));
    // The statement passed in has to end with its own semicolon.
    WriteWholeFile(input, ("set heading off; " + sql + "\n").toUtf8());
    const auto r = Tool(QStringLiteral("/usr/bin/isql-fb"), {QStringLiteral("-q"), QStringLiteral("-user"),
                                                             QStringLiteral("SYSDBA"), QStringLiteral("-i"), input,
                                                             database});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList lines;
    // Blank lines and the padding of columns are dropped, so one line is left for each row.
    for (const QByteArray& line : SplitLines(r.out))
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line).trimmed();
    return lines;
}

// A number with thousands separated by commas, as "#,##0.00" writes it.
QString Grouped(QString number)
{
    // With a minus sign the first digit is at index 1, and no comma may go directly after the
    // sign: -123.45 stays as it is.
    const qsizetype first = number.startsWith(QLatin1Char('-')) ? 1 : 0;
    // Works from the point to the left, so an insertion does not move the places still to come. In
    // 98765432109876.54 the point is at 14, and commas go in at 11, 8, 5 and 2, which gives
    // 98,765,432,109,876.54. Without a point the number is returned unchanged.
    for (qsizetype at = number.indexOf(QLatin1Char('.')) - 3; at > first; at -= 3)
        number.insert(at, QLatin1Char(','));
    return number;
}

// The texts of an HTML report, tag by tag.
QStringList HtmlTexts(const QByteArray& html)
{
    // Takes each piece of text between two tags and leaves out empty ones. The tests then look for
    // whole entries of the list, not for parts of a longer text.
    static const QRegularExpression text(QStringLiteral(">([^<>]+)<"));
    QStringList out;
    // The ampersand is decoded last. Done first, it would turn &amp;lt; into &lt; and then into
    // "<", which the page does not show.
    for (auto it = text.globalMatch(QString::fromUtf8(html)); it.hasNext();)
        out << it.next()
                   .captured(1)
                   .replace(QLatin1String("&lt;"), QLatin1String("<"))
                   .replace(QLatin1String("&gt;"), QLatin1String(">"))
                   .replace(QLatin1String("&quot;"), QLatin1String("\""))
                   .replace(QLatin1String("&amp;"), QLatin1String("&"));
    return out;
}

// Adds a table whose values are hard to carry over unchanged, and runs the program in a time zone
// where one of the stored times does not exist. The tests compare the result with what the
// database itself answers.
class QueryCollectionValues : public QueryCollectionRun {
protected:
    void SetUp() override
    {
        // Has to come first: it makes the database the next lines use.
        QueryCollectionRun::SetUp();
        m_db->exec({kValueRows.first()}); // its own transaction, before rows go in
        m_db->exec(kValueRows.mid(1));
    }

    QString valuesCollection(const QByteArray& spec)
    {
        EqcWriter w;
        // The query has no parameter, so the count has to be 0 here.
        w.header(1).body("select * from VALS order by ID", "Values").noParams();
        w.integer(1).report("Values", ValuesTemplate());
        w.integer(1).exportWith("Out", spec);
        // The prefix v keeps these files apart from those of the base class, which share the
        // counter.
        const QString path = m_dir.filePath(QStringLiteral("v%1.eqc").arg(m_n++));
        WriteWholeFile(path, w.bytes());
        return path;
    }

    // A run as cron starts it on a machine whose clock is Berlin's.
    ProgramResult runInBerlin(const QStringList& args)
    {
        QProcessEnvironment env;
        // Set for the program alone; the test process stays in its own zone.
        env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
        return run(args, env);
    }
};

} // namespace

TEST_F(QueryCollectionValues, AReportShowsEveryValueAsTheDatabaseHoldsIt)
{
    const QString html = m_dir.filePath(QStringLiteral("values.html"));
    const auto r = runInBerlin({QStringLiteral("-script"), valuesCollection("TableType=teText\r\nFileName=x.csv\r\n"),
                                QStringLiteral("-report"), QStringLiteral("Values"), QStringLiteral("-reportformat"),
                                QStringLiteral("html"), QStringLiteral("-reportfilename"), html});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QStringList texts = HtmlTexts(ReadWholeFile(html));

    // What SQL gives for the same rows.
    const QStringList rows = IsqlLines(
        m_db->path(), QStringLiteral("select ID || '|' || HOST || '|' || START_AT || '|' || datediff(second from "
                                     "START_AT to END_AT) || '|' || AMOUNT || '|' || FINE || '|' || (BIG + 0) from VALS "
                                     "order by ID;"));
    ASSERT_EQ(rows.size(), 3);
    for (const QString& row : rows) {
        const QStringList v = row.split(QLatin1Char('|'));
        // No value may contain the separator; otherwise the parts would no longer fit their
        // indexes.
        ASSERT_EQ(v.size(), 7) << row.toStdString();
        SCOPED_TRACE(row.toStdString());
        const QString id = v[0];
        const QString host = v[1];
        // The first 19 characters end with the seconds, as the memo's format does.
        EXPECT_TRUE(texts.contains(QStringLiteral("R%1 at %2").arg(id, v[2].left(19))));
        // Seconds turned into days with six decimals, as "%2.6f" writes them: 7200 / 86400 gives
        // 0.083333.
        EXPECT_TRUE(texts.contains(
            QStringLiteral("%1 days %2").arg(host, QString::number(v[3].toDouble() / 86400.0, 'f', 6))));
        // Compared as text, digit by digit. 9007199254740993 is 2^53 + 1, which a double cannot
        // hold, so a detour through floating point would show as ...992.
        EXPECT_TRUE(texts.contains(QStringLiteral("R%1 exact %2 %3 %4").arg(id, v[4], v[5], v[6])));
        EXPECT_TRUE(texts.contains(QStringLiteral("%1 f %2").arg(host, v[4])));
        // The same amount with commas, which covers both the largest value and -0.05, where none
        // is needed.
        EXPECT_TRUE(texts.contains(QStringLiteral("%1 g %2").arg(host, Grouped(v[4]))));
    }
    // A Null date has no order and no difference; past the last date is an error, shown as written.
    EXPECT_TRUE(texts.contains(QStringLiteral("R1 seen after d%1").arg(88 + 20.5 / 24, 0, 'g', 15)))
        << texts.join('\n').toStdString();
    // Neither comparison holds for a Null, so the inner IIF ends in its last branch, and the
    // difference leaves nothing after the "d".
    EXPECT_TRUE(texts.contains(QStringLiteral("R3 seen neither d")));
    EXPECT_TRUE(texts.contains(QStringLiteral("R1 next 2024-06-29")));
    // 9999-12-31 plus one day has no result, so the memo shows the expression in its brackets.
    EXPECT_TRUE(texts.contains(QStringLiteral("R2 next [<Tarnel_Data.\"SEEN\"> + 1]")));

    // The totals again come from SQL, so the report's MIN and MAX are checked on dates and texts,
    // and SUM on exact amounts.
    const QStringList totals = IsqlLines(
        m_db->path(), QStringLiteral("select min(END_AT) || '|' || max(END_AT) || '|' || min(HOST) || '|' || max(HOST) "
                                     "|| '|' || sum(AMOUNT) from VALS;"));
    ASSERT_EQ(totals.size(), 1);
    const QStringList t = totals[0].split(QLatin1Char('|'));
    ASSERT_EQ(t.size(), 5);
    EXPECT_TRUE(texts.contains(QStringLiteral("dates %1 %2").arg(t[0].left(19), t[1].left(19))))
        << texts.join('\n').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("hosts %1 %2").arg(t[2], t[3])));
    EXPECT_TRUE(texts.contains(QStringLiteral("sum %1").arg(Grouped(t[4]))));
    // The dates have no sum, and the expression stays in the report as it was written.
    EXPECT_TRUE(texts.contains(QStringLiteral("bad [SUM(<Tarnel_Data.\"END_AT\">,MasterData1)]")));

    // One warning line names both.
    QStringList warnings;
    for (const QString& line : ConsoleTexts(r.out))
        if (line.startsWith(QLatin1String("WARNING")))
            warnings << line;
    // Two expressions fail, the sum and the day past the range, yet the user gets one line for
    // both.
    ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings[0].contains(QLatin1String("[SUM(<Tarnel_Data.\"END_AT\">,MasterData1)]")));
    EXPECT_TRUE(warnings[0].contains(QLatin1String("is not a number")));
    EXPECT_TRUE(warnings[0].contains(QLatin1String("the date leaves the range")));
}

TEST_F(QueryCollectionValues, ExportsHoldEveryValueAndNoCharacterTheirFormatCannot)
{
    const QString csv = m_dir.filePath(QStringLiteral("values.csv"));
    const auto text = runInBerlin({QStringLiteral("-script"),
                                   valuesCollection("TableType=teText\r\nFileName=" + csv.toUtf8() + "\r\nSeparator=;\r\n"),
                                   QStringLiteral("-export"), QStringLiteral("Out"), QStringLiteral("-reportformat"),
                                   QStringLiteral("pdf")});
    EXPECT_EQ(text.exitCode, 0) << text.out.toStdString();
    // The hour the clocks skip in Berlin is a time like any other in the database.
    const QByteArray rows = ReadWholeFile(csv);
    // The line feed in front and the carriage return behind make this a comparison of the whole
    // row, not of a part of it.
    EXPECT_TRUE(rows.contains("\n2;2024-03-31 02:30:00.000;2024-06-30 11:00:00.000;9999-12-31;h1.s0.site3.test;0.01;"
                              "0.0001;1;plain\r"))
        << rows.data();

    // Both formats go through the same checks; only the parser mode of xmllint differs.
    const struct {
        const char* type;
        const char* file;
        QStringList lint; // xmllint's arguments before the file
    } kFormats[] = {
        {"teHTML", "values.html", {QStringLiteral("--html"), QStringLiteral("--noout")}},
        {"teXML", "values.xml", {QStringLiteral("--noout")}},
    };
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.type);
        const QString path = m_dir.filePath(QLatin1String(f.file));
        const auto r = runInBerlin({QStringLiteral("-script"),
                                    valuesCollection(QByteArray("TableType=") + f.type + "\r\nFileName=" + path.toUtf8()
                                                     + "\r\n"),
                                    QStringLiteral("-export"), QStringLiteral("Out"), QStringLiteral("-reportformat"),
                                    QStringLiteral("pdf")});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        const QByteArray bytes = ReadWholeFile(path);
        // The three bytes are U+FFFD in UTF-8, in the place of the control character between "ctl"
        // and "x".
        EXPECT_TRUE(bytes.contains("ctl\xEF\xBF\xBDx")) << bytes.data();
        for (const char c : bytes)
            EXPECT_TRUE(uchar(c) >= 0x20 || c == '\n' || c == '\r' || c == '\t') << int(c);
        EXPECT_TRUE(bytes.contains("2024-03-31 02:30:00.000"));
        const auto lint = Tool(QStringLiteral("/usr/bin/xmllint"), f.lint + QStringList{path});
        EXPECT_EQ(lint.exitCode, 0) << lint.err.toStdString();
        // Messages count as failures too, even when the exit code is 0.
        EXPECT_TRUE(lint.err.isEmpty()) << lint.err.toStdString();
        // Row 1 is the only one with a control character, so the count is 1 and the place is
        // known.
        EXPECT_TRUE(ConsoleTexts(r.out).contains(
            QStringLiteral("WARNING: 1 control character(s) that HTML and XML cannot hold were written as U+FFFD, the "
                           "first in row 1, column \"NOTE\"")))
            << r.out.toStdString();
    }
}

TEST_F(QueryCollectionRun, ALogFileMayBeACharacterDevice)
{
    // The log is only appended to: /dev/null swallows it, and the run goes on as without a log.
    const QString html = m_dir.filePath(QStringLiteral("logged.html"));
    const auto r = run({QStringLiteral("-script"), m_script, QStringLiteral("-report"), QStringLiteral("Summary"),
                        QStringLiteral("-reportformat"), QStringLiteral("html"), QStringLiteral("-reportfilename"),
                        html, QStringLiteral("-logfile"), QStringLiteral("/dev/null")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(ConsoleTexts(r.out).contains(QStringLiteral("Exporting report to html...")));
    EXPECT_TRUE(ReadWholeFile(html).contains("host-150.example.test"));
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    // Run as root, a log file put in place by renaming would have turned /dev/null into a regular
    // file for the whole machine.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(QueryCollectionInPlace, AUsersReportInAFolderWhereNoFileCanBeMadeIsWrittenOverWithOneLine)
{
    // As the user who owns the report, run by root's cron in root's folder; outside root, the user's own folder
    // closed to new files. The database is the run's server's, so the user needs no rights on its file.
    TARNEL_REQUIRE_FB_SERVER(server);
    // The program may run as another user here, and it reaches the database through the server
    // instead of opening the file.
    auto db = FbTestDatabase::createOnServer(server);
    db->createProductSchema();
    db->exec({QStringLiteral("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                             "values (1, 'Main')"),
              QStringLiteral("insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, IP_ADDRESS, HOST_NAME, ADDRESS_TYPE) "
                             "values (1, '010.000.000.001', 'in-place.example.test', 'Server')")});
    // Decides how the folder is closed to the program: as root by running it as another user,
    // otherwise by taking away the write permission.
    const bool root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    QTemporaryDir dir;
    // A temporary folder starts with mode 0700, and another user could not even pass through it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // The user's own folders: the script, the runtime, settings and temporary files.
    const QString home = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/run")));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/tmp")));
    EqcWriter w;
    w.header(1).body("select IP_ADDRESS, HOST_NAME, ADDRESS_TYPE from ADDRESSES", "Addresses").noParams();
    // One report and no exports; the closing 0 is the count of the exports and has to be there.
    w.integer(1).report("Summary", GroupedTemplate()).integer(0);
    const QString script = home + QStringLiteral("/c.eqc");
    WriteWholeFile(script, w.bytes());
    const QString folder = dir.filePath(QStringLiteral("reports"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString target = folder + QStringLiteral("/summary.html");
    // Far longer than the new report, so that text left over behind its end would be noticed.
    WriteWholeFile(target, QByteArray(300000, 'o'));
    if (root) {
        // The report changes its owner, but its folder does not: the user may write the file and
        // still make none beside it.
        for (const QString& p : {home, home + QStringLiteral("/run"), home + QStringLiteral("/tmp"), script, target})
            ASSERT_EQ(::chown(QFile::encodeName(p).constData(), kNobody, kNobody), 0) << p.toStdString();
    }
    // After the change of owner, so that the runtime folder is closed to all but the user the
    // program runs as.
    ASSERT_EQ(::chmod(QFile::encodeName(home + QStringLiteral("/run")).constData(), 0700), 0);
    // Without root the folder is the user's own, so the write bit has to go. Writing the existing
    // file needs only the file's own permission.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), root ? 0755 : 0555), 0);
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &before), 0);

    // Everything the program might read or write by default is moved below home, since the other
    // user has no access to the folders of the account running the test.
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    env.insert(QStringLiteral("XDG_STATE_HOME"), home);
    env.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    const QStringList args = {QStringLiteral("-script"), script, QStringLiteral("-report"), QStringLiteral("Summary"),
                              QStringLiteral("-reportformat"), QStringLiteral("html"), QStringLiteral("-reportfilename"),
                              target, QStringLiteral("-server"), server.host, QStringLiteral("-port"),
                              QString::number(server.port), QStringLiteral("-database"), db->path(),
                              QStringLiteral("-username"), QStringLiteral("SYSDBA"), QStringLiteral("-password"),
                              server.password};
    const QString dastrel = BinDir() + QStringLiteral("/dastrel");
    // Clearing the groups matters: with root's extra groups kept, the program might have rights
    // that such a user would not have. "--" ends setpriv's own switches.
    const auto r = root ? RunProgram(QStringLiteral("/usr/bin/setpriv"),
                                     QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                 QStringLiteral("--clear-groups"), QStringLiteral("--"), dastrel}
                                         + args,
                                     env, 120000, home)
                        : RunProgram(dastrel, args, env, 120000, home);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // The folder is writable again at this point, so it can be removed even if a check below ends
    // the test.
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    const QStringList texts = ConsoleTexts(r.out);
    // Counted rather than just looked for, as the note must not be repeated.
    EXPECT_EQ(texts.count(QStringLiteral("No new file can be made beside \"%1\": it was written over in place.").arg(target)),
              1)
        << texts.join('\n').toStdString();
    const QByteArray html = ReadWholeFile(target);
    EXPECT_TRUE(html.contains("in-place.example.test"));
    // The old content was nothing but this letter, so a run of three shows that the file was not
    // cut to its new length.
    EXPECT_FALSE(html.contains("ooo")) << "the older, longer file's end stays";
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &after), 0);
    // The same inode shows that the file was written in place, not replaced by another.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Lists hidden entries too, so a partial file left beside the report would be found.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("summary.html")});
}
