// Address texts on their way to the operating system: always through the short form, because the stored
// expanded form ("010.200.000.001") reads as octal to the socket layer.
#pragma once

#include <QString>

#include <cstdint>
#include <sys/socket.h>

namespace tarnel {

struct TSocketAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    int Family() const { return Storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

// The socket address of an IPv4 or IPv6 text (short or expanded form, blanks around it ignored) with port;
// false for anything else.
bool ToSocketAddress(const QString& text, uint16_t port, TSocketAddress& out);

// The short text of a socket address's host part (no port).
QString SocketAddressText(const sockaddr* address);

// True when both name the same host (family and address; ports ignored).
bool SameHost(const sockaddr* a, const sockaddr* b);

} // namespace tarnel
