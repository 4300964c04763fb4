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

class QueryCollectionRun : public ::testing::Test {
protected:
    static constexpr int kRows = 150;

    void SetUp() override
    {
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

    QString writeCollection(const QByteArray& where,
                            const QByteArray& spec =
                                "TableType=teText\r\nFileName=out.csv\r\nSeparator=;\r\nAddTitle=True\r\nFlavour=x\r\n")
    {
        EqcWriter w;
        w.header(1).body("select IP_ADDRESS, HOST_NAME, ADDRESS_TYPE from ADDRESSES " + where
                             + " order by ADDRESS_TYPE, IP_ADDRESS",
                         "Addresses");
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
        w.integer(2).report("Summary", GroupedTemplate()).report("Broken", "<?xml version=\"1.0\"?><NotAReport/>");
        w.integer(2).exportWithout("Bare").exportWith("CSV", spec);
        const QString path = m_dir.filePath(QStringLiteral("c%1.eqc").arg(m_n++));
        WriteWholeFile(path, w.bytes());
        return path;
    }

    ProgramResult run(QStringList args, QProcessEnvironment env = {})
    {
        static QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        if (!env.contains(QStringLiteral("TMPDIR")))
            env.insert(QStringLiteral("TMPDIR"), m_tmp.path());
        env.insert(QStringLiteral("DASTREL_SMTPPASSWORD"), QString());
        args << QStringLiteral("-database") << m_db->path() << QStringLiteral("-username") << QStringLiteral("SYSDBA");
        return RunProgram(QStringLiteral("dastrel"), args, env, 120000, m_dir.path());
    }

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
    int m_n = 0;
};

const QStringList kConnected = {QStringLiteral("Connecting to database."), QStringLiteral("Connected to database.")};

} // namespace

