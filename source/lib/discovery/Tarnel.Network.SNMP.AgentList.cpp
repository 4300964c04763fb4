/*
 * Matches an address against a list of SNMP agent entries and moves that list between memory, the
 * registry and INI files. A lookup normalises the address once, tests the entries in order and
 * hands out copies, or a copy of the default agent when none fits. Two constant tables of member
 * pointers drive most of the reading, so both stores share value names and limits; a number out of
 * bounds falls back to the current value in the registry reader but raises in the INI reader.
 * Entry names become registry subkeys, so adding, saving and importing check them first.
 */
#include "Tarnel.Network.SNMP.AgentList.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.IniFile.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Lists.h"
#include "Tarnel.Network.SNMP.h"
#include "Tarnel.Registry.h"
#include "Tarnel.Strings.Encryption.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarnel {

namespace {

// Loading and saving both resolve their key here, so an empty key means the same place to each.
QString AgentKey(const QString& key)
{
    return key.isEmpty() ? QStringLiteral("SNMPCommunities\\") : key;
}

// A stored ordinal outside its table reads as the reader's default.
uint8_t Ordinal(int32_t stored, size_t tableSize, uint8_t fallback)
{
    // The sign is tested before the cast, since -1 as size_t would be a huge number. With a table
    // of 3 names, 2 is kept while 3 and -1 give the fallback.
    return stored >= 0 && size_t(stored) < tableSize ? uint8_t(stored) : fallback;
}

// HostName is the remainder: a text that neither address test accepts, not one proven to be a
// valid host name.
enum class AddressKind { IPv4, IPv6, HostName };

AddressKind KindOf(const QString& text)
{
    if (IsIPv4Address(text))
        return AddressKind::IPv4;
    if (IsIPv6Address(text))
        return AddressKind::IPv6;
    return AddressKind::HostName;
}

// Expects both texts as FindAgents prepares them: shortText uppercased and shortened, fullText its
// expanded form. The entry's RangeType takes no part; the bounds alone decide.
bool EntryMatches(const TSNMPAgentRangeItem& entry, const QString& shortText, const QString& fullText, AddressKind kind)
{
    // Shortening LowRange lets a bound stored in expanded form equal the short address. This comes
    // before the tests of kind, so an entry without an upper bound can still match exactly.
    if (shortText.compare(ShortenIPAddress(entry.LowRange, false), Qt::CaseInsensitive) == 0)
        return true;
    // A range applies only to addresses of its own kind; host names only to bounds that are no addresses and
    // that have an upper bound.
    const AddressKind lowKind = KindOf(entry.LowRange);
    const AddressKind highKind = KindOf(entry.HighRange);
    if (kind != AddressKind::HostName) {
        if (lowKind != kind || highKind != kind)
            return false;
        return ExpandIPAddress(entry.LowRange, false) <= fullText
               && fullText <= ExpandIPAddress(entry.HighRange, false);
    }
    if (entry.HighRange.isEmpty() || lowKind != AddressKind::HostName || highKind != AddressKind::HostName)
        return false;
    // Plain text order, not numeric: between "pc1" and "pc3", "PC25" is inside and "PC3X" is
    // outside. The bounds are uppercased because shortText comes from an uppercased address.
    return entry.LowRange.toUpper() <= shortText && shortText <= entry.HighRange.toUpper();
}

// The six secret values of an agent, in file and registry order.
struct SecretField {
    const char* name;
    QString TBaseSNMPAgentItem::*field;
};
// The strings are the value names in both stores; after renaming one, values saved under the old
// name are no longer found.
constexpr SecretField kSecrets[] = {
    {"ReadCommunity", &TBaseSNMPAgentItem::ReadCommunity},
    {"SetCommunity", &TBaseSNMPAgentItem::SetCommunity},
    {"Username", &TBaseSNMPAgentItem::Username},
    {"Auth", &TBaseSNMPAgentItem::Auth},
    {"Enc", &TBaseSNMPAgentItem::Enc},
    {"EngineID", &TBaseSNMPAgentItem::EngineID},
};

// Both limits are themselves allowed values.
struct Bounds {
    const char* name;
    int32_t TBaseSNMPAgentItem::*field;
    int32_t low;
    int32_t high;
};
// Retries may be 0 because it counts the attempts after the first request; a timeout or port of 0
// is refused.
constexpr Bounds kBounded[] = {
    {"Timeout", &TBaseSNMPAgentItem::Timeout, 1, kMaxSNMPTimeoutMs},
    {"Port", &TBaseSNMPAgentItem::Port, 1, 65535},
    {"Retries", &TBaseSNMPAgentItem::Retries, 0, kMaxSNMPRetries},
};

// A stored number outside its bounds reads as the reader's default, as an ordinal outside its table does.
int32_t Bounded(int32_t stored, const Bounds& b, int32_t fallback)
{
    // For Port, 65535 is kept, while 0 and 70000 give the fallback.
    return stored >= b.low && stored <= b.high ? stored : fallback;
}

// key is relative to the stored list's key, "" for the default agent.
void ReadRegistryAgent(const TRegKeySnapshot& stored, const QString& key, TBaseSNMPAgentItem& agent,
                       const QString& cipherKey)
{
    // Each field's current value serves both as the default for a missing value and as the
    // fallback for a bad one, so the caller must pass an agent that already holds sensible
    // settings.
    agent.SNMPVersion = Ordinal(stored.ReadInteger(key, QStringLiteral("SNMPVersion"), agent.SNMPVersion),
                                SNMPVersionNames.size(), agent.SNMPVersion);
    for (const Bounds& b : kBounded)
        agent.*b.field = Bounded(stored.ReadInteger(key, QLatin1String(b.name), agent.*b.field), b, agent.*b.field);
    for (const SecretField& s : kSecrets)
        agent.*s.field = stored.ReadEncryptedString(key, QLatin1String(s.name), cipherKey, agent.*s.field);
    agent.SNMPV3AuthEncType =
        Ordinal(stored.ReadInteger(key, QStringLiteral("SNMPV3AuthEncType"), agent.SNMPV3AuthEncType),
                SNMPAuthEncTypeNames.size(), agent.SNMPV3AuthEncType);
}

void WriteRegistryAgent(TRegKeyBuilder& out, const QString& key, const TBaseSNMPAgentItem& agent,
                        const QString& cipherKey)
{
    // The registry holds the version and the authentication type as ordinals, unlike the INI file,
    // which holds names. Reordering either enumeration would change the meaning of lists already
    // stored.
    out.WriteInteger(key, QStringLiteral("SNMPVersion"), agent.SNMPVersion);
    out.WriteInteger(key, QStringLiteral("Timeout"), agent.Timeout);
    out.WriteInteger(key, QStringLiteral("Port"), agent.Port);
    out.WriteInteger(key, QStringLiteral("Retries"), agent.Retries);
    for (const SecretField& s : kSecrets)
        out.WriteEncryptedString(key, QLatin1String(s.name), agent.*s.field, cipherKey);
    out.WriteInteger(key, QStringLiteral("SNMPV3AuthEncType"), agent.SNMPV3AuthEncType);
}

// Serves the default agent's section; ExportToIniFile writes the entries itself because it places
// their name and range among these settings. A new setting has to be added in both places.
void WriteIniAgent(TIniFile& ini, const QString& section, const TBaseSNMPAgentItem& agent, bool encrypt,
                   const QString& cipherKey)
{
    ini.WriteString(section, QStringLiteral("SNMPVersion"), SNMPVersionName(agent.SNMPVersion));
    ini.WriteInteger(section, QStringLiteral("Timeout"), agent.Timeout);
    ini.WriteInteger(section, QStringLiteral("Port"), agent.Port);
    ini.WriteInteger(section, QStringLiteral("Retries"), agent.Retries);
    for (const SecretField& s : kSecrets) {
        const QString& value = agent.*s.field;
        // The flag must agree with "Encrypted" in the Settings section, by which the import
        // decides whether to decrypt.
        ini.WriteString(section, QLatin1String(s.name), encrypt ? EncryptString(value, cipherKey) : value);
    }
    ini.WriteString(section, QStringLiteral("SNMPV3AuthEncType"), SNMPAuthEncTypeName(agent.SNMPV3AuthEncType));
}

void ReadIniAgent(const TIniFile& ini, const QString& section, TBaseSNMPAgentItem& agent, bool encrypted,
                  const QString& cipherKey)
{
    // A missing value goes from the current ordinal to its name and back, which leaves the field
    // unchanged.
    agent.SNMPVersion =
        StrToSNMPVersion(ini.ReadString(section, QStringLiteral("SNMPVersion"), SNMPVersionName(agent.SNMPVersion)));
    for (const Bounds& b : kBounded) {
        const int32_t value = ini.ReadInteger(section, QLatin1String(b.name), agent.*b.field);
        // A file is refused rather than quietly corrected: Port 70000 in Agent_2 raises "Invalid
        // SNMP agent Port 70000 in [Agent_2] (1 to 65535)".
        if (value < b.low || value > b.high)
            throw ETarnelError(QStringLiteral("Invalid SNMP agent %1 %2 in [%3] (%4 to %5)")
                                   .arg(QLatin1String(b.name))
                                   .arg(value)
                                   .arg(section)
                                   .arg(b.low)
                                   .arg(b.high));
        agent.*b.field = value;
    }
    for (const SecretField& s : kSecrets) {
        const QString name = QLatin1String(s.name);
        // Presence is tested separately because the current value is clear text: passed as the
        // read default, it would go through DecryptString in an encrypted file.
        if (!ini.ValueExists(section, name))
            continue;
        const QString value = ini.ReadString(section, name, {});
        agent.*s.field = encrypted ? DecryptString(value, cipherKey) : value;
    }
    agent.SNMPV3AuthEncType = StrToSNMPAuthEncType(
        ini.ReadString(section, QStringLiteral("SNMPV3AuthEncType"), SNMPAuthEncTypeName(agent.SNMPV3AuthEncType)));
}

} // namespace

