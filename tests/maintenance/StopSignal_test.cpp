// The real morwick, logged in to a database of the test run's server, ended by SIGTERM, SIGINT or SIGHUP as a
// desktop session, a person at the terminal or a closing terminal ends it: also after the server went away, the
// program closes its windows and its connection and exits cleanly. The server is stopped and started again
// through the systemctl stand-in.
#include "EndsBySigterm.h"
#include "FbTestDatabase.h"
#include "MorwickXvfb.h"
#include "PrivateFbServer.h"

#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbTransaction.h"
#include "SecurityImportSupport.h"
#include "ServiceControl/ServiceControl.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QElapsedTimer>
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
    // agreement, chooses the operation downs below "Backup database" ("Connected users" by default) and logs in
    // with the password, as a person would.
    void startLoggedIn(QProcess& morwick, int downs = 9)
    {
        startLoggedIn(morwick, downs, *m_server, *m_db);
    }

    // The same, on a given server and database.
    void startLoggedIn(QProcess& morwick, int downs, const test::FbTestServer& server, const test::FbTestDatabase& db)
    {
        ASSERT_TRUE(QDir(m_config.path()).mkpath(QStringLiteral("tarnel")));
        test::WriteWholeFile(
            m_config.filePath("tarnel/registry.reg"),
            QStringLiteral("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarnel\\Selvaran\\Common\\Login]\r\n"
                           "\"Server Name\"=\"%1\"\r\n\"Port\"=\"%2\"\r\n\"Username\"=\"SYSDBA\"\r\n"
                           "\"Database Name\"=\"%3\"\r\n\r\n")
                .arg(server.host)
                .arg(server.port)
                .arg(db.path())
                .toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_x.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_CONFIG_HOME", m_config.path());
        env.insert("XDG_RUNTIME_DIR", m_config.path());
        morwick.setProcessEnvironment(env);
        morwick.setProgram(qEnvironmentVariable("TARNEL_TEST_MORWICK", QStringLiteral(TARNEL_MORWICK)));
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
        // From "Backup database" down to the operation, then "Next >".
        QStringList keys{QStringLiteral("key")};
        for (int i = 0; i < downs; ++i)
            keys << QStringLiteral("Down");
        test::XDoTool(display, keys);
        test::XDoTool(display, {"key", "alt+n"});
        const QString login = test::WaitForWindow(display, "^Connect$");
        ASSERT_FALSE(login.isEmpty()) << "the login dialog did not show";
        test::XDoTool(display, {"windowfocus", login});
        test::XDoTool(display, {"type", "--delay", "20", server.password});
        test::XDoTool(display, {"key", "Return"});
        const QDeadlineTimer deadline(60000);
        while (OtherAttachments(db.login()) < 1 && !deadline.hasExpired())
            QThread::msleep(100);
        ASSERT_GE(OtherAttachments(db.login()), 1) << "morwick did not log in";
        if (downs == 9)
            test::ShootWindow(display, wizard, test::ShotDir() + "/morwick-connected-users-xvfb.png");
        m_wizard = wizard;
    }

    QString m_wizard;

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

// The test run's server held by SIGSTOP for the guard's life: it takes connections and answers nothing.
class ServerStopped {
public:
    ServerStopped()
    {
        const QByteArray pid = test::ReadWholeFile(qEnvironmentVariable("TARNEL_TEST_FB_ROOT") + "/server.pid");
        m_pid = pid_t(pid.trimmed().toInt());
        if (m_pid > 0)
            ::kill(m_pid, SIGSTOP);
    }
    ~ServerStopped()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
    }
    bool held() const { return m_pid > 0; }

private:
    pid_t m_pid = 0;
};

// Windows of morwick's on the screen (the wizard and any box over it).
int MorwickWindows(const QString& display)
{
    const QString ids = test::XDoTool(display, {"search", "--onlyvisible", "--name", "Selvaran"});
    return ids.isEmpty() ? 0 : int(ids.split('\n').size());
}

