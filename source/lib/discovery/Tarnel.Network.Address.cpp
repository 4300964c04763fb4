/*
 * Turns address texts into the socket structures the system calls take, turns those back into
 * text, and compares two of them by host. A text passes through ShortenIPAddress before inet_pton
 * sees it, and SocketAddressText gives an address back without its port. None of the functions
 * keeps state between calls.
 */
#include "Tarnel.Network.Address.h"

#include "Tarnel.IP.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace tarnel {

bool ToSocketAddress(const QString& text, uint16_t port, TSocketAddress& out)
{
    // Start from zeros, so that a refused text leaves Length 0 and no family, whatever out held
    // before.
    out = TSocketAddress{};
    const QString shortForm = ShortenIPAddress(text.trimmed(), false);
    if (shortForm.isEmpty())
        return false;
    const QByteArray ascii = shortForm.toLatin1();
    if (IsIPv4Address(shortForm)) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out.Storage);
        if (inet_pton(AF_INET, ascii.constData(), &v4->sin_addr) != 1)
            return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.Length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.Storage);
    if (inet_pton(AF_INET6, ascii.constData(), &v6->sin6_addr) != 1)
        return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.Length = sizeof(sockaddr_in6);
    return true;
}

QString SocketAddressText(const sockaddr* address)
{
    // The zeros make the result empty for a family that is neither IPv4 nor IPv6.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buffer, sizeof buffer);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buffer, sizeof buffer);
    return QString::fromLatin1(buffer);
}

bool SameHost(const sockaddr* a, const sockaddr* b)
{
    // An IPv4 host and its IPv4-mapped form ::ffff:a.b.c.d count as different here, because their
    // families differ.
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr
               == reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr))
               == 0;
    return false;
}

} // namespace tarnel
