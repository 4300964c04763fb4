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
#include <thread>
#include <utility>

namespace tarnel {

using platform::FbStatement;
using platform::FbTransaction;
using platform::FbTxOptions;
using platform::FbValue;

namespace {

QString ErrorLine(const std::exception& e)
{
    return ReplaceControlChars(ExceptionMessage(e));
}

} // namespace

// The statements of a writer, each prepared once on its attachment; the update statements by the list of
// columns they set. They run in whichever transaction the batch at hand has.
class TDBUpdateWriter::Statements {
public:
    Statements(platform::FbAttachment& db, const TRelationColumns& columns) : m_db(db), m_columns(columns), m_insert(db)
    {
    }

    // Throws what the item's statements threw; a record it created is in added even when its update failed.
    void Write(FbTransaction& tr, const TDBUpdateListItem& item, bool create, QStringList& added)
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
        // A record is created only for a host that answered, and only when the run may create records; it then
        // receives the same values.
        const bool mayCreate = create && highest >= 2;
        // The run saw no record when it started the address, and none may be made: nothing to write.
        if (!item.RecordFound && !mayCreate)
            return;
        // The update finds the record when it exists: one statement for the common case of a known address. It
        // runs first also for a new one, so a value the column does not take fails before a record is made.
        FbStatement& update = updateStatement(tr, setColumns);
        ExecuteWith(update, tr, values);
        if (update.rowsAffected() > 0 || !mayCreate)
            return;
        insertRecord(tr, item, values);
        added << item.IPAddress;
        ExecuteWith(update, tr, values);
    }

private:
    void insertRecord(FbTransaction& tr, const TDBUpdateListItem& item, const TSqlParams& values)
    {
        if (!m_insert.isPrepared())
            m_insert.prepare(tr, QStringLiteral("EXECUTE PROCEDURE P_INSERT_ADDRESS_RECORD(:AN, :SUBNET, "
                                                ":IP, :SHORT_IP, :CIDR, :IP_VERSION)"));
        TSqlParams insert{
            {QStringLiteral("AN"), values.value(QStringLiteral("AN"))},
            {QStringLiteral("IP"), values.value(QStringLiteral("IP"))},
            {QStringLiteral("SUBNET"), FbValue(ExpandIPAddress(item.Subnet, true))},
            {QStringLiteral("SHORT_IP"), FbValue(item.IPAddress)},
            {QStringLiteral("CIDR"), FbValue(static_cast<int32_t>(item.CIDR))},
            {QStringLiteral("IP_VERSION"), FbValue(static_cast<int32_t>(GetIPVersionNumber(item.IPAddress)))}};
        ExecuteWith(m_insert, tr, insert);
    }

    FbStatement& updateStatement(FbTransaction& tr, const QStringList& setColumns)
    {
        const QString cacheKey = setColumns.join(QLatin1Char(','));
        auto it = m_updates.find(cacheKey);
        if (it != m_updates.end())
            return *it->second;
        QStringList assignments;
        for (int i = 0; i < setColumns.size(); ++i)
            assignments << QStringLiteral("%1=:V%2").arg(QuotedIdentifier(setColumns[i])).arg(i);
        auto stmt = std::make_unique<FbStatement>(m_db);
        stmt->prepare(tr, QStringLiteral("UPDATE %1 SET %2 WHERE AUTONOMOUS_NETWORK_ID=:AN AND IP_ADDRESS=:IP")
                              .arg(QLatin1String(kAddressUpdateView), assignments.join(QLatin1Char(','))));
        return *m_updates.emplace(cacheKey, std::move(stmt)).first->second;
    }

    platform::FbAttachment& m_db;
    const TRelationColumns& m_columns;
    FbStatement m_insert;
    std::map<QString, std::unique_ptr<FbStatement>> m_updates;
};

