// The batch-operation row (view V_BATCH_OPERATIONS) through which a discovery run shows its progress to
// others, and through which others ask it to stop by setting its STATUS to CANCELLING.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace tarnel {

class TDBConnectionPool;

struct TBatchOperationUpdate {
    QString Status;
    QString StatusMessage;
    int Progress1 = -1;
    int MaxProgress1 = -1;
    int Progress2 = -1;
    int MaxProgress2 = -1;
    // START_DATE and END_DATE: each set to the server's current time.
    QStringList DateColumns;

    // This update with what an earlier one left unwritten filled in where this one leaves a value out.
    TBatchOperationUpdate Over(const TBatchOperationUpdate& earlier) const;
};

struct TBatchOperationOutcome {
    // False when another writer's lock on the row, or a lost connection, made the caller give the update up.
    bool Written = false;
    // Why the last attempt failed, when the update was given up.
    QString Error;
    // The row's STATUS, read before the write, was CANCELLING.
    bool Cancelling = false;
};

// Writes the update into row operationID on a pooled connection, leaving out empty texts and "-1". When the
// row is locked by another writer or the connection is lost (a server that may be back in a moment),
// keepWaiting is asked: true waits a moment and tries again, false gives the update up. Any other failure
// raises.
TBatchOperationOutcome UpdateBatchOperationRow(TDBConnectionPool& pool, int64_t operationID,
                                               const TBatchOperationUpdate& update,
                                               const std::function<bool()>& keepWaiting);

} // namespace tarnel
