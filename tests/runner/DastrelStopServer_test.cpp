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

TEST(DastrelStopServer, ABackupWaitingForItsServerEndsAndRemovesItsVolume)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    const QString root = qEnvironmentVariable("TARNEL_TEST_FB_ROOT");
    if (root.isEmpty())
        GTEST_SKIP() << "TARNEL_TEST_FB_ROOT is not set (scripts/test sets it)";
    auto db = FbTestDatabase::createOnServer(server);
    const QString volume = QDir(db->dir()).filePath(QStringLiteral("paused.fbk"));
    TTNLDBBackup backup;
    backup.Login.Server = server.host;
    backup.Login.Port = server.port;
    backup.Login.Username = QStringLiteral("SYSDBA");
    backup.Login.Password = server.password;
    backup.Login.Database = db->path();
    backup.BackupFiles = QStringList{volume};
    backup.ZipBackup = false;
    backup.UseDateTimeAsFilename = false;
    const QString script = QDir(db->dir()).filePath(QStringLiteral("paused.ebs"));
    backup.SaveToFile(script);

    PausedServer paused(pid_t(ReadWholeFile(QDir(root).filePath(QStringLiteral("server.pid"))).trimmed().toInt()));
    ASSERT_TRUE(paused.paused());
    BackgroundDastrel run({QStringLiteral("-script"), script}, db->dir());
    ASSERT_TRUE(run.waitForLine(QStringLiteral("Backup Started")));
    QThread::msleep(500);
    ASSERT_TRUE(QFileInfo::exists(volume)) << "the volume is made before the server is asked";
    const auto ended = run.stop(SIGTERM);
    EXPECT_TRUE(ended.inTime) << "still running " << kStopLimitMs << " ms after the signal";
    EXPECT_FALSE(ended.crashed);
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_EQ(ended.texts.value(ended.texts.size() - 1), QStringLiteral("Stopped by SIGTERM."))
        << ended.texts.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(volume));
}

// The server dies (SIGKILL) while it restores the test database: the run reports, logs and mails the failed
// test restore and exits 1. The server is started again afterwards, through the systemctl stand-in.
TEST(DastrelStopServer, AServerThatDiesDuringTheTestRestoreFailsTheRun)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    const QString root = qEnvironmentVariable("TARNEL_TEST_FB_ROOT");
    if (root.isEmpty())
        GTEST_SKIP() << "TARNEL_TEST_FB_ROOT is not set (scripts/test sets it)";
    SmtpSink sink;
    ASSERT_GT(sink.port(), 0);
    auto db = FbTestDatabase::createOnServer(server);
    db->exec({QStringLiteral("create table FILLER (ID integer, PAD varchar(400))")});
    db->exec({QStringLiteral("execute block as declare i integer = 0; begin while (i < 100000) do begin "
                             "insert into FILLER values (:i, uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid())); "
                             "i = i + 1; end end")});
    TTNLDBBackup backup;
    backup.Login.Server = server.host;
    backup.Login.Port = server.port;
    backup.Login.Username = QStringLiteral("SYSDBA");
    backup.Login.Password = server.password;
    backup.Login.Database = db->path();
    backup.BackupFiles = QStringList{QDir(db->dir()).filePath(QStringLiteral("dies.fdb"))};
    backup.UseDateTimeAsFilename = false;
    backup.TestBackup = true;
    backup.SMTPSendEmailOnCompletion = true;
    backup.MailSettings()->SetFrom(QStringLiteral("backup@example.test"));
    backup.MailSettings()->SetRecipients(QStringLiteral("admin@example.test"));
    backup.MailSettings()->SetSMTPServer(QStringLiteral("127.0.0.1"));
    backup.MailSettings()->SetSMTPPort(sink.port());
    const QString script = QDir(db->dir()).filePath(QStringLiteral("dies.ebs"));
    backup.SaveToFile(script);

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
    } restart{server.port};

    BackgroundDastrel run({QStringLiteral("-script"), script}, db->dir());
    ASSERT_TRUE(run.waitForLine(QStringLiteral("restoring data for table FILLER"), 120000, true));
    const pid_t pid = pid_t(ReadWholeFile(QDir(root).filePath(QStringLiteral("server.pid"))).trimmed().toInt());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto ended = run.wait(60000);
    ASSERT_TRUE(ended.inTime);
    EXPECT_FALSE(ended.crashed);
    EXPECT_EQ(ended.exitCode, 1) << ended.texts.join('\n').toStdString();
    EXPECT_FALSE(ended.texts.contains(QStringLiteral("Test restore completed successfully")));
    EXPECT_TRUE(ended.texts.value(ended.texts.size() - 1).startsWith(QStringLiteral("Test restore failed with the error message: ")))
        << ended.texts.join('\n').toStdString();
    const auto received = sink.waitFor(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_TRUE(MailHeader(received.last(), "Subject").startsWith(QStringLiteral("Backup Succeeded, Test Restore *FAILED* on ")))
        << MailHeader(received.last(), "Subject").toStdString();
    EXPECT_TRUE(QFileInfo::exists(QDir(db->dir()).filePath(QStringLiteral("dies.fbkz")))) << "the backup stays";
}

} // namespace
