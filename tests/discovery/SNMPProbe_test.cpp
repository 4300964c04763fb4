/*
 * Asks loopback SNMP agents, and one port that stays silent, through the discovery probe and
 * compares the text that comes back. The fixture points the registry at a temporary file, the
 * tests save a list of agents there, and BeginDiscovery on a probe takes up that list for the
 * Discover calls that follow. A change to the stored agents therefore has no effect until
 * BeginDiscovery is called again. Lookups run on copies, so a configured probe serves several
 * addresses in turn. Saving and loading the probe's own settings is tested separately and needs no
 * agent.
 */
#include "Tarnel.Network.HostDiscovery.SNMP.h"

#include "Registry/RegistryStore.h"
#include "SnmpAgentPeer.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.XML.Config.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace tarnel;
using test::SnmpAgentPeer;

namespace {

// The final 0 is the instance of a scalar object; an SNMP Get has to name it to be answered.
const QString kSysName = QStringLiteral("1.3.6.1.2.1.1.5.0");
// Has to agree with what the test agent reports for kSysName, since expected results are built
// from it.
const QString kAgentName = QStringLiteral("tarnel-test-agent");

using test::ErrorOf;

class SNMPProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT returns from SetUp at once, so the registry is not pointed into a
        // directory that was never created.
        ASSERT_TRUE(m_dir.isValid());
        // Agent lists saved by a test land in this file instead of the user's own settings. The
        // fixture is built anew for each test, so no list carries over to the next.
        platform::RegistryStore::SetCurrentUserPath(m_dir.filePath(QStringLiteral("registry.reg")));
        m_peer = SnmpAgentPeer::FromEnvironment();
        // AddByClassName finds a class only after registration. SetUp runs before each test, so
        // the call has to bear repetition.
        RegisterSNMPDiscovery();
        // The silent agents need a real port to wait on; 0 is not a usable destination.
        ASSERT_NE(m_silent.port(), 0);
    }

    // Entries for 127.0.0.1 (version 2c), 127.0.0.2 (version 3 with AES) and localhost (version 3 with SHA);
    // the default agent asks a port that never answers.
    void storeAgents()
    {
        TSNMPAgentList list;
        m_peer.configure(list.DefaultAgent(), QStringLiteral("v2c"));
        // Port and timeout are set after configure so that they have the last word over anything
        // configure puts there.
        list.DefaultAgent().Port = m_silent.port();
        list.DefaultAgent().Timeout = 200;
        const struct {
            const char* name;
            const char* address;
            const char* way;
        } kEntries[] = {{"one", "127.0.0.1", "v2c"}, {"two", "127.0.0.2", "tnlaes"}, {"named", "localhost", "tnlsha"}};
        for (const auto& e : kEntries) {
            auto entry = std::make_unique<TSNMPAgentRangeItem>();
            entry->Name = QString::fromLatin1(e.name);
            entry->LowRange = QString::fromLatin1(e.address);
            m_peer.configure(*entry, QString::fromLatin1(e.way));
            // The list takes ownership here; entry is empty afterwards and must not be used.
            list.Add(std::move(entry));
        }
        list.SaveToRegistry();
    }

    // The probe's result for one address: the quoted text, or "<unset>".
    static QString Probe(TDiscoverySNMP& probe, const QString& address)
    {
        // The answer goes into the copy's results, so the caller's probe stays as configured and
        // can be used for the next address.
        TDiscoverySNMP copy;
        copy.Assign(probe);
        copy.Discover(address, QVariant(), 32);
        const TIPDiscoveryResultListItem* r = copy.Results.FindByName(QStringLiteral("SNMP_OID_RESULT"));
        if (!copy.Results.Modified)
            return QStringLiteral("<unset>");
        // Set from an answer when the script maps the result to a column.
        EXPECT_EQ(r->Level, r->ResultFieldName.isEmpty() ? 0 : 2);
        return r->Value.toString();
    }

    // Holds the registry file for one test; its destructor removes the directory with its
    // contents.
    QTemporaryDir m_dir;
    SnmpAgentPeer m_peer;
    test::SilentUdpPort m_silent;
};

} // namespace

