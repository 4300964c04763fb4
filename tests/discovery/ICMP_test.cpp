/*
 * Tests the building and decoding of ICMP echo packets and the table that pairs replies with
 * requests, all in memory and without a socket. Packets for the decoder are made from the
 * builder's own output and then altered into replies or damaged ones. The table is driven with
 * made-up times, so expiry is checked without waiting.
 */
#include "Tarnel.Network.ICMP.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

using namespace tarnel;

namespace {

// The port stays zero, as ICMP has none.
sockaddr_in V4(const char* text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

const sockaddr* S(const sockaddr_in& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}

// An echo reply as a raw IPv4 socket hands it over: a header of ihl words, then the ICMP message.
QByteArray WithIPHeader(const QByteArray& icmp, int ihl = 5)
{
    QByteArray ip(ihl * 4, '\0');
    // The first byte holds version 4 in its high half and the header length in 32-bit words in its
    // low half. The default 5 gives 0x45 and 20 bytes; 6 gives 0x46 and 24 bytes, as with options.
    ip[0] = static_cast<char>(0x40 | ihl);
    return ip + icmp;
}

QByteArray Reply(bool ipv6, uint16_t id, uint16_t seq)
{
    // Only the type byte is changed, to 129 for IPv6 or 0 for IPv4. The checksum is still the
    // request's, so the IPv4 cases pass only if the decoder does not check it.
    QByteArray packet = BuildEchoRequest(ipv6, {id, seq}, 4);
    packet[0] = static_cast<char>(ipv6 ? 129 : 0);
    return packet;
}

} // namespace

TEST(ICMPEcho, RequestCarriesHeaderPayloadAndAValidChecksum)
{
    // 8 header bytes and 56 of payload make 64. The identifier is in network order, 0x12 before
    // 0x34.
    const QByteArray packet = BuildEchoRequest(false, {0x1234, 7}, 56);
    ASSERT_EQ(packet.size(), 64);
    EXPECT_EQ(static_cast<uint8_t>(packet[0]), 8);
    EXPECT_EQ(static_cast<uint8_t>(packet[4]), 0x12);
    EXPECT_EQ(static_cast<uint8_t>(packet[5]), 0x34);
    EXPECT_EQ(static_cast<uint8_t>(packet[7]), 7);
    // The one's-complement sum over a packet with its checksum is all ones.
    uint32_t sum = 0;
    for (int i = 0; i < packet.size(); i += 2)
        sum += static_cast<uint8_t>(packet[i]) << 8 | static_cast<uint8_t>(packet[i + 1]);
    // Carries above 16 bits are added back in until none are left: 0x2FFFD becomes 0xFFFD + 2 =
    // 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);
    EXPECT_EQ(static_cast<uint8_t>(BuildEchoRequest(true, {1, 1}, 0)[0]), 128);
    // A negative payload size counts as zero and leaves the bare 8-byte header.
    EXPECT_EQ(BuildEchoRequest(false, {1, 1}, -5).size(), 8);
}

TEST(ICMPEcho, DecodesOnlyWellFormedReplies)
{
    // The flag withIPHeader tells the decoder whether to skip an IPv4 header first, using the
    // length stated in it. Each refused case spoils one thing, such as a type that is still a
    // request or a stated header of 4 words, 16 bytes.
    const struct {
        const char* what;
        bool ipv6;
        bool withIPHeader;
        QByteArray bytes;
        bool ok;
    } kCases[] = {
        {"datagram v4 reply", false, false, Reply(false, 9, 3), true},
        {"raw v4 reply after its header", false, true, WithIPHeader(Reply(false, 9, 3)), true},
        {"raw v4 reply after a header with options", false, true, WithIPHeader(Reply(false, 9, 3), 6), true},
        {"v6 reply", true, false, Reply(true, 9, 3), true},
        {"our own request echoed back", false, false, BuildEchoRequest(false, {9, 3}, 4), false},
        {"v4 reply read as v6", true, false, Reply(false, 9, 3), false},
        {"shorter than a header", false, false, Reply(false, 9, 3).left(7), false},
        {"IP header longer than the packet", false, true, WithIPHeader(Reply(false, 9, 3)).left(20), false},
        {"IP header length below 20", false, true, WithIPHeader(Reply(false, 9, 3), 4), false},
        {"not IPv4", false, true, QByteArray(1, '\x60') + WithIPHeader(Reply(false, 9, 3)).mid(1), false},
        {"empty", false, true, QByteArray(), false},
    };
    for (const auto& c : kCases) {
        // The header is checked only after a success; a refused packet promises nothing about it.
        TEchoHeader header;
        EXPECT_EQ(DecodeEchoReply(c.ipv6, c.withIPHeader, c.bytes, header), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(header.Identifier, 9) << c.what;
            EXPECT_EQ(header.Sequence, 3) << c.what;
        }
    }
}

TEST(ICMPEcho, TableMatchesIdentifierSequenceAndAddressOnceUntilExpiry)
{
    using Clock = TEchoRequestTable::Clock;
    // Every time below is an offset from this one instant, so a slow machine cannot change the
    // outcome.
    const Clock::time_point t0 = Clock::now();
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    const sockaddr_in peer = V4("10.200.0.10");
    const sockaddr_in other = V4("10.200.0.11");

    TEchoRequestTable table;
    table.Add({5, 1}, S(peer), t0, t0 + ms(100));
    table.Add({5, 2}, S(peer), t0 + ms(10), t0 + ms(110));

    EXPECT_FALSE(table.Match({5, 1}, S(other), t0 + ms(20))) << "reply from another host";
    EXPECT_FALSE(table.Match({6, 1}, S(peer), t0 + ms(20))) << "another identifier";
    EXPECT_FALSE(table.Match({5, 3}, S(peer), t0 + ms(20))) << "a sequence never sent";
    // Match returns the time of sending, from which a caller gets the round trip: 20 - 10 = 10 ms
    // here. The three misses above must not have used up the entry.
    const auto sent = table.Match({5, 2}, S(peer), t0 + ms(20));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, t0 + ms(10));
    EXPECT_FALSE(table.Match({5, 2}, S(peer), t0 + ms(21))) << "a duplicate reply";
    // The match removed {5, 2}, which leaves {5, 1} waiting until 100 ms.
    EXPECT_EQ(table.Count(), 1);
    // One millisecond past its deadline the entry no longer matches, and it is dropped from the
    // table as well.
    EXPECT_FALSE(table.Match({5, 1}, S(peer), t0 + ms(101))) << "a reply after the deadline";
    EXPECT_EQ(table.Count(), 0);
}