void CheckSNMPAgentName(const QString& name)
{
    // A backslash separates key levels, so a name holding one would land deeper than the entries'
    // own level.
    if (name.isEmpty() || name.contains(QLatin1Char('\\')))
        throw ETarnelError(QStringLiteral("Invalid SNMP agent name \"%1\"").arg(name));
    // A tab pasted from a spreadsheet is enough: the registry keeps no control character in a key name. Line
    // separators and direction overrides would make the list show another name than the one stored.
    QString shown;
    bool control = false;
    // Works on UTF-16 units. The refused characters all fit in one unit, so surrogate pairs pass
    // through to the message unchanged.
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
            // Padded to two hex digits: a tab, code 9, shows as "\x09".
            shown += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
            control = true;
        } else if (u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) {
            shown += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
            control = true;
        } else {
            shown += c;
        }
    }
    // Raised only after the loop, so the message shows the whole name with each refused character
    // made visible.
    if (control)
        throw ETarnelError(
            QStringLiteral("Invalid SNMP agent name \"%1\": it holds control characters").arg(shown));
}

// Copying is deleted for this class, so fields are copied by hand. One left out here would be lost
// in CopyFrom, in lookup results and when a failed import is rolled back.
void TBaseSNMPAgentItem::Assign(const TBaseSNMPAgentItem& source)
{
    Name = source.Name;
    SNMPVersion = source.SNMPVersion;
    ReadCommunity = source.ReadCommunity;
    SetCommunity = source.SetCommunity;
    Username = source.Username;
    Auth = source.Auth;
    Enc = source.Enc;
    Retries = source.Retries;
    Timeout = source.Timeout;
    Port = source.Port;
    SNMPV3AuthEncType = source.SNMPV3AuthEncType;
    EngineID = source.EngineID;
}

