// An X server of the test's own (Xvfb, a peer) on which the real programs show their windows.
#pragma once

#include <QProcess>
#include <QString>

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

} // namespace tarnel::test
