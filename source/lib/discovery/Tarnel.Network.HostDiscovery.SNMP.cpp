/*
 * Asks the SNMP agents that apply to an address for one OID or a list of OIDs and joins the
 * formatted answers into one text result. BeginDiscovery loads a new agent list from the registry,
 * and Discover takes hold of the current list and tries the matching agents in order until one
 * yields text. All probe objects share that list through one pointer guarded by a mutex.
 * RegisterSNMPDiscovery has to come first, since it initialises the library the requests use.
 */
#include "Tarnel.Network.HostDiscovery.SNMP.h"

#include "Tarnel.Lists.h"
#include "Tarnel.Network.SNMP.Client.h"
#include "Tarnel.Network.SNMP.h"
#include "Tarnel.Strings.h"
#include "Tarnel.XML.Config.h"

#include <mutex>

namespace tarnel {

namespace {

const QString kResultName = QStringLiteral("SNMP_OID_RESULT");

std::mutex g_agentsLock;
std::shared_ptr<const TSNMPAgentList> g_agents = std::make_shared<TSNMPAgentList>();

} // namespace

std::shared_ptr<const TSNMPAgentList> SNMPAgents()
{
    // The lock covers only the copying of the pointer. The caller's copy keeps its list alive
    // after a reload, so it can be read without the lock.
    std::lock_guard lock(g_agentsLock);
    return g_agents;
}

void ReloadSNMPAgents()
{
    // The list is filled before the lock is taken, so callers of SNMPAgents do not wait for the
    // registry, and an exception while loading leaves the old list in place.
    auto fresh = std::make_shared<TSNMPAgentList>();
    fresh->LoadFromRegistry();
    std::lock_guard lock(g_agentsLock);
    g_agents = std::move(fresh);
}

void RegisterSNMPDiscovery()
{
    InitSNMPLibrary();
    RegisterDiscoveryClass<TDiscoverySNMP>(QStringLiteral("SNMP"));
}

TDiscoverySNMP::TDiscoverySNMP()
{
    Name = QStringLiteral("SNMP");
    DiscoveryDescription = QStringLiteral("Discover SNMP information");
    // The field name starts empty, and while it is empty SetResult gives the result level 0, so it
    // is not written.
    Results.AddResult(kResultName, QString(), QStringLiteral("The result of the SNMP Get"), 6);
}

void TDiscoverySNMP::Assign(const TBaseIPDiscoveryItem& source)
{
    TBaseIPDiscoveryItem::Assign(source);
    if (const auto* snmp = dynamic_cast<const TDiscoverySNMP*>(&source)) {
        UseSingleOID = snmp->UseSingleOID;
        IncludeDescripitions = snmp->IncludeDescripitions;
        OID = snmp->OID;
        Entity = snmp->Entity;
        OIDType = snmp->OIDType;
        MultiOIDS = snmp->MultiOIDS;
    }
}

void TDiscoverySNMP::BeginDiscovery()
{
    TBaseIPDiscoveryItem::BeginDiscovery();
    ReloadSNMPAgents();
}

void TDiscoverySNMP::Discover(const QString& ipAddress, const QVariant&, uint8_t)
{
    const std::shared_ptr<const TSNMPAgentList> agents = SNMPAgents();
    TSNMPAgentResultList found;
    agents->FindAgents(ipAddress, found);

    QString text;
    // The search ends at the first agent that yields text, so answers of different agents are not
    // mixed; an empty answer to a single OID moves on to the next agent.
    for (int i = 0; i < found.Count() && text.isEmpty(); ++i) {
        const TSNMPAgentResultItem& agent = found.Items(i);
        QString value;
        if (UseSingleOID) {
            if (SNMPGet(ipAddress, OID, agent, value) == 0)
                text = FormatSNMPValue(value, OIDType);
            continue;
        }
        for (const QString& line : MultiOIDS) {
            const QStringList fields = CommaTextToList(line);
            if (fields.size() != 3)
                continue;
            // An OID that fails is left out and the remaining lines are still asked.
            if (SNMPGet(ipAddress, fields[1], agent, value) != 0)
                continue;
            value = FormatSNMPValue(value, StrToInt(fields[2]));
            // The line break goes in only once there is text before it. With descriptions on,
            // lines named A and B that answer 1 and 2 give "A: 1" and "B: 2" on two lines.
            if (!text.isEmpty())
                text += QStringLiteral("\r\n");
            if (IncludeDescripitions)
                text += fields[0] + QStringLiteral(": ");
            text += value;
        }
    }
    if (!text.isEmpty())
        Results.SetResult(kResultName, text, true, 2);
}

void TDiscoverySNMP::SaveToConfig(const QString& section, TXMLSubConfig& config) const
{
    TBaseIPDiscoveryItem::SaveToConfig(section, config);
    config.WriteBool(section, QStringLiteral("UseSingleOID"), UseSingleOID);
    config.WriteString(section, QStringLiteral("OID"), OID);
    config.WriteInteger(section, QStringLiteral("Entity"), Entity);
    config.WriteBool(section, QStringLiteral("IncludeDescripitions"), IncludeDescripitions);
    config.WriteInteger(section, QStringLiteral("OIDType"), OIDType);
    config.WriteStrings(section, &MultiOIDS, QStringLiteral("MultiOIDS"));
}

void TDiscoverySNMP::LoadFromConfig(const QString& section, const TXMLSubConfig& config)
{
    TBaseIPDiscoveryItem::LoadFromConfig(section, config);
    UseSingleOID = config.ReadBool(section, QStringLiteral("UseSingleOID"), UseSingleOID);
    OID = config.ReadString(section, QStringLiteral("OID"), OID);
    Entity = config.ReadInteger(section, QStringLiteral("Entity"), Entity);
    IncludeDescripitions = config.ReadBool(section, QStringLiteral("IncludeDescripitions"), IncludeDescripitions);
    // A script without the key formats the answer as text.
    const int32_t type = config.ReadInteger(section, QStringLiteral("OIDType"), mvtString);
    // The range is checked before the cast because uint8_t would wrap: 256 would become 0, but
    // here it becomes mvtString.
    OIDType = type >= 0 && type <= 255 ? uint8_t(type) : mvtString;
    config.ReadStrings(section, &MultiOIDS, QStringLiteral("MultiOIDS"));
}

} // namespace tarnel
