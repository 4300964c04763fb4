/*
 * Looks up the hardware address of one host through GetMACAddress and stores it in the probe's
 * single result, which is set only when an address came back.
 */
#include "Tarnel.Network.HostDiscovery.ARPLookup.h"

#include "Tarnel.Network.ARP.h"

namespace tarnel {

TDiscoveryARPLookup::TDiscoveryARPLookup()
{
    Name = QStringLiteral("ARP Lookup");
    Results.AddResult(QStringLiteral("MAC_ADDRESS"), QStringLiteral("MAC_ADDRESS"), QStringLiteral("MAC Address"), 6);
}

void TDiscoveryARPLookup::Discover(const QString& ipAddress, const QVariant&, uint8_t)
{
    QString mac;
    GetMACAddress(ipAddress, mac);
    if (!mac.isEmpty())
        Results.SetResult(QStringLiteral("MAC_ADDRESS"), mac, true, 2);
}

} // namespace tarnel
