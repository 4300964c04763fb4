// A Firebird server of one test's own (tests/harness/private-firebird.sh), on a free port of loopback: the
// test may stop, kill or hold it, or give it a log of its own, without disturbing the run's server that other
// tests share. Stopped and removed with the object.
#pragma once

#include "FbTestDatabase.h"

#include <QFile>
#include <QProcess>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel::test {

class PrivateFbServer {
public:
    // ownLog: the server keeps its log in its root folder (logPath()) rather than the machine's (root only).
    explicit PrivateFbServer(bool ownLog = false)
    {
        m_script.setProgram(QStringLiteral("bash"));
        QStringList args{QStringLiteral(TARNEL_SOURCE_DIR "/tests/harness/private-firebird.sh"),
                         QString::number(FreePort())};
        if (ownLog)
            args << QStringLiteral("own-log");
        m_script.setArguments(args);
        m_script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_script.start();
        if (!m_script.waitForStarted(10000))
            return;
        QString output;
        while (!output.contains(QLatin1String("\nready\n")) && m_script.waitForReadyRead(60000))
            output += QString::fromUtf8(m_script.readAll());
        for (const QString& line : output.split(QLatin1Char('\n'))) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq > 0)
                m_env.insert(line.left(eq), line.mid(eq + 1));
        }
        const QString target = m_env.value(QStringLiteral("TARNEL_TEST_FB_SERVER"));
        if (target.isEmpty())
            return;
        FbTestServer s;
        s.host = target.section(QLatin1Char('/'), 0, 0);
        s.port = target.section(QLatin1Char('/'), 1).toInt();
        s.password = m_env.value(QStringLiteral("TARNEL_TEST_FB_PASSWORD"));
        s.dataDir = m_env.value(QStringLiteral("TARNEL_TEST_FB_DATADIR"));
        m_server = s;
    }

    ~PrivateFbServer()
    {
        if (m_script.state() == QProcess::NotRunning)
            return;
        cont();
        m_script.closeWriteChannel();
        m_script.terminate();
        if (!m_script.waitForFinished(30000)) {
            m_script.kill();
            m_script.waitForFinished(5000);
        }
    }

    PrivateFbServer(const PrivateFbServer&) = delete;
    PrivateFbServer& operator=(const PrivateFbServer&) = delete;

    bool started() const { return m_server.has_value(); }
    const FbTestServer& server() const { return *m_server; }
    QString root() const { return m_env.value(QStringLiteral("TARNEL_TEST_FB_ROOT")); }
    QString logPath() const { return root() + QStringLiteral("/firebird.log"); }
    pid_t pid() const { return pid_t(m_env.value(QStringLiteral("TARNEL_TEST_FB_PID")).toInt()); }

    // Appends entries to the server's own log as the server writes them, 3 lines each: its host and time, the
    // text "\tINET/inet_error: ... client host = test<i>, ...", and an empty line; false when it cannot.
    bool appendLogEntries(int entries, const QByteArray& after = {})
    {
        QFile log(logPath());
        if (!log.open(QIODevice::Append))
            return false;
        QByteArray text;
        for (int i = 0; i < entries; ++i)
            text += QStringLiteral("localhost\tFri Dec 18 00:59:%1 2026\n\tINET/inet_error: read errno = 104, client "
                                   "host = test%2, address = 127.0.0.1/4000, user = root\n\n")
                        .arg(i % 60, 2, 10, QLatin1Char('0'))
                        .arg(i)
                        .toLatin1();
        text += after;
        return log.write(text) == text.size() && log.flush();
    }

    // Sends the server a signal; for SIGTERM and SIGKILL, waits until it has ended. As systemd does, a server
    // whose shutdown still runs 10 s after SIGTERM (seen now and then) is killed.
    bool signal(int sig)
    {
        if (pid() <= 0 || ::kill(pid(), sig) != 0)
            return false;
        if (sig == SIGSTOP)
            m_held = true;
        if (sig != SIGTERM && sig != SIGKILL)
            return true;
        for (int i = 0; i < 200; ++i) {
            if (::kill(pid(), 0) != 0)
                return true;
            if (i == 100 && sig == SIGTERM)
                ::kill(pid(), SIGKILL);
            QThread::msleep(100);
        }
        return false;
    }

    bool held() const { return m_held; }

    // Lets a server held by SIGSTOP go on.
    void cont()
    {
        if (m_held && pid() > 0)
            ::kill(pid(), SIGCONT);
        m_held = false;
    }

private:
    // A port of loopback nobody listens on just now.
    static int FreePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }

    QProcess m_script;
    QHash<QString, QString> m_env;
    std::optional<FbTestServer> m_server;
    bool m_held = false;
};

} // namespace tarnel::test
