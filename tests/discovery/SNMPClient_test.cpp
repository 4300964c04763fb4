#include "Tarnel.Network.SNMP.Client.h"

#include "SnmpAgentPeer.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.SNMP.AgentList.h"
#include "Tarnel.Network.SNMP.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

using namespace tarnel;
using test::SnmpAgentPeer;

namespace {

const QString kSysName = QStringLiteral("1.3.6.1.2.1.1.5.0");
const QString kBadCommunities = QStringLiteral("1.3.6.1.2.1.11.4.0"); // snmpInBadCommunityNames
const QString kWays[] = {QStringLiteral("v1"),     QStringLiteral("v2c"),    QStringLiteral("tnlnoauth"),
                         QStringLiteral("tnlmd5"), QStringLiteral("tnlsha"), QStringLiteral("tnldes"),
                         QStringLiteral("tnlaes")};

using test::ErrorOf;

class SNMPClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_peer = SnmpAgentPeer::FromEnvironment();
        InitSNMPLibrary();
    }
    std::unique_ptr<TSNMPAgentResultItem> agent(const QString& way) const
    {
        auto a = std::make_unique<TSNMPAgentResultItem>();
        m_peer.configure(*a, way);
        return a;
    }
    int get(const TBaseSNMPAgentItem& a, const QString& oid, QString& value) const
    {
        return SNMPGet(QStringLiteral("127.0.0.1"), oid, a, value);
    }

    SnmpAgentPeer m_peer;
};

} // namespace

TEST(SNMPClientSetup, LibraryReadsNoSystemFilesAndKeepsItsLog)
{
    InitSNMPLibrary();
    EXPECT_TRUE(netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS));
    EXPECT_TRUE(netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE));
    EXPECT_EQ(QString::fromLocal8Bit(get_persistent_directory()), SNMPPersistentFolder());
    // No MIB module was looked for.
    EXPECT_TRUE(SNMPLibraryLog().filter(QStringLiteral("MIB")).isEmpty()) << SNMPLibraryLog().join('\n').toStdString();
    snmp_log(LOG_WARNING, "a line for the captured log\n");
    EXPECT_TRUE(SNMPLibraryLog().contains(QStringLiteral("a line for the captured log")));
}

TEST(SNMPClientSetup, DottedOIDs)
{
    EXPECT_EQ(ParseDottedOID(QStringLiteral("1.3.6.1.2.1.1.5.0")), (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 1, 5, 0}));
    EXPECT_EQ(ParseDottedOID(QStringLiteral(".1.3.4294967295")), (std::vector<uint32_t>{1, 3, 4294967295u}));
    for (const char* bad :
         {"", ".", "1", "1.3.", "1..3", "1.3.x", "1.3.-1", "1.3.4294967296", "1.3. 6", "sysName.0", "1.3.+6"})
        EXPECT_EQ(ErrorOf([&] { ParseDottedOID(QString::fromLatin1(bad)); }),
                  QStringLiteral("Invalid OID \"%1\"").arg(QString::fromLatin1(bad)))
            << bad;
    QString value = QStringLiteral("old");
    for (const char* host : {"", "udp:127.0.0.1", "tcp:host", "127.0.0.1:161", "a b"})
        EXPECT_EQ(ErrorOf([&] {
                      SNMPGet(QString::fromLatin1(host), QStringLiteral("1.3.6.1.2.1.1.5.0"), QStringLiteral("public"),
                              0, 100, 161, snmpV2c, {}, {}, {}, {}, 0, value);
                  }),
                  QStringLiteral("Invalid SNMP host \"%1\"").arg(QString::fromLatin1(host)))
            << host;
    EXPECT_TRUE(value.isEmpty());
}

TEST_F(SNMPClientTest, EveryVersionAndUserReadsOneOID)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    for (const QString& way : kWays) {
        QString value;
        EXPECT_EQ(get(*agent(way), kSysName, value), 0) << way.toStdString();
        EXPECT_EQ(value, QStringLiteral("tarnel-test-agent")) << way.toStdString();
    }
}

