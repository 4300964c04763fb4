// The real dastrel stopped by SIGTERM or SIGINT in the middle of each kind of run, as cron, systemd or a person
// at the terminal stops it: within seconds, with one line saying so, without its partial files, exit code 1.
#include "../db/FbTestDatabase.h"
#include "BackgroundDastrel.h"
#include "EqcWriter.h"
#include "SmtpSink.h"
#include "TestSupport.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.Network.HostDiscovery.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <signal.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Everything below folder but what was there before.
QStringList NewEntries(const QString& folder, const QStringList& before)
{
    QStringList found;
    QDir dir(folder);
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
        if (!before.contains(name))
            found << name;
    return found;
}

class DastrelStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = FbTestDatabase::createEmbedded();
        m_db->createProductSchema();
        m_db->exec({QStringLiteral(
            "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Main')")});
        m_before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QStringList connected(const QStringList& args) const
    {
        return args
               + QStringList{QStringLiteral("-database"), m_db->path(), QStringLiteral("-username"),
                             QStringLiteral("SYSDBA")};
    }

    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        WriteWholeFile(path, bytes);
        m_before << name;
        return path;
    }

    QString collection(const QByteArray& sql)
    {
        EqcWriter w;
        w.header(1).body(sql, "Stop").noParams();
        w.integer(1).report("Rows", SmallTemplate("Rows", {"A", "B"}));
        w.integer(1).exportWith("CSV", "TableType=teText\r\nFileName=rows.csv\r\n");
        return write(QStringLiteral("stop%1.eqc").arg(m_collections++), w.bytes());
    }

    QTemporaryDir m_dir;
    std::unique_ptr<FbTestDatabase> m_db;
    QStringList m_before;
    int m_collections = 0;
};

// The rows of the system tables crossed with themselves: a statement that runs for minutes.
const QByteArray kEndlessSelect =
    "select a.RDB$TYPE_NAME as A, count(*) as B from RDB$TYPES a, RDB$TYPES b, RDB$TYPES c, RDB$TYPES d group by 1";
// Tens of thousands of rows (254 types squared), read at once and drawn for seconds.
const QByteArray kManyRows = "select a.RDB$TYPE_NAME as A, b.RDB$FIELD_NAME as B from RDB$TYPES a, RDB$TYPES b";
// Millions of rows, read and written one by one.
const QByteArray kEndlessRows =
    "select a.RDB$TYPE_NAME as A, b.RDB$FIELD_NAME as B from RDB$TYPES a, RDB$TYPES b, RDB$TYPES c";

