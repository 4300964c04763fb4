// What a discovery probes: the subnets a run names, the addresses of each, and the records they already have.
#include "Tarnel.Network.HostDiscovery.Control.h"

#include "FirebirdClient/FbStatement.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.Network.HostDiscovery.Sql.h"
#include "Tarnel.Strings.h"

namespace tarnel {

using platform::FbStatement;
using platform::FbValue;

namespace {

// Above this many host bits an IPv6 subnet is not walked address by address: a /64 would never end.
constexpr int kMaxIPv6HostBitsToWalk = 16;

// int64_t is long on some platforms and long long on others; the cast gives the bound value one
// type on both.
FbValue Int(int64_t v)
{
    return FbValue(static_cast<long long>(v));
}

// An expanded or short dotted IPv4 address as a number; false for anything else.
bool IPv4Number(const QString& text, uint32_t& value)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    value = 0;
    for (const QString& part : parts) {
        bool ok = false;
        // Base 10 is given outright, so an octet with leading zeros such as 010 reads as ten and
        // not as octal eight. An empty part fails here as well.
        const uint octet = part.toUInt(&ok, 10);
        if (!ok || octet > 255)
            return false;
        value = value << 8 | octet;
    }
    return true;
}

// The reverse of IPv4Number, without leading zeros: 3232235786 gives 192.168.1.10. Text for a
// database comparison has to go through ExpandIPAddress first.
QString IPv4Text(uint32_t v)
{
    return QStringLiteral("%1.%2.%3.%4").arg(v >> 24).arg((v >> 16) & 0xFF).arg((v >> 8) & 0xFF).arg(v & 0xFF);
}

} // namespace

// ---- TAddressWalk

void TAddressWalk::SetList(QStringList addresses)
{
    // The walk has two forms, and m_range tells Next which one to use. A list is held in memory
    // whole; a range keeps only numbers, whatever its size.
    m_range = false;
    m_list = std::move(addresses);
    m_listPos = 0;
    m_count = m_list.size();
}

void TAddressWalk::SetIPv4Range(const QString& subnet, uint8_t cidr)
{
    m_list.clear();
    m_range = true;
    // The range's own rules decide the first and last host (a /31 and a /32 included); only the walk between
    // them is done here, by number.
    TIPRange range;
    range.SetRange(subnet, cidr);
    range.First();
    uint32_t first = 0;
    uint32_t last = 0;
    // IPv4Number also turns down an address of another family, so an IPv6 subnet raises here
    // rather than being walked by 32-bit numbers.
    if (cidr > 32 || !IPv4Number(range.FirstAddress(), first) || !IPv4Number(range.LastAddress(), last))
        throw ETarnelError(QStringLiteral("Invalid IP Address/Subnet Mask combination."));
    m_next = first;
    m_last = last;
    m_done = first > last;
    m_count = m_done ? 0 : int64_t(last) - int64_t(first) + 1;
}

bool TAddressWalk::Next(QString& address)
{
    if (!m_range) {
        if (m_listPos >= m_list.size())
            return false;
        address = m_list.at(m_listPos++);
        return true;
    }
    if (m_done)
        return false;
    // The number of the address handed out is kept apart from the next one: DiscoverSubnet asks
    // for it after this call to find the address in its chunk of records.
    m_current = m_next;
    address = IPv4Text(m_next);
    if (m_next == m_last)
        m_done = true;
    else
        ++m_next;
    return true;
}

