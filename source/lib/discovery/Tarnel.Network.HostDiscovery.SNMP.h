// The SNMP probe: asks the agents that apply to an address for one OID or a list of OIDs and stores the
// answers as display text in its one result, SNMP_OID_RESULT.
#pragma once

#include "Tarnel.Network.HostDiscovery.Items.h"
#include "Tarnel.Network.SNMP.AgentList.h"

#include <QStringList>
#include <cstdint>
#include <memory>

namespace tarnel {

class TDiscoverySNMP : public TBaseIPDiscoveryItem {
public:
    TDiscoverySNMP();

    QString ClassName() const override { return QStringLiteral("TDiscoverySNMP"); }
    void Assign(const TBaseIPDiscoveryItem& source) override;
    // Reloads the agent list from the registry, so every run asks with the settings stored at its start.
    void BeginDiscovery() override;
    void Discover(const QString& ipAddress, const QVariant& sourceValue, uint8_t cidr) override;
    void SaveToConfig(const QString& section, TXMLSubConfig& config) const override;
    void LoadFromConfig(const QString& section, const TXMLSubConfig& config) override;

    // True: ask for OID alone; false: for every line of MultiOIDS.
    bool UseSingleOID = true;
    // Table row chosen for a table-column OID; kept and saved, not used by the request.
    int32_t Entity = 0;
    // Dotted, with its instance part.
    QString OID;
    // Multiple-OID mode: each value preceded by its name and ": " (the stored spelling).
    bool IncludeDescripitions = false;
    // Value type of the single OID's answer (MibValueTypeNames).
    uint8_t OIDType = 0;
    // Comma texts of name, OID with its instance part, value type; lines of another shape are ignored.
    QStringList MultiOIDS;
};

// The agent list the probes ask with. Reloading replaces it as a whole: a run that is still asking keeps the
// list it started with.
std::shared_ptr<const TSNMPAgentList> SNMPAgents();
void ReloadSNMPAgents();

// Registers the probe class ("SNMP") and initialises the SNMP library; call on the main thread at start-up,
// before any discovery runs.
void RegisterSNMPDiscovery();

} // namespace tarnel