TEST_F(SNMPProbeTest, ScriptKeysRoundTrip)
{
    TIPDiscoveryList list;
    // The lower-case name still finds the class. A cast to a reference throws std::bad_cast if the
    // registry returns another type, so a wrong class fails the test here.
    auto& probe = dynamic_cast<TDiscoverySNMP&>(list.AddByClassName(QStringLiteral("tdiscoverysnmp")));
    EXPECT_EQ(probe.Name, QStringLiteral("SNMP"));
    EXPECT_EQ(probe.DiscoveryDescription, QStringLiteral("Discover SNMP information"));
    ASSERT_EQ(probe.Results.Count(), 1);
    EXPECT_EQ(probe.Results.Items(0).ResultDescription, QStringLiteral("The result of the SNMP Get"));
    EXPECT_EQ(probe.Results.Items(0).ResultSupportedFieldTypes, 6);
    EXPECT_TRUE(probe.UseSingleOID);

    probe.UseSingleOID = false;
    probe.OID = QStringLiteral("1.3.6.1.2.1.2.2.1.2.3");
    probe.Entity = 3;
    probe.IncludeDescripitions = true;
    probe.OIDType = mvtTimeTicks;
    // A line holds a name, an OID and the number of a value type, separated by commas. Quotes keep
    // a name with a space in one field.
    probe.MultiOIDS = {QStringLiteral("sysName,1.3.6.1.2.1.1.5.0,2"),
                       QStringLiteral("\"if descr\",1.3.6.1.2.1.2.2.1.2.1,2")};
    probe.Results.Items(0).ResultFieldName = QStringLiteral("SNMP_INFO");

    TXMLConfig config;
    TXMLSubConfig sub(&config, true, QStringLiteral("DISCOVERY"));
    probe.SaveToConfig(QStringLiteral("Discovery0"), sub);
    QStringList names;
    sub.ReadValueNames(QStringLiteral("Discovery0"), names);
    // Everything up to and including ResultListCount is cut off, which leaves the probe's own keys
    // in the order they were written. Were that key absent, indexOf would give -1 and the whole
    // list would be compared.
    EXPECT_EQ(
        names.mid(names.indexOf(QStringLiteral("ResultListCount")) + 1),
        (QStringList{"UseSingleOID", "OID", "Entity", "IncludeDescripitions", "OIDType", "MultiOIDS0", "MultiOIDS1"}));
    EXPECT_EQ(sub.ReadString(QStringLiteral("Discovery0"), QStringLiteral("UseSingleOID"), {}), QStringLiteral("0"));

    TDiscoverySNMP loaded;
    loaded.LoadFromConfig(QStringLiteral("Discovery0"), sub);
    EXPECT_FALSE(loaded.UseSingleOID);
    EXPECT_EQ(loaded.OID, probe.OID);
    EXPECT_EQ(loaded.Entity, 3);
    EXPECT_TRUE(loaded.IncludeDescripitions);
    EXPECT_EQ(loaded.OIDType, mvtTimeTicks);
    EXPECT_EQ(loaded.MultiOIDS, probe.MultiOIDS);
    EXPECT_EQ(loaded.Results.Items(0).ResultFieldName, QStringLiteral("SNMP_INFO"));

    // Without "OIDType" the answer is formatted as text, whatever the probe held.
    sub.DeleteValue(QStringLiteral("Discovery0"), QStringLiteral("OIDType"));
    // The first load left mvtTimeTicks in this object, so mvtString can only come from this one.
    loaded.LoadFromConfig(QStringLiteral("Discovery0"), sub);
    EXPECT_EQ(loaded.OIDType, mvtString);
}

TEST_F(SNMPProbeTest, EachAddressIsAskedWithTheAgentsThatApplyToIt)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    storeAgents();
    TDiscoverySNMP probe;
    probe.OID = kSysName;
    probe.OIDType = mvtString;
    probe.Results.Items(0).ResultFieldName = QStringLiteral("SNMP_INFO");
    // Has to follow storeAgents and precede the first lookup, because the agent list is taken up
    // here.
    probe.BeginDiscovery();
    const QString answer = QuotedSQLString(kAgentName);
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.1")), answer);
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.2")), answer);
    EXPECT_EQ(Probe(probe, QStringLiteral("localhost")), answer);
    // No entry: the default agent, which does not answer; no result and no error.
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.3")), QStringLiteral("<unset>"));
    // A quote in the agent's text stays part of the value.
    probe.OID = QStringLiteral("1.3.6.1.2.1.1.6.0");
    // The agent's text is Rack 7, O'Brien's loopback. Both inner quotes are doubled and an outer
    // pair is added.
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.2")), QStringLiteral("'Rack 7, O''Brien''s loopback'"));

    // Each run asks with the agents stored when it began.
    TSNMPAgentList changed;
    changed.LoadFromRegistry();
    for (int i = 0; i < changed.Count(); ++i)
        if (changed.Items(i).Name == QLatin1String("one"))
            changed.Delete(i);
    changed.SaveToRegistry();
    probe.OID = kSysName;
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.1")), answer);
    probe.BeginDiscovery();
    // With its entry gone, the address falls to the default agent, whose port stays silent.
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.1")), QStringLiteral("<unset>"));
}

