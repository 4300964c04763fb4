// Dastrel's discovery runner: the real program over an embedded database, and a run over TCP whose server
// stops answering in the middle.
#include "DastrelConsole.h"
#include "DastrelRun.h"
#include "DiscoveryFixture.h"
#include "SmtpSink.h"
#include "Tarnel.Network.Email.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <condition_variable>
#include <thread>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// The text of each console line after its time stamp.
QStringList ConsoleTexts(const QByteArray& out)
{
    // The part before the stamp's end excludes TABs, so the first TAB on a line is the separator
    // and any later one stays in the captured text, where a test can still find it.
    static const QRegularExpression shape(QStringLiteral("^[^\\t]+:\\d{3}\\t(.*)$"));
    QStringList texts;
    for (const QByteArray& line : SplitLines(out)) {
        const auto m = shape.match(QString::fromLocal8Bit(line).remove(QLatin1Char('\r')));
        // A line without a stamp is kept under a marker instead of being dropped, so a text that
        // broke over two lines leaves something to filter on.
        texts << (m.hasMatch() ? m.captured(1) : QStringLiteral("<unstamped> ") + QString::fromLocal8Bit(line));
    }
    return texts;
}

class RunnerTest : public DiscoveryFixture {
protected:
    void SetUp() override
    {
        DiscoveryFixture::SetUp();
        // A skip raised in makeDatabase returns from that function alone; without this check SetUp
        // would go on to use a database that was never created.
        if (IsSkipped())
            return;
        ASSERT_TRUE(dir.isValid());
        // The row that -discoveryprogressid 8 points to, which the run is expected to move to
        // FINISHED.
        db->exec({"insert into BATCH_OPERATIONS (OPERATION_ID, STATUS) values (8, 'QUEUED')"});
        // The program opens the database itself; an embedded database is open to one process at a time.
        engine.reset();
        session.reset();
    }

    // A script without probes (this program registers none yet) whose run mails its summary.
    QString writeScript(int smtpPort)
    {
        THostDiscovery script;
        script.MailOnCompletion = true;
        script.MaxActiveThreadCount = 4;
        script.MailSettings().SetSMTPServer(QStringLiteral("127.0.0.1"));
        script.MailSettings().SetSMTPPort(smtpPort);
        script.MailSettings().SetFrom(QStringLiteral("ipam@example.test"));
        script.MailSettings().SetRecipients(QStringLiteral("script@example.test"));
        script.MailSettings().SetSubject(QStringLiteral("Scheduled discovery"));
        const QString path = dir.filePath(QStringLiteral("scan.xhd"));
        script.SaveToFile(path);
        return path;
    }

    ProgramResult dastrel(const QStringList& switches)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        return RunProgram(QStringLiteral("dastrel"),
                          QStringList{"-database", db->path(), "-username", "SYSDBA"} + switches, env, 120000);
    }

    QTemporaryDir dir;
};

