// The batch-operation row (view V_BATCH_OPERATIONS) through which a discovery run shows its progress to
// others, and through which others ask it to stop by setting its STATUS to CANCELLING.
#pragma once

#include <QString>
#include <cstdint>

namespace tarnel {

class TDBConnectionPool;

struct TBatchOperationUpdate {
    QString Status;
    QString StatusMessage;
    int Progress1 = 0;
    int MaxProgress1 = 0;
    int Progress2 = 0;
    int MaxProgress2 = 0;
    // START_DATE or END_DATE: set to the server's current time. Empty: no date.
    QString DateColumn;
};

// Writes the update into row operationID on a pooled connection, leaving out empty texts and "-1"; returns
// whether the row's STATUS read before the write was CANCELLING. Another writer's lock on the row is waited
// out for a few attempts before its conflict is raised.
bool UpdateBatchOperationRow(TDBConnectionPool& pool, int64_t operationID, const TBatchOperationUpdate& update);

} // namespace tarnel