TEST_F(DastrelStop, EveryKindOfRunEndsWithinSecondsWithOneLineAndNoPartialFile)
{
    SilentServer silent;
    const QString report = m_dir.filePath(QStringLiteral("rows.pdf"));

    THostDiscovery discovery;
    discovery.MailOnCompletion = true;
    discovery.MailSettings().SetSMTPServer(QStringLiteral("127.0.0.1"));
    discovery.MailSettings().SetSMTPPort(silent.port());
    discovery.MailSettings().SetFrom(QStringLiteral("ipam@example.test"));
    discovery.MailSettings().SetRecipients(QStringLiteral("ops@example.test"));
    const QString xhd = m_dir.filePath(QStringLiteral("scan.xhd"));
    discovery.SaveToFile(xhd);
    m_before << QStringLiteral("scan.xhd");

    const struct {
        const char* what;
        QStringList args;
        QString after; // the line after which the signal goes
        int signal;
        QString begins; // (a part of) the line that begins the phase the case is named for
        QString ends;   // (a part of) the line that ends it (a statement shows once done); empty: its end shows
                        // only in the files left
        int waitMs = 500; // into the work that follows the line
    } kCases[] = {
        {"a SQL script in a long statement",
         connected({QStringLiteral("-script"),
                    write(QStringLiteral("long.sql"),
                          "execute block as declare variable i bigint = 0; begin while (i < 10000000000) do "
                          "i = i + 1; end^\n")}),
         QStringLiteral("Connected to database."), SIGINT, QStringLiteral("Connected to database."),
         QStringLiteral("execute block")},
        {"a query collection's query",
         connected({QStringLiteral("-script"), collection(kEndlessSelect), QStringLiteral("-report"),
                    QStringLiteral("Rows"), QStringLiteral("-reportformat"), QStringLiteral("pdf")}),
         QStringLiteral("Executing the query"), SIGTERM, QStringLiteral("Executing the query"),
         QStringLiteral("Preparing report")},
        {"a report being drawn",
         connected({QStringLiteral("-script"), collection(kManyRows), QStringLiteral("-report"),
                    QStringLiteral("Rows"), QStringLiteral("-reportformat"), QStringLiteral("pdf"),
                    QStringLiteral("-reportfilename"), report}),
         QStringLiteral("Exporting report to pdf..."), SIGTERM, QStringLiteral("Exporting report to pdf..."), {}, 100},
        {"an export being written",
         connected({QStringLiteral("-script"), collection(kEndlessRows), QStringLiteral("-export"),
                    QStringLiteral("CSV"), QStringLiteral("-reportformat"), QStringLiteral("pdf")}),
         QStringLiteral("Exporting data..."), SIGTERM, QStringLiteral("Exporting data..."),
         QStringLiteral("Finished exporting")},
        {"a discovery mailing its summary",
         connected({QStringLiteral("-script"), xhd, QStringLiteral("-discoveryan"), QStringLiteral("1"),
                    QStringLiteral("-discoverysubnetid"), QStringLiteral("0")}),
         QStringLiteral("Connected to database."), SIGTERM, QStringLiteral("Generating Email"),
         QStringLiteral("Email sent")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        BackgroundDastrel run(c.args, m_dir.path());
        ASSERT_TRUE(run.waitForLine(c.after));
        QThread::msleep(c.waitMs);
        const auto ended = run.stop(c.signal);
        std::printf("%s: ended %lld ms after the signal\n", c.what, static_cast<long long>(ended.ms));
        EXPECT_TRUE(EndedAsStopped(ended, c.signal));
        EXPECT_TRUE(StoppedInPhase(ended.texts, c.begins, c.ends));
        EXPECT_EQ(NewEntries(m_dir.path(), m_before), QStringList()) << "partial files left";
    }
}

// A backup that mails its outcome and is stopped by a signal (a shutdown) mails the stop before it ends, and
// still ends within the stop's bound; a mail server that never answers holds the stop no longer.
TEST_F(DastrelStop, AStoppedBackupMailsItsFailureWithinTheStop)
{
    SmtpSink sink;
    ASSERT_GT(sink.port(), 0);
    SilentServer silent;
    // Random text the server takes seconds to back up and restore.
    m_db->exec({QStringLiteral("create table FILLER (ID integer, PAD varchar(400))")});
    m_db->exec({QStringLiteral("execute block as declare i integer = 0; begin while (i < 40000) do begin "
                               "insert into FILLER values (:i, uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid()) "
                               "|| uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid())); i = i + 1; end end")});

    const struct {
        const char* what;
        int signal;
        const char* after;
        const char* ends; // the line that ends the phase
        bool mailServerAnswers;
    } kCases[] = {
        {"SIGTERM while the server writes the backup", SIGTERM, "Backup Started", "Compressing", true},
        {"SIGINT while the server writes the backup", SIGINT, "Backup Started", "Compressing", true},
        {"SIGTERM during the test restore", SIGTERM, "Beginning test restore", "Test restore completed", true},
        {"SIGTERM with a mail server that never answers", SIGTERM, "Backup Started", "Compressing", false},
    };
    int mails = 0;
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const QString folder = QStringLiteral("out%1").arg(n++);
        TTNLDBBackup backup;
        backup.Login.Database = m_db->path();
        backup.BackupFiles = QStringList{m_dir.filePath(folder + QStringLiteral("/nightly.fdb"))};
        backup.UseDateTimeAsFilename = false;
        backup.TestBackup = true;
        backup.SMTPSendEmailOnCompletion = true;
        backup.MailSettings()->SetFrom(QStringLiteral("backup@example.test"));
        backup.MailSettings()->SetRecipients(QStringLiteral("admin@example.test"));
        backup.MailSettings()->SetSMTPServer(QStringLiteral("127.0.0.1"));
        backup.MailSettings()->SetSMTPPort(c.mailServerAnswers ? sink.port() : silent.port());
        const QString script = m_dir.filePath(QStringLiteral("nightly.ebs"));
        backup.SaveToFile(script);
        m_before << QStringLiteral("nightly.ebs") << folder;

        BackgroundDastrel run({QStringLiteral("-script"), script}, m_dir.path());
        ASSERT_TRUE(run.waitForLine(QLatin1String(c.after)));
        // Soon after the line: the blocks compress fast enough that the backup phase can end within a few
        // hundred milliseconds.
        QThread::msleep(50);
        const auto ended = run.stop(c.signal);
        std::printf("%s: ended %lld ms after the signal\n", c.what, static_cast<long long>(ended.ms));
        EXPECT_TRUE(EndedAsStopped(ended, c.signal));
        EXPECT_TRUE(StoppedInPhase(ended.texts, QLatin1String(c.after), QLatin1String(c.ends)));
        const QString line = StopLine(c.signal);
        EXPECT_EQ(NewEntries(m_dir.path(), m_before), QStringList()) << "work folders left";
        const QByteArray log = ReadWholeFile(m_dir.filePath(folder + QStringLiteral("/nightly.log")));
        EXPECT_TRUE(log.contains(": Error: " + line.toUtf8() + "\r\n")) << log.toStdString();
        if (!c.mailServerAnswers)
            continue;
        const auto received = sink.waitFor(++mails);
        ASSERT_EQ(received.size(), mails) << log.toStdString();
        EXPECT_TRUE(MailHeader(received.last(), "Subject").startsWith(QStringLiteral("TNL: Backup *FAILED* on ")))
            << MailHeader(received.last(), "Subject").toStdString();
        EXPECT_TRUE(received.last().contains("TNL Backup failed with the error message: " + line.toUtf8()))
            << received.last().toStdString();
    }
}

