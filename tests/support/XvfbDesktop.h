// The real programs on an X server of the test's own (Xvfb, started as a peer): its windows found by title,
// keys sent as a person would press them (xdotool), and what the screen shows taken as PNG. The suite that
// includes this builds tnl-screen-grab and names it in TARNEL_SCREEN_GRAB.
#pragma once

#include "TestSupport.h"
#include "Xvfb.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarnel::test {

class Desktop {
public:
    explicit Desktop(QProcessEnvironment env) : m_env(std::move(env)) {}

    QStringList visibleWindows(const QString& title = QStringLiteral("Tarnel V3 Task Scheduler")) const
    {
        const auto r =
            XDoToolRun(m_env, {"search", "--onlyvisible", "--name", title});
        QStringList ids;
        for (const QByteArray& line : SplitLines(r.out))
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
        const auto r = XDoToolRun(m_env, args);
        EXPECT_EQ(r.exitCode, 0) << args.join(QLatin1Char(' ')).toStdString() << ": " << r.err.toStdString();
    }
    QImage grab(const QString& window) const
    {
        const QString file = m_shots.filePath(QStringLiteral("grab.png"));
        const auto r = RunProgram(QStringLiteral(TARNEL_SCREEN_GRAB), {window, file}, m_env);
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

// A desktop session's environment on the display for quennet: private runtime and configuration folders and the
// scheduler's stand-ins of a test's folder (its crontab program "crontab", "tasks" and "crond.pid"); nothing names
// a helper program, so quennet finds them as it would on a desktop.
class QuennetSession {
public:
    QuennetSession(const QString& display, const QString& folder)
    {
        chmod(QFile::encodeName(m_runtime.path()).constData(), 0700);
        m_env.insert(QStringLiteral("DISPLAY"), display);
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        const QDir dir(folder);
        m_env.insert(QStringLiteral("TNL_CRONTAB"), dir.filePath(QStringLiteral("crontab")));
        m_env.insert(QStringLiteral("TNL_TASK_FOLDER"), dir.filePath(QStringLiteral("tasks")));
        m_env.insert(QStringLiteral("TNL_CRON_PIDFILE"), dir.filePath(QStringLiteral("crond.pid")));
    }
    const QProcessEnvironment& env() const { return m_env; }
    // The session's XDG_CONFIG_HOME, where the programs keep their registry file.
    QString configPath() const { return m_config.path(); }
    // Starts the program with the test's environment and the session's.
    bool start(QProcess& process, const QString& program) const
    {
        QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
        all.remove(QStringLiteral("TNL_TASKRUN"));
        for (const QString& key : m_env.keys())
            all.insert(key, m_env.value(key));
        process.setProcessEnvironment(all);
        process.setProgram(program);
        process.start();
        return process.waitForStarted(10000);
    }

private:
    QTemporaryDir m_runtime;
    QTemporaryDir m_config;
    QProcessEnvironment m_env;
};

// From quennet's list page, the keyboard walks the pages of a backup task for `script` to its creation as `name`,
// as a person would; what the screen shows of each page is saved as <prefix>-<n>-<page>.png.
inline void CreateBackupTaskFromTheKeyboard(const Desktop& desktop, const QString& window, QImage shot,
                                            const QString& script, const QString& name, const QString& prefix)
{
    desktop.xdotool({"windowfocus", "--sync", window});
    // Alt+A is "&Add Task >" alone: "A&bout" has a key of its own.
    desktop.xdotool({"key", "alt+a"});
    shot = desktop.shootAfterChange(window, shot, prefix + QStringLiteral("-2-type.png"));
    desktop.xdotool({"key", "Tab"});
    desktop.xdotool({"type", "--delay", "5", script});
    shot = desktop.shootAfterChange(window, shot, prefix + QStringLiteral("-2-type-script.png"));
    desktop.xdotool({"key", "alt+n"});
    shot = desktop.shootAfterChange(window, shot, prefix + QStringLiteral("-3-when.png"));
    desktop.xdotool({"key", "alt+n"});
    shot = desktop.shootAfterChange(window, shot, prefix + QStringLiteral("-4-logon.png"));
    desktop.xdotool({"key", "alt+n"});
    shot = desktop.shootAfterChange(window, shot, prefix + QStringLiteral("-5-name.png"));
    desktop.xdotool({"type", "--delay", "5", name});
    shot = desktop.shootAfterChange(window, shot, prefix + QStringLiteral("-5-name-typed.png"));
    desktop.xdotool({"key", "alt+n"});
    desktop.shootAfterChange(window, shot, prefix + QStringLiteral("-6-list-with-task.png"));
}

} // namespace tarnel::test
