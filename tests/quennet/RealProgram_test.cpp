// The real quennet on an X server (Xvfb, started here as a peer): it shows its list, a second start hands
// the running copy its restore request and ends, and the keyboard walks the pages of a backup task to the
// task's creation. What the screen shows of each page is saved as quennet-xvfb-*.png.
#include "QuennetTestSupport.h"
#include "XvfbDesktop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QThread>

using namespace tarnel;

namespace {

using test::Desktop;

} // namespace

TEST(QuennetProgram, RunsUnderXvfbAsOneCopyAndCreatesATaskFromTheKeyboard)
{
    test::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb (Debian package xvfb) must be installed";
    test::SchedulerFolder folder;
    const QString script = folder.path("nightly.ebs");
    test::WriteWholeFile(script, "[Backup]\n");
    const test::QuennetSession session(xvfb.display(), folder.path(""));
    const QProcessEnvironment& env = session.env();
    const QString quennet = test::BinDir() + QStringLiteral("/quennet");

    QProcess first;
    ASSERT_TRUE(session.start(first, quennet));
    const Desktop desktop(env);
    const QString window = desktop.waitForWindow(first);
    ASSERT_FALSE(window.isEmpty()) << "quennet showed no window; it "
                                   << (first.state() == QProcess::Running ? "still runs" : "ended")
                                   << ", saying: " << first.readAllStandardError().toStdString();
    QImage shot = desktop.shootAfterChange(window, QImage(), QStringLiteral("quennet-xvfb-1-list.png"));

    // A second start asks the running copy to come to the front and ends without a window of its own.
    const auto second = test::RunProgram(quennet, {}, env, 30000);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(desktop.visibleWindows(), QStringList{window});
    EXPECT_EQ(first.state(), QProcess::Running);

    test::CreateBackupTaskFromTheKeyboard(desktop, window, shot, script, QStringLiteral("Xvfb backup"),
                                          QStringLiteral("quennet-xvfb"));

    platform::TaskScheduler scheduler(folder.settings());
    const QDeadlineTimer deadline(15000);
    while (!scheduler.exists(QStringLiteral("Xvfb backup")) && !deadline.hasExpired())
        QThread::msleep(100);
    ASSERT_TRUE(scheduler.exists(QStringLiteral("Xvfb backup")));
    const platform::TaskDefinition task = scheduler.activate(QStringLiteral("Xvfb backup")).definition;
    EXPECT_EQ(task.arguments, (QStringList{"-script", script}));
    EXPECT_EQ(task.applicationName, test::BinDir() + QStringLiteral("/dastrel"));

    // SIGTERM, as the end of a desktop session sends it: the window closes and the program ends cleanly.
    first.terminate();
    const bool ended = first.waitForFinished(10000);
    if (!ended)
        first.kill();
    EXPECT_TRUE(ended);
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
}
