/*
 * Compares GetMACAddress and IsOnLinkIPv4 with what the test network really holds: a peer that
 * answers, an address on the link with no host, and addresses beyond the link. The expected
 * hardware address is read inside the peer's own namespace, so it does not depend on the lookup
 * under test. GetMACAddress reports through its second argument, where an empty string means
 * nothing was found.
 */
#include "TestNetwork.h"

#include "Tarnel.Network.ARP.h"

using namespace tarnel;
using namespace tarnel::test;

TEST(ARPLookup, ThePeersHardwareAddress)
{
    REQUIRE_TEST_NETWORK();
    const QString expected =
        RunCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), PeerNamespace(),
                                          QStringLiteral("cat"), QStringLiteral("/sys/class/net/eth0/address")})
            .trimmed()
            .toUpper();
    // Six pairs of hex digits and five colons; a command that printed nothing stops the test here.
    ASSERT_EQ(expected.size(), 17);
    EXPECT_TRUE(IsOnLinkIPv4(QLatin1String(kAnswering4)));
    // First from a fresh resolution, then from the kernel's table; the stored form reaches the kernel short.
    RunCommand(QStringLiteral("ip"),
               {QStringLiteral("neigh"), QStringLiteral("flush"), QStringLiteral("to"), QLatin1String(kAnswering4)});
    for (const char* text : {kAnswering4, "010.200.000.010"}) {
        QString mac;
        GetMACAddress(QLatin1String(text), mac);
        EXPECT_EQ(mac, expected) << text;
    }
}

TEST(ARPLookup, NoHostGivesNothing)
{
    REQUIRE_TEST_NETWORK();
    // Filled beforehand to show that a lookup without an answer clears the output.
    QString mac = QStringLiteral("stale");
    GetMACAddress(QLatin1String(kNoHost4), mac);
    EXPECT_TRUE(mac.isEmpty());
}

TEST(ARPLookup, AddressesOffTheLinkAreNotAsked)
{
    REQUIRE_TEST_NETWORK();
    for (const char* text : {kOffLink4, "192.0.2.1"}) {
        EXPECT_FALSE(IsOnLinkIPv4(QLatin1String(text))) << text;
        QString mac;
        GetMACAddress(QLatin1String(text), mac);
        EXPECT_TRUE(mac.isEmpty()) << text;
        // Nothing was sent: the kernel has no neighbour entry for it.
        EXPECT_TRUE(RunCommand(QStringLiteral("ip"), {QStringLiteral("neigh"), QStringLiteral("show"),
                                                      QStringLiteral("to"), QLatin1String(text)})
                        .trimmed()
                        .isEmpty())
            << text;
    }
}
