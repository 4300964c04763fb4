// A real SMTP server on loopback for mail tests: Debian's aiosmtpd, run by /usr/bin/python3, keeping every
// message it receives as one file in a folder of the test.
#pragma once

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace tarnel::test {

class SmtpSink {
public:
    SmtpSink()
    {
        static const char* script = R"PY(
import sys, os, socket, itertools
from aiosmtpd.controller import Controller
folder = sys.argv[1]
counter = itertools.count()
class Keep:
    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        path = os.path.join(folder, "%04d.eml" % n)
        with open(path + ".part", "wb") as f:
            f.write(envelope.content)
        os.rename(path + ".part", path)
        return "250 OK"
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
c = Controller(Keep(), hostname="127.0.0.1", port=port)
c.start()
print(port, flush=True)
sys.stdin.read()
c.stop()
)PY";
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QLatin1String(script), m_dir.path()});
        if (!m_process.waitForStarted(10000) || !m_process.waitForReadyRead(20000)) {
            ADD_FAILURE() << "the SMTP sink (python3-aiosmtpd) did not start";
            return;
        }
        m_port = m_process.readLine().trimmed().toInt();
    }
    ~SmtpSink()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    int port() const { return m_port; }

    // The raw messages received so far, in order.
    QList<QByteArray> messages() const
    {
        QList<QByteArray> out;
        const QDir dir(m_dir.path());
        for (const QString& name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                out << f.readAll();
        }
        return out;
    }

    // Waits until `count` messages arrived (the server stores a message before it answers, so this is
    // immediate after a successful send; the loop only covers a slow file system).
    QList<QByteArray> waitFor(int count) const
    {
        for (int i = 0; i < 100 && messages().size() < count; ++i)
            QThread::msleep(50);
        return messages();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

// The value of a header line of a raw message (unfolded), empty when absent.
inline QString MailHeader(const QByteArray& message, const QByteArray& name)
{
    const QList<QByteArray> lines = message.split('\n');
    QString value;
    bool in = false;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            break;
        if (in && (line.startsWith(' ') || line.startsWith('\t'))) {
            value += QString::fromUtf8(line.mid(1));
            continue;
        }
        in = false;
        if (line.toLower().startsWith(name.toLower() + ':')) {
            value = QString::fromUtf8(line.mid(name.size() + 1).trimmed());
            in = true;
        }
    }
    return value;
}

}  // namespace tarnel::test