TEST_F(RunnerTest, SwitchesChooseTheSubnetsAndTheLinesReachConsoleAndLogFile)
{
    SmtpSink sink;
    const QString script = writeScript(sink.port());
    TIPList objects;
    // The arguments are address, mask, subnet id and network id. The lines expected below start
    // these two subnets in the opposite order, so the order of adding is not the order of
    // scanning.
    objects.Add(QStringLiteral("10.0.0.0"), 28, 11, 1);
    objects.Add(QStringLiteral("192.168.5.0"), 30, 20, 2);
    const QString objectFile = dir.filePath(QStringLiteral("subnets.sls"));
    objects.SaveToFile(objectFile, QStringLiteral("TASK1"));
    // Nothing here creates the logs directory, so reading the log back also depends on the program
    // making it.
    const QString logFile = dir.filePath(QStringLiteral("logs/discovery.log"));

    // The host counts leave out the network and broadcast addresses: a /30 gives 4 - 2 = 2, a /29
    // gives 6, and the object file's /28 and /30 give 14 + 2 = 16. Subnet id "00" has the value 0
    // but must select nothing, and such an empty run still exits 0.
    const struct {
        const char* name;
        QStringList switches;
        QStringList started;
        const char* scanned;
    } kCases[] = {
        {"the whole network",
         {"-discoveryan", "2", "-discoverysubnetid", "0"},
         {"Started: 192.168.5.0/30 (AN: 2) [1 of 1]"},
         "2 Hosts Scanned"},
        {"a subnet and its children",
         {"-discoveryan", "1", "-discoverysubnetid", "13"},
         {"Started: 10.0.2.0/29 (AN: 1) [1 of 1]"},
         "6 Hosts Scanned"},
        {"subnet 00 is no whole network", {"-discoveryan", "1", "-discoverysubnetid", "00"}, {}, "0 Hosts Scanned"},
        {"the object file wins over the ids",
         {"-objectfile", objectFile, "-objectfileid", "TASK1", "-discoveryan", "1", "-discoverysubnetid", "0"},
         {"Started: 192.168.5.0/30 (AN: 2) [1 of 1]", "Started: 10.0.0.0/28 (AN: 1) [1 of 1]"},
         "16 Hosts Scanned"},
    };
    int mails = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Lines left by the case before could otherwise mix with those of this run.
        QFile::remove(logFile);
        const ProgramResult r = dastrel(QStringList{"-script", script, "-logfile", logFile, "-mailrecipient",
                                                    "ops@example.test", "-discoveryprogressid", "8"}
                                        + c.switches);
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        const QStringList console = ConsoleTexts(r.out);
        EXPECT_EQ(console.filter(QRegularExpression(QStringLiteral("^Started: "))), c.started);
        // QStringList::contains compares whole elements, so "16 Hosts Scanned" cannot pass for "6
        // Hosts Scanned".
        EXPECT_TRUE(console.contains(QLatin1String(c.scanned))) << console.join('\n').toStdString();
        EXPECT_TRUE(console.contains(QStringLiteral("    A total of 0 discoveries activated")));
        EXPECT_TRUE(console.contains(QStringLiteral("Email sent")));
        // Every discovery line is in the log file too, in the same order.
        QStringList logged;
        for (const QByteArray& line : SplitLines(ReadWholeFile(logFile)))
            logged << QString::fromUtf8(line).section(QLatin1Char('\t'), 1, 1);
        const qsizetype first = console.indexOf(QStringLiteral("Discovery started."));
        ASSERT_GE(first, 0);
        // Only as many console lines as the log holds are compared, so a log that stopped early
        // would still match as a prefix; the check of its last line covers that.
        EXPECT_EQ(logged, console.mid(first, logged.size()));
        EXPECT_EQ(logged.last(), QStringLiteral("Email sent"));
        EXPECT_EQ(rows("select STATUS, STATUS_MESSAGE from BATCH_OPERATIONS where OPERATION_ID = 8"),
                  QStringList({"FINISHED|Host Discovery Completed"}));
        // One sink collects the mail of all cases, so the wanted total grows by one per run and
        // the newest message belongs to this run. A larger total would mean that a run mailed
        // twice.
        const QList<QByteArray> messages = sink.waitFor(++mails);
        ASSERT_EQ(messages.size(), mails);
        EXPECT_TRUE(messages.last().contains("To: ops@example.test")) << messages.last().toStdString();
        EXPECT_FALSE(messages.last().contains("script@example.test"));
    }
}

