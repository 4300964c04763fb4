// The real morwick, logged in to a database of the test run's server, ended by SIGTERM, SIGINT or SIGHUP as a
// desktop session, a person at the terminal or a closing terminal ends it: also after the server went away, the
// program closes its windows and its connection and exits cleanly. The server is stopped and started again
// through the systemctl stand-in. A stop during an import of old users that the server holds up puts the
// server's files back before the end.
#include "EndsBySigterm.h"
#include "FbTestDatabase.h"
#include "MorwickXvfb.h"
#include "PrivateFbServer.h"

#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbTransaction.h"
#include "SecurityImportSupport.h"
#include "ServiceControl/ServiceControl.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <signal.h>
#include <unistd.h>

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

// Statements of other attachments that hold text and are no longer running: the wizard has had its answer.
int AnsweredStatements(const platform::FbLoginParams& login, const QString& text)
{
    platform::FbAttachment db;
    db.attach(login);
    platform::FbTransaction tr(db);
    platform::FbDataSet ds(db);
    ds.open(tr, QStringLiteral("select count(*) from MON$STATEMENTS where MON$ATTACHMENT_ID <> current_connection "
                               "and MON$STATE <> 1 and MON$SQL_TEXT containing '%1'")
                    .arg(text));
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
    void startLoggedIn(QProcess& morwick, int downs = 9) { startLoggedIn(morwick, downs, *m_server, *m_db); }

    // Starts morwick with the registry file given (run by wrapper, when given: a program and its arguments to
    // which morwick's path is added, with the further environment), accepts the agreement, chooses the operation
    // downs below "Backup database" and clicks "Next >", as a person would; the wizard's window into m_wizard.
    void startAtOperation(QProcess& morwick, const QString& registry, int downs, const QStringList& wrapper = {},
                          const QList<QPair<QString, QString>>& environment = {})
    {
        ASSERT_TRUE(QDir(m_config.path()).mkpath(QStringLiteral("tarnel")));
        test::WriteWholeFile(m_config.filePath("tarnel/registry.reg"), registry.toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_x.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_CONFIG_HOME", m_config.path());
        env.insert("XDG_RUNTIME_DIR", m_config.path());
        for (const auto& [name, value] : environment)
            env.insert(name, value);
        morwick.setProcessEnvironment(env);
        const QString program = qEnvironmentVariable("TARNEL_TEST_MORWICK", QStringLiteral(TARNEL_MORWICK));
        morwick.setProgram(wrapper.isEmpty() ? program : wrapper.first());
        morwick.setArguments(wrapper.isEmpty() ? QStringList() : wrapper.mid(1) << program);
        morwick.start();
        ASSERT_TRUE(morwick.waitForStarted(10000));

        const QString display = m_x.display();
        const QString agreement = test::WaitForWindow(display, "Selvaran - Licence Agreement");
        ASSERT_FALSE(agreement.isEmpty()) << "the agreement did not show";
        test::XDoTool(display, {"windowfocus", agreement});
        test::XDoTool(display, {"key", "Return"});
        m_wizard = test::WaitForWindow(display, "^Selvaran$");
        ASSERT_FALSE(m_wizard.isEmpty()) << "the wizard did not show";
        test::XDoTool(display, {"windowfocus", m_wizard});
        // From "Backup database" down to the operation, then "Next >".
        QStringList keys{QStringLiteral("key")};
        for (int i = 0; i < downs; ++i)
            keys << QStringLiteral("Down");
        test::XDoTool(display, keys);
        test::XDoTool(display, {"key", "alt+n"});
    }

    // The same, on a given server and database.
    void startLoggedIn(QProcess& morwick, int downs, const test::FbTestServer& server, const test::FbTestDatabase& db)
    {
        startAtOperation(
            morwick,
            QStringLiteral("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarnel\\Selvaran\\Common\\Login]\r\n"
                           "\"Server Name\"=\"%1\"\r\n\"Port\"=\"%2\"\r\n\"Username\"=\"SYSDBA\"\r\n"
                           "\"Database Name\"=\"%3\"\r\n\r\n")
                .arg(server.host)
                .arg(server.port)
                .arg(db.path()),
            downs);
        if (HasFatalFailure())
            return;
        const QString display = m_x.display();
        const QString wizard = m_wizard;
        const QString login = test::WaitForWindow(display, "^Connect$");
        ASSERT_FALSE(login.isEmpty()) << "the login dialog did not show";
        test::XDoTool(display, {"windowfocus", login});
        test::XDoTool(display, {"type", "--delay", "20", server.password});
        test::XDoTool(display, {"key", "Return"});
        // Logged in once the last query before the operation's page has been answered (the users list on the
        // connected-users page, the user's name elsewhere): a server that ends earlier fails the login instead.
        const QString lastQuery = downs == 9 ? QStringLiteral("MON$USER") : QStringLiteral("CURRENT_USER");
        const QDeadlineTimer deadline(60000);
        while (AnsweredStatements(db.login(), lastQuery) < 1 && !deadline.hasExpired())
            QThread::msleep(100);
        ASSERT_GE(AnsweredStatements(db.login(), lastQuery), 1) << "morwick did not log in";
        if (downs == 9)
            test::ShootWindow(display, wizard, test::ShotDir() + "/morwick-connected-users-xvfb.png");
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
        test::SignalProgram(morwick, c.signal);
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

TEST_F(MorwickStopSignal, AStopDuringAnImportTheServerHoldsUpPutsTheServersFilesBackAndEndsAtOnce)
{
    // The import of old users, filled in and started as a person would; the server stops answering (SIGSTOP)
    // while it copies the old database, then SIGTERM or SIGINT: morwick ends within two seconds with exit 0,
    // and the server's folder holds its very own files, with no backup and no work file left. morwick runs in
    // a mount namespace of the test's own, where the service's init script is the stand-in.
    const QString root = qEnvironmentVariable("TARNEL_TEST_FB_ROOT");
    if (geteuid() != 0)
        GTEST_SKIP() << "The import replaces the server's files and needs root";
    const test::ServerSecurityFiles files(root);
    const QByteArray confBefore = test::ReadAll(files.conf());
    const ino_t securityInode = test::Inode(files.securityDb());
    const auto old = test::CreateOldSecurityDatabase();
    old->exec({"execute block as declare i integer = 0; begin while (i < 200000) do begin "
               "insert into HOST_INFO values ('host-' || :i, :i); i = i + 1; end end"});
    const QString unit = QStringLiteral("tarnel-morwick-import");

    const struct {
        const char* name;
        int signal;
    } kCases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const QStringList entriesBefore = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QProcess morwick;
        const auto killed = qScopeGuard([&] {
            morwick.kill();
            morwick.waitForFinished(5000);
        });
        // unshare execs the shell, which execs morwick: one process throughout. From "Backup database" down to
        // "Import FB1 users to FB2 server": the import page, its password's edit focused.
        startAtOperation(
            morwick,
            QStringLiteral("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarnel\\Selvaran\\Firebird Service]\r\n"
                           "\"Name\"=\"%1\"\r\n\r\n")
                .arg(unit),
            10,
            {"unshare", "-m", "--propagation", "private", "--", "sh", "-c",
             "mount -t tmpfs tmpfs /etc/init.d && cp \"$1\" \"/etc/init.d/$2\" && exec \"$3\"", "sh",
             QStringLiteral(TARNEL_SOURCE_DIR "/tests/harness/firebird-initscript.sh"), unit},
            {{"TARNEL_TEST_FB_UNIT", unit},
             {"TARNEL_TEST_FB_SYSTEMCTL", QStringLiteral(TARNEL_SOURCE_DIR "/tests/harness/firebird-systemctl.sh")}});
        ASSERT_FALSE(HasFatalFailure());
        const QString display = m_x.display();
        const QString wizard = m_wizard;
        QThread::msleep(500);
        test::XDoTool(display, {"windowfocus", wizard});
        test::XDoTool(display, {"type", "--delay", "20", m_server->password});
        test::XDoTool(display, {"key", "Tab", "ctrl+a"});
        test::XDoTool(display, {"type", "--delay", "20", QString::number(m_server->port)});
        test::XDoTool(display, {"key", "Tab", "ctrl+a"});
        test::XDoTool(display, {"type", "--delay", "20", root});
        test::XDoTool(display, {"key", "Tab", "Tab", "ctrl+a"});
        test::XDoTool(display, {"type", "--delay", "20", old->path()});
        QThread::msleep(300);
        test::XDoTool(display, {"key", "alt+n"}); // "Next >": the import starts

        // The server's copy of the old database is being made (in this run's work folder, not one an earlier run
        // left): the server is held from here.
        const auto copying = [&] {
            for (const QString& work : QDir(root).entryList({"tnl-import-*"}, QDir::Dirs))
                if (!entriesBefore.contains(work)
                    && !QDir(QDir(root).filePath(work))
                            .entryList({"source.fdb", "*.fbk", "*.tmp"}, QDir::Files)
                            .isEmpty())
                    return true;
            return false;
        };
        const QDeadlineTimer started(60000);
        while (!copying() && !started.hasExpired() && morwick.state() == QProcess::Running)
            QThread::msleep(5);
        ASSERT_TRUE(copying()) << "the import did not start: " << morwick.readAllStandardError().toStdString();
        ServerStopped stopped;
        ASSERT_TRUE(stopped.held());
        QThread::msleep(1500);
        test::ShootWindow(display, wizard,
                          test::ShotDir() + "/morwick-import-held-" + QString(c.name).toLower() + "-xvfb.png");

        QElapsedTimer took;
        took.start();
        test::SignalProgram(morwick, c.signal);
        const bool ended = morwick.waitForFinished(5000 * test::TimeFactor());
        const qint64 ms = took.elapsed();
        const QString err = QString::fromLocal8Bit(morwick.readAllStandardError());
        EXPECT_TRUE(ended) << "still running 5 s after the signal";
        EXPECT_LT(ms, 2000 * test::TimeFactor()) << "ms from the signal to the end";
        EXPECT_EQ(morwick.exitStatus(), QProcess::NormalExit) << "ended by a signal";
        EXPECT_EQ(morwick.exitCode(), 0) << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("*** Critical Error: The import was stopped by %1.").arg(c.name)))
            << err.toStdString();
        EXPECT_TRUE(err.contains("Upgrade aborted\nFailed.\n")) << err.toStdString();

        // The server is still held: what is in its folder now is what morwick left.
        EXPECT_EQ(test::Inode(files.securityDb()), securityInode);
        EXPECT_EQ(test::ReadAll(files.conf()), confBefore);
        EXPECT_TRUE(files.backups().isEmpty()) << files.backups().join(' ').toStdString();
        QStringList left = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QString& entry : entriesBefore)
            left.removeAll(entry);
        EXPECT_TRUE(left.isEmpty()) << "left in the server's folder: " << left.join(' ').toStdString();
    }
}

} // namespace
