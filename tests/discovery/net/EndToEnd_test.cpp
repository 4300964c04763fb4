// dastrel runs a discovery script with all four probes over 10.200.0.0/24 inside the test network and the
// address records tell which peers are alive, their names and their hardware addresses.
#include "TestNetwork.h"

#include "FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Network.HostDiscovery.DNS.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.Probes.h"
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"
#include "Tarnel.Network.HostDiscovery.h"
#include "TestSupport.h"

#include <QTemporaryDir>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// SHORT_IP_ADDRESS|ALIVE|HOST_NAME|MAC_ADDRESS|QUERY_RESULT of each record, by address.
QMap<QString, QStringList> Records(const FbTestDatabase& db)
{
    platform::FbAttachment a;
    a.attach(db.login());
    platform::FbTransaction tr(a);
    platform::FbDataSet ds(a);
    ds.open(tr, QStringLiteral("select SHORT_IP_ADDRESS, ALIVE, HOST_NAME, MAC_ADDRESS, QUERY_RESULT from ADDRESSES"));
    QMap<QString, QStringList> out;
    for (; !ds.eof(); ds.next()) {
        QStringList r;
        // Column 0 is the key of the map, so the list starts at column 1. A null is written as
        // "<null>" to keep it apart from an empty string.
        for (int i = 1; i < ds.fieldCount(); ++i)
            r << (ds.field(i).isNull() ? QStringLiteral("<null>") : ds.field(i).toString().trimmed());
        out.insert(ds.field(0).toString().trimmed(), r);
    }
    ds.close();
    tr.commit();
    return out;
}

// Reads the address from inside the given namespace, in upper case as the ARP probe stores it.
QString PeerMAC(const QString& nameSpace)
{
    return RunCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), nameSpace,
                                             QStringLiteral("cat"), QStringLiteral("/sys/class/net/eth0/address")})
        .trimmed()
        .toUpper();
}

} // namespace

// The settings travel as they would in use: an engine built here saves them to a script, dastrel
// loads that script in a process of its own and works on the database, and the records are read
// back afterwards. The three addresses stored beforehand show how existing records change, the
// others which new ones are made.
TEST(DiscoveryEndToEnd, DastrelSweepsTheTestNetworkWithAllFourProbes)
{
    REQUIRE_TEST_NETWORK();
    // The probes are created by class name below, so their classes are registered first.
    RegisterNetworkProbes();
    auto db = FbTestDatabase::createEmbedded();
    db->createProductSchema();
    // The third placeholder has no quotes of its own, so that it can take either null or a quoted
    // name.
    const QString address = QStringLiteral(
        "insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET_ID, SUBNET, CIDR_MASK, IP_ADDRESS, SHORT_IP_ADDRESS, "
        "IP_VERSION, HOST_NAME, ALIVE) values (1, 100, '010.200.000.000', 24, '%1', '%2', 4, %3, '%4')");
    db->exec({
        "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Test net')",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (100, 1, null, '010.200.000.000', 24, 4)",
        // Known before the run: the answering peer under an alias, and two addresses still marked alive.
        address.arg("010.200.000.010", "10.200.0.10", "'alias.tnl.test'", "N"),
        address.arg("010.200.000.020", "10.200.0.20", "null", "Y"),
        address.arg("010.200.000.099", "10.200.0.99", "null", "Y"),
    });

    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("sweep.xhd"));
    {
        // The engine lives only in this block; nothing but the saved script carries its settings
        // to dastrel.
        THostDiscovery e;
        e.CreateIPRecords = true;
        e.MaxActiveThreadCount = 64;
        auto& ping = dynamic_cast<TDiscoveryPing&>(e.Discoveries().AddByClassName(QStringLiteral("TDiscoveryPing")));
        ping.Timeout = 1000;
        ping.AlwaysUpdate = true;
        auto& dns = dynamic_cast<TDiscoveryDNS&>(e.Discoveries().AddByClassName(QStringLiteral("TDiscoveryDNS")));
        dns.QueryRecordType = 1;
        dns.OnlyFirstResult = true;
        // A result without a field name is set at level 0 and would not count as an answer, so it
        // is mapped to a column here.
        dns.Results.Items(0).ResultFieldName = QStringLiteral("QUERY_RESULT");
        e.Discoveries().AddByClassName(QStringLiteral("TDiscoveryReverseDNS"));
        e.Discoveries().AddByClassName(QStringLiteral("TDiscoveryARPLookup"));
        e.SaveToFile(script);
    }

    QProcessEnvironment env;
    // Whatever dastrel keeps in its runtime directory goes into the temporary one and is removed
    // with it.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    const ProgramResult r = RunProgram(QStringLiteral("dastrel"),
                                       {"-database", db->path(), "-username", "SYSDBA", "-script", script,
                                        "-discoveryan", "1", "-discoverysubnetid", "0"},
                                       env, 180000);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    // A /24 has 256 addresses; without the network and broadcast addresses 254 are left.
    EXPECT_TRUE(r.out.contains("254 Hosts Scanned")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("ERROR")) << r.out.toStdString();

    const QMap<QString, QStringList> records = Records(*db);
    // The namespaces of the peers differ only in this part of the name, so the others are derived
    // from the answering peer's.
    const QString dnsMAC = PeerMAC(PeerNamespace().replace(QStringLiteral("-peer"), QStringLiteral("-dns")));
    const QString silentMAC = PeerMAC(PeerNamespace().replace(QStringLiteral("-peer"), QStringLiteral("-silent")));
    EXPECT_EQ(records.value(QStringLiteral("10.200.0.10")),
              (QStringList{"Y", "peer.tnl.test", PeerMAC(PeerNamespace()), "10.200.0.10"}));
    EXPECT_EQ(records.value(QStringLiteral("10.200.0.53")), (QStringList{"Y", "ns1.tnl.test", dnsMAC, "<null>"}));
    // Named and on the link, but it drops pings.
    EXPECT_EQ(records.value(QStringLiteral("10.200.0.20")), (QStringList{"N", "silent.tnl.test", silentMAC, "<null>"}));
    // No host at all: still a record, now not alive.
    EXPECT_EQ(records.value(QStringLiteral("10.200.0.99")), (QStringList{"N", "<null>", "<null>", "<null>"}));
    // Only named in DNS: a record is made for the name.
    EXPECT_EQ(records.value(QStringLiteral("10.200.0.30")), (QStringList{"N", "two.tnl.test", "<null>", "<null>"}));
    // Addresses where nothing answered get no record.
    EXPECT_FALSE(records.contains(QStringLiteral("10.200.0.2")));
    // The last host of the range, so the upper end of the sweep is covered as well.
    EXPECT_FALSE(records.contains(QStringLiteral("10.200.0.254")));
}
