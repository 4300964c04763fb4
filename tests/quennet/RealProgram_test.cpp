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
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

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

// A desktop session sets XDG_RUNTIME_DIR, "su -" does not: both starts of one user still find the running copy,
// whichever of them came first.
TEST(QuennetProgram, OneCopyWhetherASessionHasARuntimeFolderOrNot)
{
    test::SchedulerFolder folder;
    QTemporaryDir config;
    QTemporaryDir runtime;
    QTemporaryDir tmp;
    chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    base.remove(QStringLiteral("TNL_TASKRUN"));
    base.remove(QStringLiteral("DISPLAY"));
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    base.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    base.insert(QStringLiteral("TNL_CRONTAB"), folder.path("crontab"));
    base.insert(QStringLiteral("TNL_TASK_FOLDER"), folder.path("tasks"));
    base.insert(QStringLiteral("TNL_CRON_PIDFILE"), folder.path("crond.pid"));
    QProcessEnvironment desktop = base;
    desktop.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcessEnvironment su = base;
    su.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    su.insert(QStringLiteral("TMPDIR"), tmp.path());

    for (const auto& [firstEnv, secondEnv, what] :
         {std::tuple{desktop, su, "desktop first"}, std::tuple{su, desktop, "su first"}}) {
        SCOPED_TRACE(what);
        QProcess first;
        first.setProcessEnvironment(firstEnv);
        first.start(test::BinDir() + QStringLiteral("/quennet"), {});
        ASSERT_TRUE(first.waitForStarted(10000));
        // Running once its restore socket listens, wherever that is.
        const QDeadlineTimer up(20000);
        const auto listening = [&] {
            const QString socket = QStringLiteral("/{76BE4A92-618D-4483-8F4F-0FB537D8D4D1}.sock");
            for (const QString& dir : {runtime.path(), tmp.filePath(QStringLiteral("tarnel-runtime-%1").arg(geteuid())),
                                       config.filePath(QStringLiteral("tarnel/instances"))})
                if (QFileInfo::exists(dir + socket))
                    return true;
            return false;
        };
        while (!listening() && !up.hasExpired() && first.state() == QProcess::Running)
            QThread::msleep(100);
        ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();

        QProcess second;
        second.setProcessEnvironment(secondEnv);
        second.start(test::BinDir() + QStringLiteral("/quennet"), {});
        ASSERT_TRUE(second.waitForStarted(10000));
        const bool ended = second.waitForFinished(15000);
        if (!ended) {
            second.kill();
            second.waitForFinished(5000);
        }
        EXPECT_TRUE(ended) << "a second copy runs";
        EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
        EXPECT_EQ(first.state(), QProcess::Running);

        first.terminate();
        if (!first.waitForFinished(10000)) {
            first.kill();
            first.waitForFinished(5000);
        }
    }
}
