/*
 * Finds the hardware address of an IPv4 host on a directly attached network by asking the Linux
 * kernel over a netlink socket. A route lookup comes first: it tells whether the host is reached
 * without a gateway and gives the interface that the neighbour lookup needs. If the neighbour
 * table has no usable entry, an empty datagram makes the kernel resolve the host, and the table is
 * polled until an answer, a failure or the timeout. Failures are not reported as errors; they
 * leave the result empty or false.
 */
#include "Tarnel.Network.ARP.h"

#include "Tarnel.Network.Address.h"

#include <QStringList>

#include <chrono>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarnel {

namespace {

// Limit for one wait in Ask, so a silent kernel socket can't block the caller for good.
constexpr int kReplyWaitMs = 1000;

// Owns one descriptor, hence not copyable: a copy would close it twice. Callers check IsOpen
// before the first Ask.
class NetlinkSocket {
public:
    NetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    bool IsOpen() const { return m_fd >= 0; }

    // Sends one request and returns the kernel's one answer message (an error message included), empty when
    // none came.
    QByteArray Ask(QByteArray request)
    {
        auto* header = reinterpret_cast<nlmsghdr*>(request.data());
        // A fresh number for each request lets the loop below tell its answer from a late one to
        // an earlier request.
        header->nlmsg_seq = ++m_sequence;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, request.constData(), static_cast<size_t>(request.size()), 0,
                     reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
            < 0)
            return {};
        QByteArray buffer(16384, '\0');
        for (;;) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, kReplyWaitMs) <= 0)
                return {};
            const ssize_t n = ::recv(m_fd, buffer.data(), static_cast<size_t>(buffer.size()), 0);
            if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
                return {};
            const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.constData());
            if (!NLMSG_OK(reply, static_cast<unsigned>(n)))
                return {};
            // A leftover answer is dropped and the wait starts again with the full time limit.
            if (reply->nlmsg_seq != m_sequence)
                continue;
            // Cuts the buffer to the message's own length, which NLMSG_OK has checked against the
            // bytes received.
            return buffer.left(static_cast<qsizetype>(reply->nlmsg_len));
        }
    }

private:
    int m_fd;
    uint32_t m_sequence = 0;
};

// Appends one attribute, padded to netlink's 4-byte alignment so that another can follow. An IPv4
// address takes 4 bytes of header and 4 of data, so a 28-byte request grows to 36.
void AddAttribute(QByteArray& message, uint16_t type, const void* data, size_t length)
{
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    QByteArray bytes(static_cast<qsizetype>(RTA_SPACE(length)), '\0');
    std::memcpy(bytes.data(), &attribute, sizeof attribute);
    std::memcpy(bytes.data() + RTA_LENGTH(0), data, length);
    message += bytes;
    // The header is located again because the append may have moved the buffer; its length must
    // cover the new attribute or the kernel would not read it.
    reinterpret_cast<nlmsghdr*>(message.data())->nlmsg_len = static_cast<uint32_t>(message.size());
}

// Lays out the netlink header and a fixed body, zero-filled so that padding and unset fields are
// 0. Without a dump flag the request asks for a single object, which is what Ask expects to
// receive.
template <typename Body> QByteArray NewRequest(uint16_t type, const Body& body)
{
    QByteArray message(static_cast<qsizetype>(NLMSG_SPACE(sizeof(Body))), '\0');
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = static_cast<uint32_t>(message.size());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST;
    std::memcpy(NLMSG_DATA(header), &body, sizeof(Body));
    return message;
}

// The attributes of an answer of the expected type, each checked against the message's length.
template <typename Body> bool ForEachAttribute(const QByteArray& reply, uint16_t type, auto&& visit)
{
    if (reply.size() < static_cast<qsizetype>(NLMSG_SPACE(sizeof(Body))))
        return false;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply.constData());
    // An error message from the kernel has another type and ends here, so callers see a failed
    // lookup as "nothing visited".
    if (header->nlmsg_type != type || header->nlmsg_len > static_cast<uint32_t>(reply.size()))
        return false;
    const auto* body = static_cast<const Body*>(NLMSG_DATA(header));
    // What remains after header and body is attribute data; RTA_OK and RTA_NEXT count it down and
    // stop before an attribute that would run past the end.
    int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_SPACE(sizeof(Body)));
    const auto* attribute =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) + NLMSG_ALIGN(sizeof(Body)));
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        visit(*body, *attribute);
    return true;
}

struct Route {
    bool Found = false;
    bool OnLink = false;
    int Interface = 0;
};

