// The SNMP agent settings the SNMP probe asks with: a default agent plus named entries, each for one address,
// one host name or a range of IPv4 addresses, IPv6 addresses or host names. Kept in the current user's
// registry and exchanged as agent INI files; communities, user name, passwords and engine id are stored only
// as Blowfish text under the SNMP settings key.
#pragma once

#include "Tarnel.Network.SNMP.Types.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel {

class TBaseSNMPAgentItem {
public:
    TBaseSNMPAgentItem() = default;
    virtual ~TBaseSNMPAgentItem() = default;
    TBaseSNMPAgentItem(const TBaseSNMPAgentItem&) = delete;
    TBaseSNMPAgentItem& operator=(const TBaseSNMPAgentItem&) = delete;

    // The twelve agent settings; a range entry's range is not among them.
    virtual void Assign(const TBaseSNMPAgentItem& source);

    QString Name;
    TSNMPVersion SNMPVersion = snmpV1;
    QString ReadCommunity = QStringLiteral("public");
    // Stored and edited; no request uses it.
    QString SetCommunity = QStringLiteral("private");
    QString Username;
    // Version-3 authentication and privacy passwords.
    QString Auth;
    QString Enc;
    // Extra attempts after the first request.
    int32_t Retries = 2;
    // Reply wait per attempt, in milliseconds.
    int32_t Timeout = 3000;
    int32_t Port = 161;
    TSNMPAuthEncType SNMPV3AuthEncType = snmpAuthNone;
    QString EngineID;
};

// The default agent and every copy handed to a caller.
class TSNMPAgentResultItem : public TBaseSNMPAgentItem {};

// An entry of the list. Address ranges hold both bounds in the expanded form, so that comparing the texts
// orders the addresses; an exact match keeps the address or host name in LowRange.
class TSNMPAgentRangeItem : public TBaseSNMPAgentItem {
public:
    TSNMPRangeType RangeType = rtExactMatch;
    QString LowRange;
    QString HighRange;
};

class TSNMPAgentResultList {
public:
    void Add(std::unique_ptr<TSNMPAgentResultItem> item) { m_items.push_back(std::move(item)); }
    TSNMPAgentResultItem& Items(int index) const { return *m_items.at(size_t(index)); }
    int Count() const { return int(m_items.size()); }
    void Clear() { m_items.clear(); }

private:
    std::vector<std::unique_ptr<TSNMPAgentResultItem>> m_items;
};

class TSNMPAgentList {
public:
    TSNMPAgentList();
    TSNMPAgentList(const TSNMPAgentList&) = delete;
    TSNMPAgentList& operator=(const TSNMPAgentList&) = delete;

    // Appends an entry and returns its index. Raises ETarnelError for a name that is empty, holds "\" or a
    // control character (the registry keeps each entry under its name) or is taken already (case ignored).
    int Add(std::unique_ptr<TSNMPAgentRangeItem> item);
    TSNMPAgentRangeItem& Items(int index) const { return *m_items.at(size_t(index)); }
    int Count() const { return int(m_items.size()); }
    void Delete(int index);
    void Clear() { m_items.clear(); }
    // The first entry of that name (case ignored), or null.
    TSNMPAgentRangeItem* FindByName(const QString& name) const;
    // Every entry of source with all its fields, in order; the default agent is not copied.
    void CopyFrom(const TSNMPAgentList& source);

    // Never part of the entries, never deleted; named "DEFAULT".
    TSNMPAgentResultItem& DefaultAgent() const { return *m_defaultAgent; }

    // Copies of the entries that apply to the address (short or expanded form, or a host name), in list
    // order; a copy of the default agent when none does. Only reads the list.
    void FindAgents(const QString& address, TSNMPAgentResultList& results) const;

    // key is below the registry root; empty means "SNMPCommunities\".
    void LoadFromRegistry(const QString& key = {});
    // Replaces the stored list in one write; a name that cannot be stored is refused before anything changes.
    void SaveToRegistry(const QString& key = {}) const;

    // A failed import leaves the entries and the default agent as they were, and raises again; a name that
    // cannot be stored is refused naming its section.
    void ImportFromIniFile(const QString& fileName, bool merge);
    // The file is replaced and readable by its owner only; secrets in clear unless encrypt.
    void ExportToIniFile(const QString& fileName, bool encrypt) const;

private:
    void ImportEntries(const QString& fileName, bool merge);

    std::unique_ptr<TSNMPAgentResultItem> m_defaultAgent;
    std::vector<std::unique_ptr<TSNMPAgentRangeItem>> m_items;
};

// Raises ETarnelError "Invalid SNMP agent name "%s"" for a name that is empty or holds "\", and one that
// shows the name's control characters as "\x09" for a name that holds any: C0 and C1 controls, line and
// paragraph separators, and direction embeddings, overrides and isolates (these as "\u202e").
void CheckSNMPAgentName(const QString& name);

// The most entries an agent file may bring.
inline constexpr int kMaxSNMPAgents = 10000;
// Bounds of an agent's retries and timeout (ms), as the requests use them; a port is 1 to 65535.
inline constexpr int kMaxSNMPRetries = 100;
inline constexpr int kMaxSNMPTimeoutMs = 10 * 60 * 1000;

} // namespace tarnel
