// A backup whose server does not answer (the test run's server, paused with SIGSTOP) is stopped by SIGTERM: the
// run ends within seconds with one line, and the volume it had made for the server is gone. The server is paused,
// so this suite runs alone.
#include "../db/FbTestDatabase.h"
#include "BackgroundDastrel.h"
#include "SmtpSink.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"

#include <QFileInfo>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Pauses the server for the scope, as a server that hangs looks to its clients.
class PausedServer {
public:
    explicit PausedServer(pid_t pid) : m_pid(pid) { m_paused = m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0; }
    ~PausedServer()
    {
        if (m_paused)
            ::kill(m_pid, SIGCONT);
    }
    bool paused() const { return m_paused; }

private:
    pid_t m_pid;
    bool m_paused = false;
};

// The server's pid, from the root folder of the test run's server; 0 without one.
pid_t ServerPid()
{
    const QString root = qEnvironmentVariable("TARNEL_TEST_FB_ROOT");
    return root.isEmpty() ? 0 : pid_t(ReadWholeFile(QDir(root).filePath(QStringLiteral("server.pid"))).trimmed().toInt());
}

// The test run's server, a database on it and a mail sink; skipped without the server's root folder.
class DastrelStopServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server = FbTestServer::fromEnvironment();
        if (!m_server)
            GTEST_SKIP() << "No Firebird server for this run: TARNEL_TEST_FB_SERVER is not set";
        if (qEnvironmentVariable("TARNEL_TEST_FB_ROOT").isEmpty())
            GTEST_SKIP() << "TARNEL_TEST_FB_ROOT is not set (scripts/test sets it)";
        ASSERT_GT(m_sink.port(), 0);
        m_db = FbTestDatabase::createOnServer(*m_server);
    }

    // A backup script of the database, its volume `name` beside it, mailing its outcome to the sink; a zipped
    // one is tested by a restore.
    QString backupScript(const QString& name, bool zip)
    {
        TTNLDBBackup backup;
        backup.Login.Server = m_server->host;
        backup.Login.Port = m_server->port;
        backup.Login.Username = QStringLiteral("SYSDBA");
        backup.Login.Password = m_server->password;
        backup.Login.Database = m_db->path();
        backup.BackupFiles = QStringList{QDir(m_db->dir()).filePath(name)};
        backup.ZipBackup = zip;
        backup.UseDateTimeAsFilename = false;
        backup.TestBackup = zip;
        backup.SMTPSendEmailOnCompletion = true;
        backup.MailSettings()->SetFrom(QStringLiteral("backup@example.test"));
        backup.MailSettings()->SetRecipients(QStringLiteral("admin@example.test"));
        backup.MailSettings()->SetSMTPServer(QStringLiteral("127.0.0.1"));
        backup.MailSettings()->SetSMTPPort(m_sink.port());
        const QString script = QDir(m_db->dir()).filePath(QFileInfo(name).completeBaseName() + QStringLiteral(".ebs"));
        backup.SaveToFile(script);
        return script;
    }

    std::optional<FbTestServer> m_server;
    SmtpSink m_sink;
    std::unique_ptr<FbTestDatabase> m_db;
};

// Held in a call to its server, the backup cannot get to its failure mail: the stop sends it, and still ends
// within its bound.
TEST_F(DastrelStopServer, ABackupWaitingForItsServerEndsMailsItsStopAndRemovesItsVolume)
{
    const QString volume = QDir(m_db->dir()).filePath(QStringLiteral("paused.fbk"));
    const QString script = backupScript(QStringLiteral("paused.fbk"), false);

    PausedServer paused(ServerPid());
    ASSERT_TRUE(paused.paused());
    BackgroundDastrel run({QStringLiteral("-script"), script}, m_db->dir());
    ASSERT_TRUE(run.waitForLine(QStringLiteral("Backup Started")));
    QThread::msleep(500);
    ASSERT_TRUE(QFileInfo::exists(volume)) << "the volume is made before the server is asked";
    const auto ended = run.stop(SIGTERM);
    EXPECT_TRUE(EndedAsStopped(ended, SIGTERM));
    EXPECT_TRUE(StoppedInPhase(ended.texts, QStringLiteral("Backup Started"), QStringLiteral("Complete.")));
    EXPECT_FALSE(QFileInfo::exists(volume));
    const auto received = m_sink.waitFor(1);
    ASSERT_EQ(received.size(), 1) << "no failure mail";
    EXPECT_TRUE(MailHeader(received.last(), "Subject").startsWith(QStringLiteral("TNL: Backup *FAILED* on ")))
        << MailHeader(received.last(), "Subject").toStdString();
    EXPECT_TRUE(received.last().contains("TNL Backup failed with the error message: Stopped by SIGTERM."))
        << received.last().toStdString();
}

// The server dies (SIGKILL) while it restores the test database: the run reports, logs and mails the failed
// test restore and exits 1. The server is started again afterwards, through the systemctl stand-in.
TEST_F(DastrelStopServer, AServerThatDiesDuringTheTestRestoreFailsTheRun)
{
    m_db->exec({QStringLiteral("create table FILLER (ID integer, PAD varchar(400))")});
    m_db->exec({QStringLiteral("execute block as declare i integer = 0; begin while (i < 100000) do begin "
                             "insert into FILLER values (:i, uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid())); "
                             "i = i + 1; end end")});
    const QString script = backupScript(QStringLiteral("dies.fdb"), true);

    // Started again whatever happens below, and waited for until it answers.
    struct Restart {
        int port;
        ~Restart()
        {
            RunProgram(QStringLiteral(TARNEL_SOURCE_DIR "/tests/harness/firebird-systemctl.sh"),
                       {QStringLiteral("start"), QStringLiteral("firebird3.0")});
            for (int i = 0; i < 200; ++i) {
                QTcpSocket probe;
                probe.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
                if (probe.waitForConnected(100))
                    return;
                QThread::msleep(100);
            }
            ADD_FAILURE() << "the server did not start again";
        }
    } restart{m_server->port};

    BackgroundDastrel run({QStringLiteral("-script"), script}, m_db->dir());
    ASSERT_TRUE(run.waitForLine(QStringLiteral("restoring data for table FILLER"), 120000, true));
    const pid_t pid = ServerPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto ended = run.wait(60000);
    ASSERT_TRUE(ended.inTime);
    EXPECT_FALSE(ended.crashed);
    EXPECT_EQ(ended.exitCode, 1) << ended.texts.join('\n').toStdString();
    EXPECT_FALSE(ended.texts.contains(QStringLiteral("Test restore completed successfully")));
    EXPECT_TRUE(ended.texts.value(ended.texts.size() - 1).startsWith(QStringLiteral("Test restore failed with the error message: ")))
        << ended.texts.join('\n').toStdString();
    const auto received = m_sink.waitFor(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_TRUE(MailHeader(received.last(), "Subject").startsWith(QStringLiteral("Backup Succeeded, Test Restore *FAILED* on ")))
        << MailHeader(received.last(), "Subject").toStdString();
    EXPECT_TRUE(QFileInfo::exists(QDir(m_db->dir()).filePath(QStringLiteral("dies.fbkz")))) << "the backup stays";
}

} // namespace
