// The ARP probe: the hardware address of an on-link IPv4 host.
#pragma once

#include "Tarnel.Network.HostDiscovery.Items.h"

namespace tarnel {

class TDiscoveryARPLookup : public TBaseIPDiscoveryItem {
public:
    TDiscoveryARPLookup();
    QString ClassName() const override { return QStringLiteral("TDiscoveryARPLookup"); }
    void Discover(const QString& ipAddress, const QVariant& sourceValue, uint8_t cidr) override;
};

} // namespace tarnel
