// The real quennet on an X server (Xvfb, started here as a peer): it shows its list, a second start hands
// the running copy its restore request and ends, and the keyboard walks the pages of a backup task to the
// task's creation. What the screen shows of each page is saved as quennet-xvfb-*.png.
#include "QuennetTestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <sys/stat.h>

using namespace tarnel;

namespace {

const QString kTitle = QStringLiteral("Tarnel V3 Task Scheduler");

class Desktop {
public:
    explicit Desktop(QProcessEnvironment env) : m_env(std::move(env)) {}

    QStringList visibleWindows(const QString& title = kTitle) const
    {
        const auto r =
            test::RunProgram(QStringLiteral("/usr/bin/xdotool"), {"search", "--onlyvisible", "--name", title}, m_env);
        QStringList ids;
        for (const QByteArray& line : test::SplitLines(r.out))
            ids << QString::fromLatin1(line.trimmed());
        return ids;
    }
    // The program's one window once it shows. A loaded machine may take long to start a program, so the wait
    // ends early only when the program has ended.
    QString waitForWindow(const QProcess& program) const
    {
        const QDeadlineTimer deadline(180000);
        while (!deadline.hasExpired()) {
            const QStringList ids = visibleWindows();
            if (ids.size() == 1)
                return ids.first();
            if (program.state() == QProcess::NotRunning)
                return {};
            QThread::msleep(100);
        }
        return {};
    }
    // The window of that title once it shows; empty when none did within timeoutMs.
    QString waitForWindow(const QString& title, int timeoutMs) const
    {
        const QDeadlineTimer deadline(timeoutMs);
        do {
            const QStringList ids = visibleWindows(title);
            if (!ids.isEmpty())
                return ids.first();
            QThread::msleep(100);
        } while (!deadline.hasExpired());
        return {};
    }
    void xdotool(const QStringList& args) const
    {
        const auto r = test::RunProgram(QStringLiteral("/usr/bin/xdotool"), args, m_env);
        EXPECT_EQ(r.exitCode, 0) << args.join(QLatin1Char(' ')).toStdString() << ": " << r.err.toStdString();
    }
    QImage grab(const QString& window) const
    {
        const QString file = m_shots.filePath(QStringLiteral("grab.png"));
        const auto r = test::RunProgram(QStringLiteral(TARNEL_SCREEN_GRAB), {window, file}, m_env);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QImage(file);
    }
    // Waits until the window shows something other than `before` and has settled, then saves it.
    QImage shootAfterChange(const QString& window, const QImage& before, const QString& name) const
    {
        QImage now = grab(window);
        const QDeadlineTimer deadline(15000);
        while (now == before && !deadline.hasExpired()) {
            QThread::msleep(100);
            now = grab(window);
        }
        EXPECT_NE(now, before) << name.toStdString() << " never appeared";
        // The window may still be painting (focus frames, the caret): take it once two looks agree.
        for (QImage again; !deadline.hasExpired(); now = again) {
            QThread::msleep(200);
            again = grab(window);
            if (again == now)
                break;
        }
        const QString dir = QStringLiteral(TARNEL_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        EXPECT_TRUE(now.save(dir + QLatin1Char('/') + name)) << name.toStdString();
        return now;
    }

private:
    QProcessEnvironment m_env;
    QTemporaryDir m_shots;
};

} // namespace

TEST(QuennetProgram, RunsUnderXvfbAsOneCopyAndCreatesATaskFromTheKeyboard)
{
    test::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb (Debian package xvfb) must be installed";
    test::SchedulerFolder folder;
    QTemporaryDir runtime;
    QTemporaryDir config;
    chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    const QString script = folder.path("nightly.ebs");
    test::WriteWholeFile(script, "[Backup]\n");

    QProcessEnvironment env;
    env.insert("DISPLAY", xvfb.display());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("TNL_CRONTAB", folder.path("crontab"));
    env.insert("TNL_TASK_FOLDER", folder.path("tasks"));
    env.insert("TNL_CRON_PIDFILE", folder.path("crond.pid"));
    const QString quennet = test::BinDir() + QStringLiteral("/quennet");

    QProcess first;
    QProcessEnvironment firstEnv = QProcessEnvironment::systemEnvironment();
    for (const QString& key : env.keys())
        firstEnv.insert(key, env.value(key));
    first.setProcessEnvironment(firstEnv);
    first.setProgram(quennet);
    first.start();
    ASSERT_TRUE(first.waitForStarted(10000));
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

    desktop.xdotool({"windowfocus", "--sync", window});
    // "&About" and "&Add Task >" share their mnemonic: the first press may pick the about box, which then shows.
    desktop.xdotool({"key", "alt+a", "space"});
    const QString about = desktop.waitForWindow(QStringLiteral("About Task Scheduler"), 3000);
    if (!about.isEmpty()) {
        desktop.shootAfterChange(about, QImage(), QStringLiteral("quennet-xvfb-0-about.png"));
        // Without a window manager, the keyboard goes where it is sent.
        desktop.xdotool({"windowfocus", "--sync", about});
        desktop.xdotool({"key", "Escape"});
        const QDeadlineTimer closing(10000);
        while (!desktop.visibleWindows(QStringLiteral("About Task Scheduler")).isEmpty() && !closing.hasExpired())
            QThread::msleep(100);
        EXPECT_TRUE(desktop.visibleWindows(QStringLiteral("About Task Scheduler")).isEmpty()) << "Escape closes it";
        desktop.xdotool({"windowfocus", "--sync", window});
        desktop.xdotool({"key", "alt+a", "space"});
    }
    shot = desktop.shootAfterChange(window, shot, QStringLiteral("quennet-xvfb-2-type.png"));
    desktop.xdotool({"key", "Tab"});
    desktop.xdotool({"type", "--delay", "5", script});
    shot = desktop.shootAfterChange(window, shot, QStringLiteral("quennet-xvfb-2-type-script.png"));
    desktop.xdotool({"key", "alt+n"});
    shot = desktop.shootAfterChange(window, shot, QStringLiteral("quennet-xvfb-3-when.png"));
    desktop.xdotool({"key", "alt+n"});
    shot = desktop.shootAfterChange(window, shot, QStringLiteral("quennet-xvfb-4-logon.png"));
    desktop.xdotool({"key", "alt+n"});
    shot = desktop.shootAfterChange(window, shot, QStringLiteral("quennet-xvfb-5-name.png"));
    desktop.xdotool({"type", "--delay", "5", "Xvfb backup"});
    shot = desktop.shootAfterChange(window, shot, QStringLiteral("quennet-xvfb-5-name-typed.png"));
    desktop.xdotool({"key", "alt+n"});
    desktop.shootAfterChange(window, shot, QStringLiteral("quennet-xvfb-6-list-with-task.png"));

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