// Prepares what the rest of the run relies on: the columns and text lengths of the update view,
// the length limits of the probe results, and the two record queries. The read transaction must be
// open already, and the probes' results take their limits before any probe thread copies them.
void THostDiscoveryControlThread::ReadColumnLengths()
{
    platform::FbAttachment& db = m_connection->GetDatabase();
    // The relations the run names must exist; their names then go into SQL quoted.
    bool found = false;
    SelectRows(db, *m_readTransaction, QStringLiteral("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :NAME"),
               {{QStringLiteral("NAME"), FbValue(AddressViewName)}}, [&found](const FbStatement&) {
                   found = true;
                   return false;
               });
    if (!found)
        throw ETarnelDBError(QStringLiteral("The address view \"%1\" does not exist").arg(AddressViewName));

    m_updateColumns = {};
    m_updateColumns.Relation = QLatin1String(kAddressUpdateView);
    // The character length is preferred to the field length, which counts bytes and would be too
    // large for a multi-byte character set. Firebird pads names in its system tables, hence the
    // TRIM.
    SelectRows(
        db, *m_readTransaction,
        QStringLiteral("SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, "
                       "COALESCE(F.RDB$CHARACTER_LENGTH, F.RDB$FIELD_LENGTH) FROM RDB$RELATION_FIELDS RF "
                       "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
                       "WHERE RF.RDB$RELATION_NAME = :NAME"),
        {{QStringLiteral("NAME"), FbValue(QString::fromLatin1(kAddressUpdateView))}}, [this](const FbStatement& row) {
            const QString name = row.row().at(0).toString();
            const int type = static_cast<int>(row.row().at(1).toInt64());
            // Keys are in upper case so that result field names match whatever their case; the
            // value keeps the spelling of the database, which a quoted identifier needs.
            m_updateColumns.Names.insert(name.toUpper(), name);
            const bool text = type == 14 || type == 37 || type == 40; // CHAR, VARCHAR, CSTRING
            // A length of 0 marks a column that is not text, so the loop below leaves the result's
            // own MaxLength alone. An unknown column gives the same 0.
            m_updateColumns.TextLengths.insert(name.toUpper(), text ? static_cast<int>(row.row().at(2).toInt64()) : 0);
            return true;
        });

    for (int i = 0; i < Probes.Count(); ++i) {
        TBaseIPDiscoveryItem& probe = Probes.Items(i);
        if (!probe.Enabled)
            continue;
        for (int j = 0; j < probe.Results.Count(); ++j) {
            TIPDiscoveryResultListItem& r = probe.Results.Items(j);
            const int length = m_updateColumns.TextLengths.value(r.ResultFieldName.trimmed().toUpper(), 0);
            if (length > 0)
                r.MaxLength = length;
        }
    }

    // Both queries are prepared once and executed many times. The chunk query serves range walks
    // with one read for up to 256 addresses; the record query serves lists, whose addresses need
    // not be neighbours.
    m_chunkQuery = std::make_unique<FbStatement>(db);
    m_chunkQuery->prepare(*m_readTransaction,
                          QStringLiteral("SELECT * FROM %1 WHERE AUTONOMOUS_NETWORK_ID=:AN AND IP_ADDRESS BETWEEN "
                                         ":FIRST AND :LAST")
                              .arg(QuotedIdentifier(AddressViewName)));
    m_recordQuery = std::make_unique<FbStatement>(db);
    m_recordQuery->prepare(*m_readTransaction,
                           QStringLiteral("SELECT * FROM %1 WHERE AUTONOMOUS_NETWORK_ID=:AN AND IP_ADDRESS=:IP")
                               .arg(QuotedIdentifier(AddressViewName)));
}