TEST_F(MorwickStopSignal, AServerThatStopsAnsweringHoldsUpNeitherTheWindowNorTheEnd)
{
    // Statistics asked of a server that stopped answering: the window still answers (its Cancel asks and gives
    // up on the call), and SIGTERM ends morwick within two seconds with exit 0, with or without that cancel.
    const struct {
        const char* what;
        bool cancelFirst;
    } kCases[] = {{"Cancel, then SIGTERM", true}, {"SIGTERM while the call waits", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        QProcess morwick;
        startLoggedIn(morwick, 4); // "View Firebird database statistics"
        if (HasFatalFailure()) {
            morwick.kill();
            morwick.waitForFinished(5000);
            return;
        }
        const QString display = m_x.display();
        {
            ServerStopped stopped;
            ASSERT_TRUE(stopped.held());
            test::XDoTool(display, {"windowfocus", m_wizard});
            test::XDoTool(display, {"key", "alt+n"}); // "Next >": the statistics start
            QThread::msleep(1500);
            if (c.cancelFirst) {
                const int before = MorwickWindows(display);
                test::XDoTool(display, {"windowfocus", m_wizard});
                test::XDoTool(display, {"key", "alt+c"});
                const QDeadlineTimer asked(10000);
                while (MorwickWindows(display) <= before && !asked.hasExpired())
                    QThread::msleep(100);
                EXPECT_GT(MorwickWindows(display), before) << "the window did not answer its Cancel button";
                test::XDoTool(display, {"key", "alt+y"}); // "Are you sure...?" Yes
                QThread::msleep(2500);
                test::ShootWindow(display, m_wizard, test::ShotDir() + "/morwick-statistics-cancelled-xvfb.png");
            }
            test::ExpectEndsBySigtermAtOnce(morwick);
        }
    }
}

TEST_F(MorwickStopSignal, DisconnectAfterTheServerEndedCountsAsNotConnected)
{
    // The server of the login ends (a shutdown, and a crash) under morwick, then Disconnect: the next "Next >"
    // asks for a login again, and SIGTERM then ends morwick cleanly. A server of the test's own: it is ended.
    const struct {
        const char* what;
        int signal;
        int downs; // the operation, below "Backup database"
    } kCases[] = {{"backup, the server stopped by SIGTERM", SIGTERM, 0},
                  {"backup, the server killed by SIGKILL", SIGKILL, 0},
                  {"connected users, the server stopped by SIGTERM", SIGTERM, 9},
                  {"statistics, the server killed by SIGKILL", SIGKILL, 4}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        test::PrivateFbServer own;
        ASSERT_TRUE(own.started());
        const auto db = test::FbTestDatabase::createOnServer(own.server());
        QProcess morwick;
        startLoggedIn(morwick, c.downs, own.server(), *db);
        if (HasFatalFailure()) {
            morwick.kill();
            morwick.waitForFinished(5000);
            return;
        }
        // The server ends while the operation's page shows; then back to the first page and Disconnect.
        const QString display = m_x.display();
        ASSERT_TRUE(own.signal(c.signal));
        test::XDoTool(display, {"windowfocus", m_wizard});
        test::XDoTool(display, {"key", "alt+b"}); // "< Back" to the first page
        QThread::msleep(500);
        test::XDoTool(display, {"windowfocus", m_wizard});
        test::XDoTool(display, {"key", "alt+d"}); // "Disconnect"
        QThread::msleep(1000);
        EXPECT_EQ(MorwickWindows(display), 1) << "a box showed after Disconnect";
        test::XDoTool(display, {"windowfocus", m_wizard});
        test::XDoTool(display, {"key", "alt+n"}); // "Next >": a new login
        const QString login = test::WaitForWindow(display, "^Connect$");
        EXPECT_FALSE(login.isEmpty()) << "Next asked for no login after Disconnect";
        if (!login.isEmpty()) {
            test::ShootWindow(display, login, test::ShotDir() + "/morwick-login-after-lost-server-xvfb.png");
            test::XDoTool(display, {"windowfocus", login});
            test::XDoTool(display, {"key", "Escape"});
            QThread::msleep(500);
        }
        test::ExpectEndsBySigtermAtOnce(morwick);
    }
}

TEST_F(MorwickStopSignal, CallsOnTheSessionsConnectionToAHeldServerLeaveTheWindowAnswering)
{
    // The server of the login stops answering (SIGSTOP; a server of the test's own), then the wizard asks it
    // something on its own connection: the users list read again on "Next >", or the detach of "Disconnect".
    // The "Working" window shows with Cancel rather than a window that no longer paints; after Cancel the
    // wizard counts itself not connected, and SIGTERM ends it within two seconds with exit 0.
    const struct {
        const char* what;
        const char* key;
        const char* shot;
    } kCases[] = {{"the users list read again", "alt+n", "morwick-busy-query-xvfb.png"},
                  {"Disconnect", "alt+d", "morwick-busy-disconnect-xvfb.png"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        test::PrivateFbServer own;
        ASSERT_TRUE(own.started());
        const auto db = test::FbTestDatabase::createOnServer(own.server());
        QProcess morwick;
        startLoggedIn(morwick, 9, own.server(), *db);
        if (HasFatalFailure()) {
            morwick.kill();
            morwick.waitForFinished(5000);
            return;
        }
        const QString display = m_x.display();
        test::XDoTool(display, {"windowfocus", m_wizard});
        test::XDoTool(display, {"key", "alt+b"}); // "< Back" to the first page
        QThread::msleep(500);
        ASSERT_EQ(MorwickWindows(display), 1);
        ASSERT_TRUE(own.signal(SIGSTOP));
        test::XDoTool(display, {"windowfocus", m_wizard});
        test::XDoTool(display, {"key", c.key});
        const QDeadlineTimer shown(10000);
        while (MorwickWindows(display) < 2 && !shown.hasExpired())
            QThread::msleep(100);
        EXPECT_EQ(MorwickWindows(display), 2) << "no Working window: the wizard waits on its own thread";
        const QString busy = test::XDoTool(display, {"search", "--onlyvisible", "--name", "^Selvaran$"})
                                 .split('\n')
                                 .filter(QRegularExpression(QStringLiteral("^(?!") + m_wizard + QStringLiteral("$)")))
                                 .value(0);
        if (!busy.isEmpty()) {
            test::ShootWindow(display, busy, test::ShotDir() + "/" + c.shot);
            test::XDoTool(display, {"windowfocus", busy});
            test::XDoTool(display, {"key", "Escape"}); // its Cancel
            const QDeadlineTimer gone(10000);
            while (MorwickWindows(display) > 1 && !gone.hasExpired())
                QThread::msleep(100);
            EXPECT_EQ(MorwickWindows(display), 1) << "the Working window stayed after Cancel";
            // Not connected any more: "Next >" from the first page asks for a login.
            test::XDoTool(display, {"windowfocus", m_wizard});
            test::XDoTool(display, {"key", "alt+b"});
            QThread::msleep(500);
            test::XDoTool(display, {"windowfocus", m_wizard});
            test::XDoTool(display, {"key", "alt+n"});
            EXPECT_FALSE(test::WaitForWindow(display, "^Connect$").isEmpty()) << "Next asked for no login";
            test::ShootWindow(display, m_wizard, test::ShotDir() + "/morwick-after-cancelled-call-xvfb.png");
        }
        test::ExpectEndsBySigtermAtOnce(morwick);
    }
}

} // namespace