bool HasValuesToWrite(const TDBUpdateListItem& item, bool createIPRecords)
{
    int highest = 0;
    for (int i = 0; i < item.Results.Count(); ++i)
        highest = std::max<int>(highest, item.Results.Items(i).Level);
    return highest > 0 && (item.RecordFound || (createIPRecords && highest >= 2));
}

TDBUpdateWriter::TDBUpdateWriter(TDBConnectionPool& pool, const TRelationColumns& columns)
    : m_pool(pool), m_columns(columns)
{
}

TDBUpdateWriter::~TDBUpdateWriter()
{
    release(false);
}

void TDBUpdateWriter::release(bool broken)
{
    TBaseDBConnection* connection = nullptr;
    {
        std::lock_guard guard(m_connectionLock);
        // The statements go before the attachment they were prepared on is handed back.
        m_statements.reset();
        connection = std::exchange(m_connection, nullptr);
    }
    if (connection)
        m_pool.ReleaseConnection(connection, broken);
}

void TDBUpdateWriter::Cancel()
{
    m_cancelled = true;
    std::lock_guard guard(m_connectionLock);
    if (m_connection)
        m_connection->GetDatabase().cancelOperation();
}

TDBUpdateBatchResult TDBUpdateWriter::Write(const TDBUpdateList& updates, bool createIPRecords,
                                            const std::function<bool()>& mayRetry,
                                            const std::function<void(const QString&)>& onRetry)
{
    constexpr auto kRetryPause = std::chrono::milliseconds(500);
    if (updates.empty())
        return {};
    const auto giveUpAt = std::chrono::steady_clock::now() + kReconnectTime;
    for (;;) {
        try {
            return WriteOnce(updates, createIPRecords);
        } catch (const std::exception& e) {
            // Nothing of this attempt was committed.
            release(true);
            const bool again = IsLostConnection(e) && !m_cancelled.load()
                               && std::chrono::steady_clock::now() + kRetryPause < giveUpAt
                               && (!mayRetry || mayRetry());
            if (!again) {
                TDBUpdateBatchResult failed;
                failed.ErrorLines << ErrorLine(e);
                for (const TDBUpdateListItem& item : updates)
                    failed.NotWritten += HasValuesToWrite(item, createIPRecords) ? 1 : 0;
                return failed;
            }
            if (onRetry)
                onRetry(QStringLiteral("    Database connection lost (%1); writing the update (%2 updates) again.")
                            .arg(ErrorLine(e))
                            .arg(updates.size()));
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

TDBUpdateBatchResult TDBUpdateWriter::WriteOnce(const TDBUpdateList& updates, bool createIPRecords)
{
    TDBUpdateBatchResult result;
    if (updates.empty())
        return result;
    if (m_cancelled.load())
        throw ETarnelDBError(QStringLiteral("The database update was cancelled"));
    if (!m_connection) {
        TBaseDBConnection* connection = m_pool.AcquireConnection(false, true);
        if (!connection)
            throw ETarnelDBError(QStringLiteral("No database connection is available for the update"));
        std::lock_guard guard(m_connectionLock);
        m_connection = connection;
        m_statements = std::make_unique<Statements>(m_connection->GetDatabase(), m_columns);
    }
    QStringList added;
    FbTransaction tr(m_connection->GetDatabase(), FbTxOptions::readCommitted());
    for (const TDBUpdateListItem& item : updates) {
        try {
            m_statements->Write(tr, item, createIPRecords, added);
        } catch (const platform::EFIBInterBaseError& e) {
            // A lost attachment fails the batch once, not each item that follows.
            if (IsLostConnection(e) || m_cancelled.load())
                throw;
            result.ErrorLines << ErrorLine(e);
            ++result.NotWritten;
        } catch (const std::exception& e) {
            result.ErrorLines << ErrorLine(e);
            ++result.NotWritten;
        }
    }
    tr.commit();
    result.AddedAddresses = added;
    return result;
}

} // namespace tarnel