TEST_F(RunnerTest, ChosenNetworksOfAnObjectFileAreDiscoveredWholeOnEveryRun)
{
    SmtpSink sink;
    const QString script = writeScript(sink.port());
    // As the subnet tree writes two chosen autonomous networks: list type 1, each with subnet id 0.
    TIPList networks;
    networks.SetListType(1);
    networks.Add(QStringLiteral("Head office"), 0, 0, 1);
    networks.Add(QStringLiteral("Branch"), 0, 0, 2);
    const QString objectFile = dir.filePath(QStringLiteral("networks.sls"));
    networks.SaveToFile(objectFile, QStringLiteral("{NETWORKS}"));
    // The second run reads the same object file and database, so it fails if the first left either
    // in a state that selects fewer hosts.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ProgramResult r = dastrel({"-script", script, "-objectfile", objectFile, "-objectfileid", "{NETWORKS}"});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        // The expected total is 14 hosts for the /28, 6 for each /29 and 2 for the /30: 14 + 6 + 6
        // + 2 = 28.
        const QStringList console = ConsoleTexts(r.out);
        // Network 1's leaf subnets (a /28 and two /29s) and network 2's /30.
        EXPECT_TRUE(console.contains(QStringLiteral("28 Hosts Scanned"))) << console.join('\n').toStdString();
        EXPECT_TRUE(console.filter(QStringLiteral("No child subnets")).isEmpty()) << console.join('\n').toStdString();
        EXPECT_TRUE(console.contains(QStringLiteral("Discovery completed.")));
        sink.waitFor(run);
    }
}