TSNMPAgentList::TSNMPAgentList() : m_defaultAgent(std::make_unique<TSNMPAgentResultItem>())
{
    // Neither reader touches Name, so this one survives loading and importing.
    m_defaultAgent->Name = QStringLiteral("DEFAULT");
}

int TSNMPAgentList::Add(std::unique_ptr<TSNMPAgentRangeItem> item)
{
    // item must not be null. The list owns it only once both checks pass; if one raises, the entry
    // is destroyed with the parameter and the list is unchanged.
    CheckSNMPAgentName(item->Name);
    if (FindByName(item->Name))
        throw ETarnelError(QStringLiteral("An SNMP agent named \"%1\" already exists").arg(item->Name));
    m_items.push_back(std::move(item));
    return Count() - 1;
}

void TSNMPAgentList::Delete(int index)
{
    if (index < 0 || index >= Count())
        RaiseListIndexError(index);
    // Later entries move down by one index, but pointers to them stay valid because each entry is
    // its own heap object.
    m_items.erase(m_items.begin() + index);
}

TSNMPAgentRangeItem* TSNMPAgentList::FindByName(const QString& name) const
{
    // The list keeps ownership; the pointer dies when its entry is deleted or the list is cleared,
    // reloaded or overwritten by CopyFrom.
    for (const auto& item : m_items)
        if (item->Name.compare(name, Qt::CaseInsensitive) == 0)
            return item.get();
    return nullptr;
}

