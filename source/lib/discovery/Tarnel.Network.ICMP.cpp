/*
 * Builds echo requests, reads identifier and sequence out of replies, and remembers requests that
 * still wait. A sender puts each request into the table with its send time and deadline, then
 * offers every decoded reply to Match, which removes the request and returns when it was sent. The
 * table has no lock, so threads that share one must bring their own.
 */
#include "Tarnel.Network.ICMP.h"

#include "Tarnel.Network.Address.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

namespace tarnel {

namespace {

constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
constexpr int kHeaderSize = 8;

// Adds the bytes as big-endian 16-bit words and inverts the sum: 08 00 00 00 12 34 00 01 adds up
// to 0x1A35 and gives 0xE5CA.
uint16_t Checksum(const QByteArray& bytes)
{
    uint32_t sum = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    // One fold may carry again: 0x1FFFF becomes 0x10000 and only then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void Put16(QByteArray& bytes, int at, uint16_t value)
{
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value & 0xFF);
}

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

} // namespace

QByteArray BuildEchoRequest(bool ipv6, const TEchoHeader& header, int payloadSize)
{
    QByteArray packet(kHeaderSize + std::max(payloadSize, 0), '\0');
    packet[0] = static_cast<char>(ipv6 ? kEchoRequest6 : kEchoRequest4);
    Put16(packet, 4, header.Identifier);
    Put16(packet, 6, header.Sequence);
    for (qsizetype i = kHeaderSize; i < packet.size(); ++i)
        packet[i] = static_cast<char>(i - kHeaderSize);
    // Comes last, as the sum covers all other fields and the data, with its own field still zero.
    if (!ipv6)
        Put16(packet, 2, Checksum(packet));
    return packet;
}

bool DecodeEchoReply(bool ipv6, bool withIPHeader, const QByteArray& bytes, TEchoHeader& header)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    qsizetype n = bytes.size();
    if (withIPHeader && !ipv6) {
        if (n < 20 || (p[0] >> 4) != 4)
            return false;
        // The low four bits count 4-byte words: 0x45 means 20 bytes, 0x46 means 24 with options.
        const int headerLength = (p[0] & 0x0F) * 4;
        if (headerLength < 20 || headerLength > n)
            return false;
        p += headerLength;
        n -= headerLength;
    }
    if (n < kHeaderSize)
        return false;
    // Also turns away echo requests, which a raw socket sees when the host pings itself. The
    // header is written only after this last test.
    if (p[0] != (ipv6 ? kEchoReply6 : kEchoReply4) || p[1] != 0)
        return false;
    header.Identifier = Get16(p + 4);
    header.Sequence = Get16(p + 6);
    return true;
}

void TEchoRequestTable::Add(const TEchoHeader& header, const sockaddr* address, Clock::time_point sent,
                            Clock::time_point deadline)
{
    Entry entry{header, {}, sent, deadline};
    // Copies by family, since the caller's address may be smaller than sockaddr_storage.
    std::memcpy(&entry.Address, address, address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    m_entries.push_back(entry);
}

std::optional<TEchoRequestTable::Clock::time_point>
TEchoRequestTable::Match(const TEchoHeader& header, const sockaddr* from, Clock::time_point now)
{
    // Expiring first makes a late reply find nothing; one arriving exactly at its deadline still
    // matches.
    Expire(now);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->Header.Identifier != header.Identifier || it->Header.Sequence != header.Sequence)
            continue;
        if (!SameHost(reinterpret_cast<const sockaddr*>(&it->Address), from))
            continue;
        const Clock::time_point sent = it->Sent;
        m_entries.erase(it);
        return sent;
    }
    return std::nullopt;
}

void TEchoRequestTable::Expire(Clock::time_point now)
{
    std::erase_if(m_entries, [now](const Entry& e) { return e.Deadline < now; });
}

} // namespace tarnel
