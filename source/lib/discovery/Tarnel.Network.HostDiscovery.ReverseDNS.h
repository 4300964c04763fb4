// The reverse DNS probe: the host name of the address from its PTR record.
#pragma once

#include "Tarnel.Network.HostDiscovery.Items.h"

namespace tarnel {

class TDiscoveryReverseDNS : public TBaseIPDiscoveryItem {
public:
    TDiscoveryReverseDNS();
    QString ClassName() const override { return QStringLiteral("TDiscoveryReverseDNS"); }
    void Assign(const TBaseIPDiscoveryItem& source) override;
    void Discover(const QString& ipAddress, const QVariant& sourceValue, uint8_t cidr) override;
    void SaveToConfig(const QString& section, TXMLSubConfig& config) const override;
    void LoadFromConfig(const QString& section, const TXMLSubConfig& config) override;

    // Empty: the first DNS server of the system.
    QString AlternateDNSServer;
    int Timeout = 1000;
    // Only whether an entry whose cleaned name is empty is written as an empty host name.
    bool UpdateOnlyIfDNSEntryFound = true;
    // Off: only the text before the first ".".
    bool FullyQualifiedHostNames = true;
};

} // namespace tarnel
