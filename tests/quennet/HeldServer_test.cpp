// The real quennet on an X server of the test's own, logged in to a database of a Firebird server of the test's
// own, which then stops answering (SIGSTOP) while the subnet tree reads from it: the window keeps answering with
// the Working window, its Cancel gives control back, and SIGTERM ends quennet within two seconds with exit 0.
#include "EndsBySigterm.h"
#include "PrivateFbServer.h"
#include "QuennetTestSupport.h"
#include "XvfbDesktop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QThread>

using namespace tarnel;

namespace {

const QString kTitle = QStringLiteral("Tarnel V3 Task Scheduler");

TEST(QuennetHeldServer, TheWindowAnswersAServerThatStopsAnsweringAndSigtermEndsIt)
{
    test::PrivateFbServer own;
    ASSERT_TRUE(own.started());
    const auto db = test::FbTestDatabase::createOnServer(own.server());
    db->createProductSchema();
    db->exec({QStringLiteral("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                             "values (1, 'Head office')"),
              QStringLiteral("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                             "values (10, 1, 'Servers', 0, 0)")});

    const struct {
        const char* what;
        bool cancelFirst;
        const char* prefix;
    } kCases[] = {{"Cancel, then SIGTERM", true, "quennet-held-cancel"},
                  {"SIGTERM while the call waits", false, "quennet-held-sigterm"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        test::Xvfb xvfb;
        ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb (Debian package xvfb) must be installed";
        test::SchedulerFolder folder;
        const QString script = folder.path("net.xhd");
        test::WriteWholeFile(script, "<xml/>");
        const test::QuennetSession session(xvfb.display(), folder.path(""));
        // The login remembered from an earlier start: only the password is typed.
        ASSERT_TRUE(QDir(session.configPath()).mkpath(QStringLiteral("tarnel")));
        test::WriteWholeFile(
            session.configPath() + QStringLiteral("/tarnel/registry.reg"),
            QStringLiteral("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarnel\\V3\\Common\\Login]\r\n"
                           "\"Server Name\"=\"%1\"\r\n\"Port\"=\"%2\"\r\n\"Username\"=\"SYSDBA\"\r\n"
                           "\"Database Name\"=\"%3\"\r\n\r\n")
                .arg(own.server().host)
                .arg(own.server().port)
                .arg(db->path())
                .toUtf8());
        QProcess quennet;
        ASSERT_TRUE(session.start(quennet, qEnvironmentVariable("TARNEL_TEST_QUENNET",
                                                                test::BinDir() + QStringLiteral("/quennet"))));
        const test::Desktop desktop(session.env());
        const QString window = desktop.waitForWindow(quennet);
        ASSERT_FALSE(window.isEmpty()) << "quennet showed no window: " << quennet.readAllStandardError().toStdString();
        QImage shot = desktop.grab(window);

        // A discovery task: its subnets page logs in and shows the tree of the database.
        desktop.xdotool({"windowfocus", "--sync", window});
        desktop.xdotool({"key", "alt+a"});
        shot = desktop.shootAfterChange(window, shot, QStringLiteral("%1-1-type.png").arg(c.prefix));
        desktop.xdotool({"key", "Down"});
        desktop.xdotool({"key", "Tab"});
        desktop.xdotool({"type", "--delay", "5", script});
        shot = desktop.shootAfterChange(window, shot, QStringLiteral("%1-2-discovery.png").arg(c.prefix));
        desktop.xdotool({"key", "alt+n"});
        const QString login = desktop.waitForWindow(QStringLiteral("^Connect$"), 60000);
        ASSERT_FALSE(login.isEmpty()) << "the login dialog did not show";
        desktop.xdotool({"windowfocus", "--sync", login});
        desktop.xdotool({"type", "--delay", "20", own.server().password});
        desktop.xdotool({"key", "Return"});
        shot = desktop.shootAfterChange(window, shot, QStringLiteral("%1-3-subnets.png").arg(c.prefix));
        ASSERT_EQ(desktop.visibleWindows(kTitle).size(), 1);

        // The server stops answering; the network is opened in the tree, which reads its subnets.
        ASSERT_TRUE(own.signal(SIGSTOP));
        desktop.xdotool({"windowfocus", "--sync", window});
        desktop.xdotool({"key", "Right"});
        const QDeadlineTimer shown(10000);
        while (desktop.visibleWindows(kTitle).size() < 2 && !shown.hasExpired())
            QThread::msleep(100);
        QStringList windows = desktop.visibleWindows(kTitle);
        ASSERT_EQ(windows.size(), 2) << "no Working window: quennet waits on its own thread";
        windows.removeAll(window);
        const QString busy = windows.value(0);
        desktop.shootAfterChange(busy, QImage(), QStringLiteral("%1-4-working.png").arg(c.prefix));

        if (c.cancelFirst) {
            desktop.xdotool({"windowfocus", "--sync", busy});
            desktop.xdotool({"key", "Escape"}); // its Cancel
            const QDeadlineTimer gone(10000);
            while (desktop.visibleWindows(kTitle).size() > 1 && !gone.hasExpired())
                QThread::msleep(100);
            EXPECT_EQ(desktop.visibleWindows(kTitle).size(), 1) << "the Working window stayed after Cancel";
            // Control is back: "< Back" goes to the type page at once.
            shot = desktop.grab(window);
            desktop.xdotool({"windowfocus", "--sync", window});
            desktop.xdotool({"key", "alt+b"});
            desktop.shootAfterChange(window, shot, QStringLiteral("%1-5-back.png").arg(c.prefix));
        }
        test::ExpectEndsBySigtermAtOnce(quennet);
        own.cont();
    }
}

} // namespace
