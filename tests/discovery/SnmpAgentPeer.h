// The private snmpd that scripts/test starts on loopback (tests/harness/services.d/snmpd.sh): where it
// listens and the secrets of its communities and users.
#pragma once

#include "Tarnel.Network.SNMP.AgentList.h"

#include <QProcessEnvironment>
#include <QString>
#include <gtest/gtest.h>

namespace tarnel::test {

struct SnmpAgentPeer {
    int port = 0;
    QString community;
    QString authPass;
    QString privPass;

    static SnmpAgentPeer FromEnvironment()
    {
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        SnmpAgentPeer peer;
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
        if (way == QLatin1String("v1")) {
            a.SNMPVersion = snmpV1;
        } else if (way == QLatin1String("v2c")) {
            a.SNMPVersion = snmpV2c;
        } else {
            a.SNMPVersion = snmpV3;
            a.Username = way;
            a.Auth = authPass;
            a.Enc = privPass;
            a.SNMPV3AuthEncType = way == QLatin1String("tnlnoauth")                                  ? snmpAuthNone
                                  : way == QLatin1String("tnlmd5") || way == QLatin1String("tnlsha") ? snmpAuth
                                                                                                     : snmpAuthEnc;
        }
    }
};

} // namespace tarnel::test

#define TARNEL_REQUIRE_SNMP_AGENT(peer)                                                                                \
    do {                                                                                                               \
        if (!(peer).running())                                                                                         \
            GTEST_SKIP() << "No SNMP agent for this run: TARNEL_TEST_SNMP_PORT is not set (scripts/test starts one)";  \
    } while (0)
