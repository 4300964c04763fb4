// Address lists: the selection of subnets that the subnet tree hands to host discovery and that the
// scheduling wizard saves into an object file, in both directions.
#pragma once

#include "Tarnel.IP.Types.h"
#include "Tarnel.Lists.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel {

class TIPList;

class TIPListItem {
public:
    explicit TIPListItem(TIPList* list) : m_list(list) {}

    // Short form when the owning list asks for it, else the stored (expanded) text.
    TIPString Address() const;
    // Stores the expanded form; a text that is no address is stored unchanged.
    void SetAddress(const QString& address);
    uint8_t CIDR() const { return m_cidr; }
    void SetCIDR(uint8_t cidr) { m_cidr = cidr; }
    int64_t SubnetID() const { return m_subnetID; }
    void SetSubnetID(int64_t id) { m_subnetID = id; }
    int64_t NetworkID() const { return m_networkID; }
    void SetNetworkID(int64_t id) { m_networkID = id; }

    TIPList* List() const { return m_list; }
    // The text as stored, whatever the list's ShortAddresses says.
    const TIPString& StoredAddress() const { return m_address; }

private:
    TIPList* m_list;
    TIPString m_address;
    uint8_t m_cidr = 0;
    int64_t m_subnetID = 0;
    int64_t m_networkID = 0;
};

class TIPList {
public:
    // Files larger than this are refused as damaged.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

    TIPList() = default;
    TIPList(const TIPList&) = delete;
    TIPList& operator=(const TIPList&) = delete;

    // Raises ETarnelError for a text that is no address unless AllowInvalidAddresses; returns -1 without
    // adding for a duplicate unless AllowDuplicates; else the new item's index.
    int Add(const QString& address, int cidr, int64_t subnetID, int64_t networkID);
    int AddObject(std::unique_ptr<TIPListItem> item);
    // First item whose stored address equals address ignoring case and whose prefix is cidr; -1 when none.
    int IndexOf(const QString& address, int cidr) const;
    TIPListItem& Items(int index) const;
    int Count() const { return int(m_items.size()); }
    void Clear() { m_items.clear(); }
    // Re-adds every item of source under this list's flags, then takes the source's flags; ListType stays.
    void Assign(const TIPList& source);

    // Plain form when section is empty, else the INI form in [section]. A damaged file leaves the list
    // empty and raises Exception "Invalid IP list file"; a plain file that cannot be opened raises
    // EFileError before the list is touched.
    void LoadFromFile(const QString& fileName, const QString& section);
    void SaveToFile(const QString& fileName, const QString& section) const;

    uint8_t ListType() const { return m_listType; }
    void SetListType(uint8_t type) { m_listType = type; }
    bool ShortAddresses() const { return m_shortAddresses; }
    void SetShortAddresses(bool on) { m_shortAddresses = on; }
    bool AllowInvalidAddresses() const { return m_allowInvalidAddresses; }
    void SetAllowInvalidAddresses(bool on) { m_allowInvalidAddresses = on; }
    bool AllowDuplicates() const { return m_allowDuplicates; }
    void SetAllowDuplicates(bool on) { m_allowDuplicates = on; }

private:
    QStringList FileLines() const;
    // Parses one line; line 0 is the ListType.
    void ParseLine(int index, const QString& line);

    std::vector<std::unique_ptr<TIPListItem>> m_items;
    uint8_t m_listType = 0;
    bool m_shortAddresses = false;
    bool m_allowInvalidAddresses = true;
    bool m_allowDuplicates = true;
};

}  // namespace tarnel
