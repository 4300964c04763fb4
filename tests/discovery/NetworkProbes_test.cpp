// The four network probes without the network: their results, their script keys and what they do with
// answers. What they ask the test network is in net/.
#include "Tarnel.Network.HostDiscovery.ARPLookup.h"
#include "Tarnel.Network.HostDiscovery.DNS.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.Probes.h"
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"
#include "Tarnel.Network.HostDiscovery.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// Name, value and level of every result, "-" for an unset value.
QStringList Set(const TBaseIPDiscoveryItem& probe)
{
    // Renders each result as name=value@level, for instance RESPONSE_TIME=15@2, so that one list
    // comparison covers values, levels and order, and a failure prints readably.
    QStringList out;
    for (int i = 0; i < probe.Results.Count(); ++i) {
        const TIPDiscoveryResultListItem& r = probe.Results.Items(i);
        out << QStringLiteral("%1=%2@%3")
                   .arg(r.ResultName, r.Value.isValid() ? r.Value.toString() : QStringLiteral("-"))
                   .arg(r.Level);
    }
    return out;
}

} // namespace

TEST(NetworkProbes, RegisteredInTheirOrderWithTheirResults)
{
    RegisterNetworkProbes();
    const QStringList classes = DiscoveryClasses();
    const QStringList names = DiscoveryClassNames();
    // Other classes may be registered ahead of these, so the test finds the first one and checks
    // the five that follow on from there. Both lists use the same index for the same class.
    const qsizetype at = classes.indexOf(QStringLiteral("TDiscoveryPing"));
    ASSERT_GE(at, 0);
    EXPECT_EQ(classes.mid(at, 5), (QStringList{"TDiscoveryPing", "TDiscoveryDNS", "TDiscoveryReverseDNS",
                                               "TDiscoveryARPLookup", "TDiscoverySNMP"}));
    EXPECT_EQ(names.mid(at, 5), (QStringList{"Ping", "DNS Lookup", "DNS Hostname Lookup", "ARP Lookup", "SNMP"}));

    // Each result is written as name, database column and supported types. QUERY_RESULT has an
    // empty column, hence the two colons in a row: the probe itself names no place to store it.
    const struct {
        std::unique_ptr<TBaseIPDiscoveryItem> probe;
        const char* name;
        QStringList results; // name:column:types
    } kCases[] = {
        {std::make_unique<TDiscoveryPing>(),
         "Ping",
         {"ALIVE:ALIVE:6", "RESPONSE_DESCRIPTION:ADDRESS_TYPE:6", "LAST_CONTACT_ATTEMPT:LAST_CONTACT_ATTEMPT:8",
          "LAST_SUCCESSFUL_CONTACT:LAST_SUCCESSFUL_CONTACT:8", "RESPONSE_TIME:RESPONSE_TIME:1"}},
        {std::make_unique<TDiscoveryDNS>(), "DNS Lookup", {"QUERY_RESULT::6"}},
        {std::make_unique<TDiscoveryReverseDNS>(), "DNS Hostname Lookup", {"HOST_NAME:HOST_NAME:6"}},
        {std::make_unique<TDiscoveryARPLookup>(), "ARP Lookup", {"MAC_ADDRESS:MAC_ADDRESS:6"}},
    };
    // The probes are made directly, not through the registry, so this checks what their
    // constructors set up.
    for (const auto& c : kCases) {
        EXPECT_EQ(c.probe->Name, QLatin1String(c.name));
        QStringList results;
        for (int i = 0; i < c.probe->Results.Count(); ++i) {
            const auto& r = c.probe->Results.Items(i);
            results << QStringLiteral("%1:%2:%3").arg(r.ResultName, r.ResultFieldName).arg(r.ResultSupportedFieldTypes);
        }
        EXPECT_EQ(results, c.results) << c.name;
    }
    TDiscoveryDNS dns;
    // The DNS lookup asks for the name held in this column, not for the address, and so depends on
    // a source value being passed to Discover.
    EXPECT_EQ(dns.SourceFieldName, QStringLiteral("HOST_NAME"));
    EXPECT_TRUE(dns.HasSourceField);
}

