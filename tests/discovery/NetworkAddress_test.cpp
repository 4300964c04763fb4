/*
 * Covers the conversion of address texts into socket addresses, DNS server specifications and MAC
 * texts, and the inputs for which ARP has nothing to look up. Most checks are tables of input and
 * expected text, where a refused input gives false or an empty text and not an exception.
 */
#include "Tarnel.Network.ARP.h"
#include "Tarnel.Network.Address.h"
#include "Tarnel.Network.DNS.Client.h"

#include <gtest/gtest.h>

using namespace tarnel;

TEST(NetworkAddress, TextsReachTheSocketLayerInTheirShortForm)
{
    // Blanks around an address are allowed, but a host name or an address of three parts is
    // refused.
    const struct {
        const char* text;
        bool ok;
        const char* shortText;
    } kCases[] = {
        {"10.200.0.1", true, "10.200.0.1"},
        // The stored form would be octal to inet_aton; it must come out as decimal 10.200.0.8.
        {"010.200.000.008", true, "10.200.0.8"},
        {" 10.200.0.1 ", true, "10.200.0.1"},
        {"FD54:6E6C:7072:0000:0000:0000:0000:0010", true, "fd54:6e6c:7072::10"},
        {"fd54:6e6c:7072::10", true, "fd54:6e6c:7072::10"},
        {"peer.tnl.test", false, ""},
        {"", false, ""},
        {"10.200.0", false, ""},
    };
    for (const auto& c : kCases) {
        TSocketAddress address;
        EXPECT_EQ(ToSocketAddress(QString::fromLatin1(c.text), 53, address), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(SocketAddressText(address.Get()), QLatin1String(c.shortText)) << c.text;
        }
    }
}

TEST(NetworkAddress, DNSServerTextsWithAndWithoutPort)
{
    // Port 53 is filled in when none is given, and IPv6 is always put in brackets to set its
    // colons apart from the port's. Ports 0 and 70000 lie outside 1 to 65535. An empty result
    // means the text names no usable server.
    const struct {
        const char* text;
        const char* spec;
    } kCases[] = {
        {"10.200.0.53", "10.200.0.53:53"},
        {"010.200.000.053", "10.200.0.53:53"},
        {"127.0.0.1:5353", "127.0.0.1:5353"},
        {"fd54:6e6c:7072::53", "[fd54:6e6c:7072::53]:53"},
        {"[fd54:6e6c:7072::53]:5353", "[fd54:6e6c:7072::53]:5353"},
        {"127.0.0.1:0", ""},
        {"127.0.0.1:70000", ""},
        {"127.0.0.1:x", ""},
        {"[fd54::53]", ""},
        {"ns1.tnl.test", ""},
        {"", ""},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(DNSServerSpec(QString::fromLatin1(c.text)), QLatin1String(c.spec)) << c.text;
}

TEST(NetworkAddress, MACTextIsUpperCaseHexPairs)
{
    // The length is passed because the first byte is zero and would otherwise end the text at
    // once.
    EXPECT_EQ(MACAddressText(QByteArray("\x00\x1A\x2B\x3C\x4D\x5F", 6)), QStringLiteral("00:1A:2B:3C:4D:5F"));
    EXPECT_EQ(MACAddressText(QByteArray()), QString());
}

TEST(NetworkAddress, ARPAsksNothingForIPv6OrNonAddresses)
{
    for (const char* text : {"fd54:6e6c:7072::10", "::1", "not an address", ""}) {
        // Starting with old text shows that the call empties its output even when it looks nothing
        // up.
        QString mac = QStringLiteral("stale");
        GetMACAddress(QString::fromLatin1(text), mac);
        EXPECT_TRUE(mac.isEmpty()) << text;
        EXPECT_FALSE(IsOnLinkIPv4(QString::fromLatin1(text))) << text;
    }
}
