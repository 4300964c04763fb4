/*
 * Receives ICMP echo replies for many pings at once over one shared raw socket per IP version and
 * hands each reply to the request waiting for it. Acquire returns the shared receiver, whose own
 * thread runs Read. A client registers a Waiter with its request's header and target, calls Send,
 * and then blocks in Wait until Read has stored the arrival time. The Waiter must exist before
 * Send, or a quick reply finds nobody and counts as foreign. m_lock guards the waiting list, the
 * arrival times and the foreign count.
 */
#include "Tarnel.Network.EchoReceiver.h"

#include "Tarnel.Exceptions.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel {

namespace {

// Room for the replies of thousands of requests in flight, should the reader fall behind for a moment.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;

uint32_t KeyOf(const TEchoHeader& header)
{
    // Identifier 0x1234 with sequence 5 gives 0x12340005.
    return (uint32_t(header.Identifier) << 16) | header.Sequence;
}

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

int OpenRawSocket(bool ipv6)
{
    // Non-blocking, because Read empties the queue by calling recvfrom until it fails for want of
    // data.
    const int fd = ipv6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                        : ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    // Echo replies only: the kernel drops every other ICMP message before it takes room in the buffer.
    if (ipv6) {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
        // A set bit blocks its type. ICMP_ECHOREPLY is 0, so the mask 0xFFFFFFFE lets type 0
        // through.
        icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
        ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    const int size = kReceiveBuffer;
    // Past the system's limit where the process may (raw sockets need the same right); else up to it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

std::mutex g_sharesLock;
// Index 0 is IPv4, 1 is IPv6. The pointers are weak, so the socket and its thread end with the
// last client, and the next Acquire opens new ones.
std::weak_ptr<TEchoReceiver> g_shares[2];

} // namespace

std::shared_ptr<TEchoReceiver> TEchoReceiver::Acquire(bool ipv6)
{
    // Held until the new receiver is stored, so two callers at once cannot open two sockets.
    std::lock_guard guard(g_sharesLock);
    std::weak_ptr<TEchoReceiver>& share = g_shares[ipv6 ? 1 : 0];
    if (auto existing = share.lock())
        return existing;
    const int fd = OpenRawSocket(ipv6);
    if (fd < 0)
        throw ETarnelError(QStringLiteral("Cannot open an ICMP%1 socket: %2")
                               .arg(ipv6 ? QStringLiteral("v6") : QString(), ErrnoText(errno)));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int e = errno;
        ::close(fd);
        throw ETarnelError(QStringLiteral("Cannot open an ICMP socket: %1").arg(ErrnoText(e)));
    }
    std::shared_ptr<TEchoReceiver> receiver(new TEchoReceiver(ipv6, fd, wake));
    share = receiver;
    return receiver;
}

TEchoReceiver::TEchoReceiver(bool ipv6, int fd, int wake) : m_ipv6(ipv6), m_fd(fd), m_wake(wake)
{
    // Started in the body, when the descriptors and the other members that Read uses are ready.
    m_reader = std::thread([this] { Read(); });
}

// The write wakes poll, Read returns, and the descriptors are closed only after the join; closed
// earlier, their numbers could be reused while the thread still polls them. Waiters must be gone
// by then, as their destructor locks m_lock.
TEchoReceiver::~TEchoReceiver()
{
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) != sizeof one) {
        // An eventfd takes a write unless its counter is full, which one write never makes it.
    }
    m_reader.join();
    ::close(m_wake);
    ::close(m_fd);
}

int TEchoReceiver::Send(const QByteArray& packet, const TSocketAddress& target, int ttl)
{
    iovec data{const_cast<char*>(packet.constData()), size_t(packet.size())};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(target.Get());
    message.msg_namelen = target.Length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // The time to live travels with each request: clients with different ones share the socket.
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = m_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = m_ipv6 ? IPV6_HOPLIMIT : IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
    return ::sendmsg(m_fd, &message, 0) < 0 ? errno : 0;
}

// Counts replies that matched no open waiter: late ones, duplicates, and those meant for other
// programs, since a raw socket gets a copy of them as well.
int TEchoReceiver::ForeignReplies() const
{
    std::lock_guard guard(m_lock);
    return m_foreign;
}

void TEchoReceiver::Read()
{
    QByteArray buffer(65536, '\0');
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        // Everything queued, then back to waiting.
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer.data(), size_t(buffer.size()), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0)
                break;
            TEchoHeader reply;
            // An IPv4 raw socket hands the IP header over as well; an ICMPv6 one does not.
            if (!DecodeEchoReply(m_ipv6, !m_ipv6, buffer.left(n), reply))
                continue;
            // Taken before the lock, so time spent waiting for it does not lengthen the measured
            // round trip.
            const Clock::time_point arrived = Clock::now();
            std::lock_guard guard(m_lock);
            bool taken = false;
            const auto [first, last] = m_waiting.equal_range(KeyOf(reply));
            for (auto it = first; it != last; ++it) {
                Waiter* w = it->second;
                // Waiters can share a key, so the sender's address decides between them. One
                // already served is passed over, which keeps its first arrival time when a
                // duplicate comes in.
                if (w->m_arrival || !SameHost(reinterpret_cast<const sockaddr*>(&w->m_target),
                                              reinterpret_cast<const sockaddr*>(&from)))
                    continue;
                w->m_arrival = arrived;
                // Notified under the lock: the waiter's destructor needs it too, so the waiter
                // cannot vanish before this call.
                w->m_arrived.notify_one();
                taken = true;
                break;
            }
            if (!taken)
                ++m_foreign;
        }
    }
}

// The map holds this object's address, so it must stay in place until its destructor runs. The
// target is filled in before the entry is added, as Read may use it at once.
TEchoReceiver::Waiter::Waiter(TEchoReceiver& receiver, const TEchoHeader& header, const sockaddr* target)
    : m_receiver(receiver), m_key(KeyOf(header))
{
    std::memcpy(&m_target, target, target->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    std::lock_guard guard(m_receiver.m_lock);
    m_receiver.m_waiting.emplace(m_key, this);
}

TEchoReceiver::Waiter::~Waiter()
{
    std::lock_guard guard(m_receiver.m_lock);
    const auto [first, last] = m_receiver.m_waiting.equal_range(m_key);
    // Looks for this object's own entry, because erasing by key would also drop other waiters that
    // share it.
    for (auto it = first; it != last; ++it) {
        if (it->second == this) {
            m_receiver.m_waiting.erase(it);
            break;
        }
    }
}

std::optional<TEchoReceiver::Clock::time_point> TEchoReceiver::Waiter::Wait(Clock::time_point deadline)
{
    std::unique_lock guard(m_receiver.m_lock);
    // The condition is tested before the first sleep, so a reply that came before Wait is found.
    // If the deadline passes without one, the result is empty.
    m_arrived.wait_until(guard, deadline, [this] { return m_arrival.has_value(); });
    return m_arrival;
}

} // namespace tarnel