TEST_F(QueryCollectionRun, ArgumentErrors)
{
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
        EXPECT_EQ(ConsoleTexts(r.out), expected);
        EXPECT_TRUE(QDir(m_tmp.path()).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(QueryCollectionRun, PdfReportInTheTemporaryFolderHoldsEveryRowAndThePageCount)
{
    // A report.pdf of someone else is left alone: the report takes the first free numbered name.
    WriteWholeFile(m_tmp.filePath(QStringLiteral("report.pdf")), "not ours");
    // A link planted under the next name is not followed either.
    const QString victim = m_dir.filePath(QStringLiteral("victim"));
    ASSERT_TRUE(QFile::link(victim, m_tmp.filePath(QStringLiteral("report1.pdf"))));
    const auto r = run({QStringLiteral("-script"), m_script, QStringLiteral("-report"), QStringLiteral("SUMMARY"),
                        QStringLiteral("-reportformat"), QStringLiteral("pdf")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QStringList expected =
        kConnected
        + QStringList{QStringLiteral("Opening query collection"), QStringLiteral("Executing the query"),
                      QStringLiteral("Preparing report..."), QStringLiteral("Exporting report to pdf...")};
    EXPECT_EQ(ConsoleTexts(r.out), expected);
    EXPECT_EQ(ReadWholeFile(m_tmp.filePath(QStringLiteral("report.pdf"))), QByteArray("not ours"));
    EXPECT_FALSE(QFile::exists(victim));
    const QString pdf = m_tmp.filePath(QStringLiteral("report2.pdf"));
    ASSERT_TRUE(QFile::exists(pdf));

    const auto info = Tool(QStringLiteral("/usr/bin/pdfinfo"), {pdf});
    ASSERT_EQ(info.exitCode, 0) << info.err.toStdString();
    EXPECT_TRUE(info.out.contains("Page size:       420 x 595 pts (A5)")) << info.out.toStdString();
    const QRegularExpression pagesLine(QStringLiteral("Pages:\\s+(\\d+)"));
    const int pages = pagesLine.match(QString::fromUtf8(info.out)).captured(1).toInt();
    EXPECT_GT(pages, 1);

    const auto text = Tool(QStringLiteral("/usr/bin/pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    ASSERT_EQ(text.exitCode, 0);
    const QString t = QString::fromUtf8(text.out);
    for (int i = 1; i <= kRows; ++i)
        EXPECT_TRUE(t.contains(QStringLiteral("host-%1.example.test").arg(i, 3, 10, QLatin1Char('0')))) << i;
    EXPECT_TRUE(t.contains(QStringLiteral("Addresses by type")));
    EXPECT_TRUE(t.contains(QStringLiteral("Type: Printer")));
    EXPECT_TRUE(t.contains(QStringLiteral("50 addresses")));
    EXPECT_TRUE(t.contains(QStringLiteral("100 addresses")));
    EXPECT_TRUE(t.contains(QStringLiteral("1 of %1").arg(pages)));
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
    if (chromium.isEmpty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    const QStringList common = {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                                QStringLiteral("--disable-gpu"),
                                QStringLiteral("--user-data-dir=") + m_dir.filePath(QStringLiteral("chromium"))};
    const auto dom =
        Tool(chromium, common + QStringList{QStringLiteral("--dump-dom"), QUrl::fromLocalFile(html).toString()});
    EXPECT_TRUE(dom.out.contains("host-001.example.test")) << dom.err.toStdString();
    EXPECT_TRUE(dom.out.contains("host-150.example.test"));
    EXPECT_TRUE(dom.out.contains("1 of "));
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
    ASSERT_EQ(texts.size(), 7) << texts.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(texts[6].startsWith(
        QStringLiteral("WARNING: The report template cannot be read: its root element is not TfrxReport")));
    const auto text = Tool(QStringLiteral("/usr/bin/pdftotext"), {pdf, QStringLiteral("-")});
    EXPECT_TRUE(text.out.contains("IP Address"));
    EXPECT_TRUE(text.out.contains("host-150.example.test"));
}

TEST_F(QueryCollectionRun, MailedReportCarriesTheSubjectAndBodyAndIsThenDeleted)
{
    SmtpSink sink;
    const QString pdf = m_dir.filePath(QStringLiteral("mailed.pdf"));
    const auto r =
        run(QStringList{QStringLiteral("-script"), m_script, QStringLiteral("-report"), QStringLiteral("Summary"),
                        QStringLiteral("-reportformat"), QStringLiteral("pdf"), QStringLiteral("-reportfilename"), pdf}
            + mailSwitches(sink.port()));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QStringList texts = ConsoleTexts(r.out);
    EXPECT_EQ(texts.mid(texts.size() - 2),
              (QStringList{QStringLiteral("Sending report via email"), QStringLiteral("Email sent successfully")}));
    const auto mails = sink.waitFor(1);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(MailHeader(mails[0], "Subject").startsWith(QStringLiteral("Tarnel V3 Report [Addresses/Summary] - ")));
    const QString body = QString::fromUtf8(mails[0]);
    EXPECT_TRUE(body.contains(QStringLiteral("Please find attached your Tarnel report:")));
    EXPECT_TRUE(body.contains(QStringLiteral("  Report Name: Addresses")));
    EXPECT_TRUE(body.contains(QStringLiteral("  Report Type: Summary")));
    EXPECT_TRUE(body.contains(QStringLiteral("  Generated: ")));
    EXPECT_TRUE(body.contains(QStringLiteral("  Total Records: %1").arg(kRows)));
    EXPECT_TRUE(body.contains(QStringLiteral("mailed.pdf")));
    EXPECT_FALSE(QFile::exists(pdf));
}

TEST_F(QueryCollectionRun, NoMailForAnEmptyResultWithSendIfEmptyNoOrWithoutEverySwitch)
{
    SmtpSink sink;
    const QString empty = writeCollection("where ADDRESS_TYPE = 'none' and ADDRESS_TYPE <> :SKIP");
    const QString pdf = m_dir.filePath(QStringLiteral("empty.pdf"));
    const QStringList base = {QStringLiteral("-script"),         empty,
                              QStringLiteral("-report"),         QStringLiteral("Summary"),
                              QStringLiteral("-reportformat"),   QStringLiteral("pdf"),
                              QStringLiteral("-reportfilename"), pdf};
    auto r = run(base + mailSwitches(sink.port()) + QStringList{QStringLiteral("-sendifempty"), QStringLiteral("NO")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_FALSE(ConsoleTexts(r.out).contains(QStringLiteral("Sending report via email")));
    EXPECT_TRUE(QFile::exists(pdf));

    // Five of the six switches: no mail and no error.
    QStringList five = mailSwitches(sink.port());
    five.removeAt(five.indexOf(QStringLiteral("-smtpuser")) + 1);
    five.removeAt(five.indexOf(QStringLiteral("-smtpuser")));
    r = run(base + five);
    EXPECT_EQ(r.exitCode, 0);

    // Any other value sends, and the record line shows 0.
    r = run(base + mailSwitches(sink.port()) + QStringList{QStringLiteral("-sendifempty"), QStringLiteral("yes")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const auto mails = sink.waitFor(1);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_TRUE(QString::fromUtf8(mails[0]).contains(QStringLiteral("  Total Records: 0")));
}

TEST_F(QueryCollectionRun, AFailedSendKeepsTheReportAndSaysWhere)
{
    // A port nobody listens on: bound and closed again.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();
    const auto r = run(QStringList{QStringLiteral("-script"), m_script, QStringLiteral("-report"),
                                   QStringLiteral("Summary"), QStringLiteral("-reportformat"), QStringLiteral("html")}
                       + mailSwitches(port));
    EXPECT_EQ(r.exitCode, 1);
    const QString kept = m_tmp.filePath(QStringLiteral("report.html"));
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_TRUE(ConsoleTexts(r.out).contains(QStringLiteral("The report was not sent and is kept as %1").arg(kept)))
        << r.out.toStdString();
}

TEST_F(QueryCollectionRun, ExportWritesBelowTheWorkingFolderWithProgress)
{
    const auto r = run({QStringLiteral("-script"), m_script, QStringLiteral("-export"), QStringLiteral("csv"),
                        QStringLiteral("-reportformat"), QStringLiteral("pdf")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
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
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QByteArray("IP Address;Host Name;Address Type\r"));
    EXPECT_EQ(lines[1], QByteArray("010.000.000.003;host-003.example.test;Printer\r"));
    EXPECT_EQ(lines.size(), kRows + 2);

    // Both names given: the report is made, the export name is ignored.
    const QString pdf = m_dir.filePath(QStringLiteral("both.pdf"));
    const auto both = run({QStringLiteral("-script"), m_script, QStringLiteral("-export"), QStringLiteral("csv"),
                           QStringLiteral("-report"), QStringLiteral("Summary"), QStringLiteral("-reportformat"),
                           QStringLiteral("pdf"), QStringLiteral("-reportfilename"), pdf});
    EXPECT_EQ(both.exitCode, 0);
    EXPECT_TRUE(QFile::exists(pdf));
    EXPECT_FALSE(ConsoleTexts(both.out).contains(QStringLiteral("Exporting data...")));
}

TEST_F(QueryCollectionRun, ATargetThatIsNoRegularFileIsRefusedAndLeftAsItWas)
{
    const auto native = [](const QString& p) { return p.toLocal8Bit(); };
    const QString fifo = m_dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(native(fifo).constData(), 0600), 0);
    const QString folder = m_dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // A device node of the test's own, in the test's own folder.
    const QString device = m_dir.filePath(QStringLiteral("null-device"));
    const bool haveDevice =
        ::geteuid() == 0 && ::mknod(native(device).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (!haveDevice)
        std::printf("no device node case: mknod needs root\n");
    const QString exportToFifo =
        writeCollection("where ADDRESS_TYPE <> :SKIP", "TableType=teText\r\nFileName=" + fifo.toLocal8Bit() + "\r\n");
    const QStringList report = {QStringLiteral("-script"), m_script, QStringLiteral("-report"),
                                QStringLiteral("Summary"), QStringLiteral("-reportformat"), QStringLiteral("pdf")};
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
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.target == device && !haveDevice)
            continue;
        struct stat before {};
        ASSERT_EQ(::lstat(native(c.target).constData(), &before), 0);
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
        const QStringList texts = ConsoleTexts(r.out);
        EXPECT_EQ(texts.value(texts.size() - 1),
                  QStringLiteral("Cannot write file \"%1\". \"%1\" is not a regular file.").arg(c.target));
        EXPECT_EQ(texts.contains(kConnected.first()), c.connects);
        struct stat after {};
        ASSERT_EQ(::lstat(native(c.target).constData(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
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
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QString html = m_tmp.filePath(QStringLiteral("report.html"));
    struct stat st {};
    ASSERT_EQ(::stat(html.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
    EXPECT_TRUE(ReadWholeFile(html).contains("host-150.example.test"));
}

TEST_F(QueryCollectionRun, AFullDiskFailsTheRunAndLeavesNoPartialFile)
{
    TARNEL_REQUIRE_SMALL_FS(small, 4 * 1024);
    const QString csv = small.filePath(QStringLiteral("out.csv"));
    const QString exportToSmall =
        writeCollection("where ADDRESS_TYPE <> :SKIP", "TableType=teText\r\nFileName=" + csv.toLocal8Bit() + "\r\n");
    const QStringList report = {QStringLiteral("-script"), m_script, QStringLiteral("-report"),
                                QStringLiteral("Summary")};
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
        if (c.inTemporaryFolder)
            env.insert(QStringLiteral("TMPDIR"), small.path());
        const auto r = run(c.args, env);
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
        EXPECT_EQ(ConsoleTexts(r.out).value(ConsoleTexts(r.out).size() - 1),
                  QStringLiteral("Cannot write file \"%1\". No space left on device").arg(c.target));
        EXPECT_TRUE(small.entries().isEmpty()) << small.entries().join(' ').toStdString();
    }
}

TEST_F(QueryCollectionRun, AWindowsFileNameOfTheSpecificationLandsInTheWorkingFolder)
{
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
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("sub")));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const QString script =
            writeCollection("where ADDRESS_TYPE <> :SKIP", "TableType=teText\r\nFileName=" + c.fileName + "\r\n");
        const auto r = run({QStringLiteral("-script"), script, QStringLiteral("-export"), QStringLiteral("CSV"),
                            QStringLiteral("-reportformat"), QStringLiteral("pdf")});
        const QStringList texts = ConsoleTexts(r.out);
        if (c.written.isEmpty()) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(texts.value(texts.size() - 1), c.last);
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        EXPECT_EQ(ReadWholeFile(c.written).count('\n'), kRows + 1);
        if (!c.last.isEmpty()) {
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
    EXPECT_EQ(ConsoleTexts(bare.out).value(ConsoleTexts(bare.out).size() - 1),
              QStringLiteral("The export specification names no file."));
}
