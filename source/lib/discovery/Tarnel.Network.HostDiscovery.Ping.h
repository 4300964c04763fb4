// The ping probe: ICMP echo requests to the address; whether and how fast it answered.
#pragma once

#include "Tarnel.Network.HostDiscovery.Items.h"
#include "Tarnel.Network.Ping.h"

#include <QList>

namespace tarnel {

class TDiscoveryPing : public TBaseIPDiscoveryItem {
public:
    TDiscoveryPing();
    QString ClassName() const override { return QStringLiteral("TDiscoveryPing"); }
    void Assign(const TBaseIPDiscoveryItem& source) override;
    void Discover(const QString& ipAddress, const QVariant& sourceValue, uint8_t cidr) override;
    void SaveToConfig(const QString& section, TXMLSubConfig& config) const override;
    void LoadFromConfig(const QString& section, const TXMLSubConfig& config) override;

    // Sets the results from the replies of one address's requests.
    void Report(const QList<TPingReply>& replies);

    int PingCount = 1;
    int PacketSize = 56;
    int Timeout = 1000;
    int TTL = 50;
    // Kept, copied, loaded and saved; not used when probing.
    int Flags = 0;
    bool AlwaysUpdate = false;
    QString ResponseDescription = QStringLiteral("Assigned");
    QString NoResponseDescription = QStringLiteral("Not Assigned");
};

} // namespace tarnel
