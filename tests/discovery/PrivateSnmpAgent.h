// A snmpd started by a test or a benchmark itself, on loopback addresses only, with its own configuration and
// persistent folder (no system files read or written).
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel::test {

// A UDP port free on the given loopback address at the time of asking.
inline int FreeUdpPort(const char* address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A snmpd of the test's own, on loopback addresses, with its own configuration and persistent folder: an
// engine id made from engineText, a boot count of boots, sysName name, the read community "public" and one
// version-3 user (SHA and AES, both with password). Stopped with the object.
class PrivateSnmpAgent {
public:
    PrivateSnmpAgent(const QStringList& addresses, int port, const QString& engineText, int boots, const QString& name,
                     const QString& user, const QString& password)
    {
        if (!QFile::exists(QStringLiteral("/usr/sbin/snmpd")) || !m_root.isValid())
            return;
        QDir().mkpath(m_root.filePath(QStringLiteral("persist")));
        QStringList listen;
        for (const QString& a : addresses)
            listen << QStringLiteral("udp:%1:%2").arg(a).arg(port);
        const QString persist = m_root.filePath(QStringLiteral("persist"));
        const QString conf = m_root.filePath(QStringLiteral("snmpd.conf"));
        const QString state = persist + QStringLiteral("/snmpd.conf");
        QFile c(conf);
        if (!c.open(QIODevice::WriteOnly))
            return;
        c.write(QStringLiteral("[snmp] persistentDir %1\nagentAddress %2\nengineID %3\nrocommunity public 127.0.0.0/8\n"
                               "sysName %4\ncreateUser %5 SHA \"%6\" AES \"%6\"\nrouser %5 priv\n")
                    .arg(persist, listen.join(QLatin1Char(',')), engineText, name, user, password)
                    .toUtf8());
        c.close();
        // snmpd counts one more boot on its start; the engine id it stored must match, or it counts from 1.
        QByteArray engineHex = "80001f8804" + engineText.toLatin1().toHex();
        QFile b(state);
        if (!b.open(QIODevice::WriteOnly))
            return;
        b.write("engineBoots " + QByteArray::number(boots - 1) + "\noldEngineID 0x" + engineHex + "\n");
        b.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIBS"), QString());
        env.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), persist);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral("/usr/sbin/snmpd"),
                        {QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-c"), conf + QLatin1Char(',') + state,
                         QStringLiteral("-Lf"), m_root.filePath(QStringLiteral("snmpd.log"))});
        m_started = m_process.waitForStarted(5000);
    }
    ~PrivateSnmpAgent()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    PrivateSnmpAgent(const PrivateSnmpAgent&) = delete;
    PrivateSnmpAgent& operator=(const PrivateSnmpAgent&) = delete;
    bool started() const { return m_started && m_process.state() == QProcess::Running; }

private:
    QTemporaryDir m_root;
    QProcess m_process;
    bool m_started = false;
};

} // namespace tarnel::test
