// An X server of the test's own (Xvfb, a peer) on which the real programs show their windows.
#pragma once

#include "TestSupport.h"

#include <QProcess>
#include <QString>
#include <gtest/gtest.h>

namespace tarnel::test {

// An X server of our own for one test (Xvfb, a peer): the real programs show their windows on it.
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
            m_display = QLatin1Char(':') + QString::fromLatin1(out.trimmed());
    }
    ~Xvfb()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // Empty when it did not start.
    const QString& display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

// xdotool on a test's display. Now and then, on a busy machine, one hangs in its X round trip although the
// server answers the next one at once: such a run is ended after 10 s and made again, twice at most.
inline ProgramResult XDoToolRun(const QProcessEnvironment& env, const QStringList& args)
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        QProcess p;
        QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
        all.insert(env);
        p.setProcessEnvironment(all);
        p.start(QStringLiteral("/usr/bin/xdotool"), args);
        if (!p.waitForStarted(10000))
            break;
        p.closeWriteChannel();
        if (p.waitForFinished(10000 * TimeFactor()))
            return {p.exitCode(), p.exitStatus() != QProcess::NormalExit, p.readAllStandardOutput(),
                    p.readAllStandardError()};
        p.kill();
        p.waitForFinished();
    }
    ADD_FAILURE() << "xdotool " << args.join(QLatin1Char(' ')).toStdString() << " did not finish in three tries";
    return {};
}

} // namespace tarnel::test
