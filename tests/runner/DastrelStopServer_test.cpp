// A backup whose server does not answer (the test run's server, paused with SIGSTOP) is stopped by SIGTERM: the
// run ends within seconds with one line, and the volume it had made for the server is gone. The server is paused,
// so this suite runs alone.
#include "../db/FbTestDatabase.h"
#include "BackgroundDastrel.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"

#include <QFileInfo>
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
    backup.ServerName = server.host;
    backup.Port = server.port;
    backup.Username = QStringLiteral("SYSDBA");
    backup.Password = server.password;
    backup.DatabaseName = db->path();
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

} // namespace
