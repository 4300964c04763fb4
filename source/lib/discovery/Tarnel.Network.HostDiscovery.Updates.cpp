#include "Tarnel.Network.HostDiscovery.Updates.h"

#include "Tarnel.Network.HostDiscovery.Sql.h"

#include "FirebirdClient/FbError.h"
#include "FirebirdClient/FbStatement.h"
#include "FirebirdClient/FbTransaction.h"
#include "Tarnel.Database.ConnectionPool.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.Strings.h"

#include <map>
#include <memory>

namespace tarnel {

using platform::FbStatement;
using platform::FbTransaction;
using platform::FbTxOptions;
using platform::FbValue;

namespace {

// The statements of one batch, each prepared once; the update statements by the list of columns they set.
class BatchWriter {
public:
    BatchWriter(platform::FbAttachment& db, FbTransaction& tr, const TRelationColumns& columns, bool create)
        : m_db(db), m_tr(tr), m_columns(columns), m_create(create), m_insert(db)
    {
    }

    // Throws what the item's statements threw; a record it created is in added even when its update failed.
    void Write(const TDBUpdateListItem& item, QStringList& added)
    {
        const QString expanded = ExpandIPAddress(item.IPAddress, true);
        TSqlParams values{{QStringLiteral("AN"), FbValue(static_cast<long long>(item.AutoNetID))},
                          {QStringLiteral("IP"), FbValue(expanded)}};
        int highest = 0;
        for (int i = 0; i < item.Results.Count(); ++i)
            highest = std::max<int>(highest, item.Results.Items(i).Level);

        // What an existing record receives: every result set in this probing (Levels 2 and 1).
        QStringList setColumns;
        for (int i = 0; i < item.Results.Count(); ++i) {
            const TIPDiscoveryResultListItem& r = item.Results.Items(i);
            if (r.Level == 0)
                continue;
            const QString column = m_columns.Find(r.ResultFieldName);
            if (column.isEmpty())
                throw ETarnelError(QStringLiteral("Column \"%1\" not found in %2")
                                       .arg(r.ResultFieldName, QLatin1String(kAddressUpdateView)));
            values.insert(QStringLiteral("V%1").arg(setColumns.size()), ResultValueToParam(r.Value));
            setColumns << column;
        }
        if (setColumns.isEmpty())
            return;
        // The update finds the record when it exists: one statement for the common case of a known address.
        FbStatement& update = updateStatement(setColumns);
        ExecuteWith(update, m_tr, values);
        if (update.rowsAffected() > 0)
            return;
        // No record: one is created only for a host that answered, and only when the run may create records;
        // it then receives the same values.
        if (!m_create || highest < 2)
            return;
        if (!m_insert.isPrepared())
            m_insert.prepare(m_tr, QStringLiteral("EXECUTE PROCEDURE P_INSERT_ADDRESS_RECORD(:AN, :SUBNET, "
                                                  ":IP, :SHORT_IP, :CIDR, :IP_VERSION)"));
        TSqlParams insert{
            {QStringLiteral("AN"), values.value(QStringLiteral("AN"))},
            {QStringLiteral("IP"), values.value(QStringLiteral("IP"))},
            {QStringLiteral("SUBNET"), FbValue(ExpandIPAddress(item.Subnet, true))},
            {QStringLiteral("SHORT_IP"), FbValue(item.IPAddress)},
            {QStringLiteral("CIDR"), FbValue(static_cast<int32_t>(item.CIDR))},
            {QStringLiteral("IP_VERSION"), FbValue(static_cast<int32_t>(GetIPVersionNumber(item.IPAddress)))}};
        ExecuteWith(m_insert, m_tr, insert);
        added << item.IPAddress;
        ExecuteWith(update, m_tr, values);
    }

private:
    FbStatement& updateStatement(const QStringList& setColumns)
    {
        const QString cacheKey = setColumns.join(QLatin1Char(','));
        auto it = m_updates.find(cacheKey);
        if (it != m_updates.end())
            return *it->second;
        QStringList assignments;
        for (int i = 0; i < setColumns.size(); ++i)
            assignments << QStringLiteral("%1=:V%2").arg(QuotedIdentifier(setColumns[i])).arg(i);
        auto stmt = std::make_unique<FbStatement>(m_db);
        stmt->prepare(m_tr, QStringLiteral("UPDATE %1 SET %2 WHERE AUTONOMOUS_NETWORK_ID=:AN AND IP_ADDRESS=:IP")
                                .arg(QLatin1String(kAddressUpdateView), assignments.join(QLatin1Char(','))));
        return *m_updates.emplace(cacheKey, std::move(stmt)).first->second;
    }

    platform::FbAttachment& m_db;
    FbTransaction& m_tr;
    const TRelationColumns& m_columns;
    bool m_create;
    FbStatement m_insert;
    std::map<QString, std::unique_ptr<FbStatement>> m_updates;
};

QString ErrorLine(const std::exception& e)
{
    return ReplaceControlChars(ExceptionMessage(e));
}

} // namespace

TDBUpdateBatchResult WriteDBUpdateBatch(TDBConnectionPool& pool, const TDBUpdateList& updates,
                                        const TRelationColumns& columns, bool createIPRecords)
{
    TDBUpdateBatchResult result;
    if (updates.empty())
        return result;
    TBaseDBConnection* connection = nullptr;
    bool healthy = false;
    try {
        connection = pool.AcquireConnection(false, true);
        if (!connection)
            throw ETarnelDBError(QStringLiteral("No database connection is available for the update"));
        QStringList added;
        {
            FbTransaction tr(connection->GetDatabase(), FbTxOptions::readCommitted());
            BatchWriter writer(connection->GetDatabase(), tr, columns, createIPRecords);
            for (const TDBUpdateListItem& item : updates) {
                try {
                    writer.Write(item, added);
                } catch (const platform::EFIBInterBaseError& e) {
                    // A lost attachment fails the batch once, not each item that follows.
                    if (IsLostConnection(e))
                        throw;
                    result.ErrorLines << ErrorLine(e);
                } catch (const std::exception& e) {
                    result.ErrorLines << ErrorLine(e);
                }
            }
            tr.commit();
        }
        result.AddedAddresses = added;
        healthy = true;
    } catch (const std::exception& e) {
        result.ErrorLines << ErrorLine(e);
    }
    // A connection that failed outside the items may be dead; it is not handed out again.
    pool.ReleaseConnection(connection, !healthy);
    return result;
}

} // namespace tarnel
