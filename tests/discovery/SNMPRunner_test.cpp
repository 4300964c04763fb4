// dastrel running a discovery script whose SNMP probe asks the loopback agents of the test run; the answers
// land in the address records through the column the script maps.
#include "DiscoveryFixture.h"
#include "Registry/RegistryStore.h"
#include "SnmpAgentPeer.h"
#include "Tarnel.Network.HostDiscovery.SNMP.h"
#include "TestSupport.h"

#include <QTemporaryDir>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Adds two loopback subnets to the fixture's database and leaves it closed after SetUp. A test
// then opens it in its own way: one by starting the program, the other with a session and engine
// in this process.
class SNMPRunnerTest : public DiscoveryFixture {
protected:
    void SetUp() override
    {
        // Looked up first, so a run without an agent is skipped before any database is made.
        peer = SnmpAgentPeer::FromEnvironment();
        if (!peer.running())
            GTEST_SKIP() << "No SNMP agent for this run: TARNEL_TEST_SNMP_PORT is not set";
        RegisterSNMPDiscovery();
        DiscoveryFixture::SetUp();
        // A skip inside the base SetUp returns only from that function, so it has to be asked for
        // here or the lines below would still run.
        if (IsSkipped())
            return;
        ASSERT_TRUE(dir.isValid());
        // The program opens the database itself; an embedded database is open to one process at a time.
        engine.reset();
        // Released after the engine, the reverse of the order in which the thirty-thread test
        // builds them.
        session.reset();
    }
    void makeDatabase() override
    {
        DiscoveryFixture::makeDatabase();
        db->exec({"insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                  "values (50, 1, '127.000.000.000', 29, 4)",
                  "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                  "values (60, 2, '127.000.000.000', 27, 4)"});
    }

    // The agents in the registry the program reads: 127.0.0.1 by version 2c, 127.0.0.2 by version 3 with
    // privacy; the default agent asks a port that never answers.
    void storeAgents()
    {
        // The program is started with XDG_CONFIG_HOME set to this directory, so this path has to
        // match the place where it looks for its registry.
        platform::RegistryStore::SetCurrentUserPath(dir.filePath(QStringLiteral("tarnel/registry.reg")));
        TSNMPAgentList list;
        peer.configure(list.DefaultAgent(), QStringLiteral("v2c"));
        list.DefaultAgent().Port = silent.port();
        list.DefaultAgent().Timeout = 200;
        const char* kEntries[][3] = {{"first", "127.0.0.1", "v2c"}, {"second", "127.0.0.2", "tnlaes"}};
        for (const auto& e : kEntries) {
            auto entry = std::make_unique<TSNMPAgentRangeItem>();
            entry->Name = QString::fromLatin1(e[0]);
            entry->LowRange = QString::fromLatin1(e[1]);
            peer.configure(*entry, QString::fromLatin1(e[2]));
            list.Add(std::move(entry));
        }
        list.SaveToRegistry();
    }

    // Builds the script with the program's own classes and saves it, so the file has the form that
    // the loader expects. Returns the path for the command line.
    QString writeScript()
    {
        THostDiscovery script;
        script.CreateIPRecords = true;
        script.MaxActiveThreadCount = 6;
        auto& probe =
            dynamic_cast<TDiscoverySNMP&>(script.Discoveries().AddByClassName(QStringLiteral("TDiscoverySNMP")));
        probe.UseSingleOID = false;
        probe.IncludeDescripitions = true;
        probe.MultiOIDS = {QStringLiteral("sysName,1.3.6.1.2.1.1.5.0,2"),
                           QStringLiteral("sysLocation,1.3.6.1.2.1.1.6.0,2")};
        // Here the text is the column in ADDRESSES that receives the answer. Without a mapped
        // column nothing would reach the table.
        probe.Results.Items(0).ResultFieldName = QStringLiteral("SNMP_OID_RESULT");
        const QString path = dir.filePath(QStringLiteral("snmp.xhd"));
        script.SaveToFile(path);
        return path;
    }

    SnmpAgentPeer peer;
    SilentUdpPort silent;
    // Serves as configuration home, runtime directory and place for the script, so it has to
    // outlive the started program.
    QTemporaryDir dir;
};

TEST_F(SNMPRunnerTest, AnswersOfTheLoopbackAgentsLandInTheMappedColumn)
{
    // The agents must be saved before the program starts, since it reads them from the registry
    // file.
    storeAgents();
    const QString script = writeScript();
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
    const ProgramResult r = RunProgram(QStringLiteral("dastrel"),
                                       {"-script", script, "-database", db->path(), "-username", "SYSDBA",
                                        "-discoveryan", "1", "-discoverysubnetid", "50"},
                                       env, 120000);
    const QString out = QString::fromLocal8Bit(r.out);
    EXPECT_EQ(r.exitCode, 0) << out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("\t    \"SNMP\" discovery activated"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("\t6 Hosts Scanned"))) << out.toStdString();
    // Four of the six hosts get no answer, and that must not count as an error.
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();

    const QString answer = QStringLiteral("sysName: tarnel-test-agent\r\nsysLocation: Rack 7, O'Brien's loopback");
    // Two rows only: a silent host gets no record even with CreateIPRecords set. The stored text
    // has single quotes again, so the doubling used in the probe's result does not reach the
    // column.
    EXPECT_EQ(rows("select IP_ADDRESS, SNMP_OID_RESULT from ADDRESSES where SUBNET_ID = 50 order by IP_ADDRESS"),
              (QStringList{QStringLiteral("127.000.000.001|") + answer, QStringLiteral("127.000.000.002|") + answer}));
    // The library kept its files in the user's folder.
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("tarnel/snmp"))).isDir());
}

