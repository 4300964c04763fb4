// The private snmpd that scripts/test starts on loopback (tests/harness/services.d/snmpd.sh): where it
// listens and the secrets of its communities and users.
#pragma once

#include "Tarnel.Network.SNMP.AgentList.h"

#include "PrivateSnmpAgent.h"

#include <QProcessEnvironment>
#include <QString>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel::test {

// Takes the test SNMP agent's port and secrets from the environment and fills agent entries with
// them, one way in at a time. A test gets the peer from FromEnvironment(), passes it to
// TARNEL_REQUIRE_SNMP_AGENT, which skips when there is no port, and then calls configure() on its
// entries. SilentUdpPort works without that agent: it holds a loopback port where requests go
// unanswered, and drain() counts them.
struct SnmpAgentPeer {
    int port = 0;
    QString community;
    QString authPass;
    QString privPass;

    static SnmpAgentPeer FromEnvironment()
    {
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        SnmpAgentPeer peer;
        // An unset or non-numeric variable gives 0 here, which running() takes as no agent.
        peer.port = env.value(QStringLiteral("TARNEL_TEST_SNMP_PORT")).toInt();
        peer.community = env.value(QStringLiteral("TARNEL_TEST_SNMP_COMMUNITY"));
        peer.authPass = env.value(QStringLiteral("TARNEL_TEST_SNMP_AUTH_PASS"));
        peer.privPass = env.value(QStringLiteral("TARNEL_TEST_SNMP_PRIV_PASS"));
        return peer;
    }
    bool running() const { return port > 0; }

    // An agent entry for one of the agent's ways in: "v1", "v2c", or a version-3 user name.
    void configure(TBaseSNMPAgentItem& a, const QString& way) const
    {
        a.Port = port;
        a.Retries = 0;
        a.Timeout = 2000;
        a.ReadCommunity = community;
        // The v1 and v2c branches leave Username, Auth and Enc as they were, so an entry used
        // before for version 3 keeps them.
        if (way == QLatin1String("v1")) {
            a.SNMPVersion = snmpV1;
        } else if (way == QLatin1String("v2c")) {
            a.SNMPVersion = snmpV2c;
        } else {
            a.SNMPVersion = snmpV3;
            a.Username = way;
            a.Auth = authPass;
            a.Enc = privPass;
            // Any name but these three gets snmpAuthEnc, a misspelt one too.
            a.SNMPV3AuthEncType = way == QLatin1String("tnlnoauth")                                  ? snmpAuthNone
                                  : way == QLatin1String("tnlmd5") || way == QLatin1String("tnlsha") ? snmpAuth
                                                                                                     : snmpAuthEnc;
        }
    }
};

// A UDP port of 127.0.0.1 that takes requests and never answers them.
class SilentUdpPort {
public:
    SilentUdpPort()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed sin_port lets the kernel pick a free port at bind; getsockname then writes it
        // back into the same struct. If any step fails, m_port stays 0.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~SilentUdpPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;
    int port() const { return m_port; }
    // The datagrams received since the last call, read off without waiting.
    int drain()
    {
        int count = 0;
        char buffer[2048];
        // An empty queue makes recv return -1 and ends the loop. An empty datagram returns 0 and
        // still counts, and one over 2048 bytes is cut but counts once.
        while (::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
            ++count;
        return count;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace tarnel::test

// GTEST_SKIP returns from the enclosing function only, so this belongs directly in a test body or
// SetUp, not in a helper.
#define TARNEL_REQUIRE_SNMP_AGENT(peer)                                                                                \
    do {                                                                                                               \
        if (!(peer).running())                                                                                         \
            GTEST_SKIP() << "No SNMP agent for this run: TARNEL_TEST_SNMP_PORT is not set (scripts/test starts one)";  \
    } while (0)