void TSNMPAgentList::CopyFrom(const TSNMPAgentList& source)
{
    // Building the copies aside keeps the present entries if an allocation fails, and makes
    // copying a list onto itself work.
    std::vector<std::unique_ptr<TSNMPAgentRangeItem>> copies;
    for (const auto& item : source.m_items) {
        auto copy = std::make_unique<TSNMPAgentRangeItem>();
        copy->Assign(*item);
        // Assign covers only the settings shared with the base class, so the range is copied
        // separately.
        copy->RangeType = item->RangeType;
        copy->LowRange = item->LowRange;
        copy->HighRange = item->HighRange;
        copies.push_back(std::move(copy));
    }
    m_items = std::move(copies);
}

void TSNMPAgentList::FindAgents(const QString& address, TSNMPAgentResultList& results) const
{
    results.Clear();
    // Shortening first and expanding from that gives the same pair of texts whichever form the
    // caller used.
    const QString shortText = ShortenIPAddress(address.toUpper(), false);
    const QString fullText = ExpandIPAddress(shortText, false);
    const AddressKind kind = KindOf(shortText);
    for (const auto& entry : m_items) {
        // The search goes on after a match, so overlapping entries each contribute a result.
        if (!EntryMatches(*entry, shortText, fullText, kind))
            continue;
        auto copy = std::make_unique<TSNMPAgentResultItem>();
        copy->Assign(*entry);
        results.Add(std::move(copy));
    }
    // results was emptied at the start, so a count of zero means that no entry matched; the caller
    // gets at least one agent.
    if (results.Count() == 0) {
        auto copy = std::make_unique<TSNMPAgentResultItem>();
        copy->Assign(*m_defaultAgent);
        results.Add(std::move(copy));
    }
}

void TSNMPAgentList::LoadFromRegistry(const QString& key)
{
    const QString cipherKey = SNMPSettingsKey();
    m_items.clear();
    // The whole list in one read of the store, not one per value.
    TRegKeySnapshot stored;
    const bool exists = stored.Load(AgentKey(key));
    // The empty subkey addresses values directly under the list's key, where the default agent
    // sits; entries are one level below, each in a subkey bearing its name.
    ReadRegistryAgent(stored, QString(), *m_defaultAgent, cipherKey);
    if (!exists)
        return;
    // Names are taken as stored and do not pass through Add; SaveToRegistry checks them again.
    // Each entry starts with the class defaults, which stand in for missing values.
    for (const QString& name : stored.SubKeyNames()) {
        auto entry = std::make_unique<TSNMPAgentRangeItem>();
        entry->Name = name;
        ReadRegistryAgent(stored, name, *entry, cipherKey);
        entry->LowRange = stored.ReadString(name, QStringLiteral("LowRange"), entry->LowRange);
        entry->HighRange = stored.ReadString(name, QStringLiteral("HighRange"), entry->HighRange);
        entry->RangeType = Ordinal(stored.ReadInteger(name, QStringLiteral("RangeType"), entry->RangeType),
                                   SNMPRangeTypeNames.size(), entry->RangeType);
        m_items.push_back(std::move(entry));
    }
}