// Thirty probe threads at once over thirty loopback agents, half of them asked by version 3 with privacy.
TEST_F(SNMPRunnerTest, ThirtyProbeThreadsOfOneRunAllGetTheirAnswers)
{
    platform::RegistryStore::SetCurrentUserPath(dir.filePath(QStringLiteral("tarnel/registry.reg")));
    TSNMPAgentList agents;
    // Both ends belong to the range, so each entry covers fifteen addresses and together they
    // cover all thirty hosts of the /27.
    const char* kRanges[][4] = {{"low", "127.000.000.001", "127.000.000.015", "v2c"},
                                {"high", "127.000.000.016", "127.000.000.030", "tnlaes"}};
    for (const auto& r : kRanges) {
        auto entry = std::make_unique<TSNMPAgentRangeItem>();
        entry->Name = QString::fromLatin1(r[0]);
        entry->RangeType = rtIPV4Range;
        entry->LowRange = QString::fromLatin1(r[1]);
        entry->HighRange = QString::fromLatin1(r[2]);
        peer.configure(*entry, QString::fromLatin1(r[3]));
        agents.Add(std::move(entry));
    }
    agents.SaveToRegistry();

    // SetUp released the session, so this test opens the database again in its own process.
    session = std::make_unique<TTarnelDB>();
    session->Login.Server = server.host;
    session->Login.Database = db->path();
    session->Login.Username = QStringLiteral("SYSDBA");
    session->LoginPrompt = false;
    ASSERT_TRUE(session->Connect());
    engine = makeEngine();
    engine->CreateIPRecords = true;
    // As many threads as hosts, so that all lookups can be under way together.
    engine->MaxActiveThreadCount = 30;
    auto& probe = dynamic_cast<TDiscoverySNMP&>(engine->Discoveries().AddByClassName(QStringLiteral("TDiscoverySNMP")));
    // UseSingleOID is left at its default of true, so this one OID is asked.
    probe.OID = QStringLiteral("1.3.6.1.2.1.1.5.0");
    probe.OIDType = mvtString;
    probe.Results.Items(0).ResultFieldName = QStringLiteral("SNMP_OID_RESULT");
    TIPList list;
    // The pair names autonomous network 2 and subnet 60, the /27 inserted by makeDatabase.
    runAndWait(entries(list, {{2, 60}}), dmSubnets);

    EXPECT_TRUE(texts(TIPDiscoveryStatus::isErrorDiscovery).isEmpty()) << texts().join('\n').toStdString();
    // The query gives the number of records, the number of different answers and the smallest
    // answer. A host that received another text would raise the second figure above 1.
    EXPECT_EQ(rows("select count(*), count(distinct SNMP_OID_RESULT), min(SNMP_OID_RESULT) from ADDRESSES "
                   "where SUBNET_ID = 60"),
              QStringList{QStringLiteral("30|1|tarnel-test-agent")});
}

} // namespace