TEST_F(RunnerTest, BadObjectFilesAndIdsEndTheRunWithTheirError)
{
    // These runs end before discovery starts and so mail nothing; the port needs no sink behind
    // it.
    const QString script = writeScript(1);
    WriteWholeFile(dir.filePath(QStringLiteral("bad.sls")), "this is no list\n");
    TIPList nothing;
    nothing.SetListType(1);
    // Three lists go into one nothing.sls under different ids, so each save has to leave the
    // earlier ones in place. This object is saved first while empty, then again with an entry
    // whose network id is 0.
    nothing.SaveToFile(dir.filePath(QStringLiteral("nothing.sls")), QStringLiteral("EMPTY"));
    nothing.Add(QStringLiteral("Nameless"), 0, 0, 0);
    nothing.SaveToFile(dir.filePath(QStringLiteral("nothing.sls")), QStringLiteral("NO NETWORK"));
    TIPList noSubnet;
    noSubnet.SetListType(2);
    noSubnet.Add(QStringLiteral("10.0.0.0"), 28, 0, 1);
    noSubnet.SaveToFile(dir.filePath(QStringLiteral("nothing.sls")), QStringLiteral("NO SUBNET"));
    const struct {
        const char* name;
        QStringList switches;
        const char* message;
    } kCases[] = {
        {"one id only", {"-discoveryan", "1"}, "Cannot open file \"\""},
        {"a network id that is no number",
         {"-discoveryan", "x1", "-discoverysubnetid", "0"},
         "'x1' is not a valid integer value"},
        {"a damaged object file", {"-objectfile", dir.filePath(QStringLiteral("bad.sls"))}, "Invalid IP list file"},
        {"an object file that selects nothing",
         {"-objectfile", dir.filePath(QStringLiteral("nothing.sls")), "-objectfileid", "EMPTY"},
         "selects no subnet, group or autonomous network"},
        {"a network entry without its network",
         {"-objectfile", dir.filePath(QStringLiteral("nothing.sls")), "-objectfileid", "NO NETWORK"},
         "has an entry without its autonomous network id (Nameless)"},
        {"a subnet entry without its subnet",
         {"-objectfile", dir.filePath(QStringLiteral("nothing.sls")), "-objectfileid", "NO SUBNET"},
         "has an entry without its subnet id (010.000.000.000)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = dastrel(QStringList{"-script", script} + c.switches);
        EXPECT_EQ(r.exitCode, 1);
        const QStringList console = ConsoleTexts(r.out);
        // last() needs at least one line. The error has to be the final line printed, with no
        // start line before it.
        ASSERT_FALSE(console.isEmpty());
        EXPECT_TRUE(console.last().contains(QLatin1String(c.message))) << console.join('\n').toStdString();
        EXPECT_FALSE(console.contains(QStringLiteral("Discovery started.")));
    }
}

// A hand-written script whose probe name and DNS server text hold line breaks, and whose every probe call fails
// (the server text is no address, so nothing is sent): each console line keeps its one time stamp, and the run
// exits 1 on its summary error line.
TEST_F(RunnerTest, NoConsoleLineCanBeForgedAndARunWithoutOneResultExitsOne)
{
    const QString script = dir.filePath(QStringLiteral("hostile.xhd"));
    // An XML parser turns literal line breaks in an attribute into blanks but keeps those written
    // as character references, so real CR, LF and TAB characters reach the program. What follows
    // them is shaped like a time stamp, so a broken-off second line would pass as stamped; the
    // exact text compared below is what rules it out.
    WriteWholeFile(script, "<?xml version=\"1.0\"?>\n<TNL-V3><DISCOVERY>\n"
                           "<Discoveries DiscoveryCount=\"1\" Discovery0=\"TDiscoveryReverseDNS\"/>\n"
                           "<Discovery0 Name=\"Reverse&#13;&#10;01/01/09 00:00:00:000&#9;forged name\" "
                           "AlternateDNSServer=\"10.200.0.53&#13;&#10;01/01/09 00:00:00:000&#9;forged server\" "
                           "ResultListCount=\"1\" ResultName0=\"HOST_NAME\" ResultFieldName0=\"HOST_NAME\"/>\n"
                           "</DISCOVERY></TNL-V3>\n");
    const ProgramResult r = dastrel({"-script", script, "-discoveryan", "2", "-discoverysubnetid", "0"});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    const QStringList console = ConsoleTexts(r.out);
    EXPECT_TRUE(console.filter(QStringLiteral("<unstamped>")).isEmpty()) << console.join('\n').toStdString();
    // CR, LF and TAB each become one blank: two after "Reverse" and one before "forged name".
    EXPECT_TRUE(
        console.contains(QStringLiteral("    \"Reverse  01/01/09 00:00:00:000 forged name\" discovery activated")))
        << console.join('\n').toStdString();
    const QStringList errors = console.filter(QStringLiteral("is not a DNS server address"));
    // Network 2 has one /30 with two hosts and the script has one probe, which makes two failed
    // attempts, the number the summary line repeats.
    ASSERT_EQ(errors.size(), 2) << console.join('\n').toStdString();
    EXPECT_EQ(errors[0].count(QLatin1Char('\t')), 0) << "a TAB inside a text is a blank too";
    EXPECT_TRUE(console.contains(QStringLiteral("2 Hosts Scanned")));
    EXPECT_EQ(console.last(), QStringLiteral("*** ERROR: All 2 probe attempts failed; no results were obtained."));
}

// The run's database on the test server, whose database is shut down while batches are being written.
class ServerStopTest : public RunnerTest {
protected:
    void makeDatabase() override
    {
        auto s = FbTestServer::fromEnvironment();
        if (!s) {
            GTEST_SKIP() << "No Firebird server for this run: TARNEL_TEST_FB_SERVER is not set";
        }
        server = *s;
        db = FbTestDatabase::createOnServer(server);
        db->createProductSchema();
        db->exec(NetworkRows());
        // A /21 holds 2048 addresses and so 2046 hosts, enough for the run to be still writing
        // when two batches are in.
        db->exec({"insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                  "values (40, 1, '010.001.000.000', 21, 4)"});
    }

    // Returns gfix's exit code, 0 on success. The password travels in the environment, which keeps
    // it off the command line; the database is named in Firebird's host/port:path form.
    int gfix(const QStringList& args)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("ISC_USER"), QStringLiteral("SYSDBA"));
        env.insert(QStringLiteral("ISC_PASSWORD"), server.password);
        return RunProgram(
                   QStringLiteral("/usr/bin/gfix"),
                   args + QStringList{QStringLiteral("%1/%2:%3").arg(server.host).arg(server.port).arg(db->path())},
                   env)
            .exitCode;
    }

    // Linux keeps one directory per thread of the process under /proc/self/task.
    static int ThreadCount()
    {
        return static_cast<int>(
            QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    }
};

TEST_F(ServerStopTest, TheRunEndsWithTheFatalErrorAndKeepsWhatWasCommitted)
{
    if (IsSkipped())
        return;
    THostDiscovery script;
    script.CreateIPRecords = true;
    script.MaxActiveThreadCount = 4;
    script.DatabaseUpdateCount = 100;
    script.Discoveries().AddByClassName(QStringLiteral("TDiscoveryTable"));
    const QString scriptPath = dir.filePath(QStringLiteral("big.xhd"));
    script.SaveToFile(scriptPath);

    ProbeTable::Instance().AnswerAll();
    // With four threads and 4 ms per host, 2046 hosts take about two seconds, which gives the 20
    // ms poll below time to catch the run in the middle.
    ProbeTable::Instance().OnDiscover = [](const QString&) { QThread::msleep(4); };
    // Shuts the database down, as a stopped server looks to its clients, once two batches are in.
    int committedBeforeStop = 0;
    std::atomic<bool> stopNow{false};
    std::thread stopper([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            // Firebird shows other transactions only committed rows, so this counts finished
            // batches and not work in progress.
            committedBeforeStop = rows("select count(*) from ADDRESSES").value(0).toInt();
            if (committedBeforeStop >= 200)
                break;
            QThread::msleep(20);
        }
        // "full" shuts out every connection, and a force time of 0 breaks the open ones without
        // waiting.
        EXPECT_EQ(gfix({"-shut", "full", "-force", "0"}), 0);
        stopNow = true;
    });

    // The stopper is already running and is part of this count but has ended by the later
    // comparison, which therefore asks for at most this number and not for equality.
    const int threadsBefore = ThreadCount();
    QByteArray console;
    dastrel::SetConsoleSink([&console](const QByteArray& b) { console += b; });
    qputenv("DASTREL_PASSWORD", server.password.toUtf8());
    // Runs inside the test process and not through RunProgram, because the ProbeTable answers, the
    // console sink and the thread count all belong to this process.
    const int exitCode = dastrel::DastrelMain({"-script", scriptPath, "-server", server.host, "-port",
                                               QString::number(server.port), "-database", db->path(), "-username",
                                               "SYSDBA", "-discoveryan", "1", "-discoverysubnetid", "40"});
    qunsetenv("DASTREL_PASSWORD");
    dastrel::SetConsoleSink({});
    // committedBeforeStop is a plain int written by the stopper, so it may be read only after this
    // join.
    stopper.join();
    ASSERT_TRUE(stopNow.load());
    // The database refuses connections until it is online again, and the row queries below need
    // one.
    EXPECT_EQ(gfix({"-online", "normal"}), 0);

    EXPECT_EQ(exitCode, 1);
    const QStringList texts = ConsoleTexts(console);
    EXPECT_EQ(texts.filter(QRegularExpression(QStringLiteral("^\\*\\*\\* FATAL ERROR: "))).size(), 1)
        << texts.join('\n').toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("Discovery completed.")));
    EXPECT_LE(ThreadCount(), threadsBefore) << "a thread of the run outlived it";
    // What was committed before the stop is all there, each record whole.
    const QStringList after = rows("select count(*), count(HOST_NAME) from ADDRESSES");
    const int kept = after.value(0).section(QLatin1Char('|'), 0, 0).toInt();
    // More batches can commit between the last poll and the shutdown, so the number kept may be
    // higher than the number seen.
    EXPECT_GE(kept, committedBeforeStop);
    EXPECT_GE(kept, 200);
    EXPECT_LT(kept, 2046);
    // count(HOST_NAME) leaves out nulls, so equal counts, such as "300|300", mean that no kept
    // record lacks its host name.
    EXPECT_EQ(after.value(0), QStringLiteral("%1|%1").arg(kept));
}

} // namespace
