// The real morwick on an X server of the test's own (test::Xvfb, a peer), driven by xdotool as a person would.
#pragma once

#include "TestSupport.h"
#include "UiTestSupport.h"
#include "Xvfb.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

namespace tarnel::test {

// xdotool on the test's display; its output.
inline QString XDoTool(const QString& display, const QStringList& args)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display);
    return QString::fromLatin1(XDoToolRun(env, args).out).trimmed();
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