void TSNMPAgentList::SaveToRegistry(const QString& key) const
{
    // Every name is checked, then the stored list is replaced in one write: a refused name or a failed write
    // leaves the stored list whole.
    QSet<QString> names;
    names.reserve(Count());
    // The check in Add is not enough, since Items and FindByName hand out entries whose Name can
    // be changed later. Folding makes "Router" and "ROUTER" the same key, without a list search
    // per entry.
    for (const auto& entry : m_items) {
        CheckSNMPAgentName(entry->Name);
        const QString folded = entry->Name.toCaseFolded();
        if (names.contains(folded))
            throw ETarnelError(QStringLiteral("An SNMP agent named \"%1\" already exists").arg(entry->Name));
        names.insert(folded);
    }
    const QString cipherKey = SNMPSettingsKey();
    TRegKeyBuilder content;
    WriteRegistryAgent(content, QString(), *m_defaultAgent, cipherKey);
    for (const auto& entry : m_items) {
        const QString& k = entry->Name;
        WriteRegistryAgent(content, k, *entry, cipherKey);
        content.WriteString(k, QStringLiteral("LowRange"), entry->LowRange);
        content.WriteString(k, QStringLiteral("HighRange"), entry->HighRange);
        content.WriteInteger(k, QStringLiteral("RangeType"), entry->RangeType);
    }
    // The first change to the store; everything before it only fills content.
    RegReplaceKey(AgentKey(key), content);
}

void TSNMPAgentList::ExportToIniFile(const QString& fileName, bool encrypt) const
{
    // A new file, private from its first byte: it may hold the secrets in clear.
    QFile::remove(fileName);
    const QByteArray path = QFile::encodeName(fileName);
    // O_EXCL fails if a file or symbolic link is still at the path, so a removal that did not work
    // shows up here. The mode applies from creation, leaving no moment when others could open the
    // file.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EFileError(
            QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, QString::fromLocal8Bit(strerror(errno))));
    ::close(fd);

    const QString cipherKey = SNMPSettingsKey();
    TIniFile ini(fileName, TIniFile::TWriteMode::Deferred);
    ini.WriteString(QStringLiteral("Settings"), QStringLiteral("Encrypted"),
                    encrypt ? QStringLiteral("1") : QStringLiteral("0"));
    // The import reads exactly this many sections: a count of 3 means Agent_0 to Agent_2, so the
    // numbering must start at 0 and have no gaps.
    ini.WriteInteger(QStringLiteral("Settings"), QStringLiteral("Agent Count"), Count());
    WriteIniAgent(ini, QStringLiteral("Default Agent"), *m_defaultAgent, encrypt, cipherKey);
    for (int i = 0; i < Count(); ++i) {
        const TSNMPAgentRangeItem& entry = Items(i);
        const QString section = QStringLiteral("Agent_%1").arg(i);
        ini.WriteString(section, QStringLiteral("Name"), entry.Name);
        ini.WriteString(section, QStringLiteral("SNMPVersion"), SNMPVersionName(entry.SNMPVersion));
        ini.WriteString(section, QStringLiteral("LowRange"), entry.LowRange);
        ini.WriteString(section, QStringLiteral("HighRange"), entry.HighRange);
        ini.WriteInteger(section, QStringLiteral("Timeout"), entry.Timeout);
        ini.WriteInteger(section, QStringLiteral("Port"), entry.Port);
        ini.WriteInteger(section, QStringLiteral("Retries"), entry.Retries);
        for (const SecretField& s : kSecrets) {
            const QString& value = entry.*s.field;
            ini.WriteString(section, QLatin1String(s.name), encrypt ? EncryptString(value, cipherKey) : value);
        }
        ini.WriteString(section, QStringLiteral("SNMPV3AuthEncType"), SNMPAuthEncTypeName(entry.SNMPV3AuthEncType));
        ini.WriteString(section, QStringLiteral("RangeType"), SNMPRangeTypeName(entry.RangeType));
    }
    // The file was opened for deferred writing, so this must follow the last value written.
    ini.UpdateFile();
}

