/*
 * Writes a run's progress into its batch-operation row and learns from the same row whether
 * somebody asked the run to stop. UpdateBatchOperationRow builds one UPDATE from the values that
 * are set, then takes a connection, reads STATUS, writes and commits. A lock conflict or a lost
 * connection leads to another attempt for as long as keepWaiting agrees. When it gives up, the
 * caller keeps the update and passes it to Over, which merges it into the next one.
 */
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

constexpr auto kRetryPause = std::chrono::milliseconds(200);

} // namespace

TBatchOperationUpdate TBatchOperationUpdate::Over(const TBatchOperationUpdate& earlier) const
{
    TBatchOperationUpdate merged = *this;
    // The newer value wins unless it is left out. Progress 10 over an unwritten 7 stays 10, while
    // -1 over 7 becomes 7; a 0 is a value and also wins.
    const auto text = [](QString& mine, const QString& old) {
        if (mine.isEmpty() || mine == QLatin1String("-1"))
            mine = old;
    };
    const auto number = [](int& mine, int old) {
        if (mine == -1)
            mine = old;
    };
    text(merged.Status, earlier.Status);
    text(merged.StatusMessage, earlier.StatusMessage);
    number(merged.Progress1, earlier.Progress1);
    number(merged.MaxProgress1, earlier.MaxProgress1);
    number(merged.Progress2, earlier.Progress2);
    number(merged.MaxProgress2, earlier.MaxProgress2);
    // Dates add up instead of replacing each other: an unwritten START_DATE joined to a final
    // END_DATE sets both columns.
    for (const QString& column : earlier.DateColumns)
        if (!merged.DateColumns.contains(column))
            merged.DateColumns.prepend(column);
    return merged;
}

TBatchOperationOutcome UpdateBatchOperationRow(TDBConnectionPool& pool, int64_t operationID,
                                               const TBatchOperationUpdate& update,
                                               const std::function<bool()>& keepWaiting)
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
        // The number goes in as text as well, so that -1 meets the same test for left-out values
        // as the texts do.
        add(column, QString::number(value), FbValue(static_cast<long long>(value)));
    };
    add("STATUS", update.Status, FbValue(update.Status));
    add("STATUS_MESSAGE", update.StatusMessage, FbValue(update.StatusMessage));
    number("PROGRESS1", update.Progress1);
    number("MAXPROGRESS1", update.MaxProgress1);
    number("PROGRESS2", update.Progress2);
    number("MAXPROGRESS2", update.MaxProgress2);
    // These names become part of the SQL text and cannot be bound as parameters, so only the two
    // known columns are let through.
    for (const QString& column : update.DateColumns)
        if (column == QLatin1String("START_DATE") || column == QLatin1String("END_DATE"))
            assignments << column + QStringLiteral("=current_timestamp");
    TBatchOperationOutcome outcome;
    // With nothing to write the row is not read either, so Cancelling stays false whatever its
    // STATUS says.
    if (assignments.isEmpty()) {
        outcome.Written = true;
        return outcome;
    }
    const QString sql = QStringLiteral("UPDATE V_BATCH_OPERATIONS SET %1 WHERE OPERATION_ID=:ID")
                            .arg(assignments.join(QLatin1Char(',')));

    for (;;) {
        TBaseDBConnection* connection = nullptr;
        try {
            connection = pool.AcquireConnection(false, true);
            if (!connection)
                throw ETarnelDBError(QStringLiteral("No database connection is available for the progress update"));
            {
                // The inner block ends the statement and the transaction before the connection
                // goes back to the pool.
                FbTransaction tr(connection->GetDatabase(), FbTxOptions::readCommitted());
                // STATUS is read before the write, which may replace CANCELLING with the run's own
                // status. A request seen here is returned even when the write then fails and is
                // given up.
                SelectRows(connection->GetDatabase(), tr,
                           QStringLiteral("SELECT STATUS FROM V_BATCH_OPERATIONS WHERE OPERATION_ID=:ID"),
                           {{QStringLiteral("ID"), params.value(QStringLiteral("ID"))}}, [&](const FbStatement& row) {
                               outcome.Cancelling = row.row().at(0).toString().trimmed() == QLatin1String("CANCELLING");
                               return false;
                           });
                FbStatement stmt(connection->GetDatabase());
                stmt.prepare(tr, sql);
                ExecuteWith(stmt, tr, params);
                tr.commit();
            }
            pool.ReleaseConnection(connection);
            outcome.Written = true;
            return outcome;
        } catch (const std::exception& e) {
            pool.ReleaseConnection(connection, IsLostConnection(e));
            // Somebody else writing the row (a cancel request, a tool of the product) holds it for a while; a
            // server being restarted is back in a moment.
            if (!IsLockConflict(e) && !IsLostConnection(e))
                throw;
            outcome.Error = ExceptionMessage(e);
            if (!keepWaiting())
                return outcome;
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

} // namespace tarnel
