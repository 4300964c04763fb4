// The real morwick, logged in to a database of the test run's server, ended by SIGTERM, SIGINT or SIGHUP as a
// desktop session, a person at the terminal or a closing terminal ends it: also after the server went away, the
// program closes its windows and its connection and exits cleanly. The server is stopped and started again
// through the systemctl stand-in.
#include "FbTestDatabase.h"
#include "MorwickXvfb.h"

#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbTransaction.h"
#include "SecurityImportSupport.h"
#include "ServiceControl/ServiceControl.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <signal.h>

using namespace tarnel;

namespace {

// Attachments to the database besides the one that asks.
int OtherAttachments(const platform::FbLoginParams& login)
{
    platform::FbAttachment db;
    db.attach(login);
    platform::FbTransaction tr(db);
    platform::FbDataSet ds(db);
    ds.open(tr, QStringLiteral("select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection "
                               "and MON$SYSTEM_FLAG = 0"));
    return int(ds.field(0).toInt64());
}

class MorwickStopSignal : public testing::Test {
protected:
    void SetUp() override
    {
        m_server = test::FbTestServer::fromEnvironment();
        if (!m_server || qEnvironmentVariable("TARNEL_TEST_FB_ROOT").isEmpty())
            GTEST_SKIP() << "No Firebird server for this run (scripts/test starts one)";
        ASSERT_FALSE(m_x.display().isEmpty()) << "Xvfb (Debian package xvfb) must be installed";
        m_db = test::FbTestDatabase::createOnServer(*m_server);
    }

    void TearDown() override
    {
        if (m_server) {
            EXPECT_TRUE(serverRunning(true)) << "the server did not come back";
        }
    }

    bool serverRunning(bool running)
    {
        const platform::TServiceControl services(test::TestServerServiceControl());
        const QString unit = QStringLiteral("firebird3.0");
        if (!(running ? services.StartService(unit) : services.StopService(unit)))
            return false;
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            if ((services.GetServiceState(unit) == platform::TServiceState::Running) == running)
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    // Starts morwick with the server, port, user and database remembered from an earlier login, accepts the
    // agreement, chooses "Connected users" and logs in with the password, as a person would.
    void startLoggedIn(QProcess& morwick)
    {
        ASSERT_TRUE(QDir(m_config.path()).mkpath(QStringLiteral("tarnel")));
        test::WriteWholeFile(
            m_config.filePath("tarnel/registry.reg"),
            QStringLiteral("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarnel\\Selvaran\\Common\\Login]\r\n"
                           "\"Server Name\"=\"%1\"\r\n\"Port\"=\"%2\"\r\n\"Username\"=\"SYSDBA\"\r\n"
                           "\"Database Name\"=\"%3\"\r\n\r\n")
                .arg(m_server->host)
                .arg(m_server->port)
                .arg(m_db->path())
                .toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_x.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_CONFIG_HOME", m_config.path());
        env.insert("XDG_RUNTIME_DIR", m_config.path());
        morwick.setProcessEnvironment(env);
        morwick.setProgram(QStringLiteral(TARNEL_MORWICK));
        morwick.start();
        ASSERT_TRUE(morwick.waitForStarted(10000));

        const QString display = m_x.display();
        const QString agreement = test::WaitForWindow(display, "Selvaran - Licence Agreement");
        ASSERT_FALSE(agreement.isEmpty()) << "the agreement did not show";
        test::XDoTool(display, {"windowfocus", agreement});
        test::XDoTool(display, {"key", "Return"});
        const QString wizard = test::WaitForWindow(display, "^Selvaran$");
        ASSERT_FALSE(wizard.isEmpty()) << "the wizard did not show";
        test::XDoTool(display, {"windowfocus", wizard});
        // From "Backup database" down to "Connected users", then "Next >".
        test::XDoTool(display, {"key", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down"});
        test::XDoTool(display, {"key", "alt+n"});
        const QString login = test::WaitForWindow(display, "^Connect$");
        ASSERT_FALSE(login.isEmpty()) << "the login dialog did not show";
        test::XDoTool(display, {"windowfocus", login});
        test::XDoTool(display, {"type", "--delay", "20", m_server->password});
        test::XDoTool(display, {"key", "Return"});
        const QDeadlineTimer deadline(60000);
        while (OtherAttachments(m_db->login()) < 1 && !deadline.hasExpired())
            QThread::msleep(100);
        ASSERT_GE(OtherAttachments(m_db->login()), 1) << "morwick did not log in";
        test::ShootWindow(display, wizard, test::ShotDir() + "/morwick-connected-users-xvfb.png");
    }

    test::Xvfb m_x;
    QTemporaryDir m_config;
    std::optional<test::FbTestServer> m_server;
    std::unique_ptr<test::FbTestDatabase> m_db;
};

TEST_F(MorwickStopSignal, EndsCleanlyWithItsConnectionAlsoAfterTheServerWentAway)
{
    const struct {
        const char* what;
        int signal;
        bool stopServer;
    } kCases[] = {
        {"SIGTERM after the server went away", SIGTERM, true},
        {"SIGINT from the terminal, server running", SIGINT, false},
        {"SIGHUP from a terminal that closed, server running", SIGHUP, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        QProcess morwick;
        startLoggedIn(morwick);
        if (HasFatalFailure()) {
            morwick.kill();
            morwick.waitForFinished(5000);
            return;
        }
        if (c.stopServer) {
            ASSERT_TRUE(serverRunning(false));
        }
        ::kill(pid_t(morwick.processId()), c.signal);
        const bool ended = morwick.waitForFinished(20000);
        if (!ended) {
            morwick.kill();
            morwick.waitForFinished(5000);
        }
        EXPECT_TRUE(ended) << "morwick was still running 20 s after the signal";
        EXPECT_EQ(morwick.exitStatus(), QProcess::NormalExit) << "ended by a signal";
        EXPECT_EQ(morwick.exitCode(), 0) << morwick.readAllStandardError().toStdString();
        if (c.stopServer) {
            ASSERT_TRUE(serverRunning(true));
        } else {
            // Its connection went with it.
            EXPECT_EQ(OtherAttachments(m_db->login()), 0);
        }
    }
}

} // namespace