// Turns one entry of the input list into the subnets to scan. The id is a network or a subnet
// depending on Mode, and is not used for dmAddresses. The vector is emptied first, so nothing of
// the previous entry is scanned again.
bool THostDiscoveryControlThread::GetSubnetsToDiscover(std::vector<TDiscoverySubnet>& subnets, int64_t id)
{
    Status(QStringLiteral("Searching for subnets to discover"), TIPDiscoveryStatus::isStatusGeneral);
    subnets.clear();
    platform::FbAttachment& db = m_connection->GetDatabase();
    if (Mode == dmAddresses) {
        if (m_inputList->Count() > 0) {
            // One subnet stands for the whole input list, so DiscoverEntries makes a single pass.
            // The network ID and CIDR of the first address then apply to each address of the list.
            const TIPListItem& first = m_inputList->Items(0);
            subnets.push_back(
                {GetNetworkAddress(first.StoredAddress(), first.CIDR(), true), first.CIDR(), first.NetworkID()});
        }
    } else {
        QString condition;
        TSqlParams params;
        // Only subnets without children are taken, so an address is not scanned once for its
        // subnet and again for the parent. An id of 0 drops the network condition and takes in
        // every network.
        if (Mode == dmNetworks && id != 0) {
            condition = QStringLiteral(" WHERE AUTONOMOUS_NETWORK_ID=:ID AND IP_VERSION <> 0 AND CHILD_SUBNET_COUNT=0");
            params.insert(QStringLiteral("ID"), Int(id));
        } else if (Mode == dmNetworks) {
            condition = QStringLiteral(" WHERE IP_VERSION <> 0 AND CHILD_SUBNET_COUNT=0");
        } else if (Mode == dmSubnets) {
            // A subnet named directly is scanned as it stands, even when it has child subnets.
            condition = QStringLiteral(" WHERE SUBNET_ID=:ID");
            params.insert(QStringLiteral("ID"), Int(id));
        } else {
            // A tree takes two reads: the first gets the network and path of the named subnet, the
            // second the childless subnets whose path begins with that path. The named subnet
            // itself is among them when it has no children.
            bool parentFound = false;
            SelectRows(
                db, *m_readTransaction,
                QStringLiteral("SELECT AUTONOMOUS_NETWORK_ID, TREE_PATH FROM V_SUBNETS_USER WHERE SUBNET_ID=:ID"),
                {{QStringLiteral("ID"), Int(id)}}, [&](const FbStatement& row) {
                    parentFound = true;
                    params.insert(QStringLiteral("AN"), row.row().at(0));
                    params.insert(QStringLiteral("TREE_PATH"), FbValue(row.row().at(1).toString()));
                    return false;
                });
            if (parentFound)
                condition = QStringLiteral(" WHERE AUTONOMOUS_NETWORK_ID=:AN AND TREE_PATH STARTING WITH :TREE_PATH "
                                           "AND IP_VERSION <> 0 AND CHILD_SUBNET_COUNT=0 "
                                           "ORDER BY IP_VERSION, SUBNET, SUBNET_ID");
        }
        // An empty condition means the parent was not found. Running the query without a WHERE
        // would scan every subnet in the view.
        if (!condition.isEmpty()) {
            SelectRows(
                db, *m_readTransaction,
                QStringLiteral("SELECT AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK FROM V_SUBNETS_USER") + condition,
                params, [&subnets](const FbStatement& row) {
                    const QString address = row.row().at(1).toString().trimmed();
                    subnets.push_back({ShortenIPAddress(address, false),
                                       static_cast<uint8_t>(row.row().at(2).toInt64()), row.row().at(0).toInt64()});
                    return true;
                });
        }
    }
    if (subnets.empty())
        Status(QStringLiteral("  No child subnets or IP Addresses were found for the group/subnet"),
               TIPDiscoveryStatus::isStatusGeneral);
    return !subnets.empty();
}

// Chooses the source of the addresses, and the order of the tests matters: a given list comes
// first, then the wish for existing records only, and only then the size and family of the subnet.
void THostDiscoveryControlThread::GetAddressesToDiscover(TAddressWalk& addresses, const TDiscoverySubnet& subnet)
{
    if (Mode == dmAddresses) {
        QStringList list;
        for (int i = 0; i < m_inputList->Count() && !Terminated(); ++i) {
            const QString stored = m_inputList->Items(i).StoredAddress();
            // Text that is no IP address stays in the list and so in the count;
            // StartIPDiscoveryThread later returns without a probe for it.
            list << (IsIPAddress(stored) ? ShortenIPAddress(stored, false) : stored);
        }
        addresses.SetList(list);
        return;
    }
    if (OnlyDiscoverExistingIPs) {
        addresses.SetList(ReadExistingAddresses(subnet));
        return;
    }
    // An IPv4 subnet of any size is walked, one address after the other.
    if (GetIPVersion(subnet.Address) == avIPv4) {
        addresses.SetIPv4Range(subnet.Address, subnet.CIDR);
        return;
    }
    // A /112 leaves 16 host bits, 65536 addresses, and is still walked; a /111 leaves 17, 131072
    // addresses, and falls back to its records.
    if (128 - subnet.CIDR > kMaxIPv6HostBitsToWalk) {
        Status(QStringLiteral("    %1/%2 has more than 65536 addresses: only its existing IP Address records are "
                              "discovered")
                   .arg(subnet.Address)
                   .arg(subnet.CIDR),
               TIPDiscoveryStatus::isStatusGeneral);
        addresses.SetList(ReadExistingAddresses(subnet));
        return;
    }
    QStringList list;
    TIPRange range;
    range.SetRange(subnet.Address, subnet.CIDR);
    range.First();
    // The first address is taken before the loop, because Next moves on before Current is read
    // again. Starting with Next would skip it.
    list << ShortenIPAddress(range.Current(), false);
    while (!Terminated() && range.Next())
        list << ShortenIPAddress(range.Current(), false);
    addresses.SetList(list);
}

