// ICMP echo for IPv4 and IPv6: an unprivileged datagram socket when the system allows one, a raw socket
// otherwise. Each client owns its datagram sockets; raw requests go through the process's one raw socket per
// family (Tarnel.Network.EchoReceiver). Replies are matched by identifier, sequence and address, so clients
// on many threads never take each other's replies.
#pragma once

#include "Tarnel.Network.Address.h"
#include "Tarnel.Network.ICMP.h"

#include <memory>

#include <QString>

namespace tarnel {

enum class TPingSocketKind { Auto, Datagram, Raw };

struct TPingOptions {
    // Data bytes after the ICMP header; kept within what one IP packet carries.
    int PacketSize = 56;
    int TimeoutMs = 1000;
    // Time to live (hop limit for IPv6); kept within 1 to 255.
    int TTL = 64;
    // Auto: datagram first, raw as the fallback.
    TPingSocketKind Kind = TPingSocketKind::Auto;
};

struct TPingReply {
    bool Answered = false;
    int RoundTripMs = 0;
};

class TPingClient {
public:
    explicit TPingClient(const TPingOptions& options);
    ~TPingClient();
    TPingClient(const TPingClient&) = delete;
    TPingClient& operator=(const TPingClient&) = delete;

    // Sends one echo request and waits up to the timeout for its reply. An unreachable host or no reply
    // gives Answered false. Raises ETarnelError for a text that is no IP address or when no ICMP socket
    // can be opened.
    TPingReply Ping(const QString& address);

    // The kind of socket the last Ping used for its family (Auto before any).
    TPingSocketKind SocketKind(bool ipv6) const { return m_socket[ipv6 ? 1 : 0].Kind; }
    // Echo replies this client read that were not its own (a late one of its own included); dropped. The raw
    // socket's reader drops those of the raw path before any client sees them.
    int ForeignReplies() const { return m_foreignReplies; }

private:
    struct Socket {
        int Fd = -1; // a datagram socket's
        std::shared_ptr<class TEchoReceiver> Raw;
        TPingSocketKind Kind = TPingSocketKind::Auto;
    };
    Socket& Open(bool ipv6);
    uint16_t IdentifierFor(const Socket& socket) const;
    TPingReply PingRaw(Socket& s, const TSocketAddress& target, const TEchoHeader& header);

    TPingOptions m_options;
    Socket m_socket[2];
    // The identifier of this client's raw requests, both families.
    uint16_t m_rawIdentifier;
    uint16_t m_sequence = 0;
    TEchoRequestTable m_pending;
    int m_foreignReplies = 0;
};

} // namespace tarnel
