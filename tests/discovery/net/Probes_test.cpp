// The four probes against the test network's peers.
#include "TestNetwork.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.HostDiscovery.ARPLookup.h"
#include "Tarnel.Network.HostDiscovery.DNS.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"

#include <chrono>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Gives a probe's result as text: "<no result>" when the probe has no result of that name, "-"
// when it has one without a value. The level is written only when the result exists, so callers
// set a starting value.
QString ValueOf(const TBaseIPDiscoveryItem& probe, const char* result, int* level = nullptr)
{
    const TIPDiscoveryResultListItem* r = probe.Results.FindByName(QLatin1String(result));
    if (!r)
        return QStringLiteral("<no result>");
    if (level)
        *level = r->Level;
    return r->Value.isValid() ? r->Value.toString() : QStringLiteral("-");
}

} // namespace

TEST(ProbesOnTheNetwork, PingAnsweringAndSilentPeers)
{
    REQUIRE_TEST_NETWORK();
    for (const char* address : {kAnswering4, kAnswering6}) {
        TDiscoveryPing ping;
        ping.PingCount = 2;
        ping.Timeout = 1000;
        ping.Discover(QLatin1String(address), QVariant(), 24);
        int level = 0;
        EXPECT_EQ(ValueOf(ping, "ALIVE", &level), QStringLiteral("'Y'")) << address;
        // Level 2 marks an answer; the silent peers below reach only level 1.
        EXPECT_EQ(level, 2);
        bool number = false;
        // Text that is no number converts to 0 and would pass as a quick reply, so the conversion
        // flag is checked as well.
        EXPECT_LT(ValueOf(ping, "RESPONSE_TIME").toInt(&number), 1000) << address;
        EXPECT_TRUE(number);
        // Text values carry their single quotes, while the response time is a bare number.
        EXPECT_EQ(ValueOf(ping, "RESPONSE_DESCRIPTION"), QStringLiteral("'Assigned'"));
    }
    for (const char* address : {kSilent4, kSilent6}) {
        TDiscoveryPing ping;
        ping.PingCount = 2;
        ping.Timeout = 300;
        // Asks for a result even when no reply comes, here N at level 1.
        ping.AlwaysUpdate = true;
        // Two requests of 300 ms each take 600 ms one after the other; the limit of 590 leaves a
        // little room for timer rounding.
        const auto start = std::chrono::steady_clock::now();
        ping.Discover(QLatin1String(address), QVariant(), 24);
        // Each request waited for its timeout.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(590)) << address;
        int level = 0;
        EXPECT_EQ(ValueOf(ping, "ALIVE", &level), QStringLiteral("'N'")) << address;
        EXPECT_EQ(level, 1);
        EXPECT_EQ(ValueOf(ping, "RESPONSE_DESCRIPTION"), QStringLiteral("'Not Assigned'"));
    }
}

TEST(ProbesOnTheNetwork, DNSLookupOfTheRecordsSourceValue)
{
    REQUIRE_TEST_NETWORK();
    const struct {
        int type;
        bool onlyFirst;
        const char* server;
        const char* value;
    } kCases[] = {
        {5, false, "", "'peer.tnl.test\r\n'"},
        {255, true, "", "'10.200.0.10'"},
        {13, false, kDNSServer6, "'x86,Linux\r\n'"},
    };
    for (const auto& c : kCases) {
        TDiscoveryDNS dns;
        // Naming a target field is what raises the result to level 2; the unmapped probe at the
        // end stays at 0.
        dns.Results.Items(0).ResultFieldName = QStringLiteral("QUERY_RESULT");
        dns.QueryRecordType = c.type;
        dns.OnlyFirstResult = c.onlyFirst;
        dns.AlternateDNSServer = QLatin1String(c.server);
        // The name to look up comes from the second argument, the record's source value, and not
        // from the address.
        dns.Discover(QLatin1String(kAnswering4), QString::fromLatin1(c.type == 5 ? "alias.tnl.test" : "peer.tnl.test"),
                     24);
        int level = 0;
        const QString value = ValueOf(dns, "QUERY_RESULT", &level);
        // The order of the records is not fixed, so any of them may come first. The test therefore
        // checks only the form: a quoted value without the line end that the full answers keep.
        if (c.type == 255) {
            // Every record of the name, the first one kept.
            EXPECT_TRUE(value.startsWith(QLatin1Char('\'')) && !value.contains(QLatin1Char('\r'))) << qPrintable(value);
        } else {
            EXPECT_EQ(value, QLatin1String(c.value)) << c.type;
        }
        EXPECT_EQ(level, 2);
    }
    // An unmapped result is set at level 0 and so never counts as an answer.
    TDiscoveryDNS unmapped;
    unmapped.QueryRecordType = 1;
    unmapped.Discover(QLatin1String(kAnswering4), QStringLiteral("peer.tnl.test"), 24);
    // Starts at -1 so that the 0 expected below must have come from the result itself.
    int level = -1;
    EXPECT_EQ(ValueOf(unmapped, "QUERY_RESULT", &level), QStringLiteral("'10.200.0.10\r\n'"));
    EXPECT_EQ(level, 0);
}

