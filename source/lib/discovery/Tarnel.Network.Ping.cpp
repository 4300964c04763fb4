/*
 * Sends one echo request at a time and waits for its reply, giving the round trip in whole
 * milliseconds. Ping gets the socket for the address family from Open, then either polls its own
 * datagram socket or hands over to PingRaw, which uses a raw socket shared through TEchoReceiver.
 * A host that stays silent gives an empty reply; exceptions are kept for bad addresses and socket
 * errors. Sequence, pending table and sockets are used without a lock, so a client serves one
 * thread at a time.
 */
#include "Tarnel.Network.Ping.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.Address.h"
#include "Tarnel.Network.EchoReceiver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <unistd.h>

namespace tarnel {

namespace {

// Largest ICMP data that fits one IPv4 packet (65535 - IP header - ICMP header).
constexpr int kMaxPayload = 65535 - 20 - 8;

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Raw requests share one socket, so each client takes an identifier no other client of this process uses at
// the same time.
uint16_t NextRawIdentifier()
{
    // The random start makes it unlikely that two processes use the same identifiers at once,
    // which matters because raw sockets also see replies meant for other processes. The counter
    // wraps from 65535 to 0.
    static std::atomic<uint16_t> next{static_cast<uint16_t>(std::random_device{}())};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Errors that mean the host cannot be reached: the request simply goes unanswered.
bool IsUnreachable(int error)
{
    return error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN || error == ENETDOWN
           || error == ECONNREFUSED || error == EADDRNOTAVAIL;
}

// A broadcast address, or a packet filter that drops the request, is a request nobody answers.
bool GoesUnanswered(int error)
{
    return IsUnreachable(error) || error == EACCES || error == EPERM;
}

[[noreturn]] void RaiseSendError(const TSocketAddress& target, int error)
{
    throw ETarnelError(QStringLiteral("Sending an echo request to %1 failed: %2")
                           .arg(SocketAddressText(target.Get()), ErrnoText(error)));
}

int OpenSocket(bool ipv6, int type)
{
    const int protocol = ipv6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    // Non-blocking, so a read after a false wake-up returns EAGAIN instead of hanging past the
    // deadline. Close-on-exec keeps the socket out of programs this process starts.
    return ::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

} // namespace

TPingClient::TPingClient(const TPingOptions& options) : m_options(options), m_rawIdentifier(NextRawIdentifier())
{
    // The upper limit works out at 65507 data bytes. A negative timeout becomes 0, and on the
    // datagram path the request is then sent but counts as unanswered at once.
    m_options.PacketSize = std::clamp(m_options.PacketSize, 0, kMaxPayload);
    m_options.TTL = std::clamp(m_options.TTL, 1, 255);
    m_options.TimeoutMs = std::max(m_options.TimeoutMs, 0);
}

TPingClient::~TPingClient()
{
    for (Socket& s : m_socket)
        if (s.Fd >= 0)
            ::close(s.Fd);
}

// Each family's socket is opened at first use and kept. Auto tries a datagram socket and falls
// back to the raw one, Raw skips the first try, and Datagram never falls back.
TPingClient::Socket& TPingClient::Open(bool ipv6)
{
    Socket& s = m_socket[ipv6 ? 1 : 0];
    if (s.Fd >= 0 || s.Raw)
        return s;
    int error = 0;
    if (m_options.Kind != TPingSocketKind::Raw) {
        s.Fd = OpenSocket(ipv6, SOCK_DGRAM);
        s.Kind = TPingSocketKind::Datagram;
        // Saved at once, because later calls may change errno before the message is built.
        error = errno;
    }
    if (s.Fd < 0 && m_options.Kind != TPingSocketKind::Datagram) {
        // Raises when the process may not have raw sockets either.
        s.Raw = TEchoReceiver::Acquire(ipv6);
        s.Kind = TPingSocketKind::Raw;
        return s;
    }
    // Reached without a socket only when Datagram was asked for; the other kinds have returned or
    // thrown by now.
    if (s.Fd < 0) {
        s.Kind = TPingSocketKind::Auto;
        throw ETarnelError(QStringLiteral("Cannot open an ICMP%1 socket: %2")
                               .arg(ipv6 ? QStringLiteral("v6") : QString(), ErrnoText(error)));
    }
    // Set once for a datagram socket, which belongs to this client alone. The raw socket is
    // shared, so PingRaw passes the value with each request instead.
    const int ttl = m_options.TTL;
    const int rc = ipv6 ? ::setsockopt(s.Fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
                        : ::setsockopt(s.Fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (rc != 0) {
        // Kept before close(), which may change errno.
        const int e = errno;
        ::close(s.Fd);
        // Resetting the entry lets the next call try afresh and keeps the destructor from closing
        // the same descriptor again.
        s = Socket{};
        throw ETarnelError(QStringLiteral("Cannot set the time to live of an ICMP socket: %1").arg(ErrnoText(e)));
    }
    return s;
}

// A datagram socket's identifier is its local port, chosen by the kernel at the first send.
uint16_t TPingClient::IdentifierFor(const Socket& socket) const
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.Fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    const in_port_t port = local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&local)->sin_port;
    // The port is in network byte order; converted, it compares equal to the identifier
    // DecodeEchoReply reads.
    return ntohs(port);
}

TPingReply TPingClient::Ping(const QString& address)
{
    using Clock = TEchoRequestTable::Clock;
    TSocketAddress target;
    if (!ToSocketAddress(address, 0, target))
        throw ETarnelError(QStringLiteral("\"%1\" is not an IP address").arg(address.trimmed()));
    const bool ipv6 = target.Family() == AF_INET6;
    Socket& s = Open(ipv6);

    // The sequence moves on with every request, even one that fails, so a late reply to an earlier
    // ping is not taken for this one's.
    TEchoHeader header{m_rawIdentifier, ++m_sequence};
    if (s.Raw)
        return PingRaw(s, target, header);
    const QByteArray packet = BuildEchoRequest(ipv6, header, m_options.PacketSize);
    const Clock::time_point sent = Clock::now();
    if (::sendto(s.Fd, packet.constData(), static_cast<size_t>(packet.size()), 0, target.Get(), target.Length) < 0) {
        if (const int e = errno; !GoesUnanswered(e))
            RaiseSendError(target, e);
        return {};
    }
    // Must follow the send, which gives the socket its port. Replies carry that number and not the
    // one put into the packet, so without this step none would match.
    header.Identifier = IdentifierFor(s);
    const Clock::time_point deadline = sent + std::chrono::milliseconds(m_options.TimeoutMs);
    m_pending.Add(header, target.Get(), sent, deadline);

    QByteArray buffer(65536, '\0');
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down to 0 would make the
        // loop spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{s.Fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            throw ETarnelError(QStringLiteral("Waiting for an echo reply failed: %1").arg(ErrnoText(errno)));
        // A timeout or an interrupting signal goes back to the deadline test, which alone decides
        // when the wait is over.
        if (ready <= 0)
            continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(s.Fd, buffer.data(), static_cast<size_t>(buffer.size()), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            // The socket can report an unreachable host here as an error of an earlier send. The
            // wait goes on, and without a reply the ping ends as unanswered.
            if (errno == EAGAIN || errno == EINTR || IsUnreachable(errno))
                continue;
            throw ETarnelError(QStringLiteral("Reading an echo reply failed: %1").arg(ErrnoText(errno)));
        }
        TEchoHeader reply;
        if (!DecodeEchoReply(ipv6, false, buffer.left(n), reply))
            continue;
        const Clock::time_point arrived = Clock::now();
        if (const auto match = m_pending.Match(reply, reinterpret_cast<sockaddr*>(&from), arrived)) {
            // Fractions are cut off, so a reply after 0.9 ms gives 0; the flag beside it, not the
            // time, tells whether the host answered.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(arrived - *match).count();
            return {true, static_cast<int>(ms)};
        }
        // A well-formed reply that matches no pending request, such as a late one to an earlier
        // ping, is only counted, and the wait continues.
        ++m_foreignReplies;
    }
    m_pending.Expire(Clock::now());
    return {};
}

TPingReply TPingClient::PingRaw(Socket& s, const TSocketAddress& target, const TEchoHeader& header)
{
    using Clock = TEchoReceiver::Clock;
    const QByteArray packet = BuildEchoRequest(target.Family() == AF_INET6, header, m_options.PacketSize);
    // Waiting before the request leaves: a reply can come back before this thread runs again.
    TEchoReceiver::Waiter waiter(*s.Raw, header, target.Get());
    const Clock::time_point sent = Clock::now();
    // Send returns an error number, 0 for success, so errno plays no part here. Errors are sorted
    // as on the datagram path: a request that nobody can answer is an empty reply, any other error
    // throws.
    if (const int e = s.Raw->Send(packet, target, m_options.TTL); e != 0) {
        if (!GoesUnanswered(e))
            RaiseSendError(target, e);
        return {};
    }
    // The deadline counts from the send time taken above, so time spent inside Send is part of the
    // timeout.
    const auto arrived = waiter.Wait(sent + std::chrono::milliseconds(m_options.TimeoutMs));
    if (!arrived)
        return {};
    return {true, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*arrived - sent).count())};
}

} // namespace tarnel