TEST(NetworkProbes, PingResultsFromItsReplies)
{
    // Level 2 marks results of an answered ping, 1 those written for a silent host under
    // AlwaysUpdate, and 0 results left untouched. The mean counts answers only: (10 + 21) / 2 =
    // 15.5 is cut to 15, and the lost request does not pull it down. Texts carry their own quotes,
    // while NULL and numbers have none.
    const struct {
        const char* what;
        QList<TPingReply> replies;
        bool alwaysUpdate;
        const char* response;
        QStringList set;
    } kCases[] = {
        {"two of three answered: the mean of the answers",
         {{true, 10}, {false, 0}, {true, 21}},
         false,
         "Assigned",
         {"ALIVE='Y'@2", "RESPONSE_DESCRIPTION='Assigned'@2", "LAST_CONTACT_ATTEMPT='now'@2",
          "LAST_SUCCESSFUL_CONTACT='now'@2", "RESPONSE_TIME=15@2"}},
        {"an empty description leaves its column alone",
         {{true, 3}},
         false,
         "",
         {"ALIVE='Y'@2", "RESPONSE_DESCRIPTION=-@0", "LAST_CONTACT_ATTEMPT='now'@2", "LAST_SUCCESSFUL_CONTACT='now'@2",
          "RESPONSE_TIME=3@2"}},
        {"no answer",
         {{false, 0}},
         false,
         "Assigned",
         {"ALIVE=-@0", "RESPONSE_DESCRIPTION=-@0", "LAST_CONTACT_ATTEMPT=-@0", "LAST_SUCCESSFUL_CONTACT=-@0",
          "RESPONSE_TIME=-@0"}},
        {"no request at all (PingCount 0)",
         {},
         false,
         "Assigned",
         {"ALIVE=-@0", "RESPONSE_DESCRIPTION=-@0", "LAST_CONTACT_ATTEMPT=-@0", "LAST_SUCCESSFUL_CONTACT=-@0",
          "RESPONSE_TIME=-@0"}},
        {"no answer, always update: the last success keeps its value",
         {{false, 0}, {false, 0}},
         true,
         "Assigned",
         {"ALIVE='N'@1", "RESPONSE_DESCRIPTION='Not Assigned'@1", "LAST_CONTACT_ATTEMPT='now'@1",
          "LAST_SUCCESSFUL_CONTACT=-@0", "RESPONSE_TIME=NULL@1"}},
    };
    for (const auto& c : kCases) {
        // A new probe for each case, so that no result is carried over from the one before.
        TDiscoveryPing ping;
        ping.AlwaysUpdate = c.alwaysUpdate;
        ping.ResponseDescription = QLatin1String(c.response);
        // Report is given the replies directly, which tests how they are evaluated without sending
        // a ping. NoResponseDescription is not set, so 'Not Assigned' in the last case is its
        // default.
        ping.Report(c.replies);
        EXPECT_EQ(Set(ping), c.set) << c.what;
    }
    // PingCount 0 sends nothing and answers nothing.
    TDiscoveryPing none;
    none.PingCount = 0;
    none.Discover(QStringLiteral("192.0.2.1"), QVariant(), 24);
    // Modified stays false, which tells a probe that found nothing to store from one that set a
    // value.
    EXPECT_FALSE(none.Results.Modified);
}

TEST(NetworkProbes, ProbesWithNothingToAskSetNothing)
{
    // The DNS lookup without a source value, and ARP for an IPv6 address, never reach the network.
    TDiscoveryDNS dns;
    // A server is set so that the missing source value is the only reason left for not asking.
    dns.AlternateDNSServer = QStringLiteral("192.0.2.53");
    dns.Discover(QStringLiteral("10.0.0.7"), QVariant(), 24);
    // The first call passes an invalid variant, this one a valid variant holding a null string.
    // Both have to count as no source value.
    dns.Discover(QStringLiteral("10.0.0.7"), QVariant(QMetaType(QMetaType::QString)), 24);
    EXPECT_FALSE(dns.Results.Modified);
    TDiscoveryARPLookup arp;
    arp.Discover(QStringLiteral("fd54:6e6c:7072::10"), QVariant(), 64);
    EXPECT_FALSE(arp.Results.Modified);
}