// A signal for a run that has already ended (a run that failed early, a sanitizer that ended it) reaches no one:
// sent to pid 0 it would reach the test's whole process group, ctest and every test running beside it.
volatile sig_atomic_t g_urgentSignals = 0;

TEST(DastrelStopOfAnEndedRun, SignalsNoOneElse)
{
    // SIGURG: ignored by default, so a signal that strays costs the rest of the group nothing.
    struct sigaction count {};
    count.sa_handler = [](int) { g_urgentSignals = g_urgentSignals + 1; };
    sigemptyset(&count.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGURG, &count, &saved), 0);

    BackgroundDastrel run({}, QDir::tempPath());
    const auto usage = run.finish(60000);
    ASSERT_TRUE(usage.inTime);
    ASSERT_FALSE(run.running());
    run.signal(SIGURG);
    EXPECT_EQ(run.stop(SIGURG).exitCode, usage.exitCode);

    // The same for any started program, and a running one still gets its signal.
    QProcess sleeper;
    sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(sleeper.waitForStarted());
    EXPECT_TRUE(SignalProgram(sleeper, SIGTERM));
    ASSERT_TRUE(sleeper.waitForFinished(10000 * TimeFactor()));
    EXPECT_EQ(sleeper.exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(SignalProgram(sleeper, SIGURG));

    QThread::msleep(200);
    EXPECT_EQ(g_urgentSignals, 0) << "a signal for an ended program reached the test's own process group";
    ::sigaction(SIGURG, &saved, nullptr);
}

} // namespace