TEST_F(SNMPClientTest, ValuesOfEachKindAsText)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    const struct {
        const char* oid;
        const char* text;
        int type;
        const char* formatted;
    } kCases[] = {
        {"1.3.6.1.2.1.1.6.0", "Rack 7, O'Brien's loopback", mvtString, "Rack 7, O'Brien's loopback"},
        {"1.3.6.1.4.1.99999.1.0", "4294967295", mvtTimeTicks, "497 days, 2h 27m 52s 95ms"},
        {"1.3.6.1.4.1.99999.2.0", "", mvtString, ""},
        {"1.3.6.1.4.1.99999.3.0", "-42", mvtInteger32, "-42"},
        {"1.3.6.1.4.1.99999.4.0", "1.3.6.1.4.1.99999", mvtOID, "1.3.6.1.4.1.99999"},
        {"1.3.6.1.2.1.4.20.1.1.127.0.0.1", "127.0.0.1", mvtIPAddress, "127.0.0.1"},
    };
    for (const QString& way : {QStringLiteral("v2c"), QStringLiteral("tnlaes")}) {
        for (const auto& c : kCases) {
            QString value;
            ASSERT_EQ(get(*agent(way), QString::fromLatin1(c.oid), value), 0) << c.oid;
            EXPECT_EQ(value, QString::fromLatin1(c.text)) << c.oid;
            EXPECT_EQ(FormatSNMPValue(value, c.type), QString::fromLatin1(c.formatted)) << c.oid;
        }
    }
}

TEST_F(SNMPClientTest, AMissingOIDIsNoSuchName)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    for (const QString& way : {QStringLiteral("v1"), QStringLiteral("v2c"), QStringLiteral("tnlsha")}) {
        QString value = QStringLiteral("old");
        EXPECT_EQ(get(*agent(way), QStringLiteral("1.3.6.1.4.1.99999.77.0"), value), kSNMPNoSuchName)
            << way.toStdString();
        EXPECT_TRUE(value.isEmpty());
    }
}

TEST_F(SNMPClientTest, AWrongCommunityGoesUnansweredForEveryAttempt)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    auto badCommunities = [&] {
        QString value;
        EXPECT_EQ(get(*agent(QStringLiteral("v2c")), kBadCommunities, value), 0);
        return value.toLongLong();
    };
    for (int retries : {0, 2}) {
        const qlonglong before = badCommunities();
        auto wrong = agent(QStringLiteral("v1"));
        wrong->ReadCommunity = QStringLiteral("not-") + m_peer.community;
        wrong->Retries = retries;
        wrong->Timeout = 200;
        QString value = QStringLiteral("old");
        EXPECT_EQ(get(*wrong, kSysName, value), kSNMPNoReply);
        EXPECT_TRUE(value.isEmpty());
        // The agent saw exactly one request per attempt.
        EXPECT_EQ(badCommunities() - before, retries + 1) << retries;
    }
}

TEST_F(SNMPClientTest, AnAgentThatIsNotThereIsAskedOncePerAttempt)
{
    // Whatever the version: one datagram per attempt, and a silent version-3 agent is not asked again with
    // other protocols.
    test::SilentUdpPort silent;
    ASSERT_NE(silent.port(), 0);
    for (const QString& way :
         {QStringLiteral("v1"), QStringLiteral("v2c"), QStringLiteral("tnlmd5"), QStringLiteral("tnlaes")}) {
        for (int retries : {0, 1}) {
            auto a = agent(way);
            a->Port = silent.port();
            a->Timeout = 100;
            a->Retries = retries;
            a->Auth = a->Enc = QStringLiteral("nobody-checks-this");
            QString value = QStringLiteral("old");
            EXPECT_EQ(get(*a, kSysName, value), kSNMPNoReply) << way.toStdString();
            EXPECT_TRUE(value.isEmpty());
            EXPECT_EQ(silent.drain(), retries + 1) << way.toStdString() << " retries " << retries;
        }
    }
}

TEST_F(SNMPClientTest, Version3KeysComeFromTheStoredPasswordsOfEachRequest)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    QString value;
    // Privacy keys come from the privacy password, not the authentication one.
    auto des = agent(QStringLiteral("tnldes"));
    EXPECT_EQ(get(*des, kSysName, value), 0);
    des->Enc = des->Auth;
    EXPECT_NE(get(*des, kSysName, value), 0);
    EXPECT_TRUE(value.isEmpty());

    // A user that answered once is not answered again from a cached key once its password is wrong, and the
    // right password works again after a wrong one.
    for (const QString& way : {QStringLiteral("tnlmd5"), QStringLiteral("tnlaes")}) {
        auto a = agent(way);
        ASSERT_EQ(get(*a, kSysName, value), 0) << way.toStdString();
        a->Auth = QStringLiteral("wrong-") + m_peer.authPass;
        EXPECT_EQ(get(*a, kSysName, value), SNMP_ERR_AUTHORIZATIONERROR) << way.toStdString();
        a->Auth = m_peer.authPass;
        EXPECT_EQ(get(*a, kSysName, value), 0) << way.toStdString();
    }
    // Passwords the key derivation refuses.
    auto shortPass = agent(QStringLiteral("tnlsha"));
    shortPass->Auth = QStringLiteral("short");
    EXPECT_TRUE(ErrorOf([&] { get(*shortPass, kSysName, value); }).startsWith(QStringLiteral("SNMP version 3 key")));
}