TEST(ProbesOnTheNetwork, ReverseDNSWithAndWithoutFullNames)
{
    REQUIRE_TEST_NETWORK();
    // Without full names the answer is cut at its first dot, so peer.tnl.test becomes peer. An
    // address without an entry leaves the value unset instead of failing.
    const struct {
        const char* address;
        bool fullyQualified;
        const char* server;
        const char* value;
    } kCases[] = {
        {kAnswering4, true, "", "'peer.tnl.test'"},
        {kAnswering4, false, "", "'peer'"},
        {kAnswering6, true, kDNSServer6, "'peer.tnl.test'"},
        {kNoHost4, true, "", "-"},
        {kNoHost4, false, kDNSServer6, "-"},
    };
    for (const auto& c : kCases) {
        TDiscoveryReverseDNS reverse;
        reverse.FullyQualifiedHostNames = c.fullyQualified;
        reverse.AlternateDNSServer = QLatin1String(c.server);
        reverse.Discover(QLatin1String(c.address), QVariant(), 24);
        EXPECT_EQ(ValueOf(reverse, "HOST_NAME"), QLatin1String(c.value)) << c.address << " " << c.fullyQualified;
    }
    // A PTR record naming the root cleans to an empty name: written only when asked to.
    for (const bool onlyIfFound : {true, false}) {
        TDiscoveryReverseDNS reverse;
        // When set, the empty name is dropped and the result stays at level 0; otherwise it is
        // written as an empty quoted string at level 2.
        reverse.UpdateOnlyIfDNSEntryFound = onlyIfFound;
        reverse.Discover(QStringLiteral("10.200.0.40"), QVariant(), 24);
        int level = 0;
        EXPECT_EQ(ValueOf(reverse, "HOST_NAME", &level), onlyIfFound ? QStringLiteral("-") : QStringLiteral("''"));
        EXPECT_EQ(level, onlyIfFound ? 0 : 2);
    }
    // An answer that is no host name (here one with a blank) fails the address and sets nothing, with or
    // without full names.
    for (const bool fullyQualified : {true, false}) {
        TDiscoveryReverseDNS reverse;
        reverse.FullyQualifiedHostNames = fullyQualified;
        // The exception must come before any result is set, or a refused name could still reach
        // the record.
        EXPECT_THROW(reverse.Discover(QStringLiteral("10.200.0.41"), QVariant(), 24), ETarnelError);
        EXPECT_EQ(ValueOf(reverse, "HOST_NAME"), QStringLiteral("-"));
        EXPECT_FALSE(reverse.Results.Modified);
    }
    // A server that is set is the one asked: one that does not answer makes the lookup fail.
    TDiscoveryReverseDNS elsewhere;
    elsewhere.AlternateDNSServer = QLatin1String(kNoHost4);
    // No host has this server address, so the lookup waits out its whole timeout; a short one
    // keeps the test quick.
    elsewhere.Timeout = 200;
    EXPECT_THROW(elsewhere.Discover(QLatin1String(kAnswering4), QVariant(), 24), ETarnelError);
}

TEST(ProbesOnTheNetwork, ARPOnTheLinkOnly)
{
    REQUIRE_TEST_NETWORK();
    TDiscoveryARPLookup peer;
    peer.Discover(QLatin1String(kAnswering4), QVariant(), 24);
    int level = 0;
    // The 17 characters of the address and the two quotes around it.
    EXPECT_EQ(ValueOf(peer, "MAC_ADDRESS", &level).size(), 19); // quoted
    EXPECT_EQ(level, 2);
    TDiscoveryARPLookup remote;
    // An address beyond the link is no error: the probe returns normally and leaves its results
    // unmodified.
    remote.Discover(QLatin1String(kOffLink4), QVariant(), 24);
    EXPECT_FALSE(remote.Results.Modified);
}