void TSNMPAgentList::ImportFromIniFile(const QString& fileName, bool merge)
{
    TSNMPAgentList saved;
    saved.CopyFrom(*this);
    // CopyFrom leaves the default agent out, so it is saved and restored on its own.
    saved.m_defaultAgent->Assign(*m_defaultAgent);
    try {
        ImportEntries(fileName, merge);
    } catch (...) {
        // Restoring creates new entry objects: pointers to entries taken before the import are
        // invalid even though the contents are back.
        CopyFrom(saved);
        m_defaultAgent->Assign(*saved.m_defaultAgent);
        throw;
    }
}

void TSNMPAgentList::ImportEntries(const QString& fileName, bool merge)
{
    const TIniFile ini(fileName);
    // Clearing before the file has been checked relies on the caller, which restores the entries
    // if anything below raises.
    if (!merge)
        m_items.clear();
    const QString cipherKey = SNMPSettingsKey();
    const bool encrypted = ini.ReadBool(QStringLiteral("Settings"), QStringLiteral("Encrypted"), false);
    // The default agent is updated from the file in a merge too.
    ReadIniAgent(ini, QStringLiteral("Default Agent"), *m_defaultAgent, encrypted, cipherKey);

    const int count = ini.ReadInteger(QStringLiteral("Settings"), QStringLiteral("Agent Count"), 0);
    // Checked before the count is used to reserve memory and to drive the loop.
    if (count < 0 || count > kMaxSNMPAgents)
        throw ETarnelError(QStringLiteral("Invalid SNMP agent count %1 (at most %2)").arg(count).arg(kMaxSNMPAgents));
    // The first entry of each name (case ignored), as FindByName finds it, without a search per section.
    QHash<QString, TSNMPAgentRangeItem*> byName;
    byName.reserve(Count() + count);
    // Goes backwards because insert replaces an existing value: with "A" at 0 and "a" at 1, entry
    // 1 goes in first and entry 0 then takes its place.
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it)
        byName.insert((*it)->Name.toCaseFolded(), it->get());
    for (int i = 0; i < count; ++i) {
        const QString section = QStringLiteral("Agent_%1").arg(i);
        const QString name = ini.ReadString(section, QStringLiteral("Name"), {});
        try {
            CheckSNMPAgentName(name);
        } catch (const ETarnelError& e) {
            throw ETarnelError(QStringLiteral("%1 in [%2]").arg(ExceptionMessage(e), section));
        }
        // An unknown name gets a null slot here, filled below through the reference. Nothing else
        // may be inserted into the hash while the reference is in use.
        TSNMPAgentRangeItem*& known = byName[name.toCaseFolded()];
        // Without merge the list started empty, so a known name is a repeat within the file. With
        // merge the section updates the entry found, which keeps its own spelling of the name.
        if (known && !merge)
            throw ETarnelError(QStringLiteral("An SNMP agent named \"%1\" already exists").arg(name));
        TSNMPAgentRangeItem* entry = known;
        if (!entry) {
            auto fresh = std::make_unique<TSNMPAgentRangeItem>();
            fresh->Name = name;
            // The raw pointer is taken before ownership moves to the list; it stays valid as the
            // vector grows, since only the owning pointers move.
            entry = known = fresh.get();
            m_items.push_back(std::move(fresh));
        }
        // Current values act as defaults, so a merged section changes only the settings it
        // contains, and a new entry keeps the class defaults for the rest.
        ReadIniAgent(ini, section, *entry, encrypted, cipherKey);
        entry->RangeType = StrToSNMPRangeType(
            ini.ReadString(section, QStringLiteral("RangeType"), SNMPRangeTypeName(entry->RangeType)));
        entry->LowRange = ini.ReadString(section, QStringLiteral("LowRange"), entry->LowRange);
        entry->HighRange = ini.ReadString(section, QStringLiteral("HighRange"), entry->HighRange);
    }
}

} // namespace tarnel
