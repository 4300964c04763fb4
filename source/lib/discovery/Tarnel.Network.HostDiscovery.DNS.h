// The DNS lookup probe: asks a DNS server for records of a name taken from the address record.
#pragma once

#include "Tarnel.Network.HostDiscovery.Items.h"

namespace tarnel {

class TDiscoveryDNS : public TBaseIPDiscoveryItem {
public:
    TDiscoveryDNS();
    QString ClassName() const override { return QStringLiteral("TDiscoveryDNS"); }
    void Assign(const TBaseIPDiscoveryItem& source) override;
    void Discover(const QString& ipAddress, const QVariant& sourceValue, uint8_t cidr) override;
    void SaveToConfig(const QString& section, TXMLSubConfig& config) const override;
    void LoadFromConfig(const QString& section, const TXMLSubConfig& config) override;

    // Empty: the first DNS server of the system.
    QString AlternateDNSServer;
    int Timeout = 1000;
    bool OnlyFirstResult = false;
    int QueryRecordType = 0;
};

} // namespace tarnel
