#include "Tarnel.Network.HostDiscovery.BatchOperation.h"

#include "FirebirdClient/FbTransaction.h"
#include "Tarnel.Database.ConnectionPool.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.HostDiscovery.Sql.h"

#include <QStringList>
#include <chrono>
#include <thread>

namespace tarnel {

using platform::FbStatement;
using platform::FbTransaction;
using platform::FbTxOptions;
using platform::FbValue;

namespace {

constexpr int kAttempts = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(200);

} // namespace

bool UpdateBatchOperationRow(TDBConnectionPool& pool, int64_t operationID, const TBatchOperationUpdate& update)
{
    QStringList assignments;
    TSqlParams params{{QStringLiteral("ID"), FbValue(static_cast<long long>(operationID))}};
    const auto add = [&](const char* column, const QString& text, const FbValue& value) {
        if (text.isEmpty() || text == QLatin1String("-1"))
            return;
        assignments << QStringLiteral("%1=:%1").arg(QLatin1String(column));
        params.insert(QLatin1String(column), value);
    };
    const auto number = [&](const char* column, int value) {
        add(column, QString::number(value), FbValue(static_cast<long long>(value)));
    };
    add("STATUS", update.Status, FbValue(update.Status));
    add("STATUS_MESSAGE", update.StatusMessage, FbValue(update.StatusMessage));
    number("PROGRESS1", update.Progress1);
    number("MAXPROGRESS1", update.MaxProgress1);
    number("PROGRESS2", update.Progress2);
    number("MAXPROGRESS2", update.MaxProgress2);
    if (update.DateColumn == QLatin1String("START_DATE") || update.DateColumn == QLatin1String("END_DATE"))
        assignments << update.DateColumn + QStringLiteral("=current_timestamp");
    if (assignments.isEmpty())
        return false;
    const QString sql = QStringLiteral("UPDATE V_BATCH_OPERATIONS SET %1 WHERE OPERATION_ID=:ID")
                            .arg(assignments.join(QLatin1Char(',')));

    for (int attempt = 1;; ++attempt) {
        TBaseDBConnection* connection = nullptr;
        try {
            connection = pool.AcquireConnection(false, true);
            if (!connection)
                throw ETarnelDBError(QStringLiteral("No database connection is available for the progress update"));
            bool cancelling = false;
            {
                FbTransaction tr(connection->GetDatabase(), FbTxOptions::readCommitted());
                SelectRows(connection->GetDatabase(), tr,
                           QStringLiteral("SELECT STATUS FROM V_BATCH_OPERATIONS WHERE OPERATION_ID=:ID"),
                           {{QStringLiteral("ID"), params.value(QStringLiteral("ID"))}}, [&](const FbStatement& row) {
                               cancelling = row.row().at(0).toString().trimmed() == QLatin1String("CANCELLING");
                               return false;
                           });
                FbStatement stmt(connection->GetDatabase());
                stmt.prepare(tr, sql);
                ExecuteWith(stmt, tr, params);
                tr.commit();
            }
            pool.ReleaseConnection(connection);
            return cancelling;
        } catch (const std::exception& e) {
            pool.ReleaseConnection(connection, IsLostConnection(e));
            // Somebody else writing the row (a cancel request) holds it for a moment.
            if (!IsLockConflict(e) || attempt >= kAttempts)
                throw;
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

} // namespace tarnel
