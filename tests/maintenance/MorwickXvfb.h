// The real morwick on an X server of the test's own (Xvfb, a peer), driven by xdotool as a person would.
#pragma once

#include "TestSupport.h"
#include "UiTestSupport.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

namespace tarnel::test {

// An X server of our own for one test.
class Xvfb {
public:
    Xvfb()
    {
        m_process.setProgram(QStringLiteral("Xvfb"));
        // -displayfd picks a free display and tells us its number; no TCP listener.
        m_process.setArguments({"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return;
        QByteArray out;
        while (!out.contains('\n') && m_process.waitForReadyRead(10000))
            out += m_process.readAllStandardOutput();
        if (out.contains('\n'))
            m_display = ':' + QString::fromLatin1(out.trimmed());
    }
    ~Xvfb()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    const QString& display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

// xdotool on the test's display; its output.
inline QString XDoTool(const QString& display, const QStringList& args)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display);
    const auto r = RunProgram(QStringLiteral("/usr/bin/xdotool"), args, env, 30000);
    return QString::fromLatin1(r.out).trimmed();
}

// The id of the first window whose name matches, waiting for it to be mapped.
inline QString WaitForWindow(const QString& display, const QString& name)
{
    // Generous: a loaded machine can take long to start the program.
    for (int i = 0; i < 600; ++i) {
        const QString id = XDoTool(display, {"search", "--onlyvisible", "--name", name}).section('\n', 0, 0);
        if (!id.isEmpty())
            return id;
        QThread::msleep(100);
    }
    return {};
}

inline void ShootWindow(const QString& display, const QString& id, const QString& path)
{
    QThread::msleep(500); // painted
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display);
    QFile::remove(path);
    const auto r = RunProgram(QStringLiteral(TARNEL_XSHOT), {path, id}, env, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QImage shot(path);
    ASSERT_FALSE(shot.isNull()) << path.toStdString();
    EXPECT_GT(shot.width(), 300);
    EXPECT_GT(Colours(shot), 8) << path.toStdString();
}

} // namespace tarnel::test
