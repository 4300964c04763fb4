// The real dastrel running in the background, for the tests that stop it with a signal in the middle of a run.
#pragma once

#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>

namespace tarnel::test {

// Generous beside the second a stopped run has to unwind and the ten its embedded engine may take to write its
// pages: a loaded machine is slow to start and end processes. A sanitizer build stretches it, as it does the
// program's own bounds.
constexpr int kStopLimitMs = 14000;

inline QStringList ConsoleTexts(const QByteArray& out)
{
    static const QRegularExpression shape(QStringLiteral("^[^\\t]+:\\d{3}\\t(.*)$"));
    QStringList texts;
    for (const QByteArray& line : SplitLines(out)) {
        const auto m = shape.match(QString::fromLocal8Bit(line));
        texts << (m.hasMatch() ? m.captured(1) : QString::fromLocal8Bit(line));
    }
    return texts;
}

// dastrel running in the background: waits for a console line, signals, and tells how the run ended.
class BackgroundDastrel {
public:
    // ignoredSignals: ignored from the start, as a job started with "&" from a script or through nohup has them.
    // extraEnv: added to the run's environment (a preloaded shim and its settings).
    BackgroundDastrel(const QStringList& args, const QString& workingDir, const QList<int>& ignoredSignals = {},
                      const QProcessEnvironment& extraEnv = {})
    {
        if (!ignoredSignals.isEmpty()) {
            m_process.setChildProcessModifier([ignoredSignals] {
                for (const int signal : ignoredSignals)
                    ::signal(signal, SIG_IGN);
            });
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        env.insert(QStringLiteral("TMPDIR"), workingDir);
        for (const char* name : {"DASTREL_PASSWORD", "DASTREL_ENCPWD", "DASTREL_SMTPPASSWORD"})
            env.remove(QLatin1String(name));
        env.insert(extraEnv);
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(workingDir);
        m_process.start(QDir(BinDir()).filePath(QStringLiteral("dastrel")), args);
        m_process.waitForStarted(10000);
    }
    ~BackgroundDastrel()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Whether the line (or, with partial, a line holding the text) appeared before the run ended or time ran out
    // (stretched by a sanitizer build's factor, as every wait here).
    bool waitForLine(const QString& text, int timeoutMs = 120000, bool partial = false)
    {
        const QDeadlineTimer deadline(qint64(timeoutMs) * TimeFactor());
        while (partial ? ConsoleTexts(m_out).filter(text).isEmpty() : !ConsoleTexts(m_out).contains(text)) {
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
                return false;
            m_process.waitForReadyRead(100);
            m_out += m_process.readAllStandardOutput();
        }
        return true;
    }

    // Whether the condition came true while the run went on, within the time.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 120000)
    {
        const QDeadlineTimer deadline(qint64(timeoutMs) * TimeFactor());
        while (!condition()) {
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
                return false;
            m_process.waitForReadyRead(20);
            m_out += m_process.readAllStandardOutput();
        }
        return true;
    }

    bool running() const { return m_process.state() != QProcess::NotRunning; }
    pid_t pid() const { return pid_t(m_process.processId()); }
    // Sends a signal and goes on.
    void signal(int signal) { SignalProgram(m_process, signal); }
    // The console lines so far.
    QStringList texts()
    {
        m_out += m_process.readAllStandardOutput();
        return ConsoleTexts(m_out);
    }

    struct Ended {
        bool inTime = false;
        int exitCode = -1;
        bool crashed = false;
        qint64 ms = 0;
        QStringList texts;
    };
    // Sends the signal and waits for the end, at most kStopLimitMs (stretched).
    Ended stop(int signal) { return stop(QList<int>{signal}); }
    // Sends the signals one after the other, as a second Ctrl+C follows the first.
    Ended stop(const QList<int>& stopSignals)
    {
        for (const int signal : stopSignals)
            SignalProgram(m_process, signal);
        return wait(kStopLimitMs * TimeFactor());
    }
    // Waits for a run that ends by itself.
    Ended finish(int timeoutMs = 300000) { return wait(timeoutMs * TimeFactor()); }
    // Waits for the end, at most timeoutMs.
    Ended wait(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        Ended e;
        e.inTime = m_process.waitForFinished(timeoutMs);
        e.ms = clock.elapsed();
        m_out += m_process.readAllStandardOutput();
        e.texts = ConsoleTexts(m_out);
        e.crashed = m_process.exitStatus() != QProcess::NormalExit;
        e.exitCode = m_process.exitCode();
        return e;
    }

private:
    QTemporaryDir m_runtime;
    QProcess m_process;
    QByteArray m_out;
};

// A port on which the kernel completes connections that nobody ever answers: a mail that never gets its
// server's greeting.
class SilentServer {
public:
    SilentServer()
    {
        m_server.setMaxPendingConnections(0);
        m_server.listen(QHostAddress::LocalHost);
        m_server.pauseAccepting();
    }
    int port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// "Stopped by SIGTERM." and the like.
inline QString StopLine(int signal)
{
    return QStringLiteral("Stopped by %1.").arg(signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM");
}

// How a stopped run must end: in time, by itself, exit code 1, its last line the one stop line.
inline ::testing::AssertionResult EndedAsStopped(const BackgroundDastrel::Ended& ended, int signal)
{
    const QString line = StopLine(signal);
    const auto failure = [&](const char* what) {
        return ::testing::AssertionFailure() << what << " (exit " << ended.exitCode << ", " << ended.ms << " ms):\n"
                                             << ended.texts.join('\n').toStdString();
    };
    if (!ended.inTime)
        return failure("still running after the stop's time");
    if (ended.crashed)
        return failure("crashed");
    if (ended.exitCode != 1)
        return failure("exit code not 1");
    if (ended.texts.value(ended.texts.size() - 1) != line || ended.texts.filter(QStringLiteral("Stopped by")).size() != 1)
        return failure("the last line is not the one stop line");
    return ::testing::AssertionSuccess();
}

// The stop landed in the phase: the line that begins it (a part of one) shows, the one that ends it does not (a
// stopped run writes nothing after its stop line).
inline ::testing::AssertionResult StoppedInPhase(const QStringList& texts, const QString& begins, const QString& ends)
{
    if (texts.filter(begins).isEmpty())
        return ::testing::AssertionFailure() << "the phase never began (" << begins.toStdString() << ")";
    if (!ends.isEmpty() && !texts.filter(ends).isEmpty())
        return ::testing::AssertionFailure() << "the phase was over before the stop (" << ends.toStdString() << ")";
    return ::testing::AssertionSuccess();
}

} // namespace tarnel::test
