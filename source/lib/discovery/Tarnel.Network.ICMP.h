// ICMP echo packets: building a request, decoding what a socket hands back, and the table of requests
// still waiting for their reply. Sockets live in Tarnel.Network.Ping.
#pragma once

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/socket.h>
#include <vector>

namespace tarnel {

struct TEchoHeader {
    uint16_t Identifier = 0;
    uint16_t Sequence = 0;
};

// An echo request of payloadSize data bytes (a fixed pattern). For IPv4 the checksum is filled in; for
// ICMPv6 the kernel computes it. The identifier is overwritten by the kernel on datagram sockets.
QByteArray BuildEchoRequest(bool ipv6, const TEchoHeader& header, int payloadSize);

// Decodes an echo reply as a socket returned it: an IPv4 raw socket includes the IP header, datagram
// sockets and ICMPv6 raw sockets do not. False for anything but a well-formed echo reply.
bool DecodeEchoReply(bool ipv6, bool withIPHeader, const QByteArray& bytes, TEchoHeader& header);

// Requests in flight, matched by identifier, sequence and address; entries expire at their deadline.
class TEchoRequestTable {
public:
    using Clock = std::chrono::steady_clock;

    void Add(const TEchoHeader& header, const sockaddr* address, Clock::time_point sent, Clock::time_point deadline);
    // The send time of the matching request, which leaves the table; nothing for an unknown or expired one.
    std::optional<Clock::time_point> Match(const TEchoHeader& header, const sockaddr* from, Clock::time_point now);
    // Drops every entry whose deadline has passed.
    void Expire(Clock::time_point now);
    int Count() const { return static_cast<int>(m_entries.size()); }

private:
    struct Entry {
        TEchoHeader Header;
        sockaddr_storage Address;
        Clock::time_point Sent;
        Clock::time_point Deadline;
    };
    std::vector<Entry> m_entries;
};

} // namespace tarnel