TEST(NetworkProbes, SettingsSurviveAScriptAndACopy)
{
    // AddByClassName finds classes by their registered names, so registration comes first. Doing
    // it here too lets this test run on its own.
    RegisterNetworkProbes();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("probes.xhd"));
    {
        // The script engine lives only in this block; what is checked later can come from nowhere
        // but the saved file.
        THostDiscovery script;
        auto& ping =
            dynamic_cast<TDiscoveryPing&>(script.Discoveries().AddByClassName(QStringLiteral("TDiscoveryPing")));
        // The numbers differ from one another across the probes, so two settings swapped on saving
        // or loading would show up.
        ping.PingCount = 3;
        ping.PacketSize = 200;
        ping.Timeout = 300;
        ping.TTL = 7;
        ping.Flags = 5;
        ping.AlwaysUpdate = true;
        ping.ResponseDescription = QStringLiteral("Up");
        ping.NoResponseDescription = QStringLiteral("Down");
        auto& dns = dynamic_cast<TDiscoveryDNS&>(script.Discoveries().AddByClassName(QStringLiteral("TDiscoveryDNS")));
        dns.AlternateDNSServer = QStringLiteral("10.200.0.53");
        dns.Timeout = 400;
        dns.OnlyFirstResult = true;
        dns.QueryRecordType = 15;
        auto& reverse = dynamic_cast<TDiscoveryReverseDNS&>(
            script.Discoveries().AddByClassName(QStringLiteral("TDiscoveryReverseDNS")));
        reverse.AlternateDNSServer = QStringLiteral("fd54:6e6c:7072::53");
        reverse.Timeout = 500;
        reverse.UpdateOnlyIfDNSEntryFound = false;
        reverse.FullyQualifiedHostNames = false;
        // The name is given in lower case on purpose: the lookup ignores case, and the class name
        // read back below has its registered spelling.
        script.Discoveries().AddByClassName(QStringLiteral("tdiscoveryarplookup")).Description = QStringLiteral("mac");
        script.SaveToFile(path);
    }
    THostDiscovery loaded;
    loaded.LoadFromFile(path);
    THostDiscovery copy;
    // The copy is taken from the loaded engine, so it goes through both the file and Assign, and a
    // setting missed by either one fails for it.
    copy.Assign(loaded);
    for (THostDiscovery* e : {&loaded, &copy}) {
        // The count must hold before items are fetched by index, so a mismatch ends the test here.
        ASSERT_EQ(e->Discoveries().Count(), 4);
        // Items come back in the order they were added. The cast to a reference throws if the
        // object is of another class, so a probe rebuilt as the wrong type fails the test.
        const auto& ping = dynamic_cast<const TDiscoveryPing&>(e->Discoveries().Items(0));
        EXPECT_EQ(ping.PingCount, 3);
        EXPECT_EQ(ping.PacketSize, 200);
        EXPECT_EQ(ping.Timeout, 300);
        EXPECT_EQ(ping.TTL, 7);
        EXPECT_EQ(ping.Flags, 5);
        EXPECT_TRUE(ping.AlwaysUpdate);
        EXPECT_EQ(ping.ResponseDescription, QStringLiteral("Up"));
        EXPECT_EQ(ping.NoResponseDescription, QStringLiteral("Down"));
        // Results are still the five that a new ping probe has; loading and copying neither drop
        // nor double them.
        EXPECT_EQ(ping.Results.Count(), 5);
        const auto& dns = dynamic_cast<const TDiscoveryDNS&>(e->Discoveries().Items(1));
        EXPECT_EQ(dns.AlternateDNSServer, QStringLiteral("10.200.0.53"));
        EXPECT_EQ(dns.Timeout, 400);
        EXPECT_TRUE(dns.OnlyFirstResult);
        EXPECT_EQ(dns.QueryRecordType, 15);
        const auto& reverse = dynamic_cast<const TDiscoveryReverseDNS&>(e->Discoveries().Items(2));
        EXPECT_EQ(reverse.AlternateDNSServer, QStringLiteral("fd54:6e6c:7072::53"));
        EXPECT_EQ(reverse.Timeout, 500);
        EXPECT_FALSE(reverse.UpdateOnlyIfDNSEntryFound);
        EXPECT_FALSE(reverse.FullyQualifiedHostNames);
        EXPECT_EQ(e->Discoveries().Items(3).ClassName(), QStringLiteral("TDiscoveryARPLookup"));
        EXPECT_EQ(e->Discoveries().Items(3).Description, QStringLiteral("mac"));
    }
}