TEST_F(SNMPProbeTest, AnAgentThatDoesNotAnswerPassesToTheNext)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    TSNMPAgentList list;
    for (const char* name : {"a-silent", "b-answers"}) {
        auto entry = std::make_unique<TSNMPAgentRangeItem>();
        entry->Name = QString::fromLatin1(name);
        entry->LowRange = QStringLiteral("127.0.0.1");
        m_peer.configure(*entry, QStringLiteral("v1"));
        list.Add(std::move(entry));
    }
    // The entry at index 0 is a-silent, which was added first and also comes first by name.
    list.Items(0).Port = m_silent.port();
    list.Items(0).Timeout = 200;
    list.SaveToRegistry();

    TDiscoverySNMP probe;
    probe.OID = kSysName;
    probe.OIDType = mvtString;
    probe.BeginDiscovery();
    // No column is mapped in this test, so the helper expects level 0 even though a value was set.
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.1")), QuotedSQLString(kAgentName));
    // An OID no agent has: every agent asked, nothing set.
    probe.OID = QStringLiteral("1.3.6.1.4.1.99999.77.0");
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.1")), QStringLiteral("<unset>"));
}

TEST_F(SNMPProbeTest, MultipleOIDsJoinTheAnswersThatCame)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    storeAgents();
    TDiscoverySNMP probe;
    probe.UseSingleOID = false;
    // The second line names an OID the agent lacks and the third has two fields instead of three.
    // Neither leaves a trace or an empty line in the result.
    probe.MultiOIDS = {QStringLiteral("sysName,1.3.6.1.2.1.1.5.0,2"),
                       QStringLiteral("missing,1.3.6.1.4.1.99999.77.0,2"), QStringLiteral("two,fields"),
                       QStringLiteral("\"up time\",1.3.6.1.4.1.99999.1.0,7")};
    probe.BeginDiscovery();
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.2")),
              QuotedSQLString(kAgentName + QStringLiteral("\r\n497 days, 2h 27m 52s 95ms")));
    probe.IncludeDescripitions = true;
    // Descriptions put the name and a colon before each answer; the quotes around "up time" are
    // not part of the name.
    EXPECT_EQ(Probe(probe, QStringLiteral("127.0.0.1")),
              QuotedSQLString(QStringLiteral("sysName: tarnel-test-agent\r\nup time: 497 days, 2h 27m 52s 95ms")));

    // A type that is no number ends the probe's work for the address with an error.
    probe.MultiOIDS << QStringLiteral("bad,1.3.6.1.2.1.1.5.0,text");
    TDiscoverySNMP copy;
    copy.Assign(probe);
    EXPECT_EQ(ErrorOf([&] { copy.Discover(QStringLiteral("127.0.0.1"), QVariant(), 32); }),
              QStringLiteral("'text' is not a valid integer value"));
}

TEST_F(SNMPProbeTest, ThirtyProbesAtOnceAllGetTheirAnswers)
{
    TARNEL_REQUIRE_SNMP_AGENT(m_peer);
    storeAgents();
    TDiscoverySNMP probe;
    probe.OID = kSysName;
    probe.OIDType = mvtString;
    probe.BeginDiscovery();
    const QString addresses[] = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"), QStringLiteral("localhost")};
    std::atomic<int> good{0};
    // One slot for each thread, so the threads write without a lock.
    std::vector<QString> wrong(30);
    std::vector<std::thread> threads;
    for (int t = 0; t < 30; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                // Each probe thread works on its own copy, as a run's threads do.
                TDiscoverySNMP copy;
                copy.Assign(probe);
                // An exception that left the thread function would call std::terminate, so its
                // text is kept for the check after the joins.
                try {
                    // The three addresses are mixed across threads: thread 1 asks indexes 1, 2, 0
                    // and 1.
                    copy.Discover(addresses[(t + i) % 3], QVariant(), 32);
                    const QString v = copy.Results.Items(0).Value.toString();
                    if (v == QuotedSQLString(kAgentName))
                        ++good;
                    else
                        wrong[t] = v;
                } catch (const std::exception& e) {
                    wrong[t] = QString::fromUtf8(e.what());
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Thirty threads with four lookups each make 120.
    EXPECT_EQ(good.load(), 120);
    for (const QString& w : wrong)
        EXPECT_TRUE(w.isEmpty()) << w.toStdString();
}