QStringList THostDiscoveryControlThread::ReadExistingAddresses(const TDiscoverySubnet& subnet)
{
    QStringList addresses;
    // The subnet is matched by its exact address and mask, so records filed under a child or
    // parent subnet are not returned. The address is expanded to the form in which the view stores
    // it.
    SelectRows(m_connection->GetDatabase(), *m_readTransaction,
               QStringLiteral("SELECT IP_ADDRESS FROM %1 WHERE AUTONOMOUS_NETWORK_ID=:AN AND SUBNET=:SUBNET AND "
                              "CIDR_MASK=:CIDR")
                   .arg(QuotedIdentifier(AddressViewName)),
               {{QStringLiteral("AN"), Int(subnet.NetworkID)},
                {QStringLiteral("SUBNET"), FbValue(ExpandIPAddress(subnet.Address, false))},
                {QStringLiteral("CIDR"), Int(subnet.CIDR)}},
               [&](const FbStatement& row) {
                   addresses << ShortenIPAddress(row.row().at(0).toString().trimmed(), false);
                   // A stop ends the read early with a partial list, which does no harm as
                   // DiscoverSubnet also tests for the stop before each probe.
                   return !Terminated();
               });
    return addresses;
}

void THostDiscoveryControlThread::ReadAddressRecord(const QString& address, int64_t networkID)
{
    FbStatement& query = *m_recordQuery;
    BindParams(
        query, *m_readTransaction,
        {{QStringLiteral("AN"), Int(networkID)}, {QStringLiteral("IP"), FbValue(ExpandIPAddress(address, false))}});
    query.execute(*m_readTransaction);
    m_recordFound = query.fetch();
    // This runs for a missing row too: the probes still hold the values of the previous address,
    // and these must be replaced by Null.
    TakeRecordValues([&](const QString& column) -> QVariant {
        if (!m_recordFound)
            return {};
        const int i = query.columnIndex(column.trimmed());
        return i < 0 ? QVariant() : query.row().at(i).toVariant();
    });
    // Only one row is fetched, so the cursor may still be open, and the same statement is executed
    // again for the next address.
    if (query.isCursorOpen())
        query.closeCursor();
}

void THostDiscoveryControlThread::ReadRecordChunk(int64_t networkID, uint32_t first, uint32_t last)
{
    m_chunk.First = first;
    m_chunk.Last = last;
    m_chunk.Rows.clear();
    FbStatement& query = *m_chunkQuery;
    BindParams(query, *m_readTransaction,
               {{QStringLiteral("AN"), Int(networkID)},
                {QStringLiteral("FIRST"), FbValue(ExpandIPAddress(IPv4Text(first), false))},
                {QStringLiteral("LAST"), FbValue(ExpandIPAddress(IPv4Text(last), false))}});
    query.execute(*m_readTransaction);
    m_chunk.Columns.clear();
    for (const QString& name : query.columnNames())
        m_chunk.Columns << name.trimmed().toUpper();
    const qsizetype ip = m_chunk.Columns.indexOf(QStringLiteral("IP_ADDRESS"));
    // Rows are keyed by the stored, expanded address, the form DiscoverSubnet looks them up by.
    // Without an IP_ADDRESS column none is kept, and each address counts as having no record.
    while (query.fetch())
        if (ip >= 0)
            m_chunk.Rows.insert(query.row().at(ip).toString().trimmed(), query.row());
}

void THostDiscoveryControlThread::TakeRecordValues(const std::function<QVariant(const QString& column)>& valueOf)
{
    // A missing row, a missing column or an empty name gives Null.
    const auto value = [&](const QString& column) { return column.trimmed().isEmpty() ? QVariant() : valueOf(column); };
    // Disabled probes get an entry too, so that the index of a value is the index of its probe in
    // Probes.
    m_sourceValues.assign(static_cast<size_t>(Probes.Count()), QVariant());
    for (int p = 0; p < Probes.Count(); ++p) {
        TBaseIPDiscoveryItem& probe = Probes.Items(p);
        if (!probe.Enabled)
            continue;
        m_sourceValues[static_cast<size_t>(p)] = value(probe.SourceFieldName);
        // Each result takes the value now in the record, before StartIPDiscoveryThread copies the
        // probes for the address's own thread.
        for (int r = 0; r < probe.Results.Count(); ++r)
            probe.Results.Items(r).CurrentValue = value(probe.Results.Items(r).ResultFieldName);
    }
}

} // namespace tarnel
