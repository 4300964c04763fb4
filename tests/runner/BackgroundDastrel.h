// The real dastrel running in the background, for the tests that stop it with a signal in the middle of a run.
#pragma once

#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <signal.h>

namespace tarnel::test {

// Generous beside the two seconds a stop may take: a loaded machine is slow to start and end processes.
constexpr int kStopLimitMs = 6000;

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
    BackgroundDastrel(const QStringList& args, const QString& workingDir, const QList<int>& ignoredSignals = {})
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

    // Whether the line (or, with partial, a line holding the text) appeared before the run ended or time ran out.
    bool waitForLine(const QString& text, int timeoutMs = 120000, bool partial = false)
    {
        const QDeadlineTimer deadline(timeoutMs);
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
        const QDeadlineTimer deadline(timeoutMs);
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
    void signal(int signal) { ::kill(pid(), signal); }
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
    // Sends the signal and waits for the end, at most kStopLimitMs.
    Ended stop(int signal) { return stop(QList<int>{signal}); }
    // Sends the signals one after the other, as a second Ctrl+C follows the first.
    Ended stop(const QList<int>& stopSignals)
    {
        for (const int signal : stopSignals)
            ::kill(pid_t(m_process.processId()), signal);
        return wait(kStopLimitMs);
    }
    // Waits for a run that ends by itself.
    Ended finish(int timeoutMs = 300000) { return wait(timeoutMs); }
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

} // namespace tarnel::test
