// The hardware address of an on-link IPv4 host, from the kernel's neighbour table (rtnetlink) after a UDP
// packet to the host has made the kernel resolve it. Needs no privileges. Addresses that are not on a
// directly attached network are not asked at all.
#pragma once

#include <QByteArray>
#include <QString>

namespace tarnel {

// Six bytes as upper-case hex pairs joined by ":" ("00:1A:2B:3C:4D:5F").
QString MACAddressText(const QByteArray& bytes);

// True when the kernel routes the IPv4 address straight out of an interface (no gateway).
bool IsOnLinkIPv4(const QString& ipAddress);

// MAC is set to the host's hardware address, or left empty when the address is not IPv4, not on the link,
// or no host answered within timeoutMs. Raises nothing of its own.
void GetMACAddress(const QString& ipAddress, QString& mac, int timeoutMs = 4000);

} // namespace tarnel