Route LookUpRoute(NetlinkSocket& netlink, const in_addr& address)
{
    rtmsg body{};
    body.rtm_family = AF_INET;
    // All 32 bits count: the question is about this one host, not a network.
    body.rtm_dst_len = 32;
    QByteArray request = NewRequest(RTM_GETROUTE, body);
    AddAttribute(request, RTA_DST, &address, sizeof address);
    Route route;
    bool gateway = false;
    const bool ok = ForEachAttribute<rtmsg>(netlink.Ask(request), RTM_NEWROUTE, [&](const rtmsg& r, const rtattr& a) {
        route.Found = true;
        // Only a unicast route qualifies; the machine's own addresses have local routes and
        // broadcast addresses have broadcast ones.
        route.OnLink = r.rtm_type == RTN_UNICAST;
        // Either attribute means that a router is the next hop, so the neighbour table would hold
        // the router's hardware address and not the host's.
        if (a.rta_type == RTA_GATEWAY || a.rta_type == RTA_VIA)
            gateway = true;
        if (a.rta_type == RTA_OIF && RTA_PAYLOAD(&a) >= sizeof(int))
            std::memcpy(&route.Interface, RTA_DATA(&a), sizeof(int));
    });
    // Settled after the walk because the attributes can come in any order. The interface must be
    // above 0 to serve as the index in a neighbour lookup.
    route.OnLink = ok && route.Found && route.OnLink && !gateway && route.Interface > 0;
    return route;
}

struct Neighbour {
    bool Found = false;
    uint16_t State = 0;
    QByteArray HardwareAddress;
};

// Looks up the entry for this address on this interface. When the table has none, the answer is
// not RTM_NEWNEIGH and Found stays false.
Neighbour LookUpNeighbour(NetlinkSocket& netlink, int interface, const in_addr& address)
{
    ndmsg body{};
    body.ndm_family = AF_INET;
    body.ndm_ifindex = interface;
    QByteArray request = NewRequest(RTM_GETNEIGH, body);
    AddAttribute(request, NDA_DST, &address, sizeof address);
    Neighbour neighbour;
    ForEachAttribute<ndmsg>(netlink.Ask(request), RTM_NEWNEIGH, [&](const ndmsg& n, const rtattr& a) {
        neighbour.Found = true;
        neighbour.State = n.ndm_state;
        if (a.rta_type == NDA_LLADDR)
            neighbour.HardwareAddress =
                QByteArray(static_cast<const char*>(RTA_DATA(&a)), static_cast<qsizetype>(RTA_PAYLOAD(&a)));
    });
    return neighbour;
}

bool IsResolved(const Neighbour& n)
{
    // States in which the kernel holds a usable address, even one not confirmed lately (stale).
    // Incomplete and failed entries are left out, so they count as unresolved.
    constexpr uint16_t kValid = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
    return n.Found && (n.State & kValid) && !n.HardwareAddress.isEmpty();
}

// Any datagram makes the kernel resolve the host; the discard port keeps it harmless.
void Nudge(const TSocketAddress& target)
{
    // Non-blocking, and the outcome of the send is ignored: the caller learns the result from the
    // neighbour table.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    TSocketAddress discard = target;
    reinterpret_cast<sockaddr_in*>(&discard.Storage)->sin_port = htons(9);
    ::sendto(fd, "", 0, 0, discard.Get(), discard.Length);
    ::close(fd);
}

} // namespace

QString MACAddressText(const QByteArray& bytes)
{
    // Bytes 00 1A FF become "00:1A:FF"; no bytes give an empty text. The cast keeps FF from being
    // read as -1 where char is signed.
    QStringList parts;
    for (const char b : bytes)
        parts << QStringLiteral("%1").arg(static_cast<uint8_t>(b), 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(QLatin1Char(':'));
}

bool IsOnLinkIPv4(const QString& ipAddress)
{
    TSocketAddress target;
    if (!ToSocketAddress(ipAddress, 0, target) || target.Family() != AF_INET)
        return false;
    NetlinkSocket netlink;
    return netlink.IsOpen()
           && LookUpRoute(netlink, reinterpret_cast<const sockaddr_in*>(&target.Storage)->sin_addr).OnLink;
}

void GetMACAddress(const QString& ipAddress, QString& mac, int timeoutMs)
{
    // Cleared first, so each early return leaves an empty text and not the caller's old value.
    mac.clear();
    TSocketAddress target;
    if (!ToSocketAddress(ipAddress, 0, target) || target.Family() != AF_INET)
        return;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(&target.Storage)->sin_addr;
    NetlinkSocket netlink;
    if (!netlink.IsOpen())
        return;
    const Route route = LookUpRoute(netlink, address);
    if (!route.OnLink)
        return;
    // An entry already resolved is used at once, without sending anything.
    Neighbour neighbour = LookUpNeighbour(netlink, route.Interface, address);
    if (!IsResolved(neighbour)) {
        Nudge(target);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            neighbour = LookUpNeighbour(netlink, route.Interface, address);
            // Goes on only while an entry exists and is still being resolved. The deadline is
            // tested after the lookup, so even a timeout of 0 gets one look after the datagram.
            if (IsResolved(neighbour) || (neighbour.Found && (neighbour.State & NUD_FAILED)) || !neighbour.Found
                || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (IsResolved(neighbour))
        mac = MACAddressText(neighbour.HardwareAddress);
}

} // namespace tarnel