TEST_F(SNMPClientTest, ThirtyParallelRequestersAllGetTheirAnswers)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 30; ++t) {
        threads.emplace_back([&, t] {
            const auto a = agent(kWays[t % std::size(kWays)]);
            for (int i = 0; i < 5; ++i) {
                QString value;
                try {
                    if (get(*a, kSysName, value) == 0 && value == QStringLiteral("tarnel-test-agent"))
                        ++good;
                    else
                        ++bad;
                } catch (...) {
                    ++bad;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 150);
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(SNMPClientTest, AnEmptyPrivacyPasswordMeansTheAuthenticationPassword)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    // The agent's user has one password for both keys.
    auto a = agent(QStringLiteral("tnlsame"));
    a->Enc.clear();
    QString value;
    EXPECT_EQ(get(*a, kSysName, value), 0) << SNMPLibraryLog().join('\n').toStdString();
    EXPECT_EQ(value, QStringLiteral("tarnel-test-agent"));
    // A privacy password of its own is still used as given.
    a->Enc = m_peer.privPass;
    EXPECT_NE(get(*a, kSysName, value), 0);
}

TEST_F(SNMPClientTest, Version3WaitsForSilentAgentsOverlap)
{
    // Twelve agents that never answer, asked at once: the waits run side by side, so the whole takes about
    // one time-out, where one request after the other would take twelve.
    constexpr int kAgents = 12;
    constexpr int kTimeoutMs = 1500;
    std::vector<std::unique_ptr<test::SilentUdpPort>> silent;
    for (int i = 0; i < kAgents; ++i) {
        silent.push_back(std::make_unique<test::SilentUdpPort>());
        ASSERT_NE(silent.back()->port(), 0);
    }
    for (const QString& way : {QStringLiteral("v2c"), QStringLiteral("tnlaes"), QStringLiteral("tnlnoauth")}) {
        std::atomic<int> noReply{0};
        QElapsedTimer timer;
        timer.start();
        std::vector<std::thread> threads;
        for (int i = 0; i < kAgents; ++i) {
            threads.emplace_back([&, i] {
                auto a = agent(way);
                a->Port = silent[size_t(i)]->port();
                a->Timeout = kTimeoutMs;
                a->Retries = 0;
                a->Auth = a->Enc = QStringLiteral("nobody-checks-this");
                QString value;
                if (get(*a, kSysName, value) == kSNMPNoReply && value.isEmpty())
                    ++noReply;
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(noReply.load(), kAgents) << way.toStdString();
        EXPECT_LT(timer.elapsed(), kAgents * kTimeoutMs / 3) << way.toStdString();
        for (const auto& port : silent)
            EXPECT_EQ(port->drain(), 1) << way.toStdString();
    }
}

TEST_F(SNMPClientTest, RightAndWrongPasswordsOfOneUserAtOnceEachGetTheirOwnAnswer)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    // The library keeps one key per agent and user: a wrong password asked beside the right one must never be
    // answered with the right one's key, nor the right one refused.
    std::atomic<int> mistakes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            auto a = agent(t % 4 < 2 ? QStringLiteral("tnlmd5") : QStringLiteral("tnlaes"));
            const bool right = t % 2 == 0;
            if (!right)
                a->Auth = QStringLiteral("wrong-") + m_peer.authPass;
            for (int i = 0; i < 4; ++i) {
                QString value;
                const int status = get(*a, kSysName, value);
                if (right != (status == 0 && value == QStringLiteral("tarnel-test-agent")))
                    ++mistakes;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mistakes.load(), 0);
}

namespace {

// An agent entry for the version-3 user of a PrivateSnmpAgent (authentication and privacy, one password).
void SetPrivateAgentUser(TBaseSNMPAgentItem& agent, int port, const QString& user, const QString& password)
{
    agent.Port = port;
    agent.Retries = 0;
    agent.Timeout = 2000;
    agent.SNMPVersion = snmpV3;
    agent.SNMPV3AuthEncType = snmpAuthEnc;
    agent.Username = user;
    agent.Auth = agent.Enc = password;
}

// Whether the agent at address (with agent's port) answers version 2c within five seconds of its start.
bool AgentAnswers(const QString& address, const TBaseSNMPAgentItem& agent)
{
    TSNMPAgentResultItem v2c;
    v2c.Assign(agent);
    v2c.SNMPVersion = snmpV2c;
    QString value;
    for (int i = 0; i < 50; ++i) {
        if (SNMPGet(address, kSysName, v2c, value) == 0)
            return true;
        QThread::msleep(100);
    }
    return false;
}

} // namespace

// Two agents made from one image: the same engine id, but one booted once and the other 41 times, so their
// clocks are far apart. Each address, asked in turns and all at once, answers with its own agent's value.
TEST(SNMPClonedAgents, AgentsSharingAnEngineIDKeepTheirOwnClocks)
{
    InitSNMPLibrary();
    const int port = test::FreeUdpPort("127.0.3.1");
    const QString user = QStringLiteral("tnlclone");
    const QString password = QStringLiteral("clone-password-1");
    const QStringList first{QStringLiteral("127.0.3.1"), QStringLiteral("127.0.3.2"), QStringLiteral("127.0.3.3")};
    const QStringList second{QStringLiteral("127.0.3.4"), QStringLiteral("127.0.3.5"), QStringLiteral("127.0.3.6")};
    test::PrivateSnmpAgent a(first, port, QStringLiteral("tnlclone"), 1, QStringLiteral("clone-a"), user, password);
    test::PrivateSnmpAgent b(second, port, QStringLiteral("tnlclone"), 41, QStringLiteral("clone-b"), user, password);
    if (!a.started() || !b.started())
        GTEST_SKIP() << "snmpd cannot be started here";

    TSNMPAgentResultItem agent;
    SetPrivateAgentUser(agent, port, user, password);
    // Both agents up: a version 2c answer from each.
    for (const QString& address : {first.front(), second.front()})
        ASSERT_TRUE(AgentAnswers(address, agent)) << qPrintable(address);

    const auto expected = [&](const QString& address) {
        return first.contains(address) ? QStringLiteral("clone-a") : QStringLiteral("clone-b");
    };
    QStringList turns;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 3; ++i)
            turns << first[i] << second[i];
    for (const QString& address : turns) {
        QString value;
        EXPECT_EQ(SNMPGet(address, kSysName, agent, value), 0) << qPrintable(address);
        EXPECT_EQ(value, expected(address)) << qPrintable(address);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const QString& address : first + second + first + second)
        threads.emplace_back([&, address] {
            QString value;
            if (SNMPGet(address, kSysName, agent, value) != 0 || value != expected(address))
                ++wrong;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
}

// A thread keeps the version-3 session of an agent that answered for its next request. The agent behind the
// address is replaced, first by one whose user has another password (the same engine), then by one of another
// engine: the kept session never answers with the old password's key, and the new password is answered.
TEST(SNMPKeptSessions, AnAgentWhoseKeyChangedIsNeverReadWithTheOldPassword)
{
    InitSNMPLibrary();
    const QString address = QStringLiteral("127.0.5.1");
    const int port = test::FreeUdpPort("127.0.5.1");
    const QString user = QStringLiteral("tnlrekey");
    const QString oldPassword = QStringLiteral("rekey-password-1");
    const QString newPassword = QStringLiteral("rekey-password-2");
    TSNMPAgentResultItem agent;
    SetPrivateAgentUser(agent, port, user, oldPassword);
    const auto ask = [&](const QString& password, QString& value) {
        agent.Auth = agent.Enc = password;
        return SNMPGet(address, kSysName, agent, value);
    };

    const struct {
        const char* engine;
        const char* name;
        const QString& password;
    } kAgents[] = {
        {"tnlrekey", "rekey-a", oldPassword},
        {"tnlrekey", "rekey-b", newPassword}, // the same engine, the user's key changed
        {"tnlrekey2", "rekey-c", oldPassword}, // another engine
    };
    const QString* previous = nullptr;
    for (const auto& a : kAgents) {
        test::PrivateSnmpAgent snmpd({address}, port, QLatin1String(a.engine), 1, QLatin1String(a.name), user,
                                     a.password);
        if (!snmpd.started())
            GTEST_SKIP() << "snmpd cannot be started here";
        ASSERT_TRUE(AgentAnswers(address, agent)) << a.name;
        QString value;
        if (previous && *previous != a.password) {
            // The session kept from the previous agent's answer, with the password that agent took.
            EXPECT_NE(ask(*previous, value), 0) << a.name;
            EXPECT_TRUE(value.isEmpty()) << a.name << ": " << qPrintable(value);
        }
        for (int i = 0; i < 3; ++i) {
            value.clear();
            EXPECT_EQ(ask(a.password, value), 0) << a.name;
            EXPECT_EQ(value, QLatin1String(a.name));
        }
        previous = &a.password;
    }
}
