// Database update batches of a discovery run: the pending update of one address, and the writer that puts a
// batch of them into the address records in one transaction. Values travel as bound parameters; a column a
// result names is used only after it was found among the address view's columns, and then quoted.
#pragma once

#include "Tarnel.Network.HostDiscovery.Results.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnel {

class TBaseDBConnection;
class TDBConnectionPool;

class TDBUpdateListItem {
public:
    int64_t AutoNetID = 0;
    // Short form.
    QString IPAddress;
    // The subnet's address as the run's subnet list reports it.
    QString Subnet;
    uint8_t CIDR = 0;
    // The run saw a record of the address when it started its probes; without one, and when no record may be
    // created for it, nothing is written.
    bool RecordFound = true;
    TIPDiscoveryResultList Results;
};

using TDBUpdateList = std::vector<TDBUpdateListItem>;

// The columns of a relation as its metadata gives them: upper-case name to the stored name and, for text
// columns, the length in characters (0 for other columns).
struct TRelationColumns {
    QString Relation;
    QHash<QString, QString> Names;
    QHash<QString, int> TextLengths;

    // The stored name of a column (case ignored), or empty when the relation has none.
    QString Find(const QString& name) const { return Names.value(name.trimmed().toUpper()); }
};

// The view every batch writes through.
inline constexpr const char* kAddressUpdateView = "V_ADDRESSES_USER";

// What one batch did.
struct TDBUpdateBatchResult {
    // One line per failed item or failed batch: the error's message with control characters as blanks.
    QStringList ErrorLines;
    // Short forms of the addresses whose records the batch created.
    QStringList AddedAddresses;
    // Items that had values to write and are not in the database: each failed item, or every such item of a
    // batch that was not committed.
    int NotWritten = 0;
};

// Whether the item has values that a batch writes: results set in this probing, for a record seen when the probes
// started or one the batch may create.
bool HasValuesToWrite(const TDBUpdateListItem& item, bool createIPRecords);

// Writes batches, each in one transaction: per item the existence check, the record created through
// P_INSERT_ADDRESS_RECORD when createIPRecords allows it, then the update of the columns its results set. A
// failing item gives one error line and the others go on; a failing batch gives one line. The writer keeps
// its pooled connection and its prepared statements from one batch to the next; a batch that failed outside
// its items gives the connection back as broken, and the next batch starts on a fresh one. A batch whose
// connection was lost (the server stopped, restarted or shut the database) is written again on a new one,
// for at most kReconnectTime.
class TDBUpdateWriter {
public:
    TDBUpdateWriter(TDBConnectionPool& pool, const TRelationColumns& columns);
    // Gives the connection back.
    ~TDBUpdateWriter();
    TDBUpdateWriter(const TDBUpdateWriter&) = delete;
    TDBUpdateWriter& operator=(const TDBUpdateWriter&) = delete;

    static constexpr std::chrono::seconds kReconnectTime{10};

    // mayRetry, when given, is asked before each new attempt; onRetry hears of each (a line for the log).
    TDBUpdateBatchResult Write(const TDBUpdateList& updates, bool createIPRecords,
                               const std::function<bool()>& mayRetry = {},
                               const std::function<void(const QString&)>& onRetry = {});
    // From another thread: the batch being written gives up (its call is cancelled) and no new attempt starts.
    void Cancel();

private:
    class Statements;
    TDBUpdateBatchResult WriteOnce(const TDBUpdateList& updates, bool createIPRecords);
    void release(bool broken);

    TDBConnectionPool& m_pool;
    const TRelationColumns& m_columns;
    // Guards the connection's pointer against a Cancel from another thread.
    std::mutex m_connectionLock;
    TBaseDBConnection* m_connection = nullptr;
    std::unique_ptr<Statements> m_statements;
    std::atomic<bool> m_cancelled{false};
};

} // namespace tarnel
