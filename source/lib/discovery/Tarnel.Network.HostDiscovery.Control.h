// One run of the discovery engine: the control thread that turns the input into subnets and addresses, the
// pool of probe threads with the merge of their findings, the database update batches, the batch-operation
// row that mirrors the run, the summary and the completion mail.
//
// Locks, always taken in this order when two are needed: DBUpdateStartLock (the start and the end of an
// update batch), then ThreadDoneLock (a probe thread's report, the pending updates). ThreadStartLock guards
// the start of one probe thread. The counters are atomics and are read without a lock in the waits.
#pragma once

#include "FirebirdClient/FbStatement.h"
#include "Tarnel.Network.HostDiscovery.BatchOperation.h"
#include "Tarnel.Network.HostDiscovery.ProbeThreads.h"
#include "Tarnel.Network.HostDiscovery.Updates.h"
#include "Tarnel.Network.HostDiscovery.h"

#include <QHash>
#include <QVariant>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnel {

class TBaseDBConnection;
class TDBConnectionPool;

// A subnet of the run as its subnet list holds it.
struct TDiscoverySubnet {
    QString Address; // as reported: short form, expanded for the address-list mode
    uint8_t CIDR = 0;
    int64_t NetworkID = 0;
};

// The addresses of one subnet, handed out one at a time in short form. A list (the address-list mode, the
// existing records) is held whole; a walk of an IPv4 range keeps only its position, so a /8 takes no more
// memory than a /24.
class TAddressWalk {
public:
    void SetList(QStringList addresses);
    // The host addresses of an IPv4 subnet, in ascending order.
    void SetIPv4Range(const QString& subnet, uint8_t cidr);
    // The next address; false at the end.
    bool Next(QString& address);
    int64_t Count() const { return m_count; }
    // A range walk: the number of the address Next gave last, and of the range's last address.
    bool IsRange() const { return m_range; }
    uint32_t Current() const { return m_current; }
    uint32_t Last() const { return m_last; }

private:
    QStringList m_list;
    qsizetype m_listPos = 0;
    bool m_range = false;
    uint32_t m_next = 0;
    uint32_t m_current = 0;
    uint32_t m_last = 0;
    bool m_done = true;
    int64_t m_count = 0;
};

class THostDiscoveryControlThread {
public:
    // Raises ETarnelError "Owner must be a THostDiscovery" for a null owner.
    explicit THostDiscoveryControlThread(THostDiscovery* owner);
    // Waits for every probe and update thread of the run, then for the control thread itself.
    ~THostDiscoveryControlThread();
    THostDiscoveryControlThread(const THostDiscoveryControlThread&) = delete;
    THostDiscoveryControlThread& operator=(const THostDiscoveryControlThread&) = delete;

    void Start();
    void Join();
    void Terminate() { m_terminated = true; }
    bool Terminated() const { return m_terminated.load(); }
    // Whether the run's batch-operation row, if it has one, has been given the run's end.
    bool RowEnded() const { return ProgressID == 0 || m_rowEnded.load(); }
    // A stop asked by the host (not a cancel read from the database): it also ends the wait for a locked
    // batch-operation row at the end of the run. With a wind-down time the run ends within it: it waits for
    // its probes a third of it, writes what they found until two thirds have passed, then gives up the batches
    // still being written, counts every result not written and ends its row.
    void RequestStop(std::optional<std::chrono::milliseconds> windDown = std::nullopt);

    // Copies made by the engine before the start.
    uint8_t Mode = 0;
    bool OnlyDiscoverExistingIPs = false;
    TDBConnectionPool* Pool = nullptr;
    QString AddressViewName;
    int MaxActiveThreadCount = 30;
    int SleepTime = 20;
    int DatabaseUpdateCount = 250;
    int MaxUpdateThreads = 1;
    int ThrottleDelay = 30;
    TIPDiscoveryList Probes;
    int64_t ProgressID = 0;
    std::atomic<bool> Paused{false};
    // The run's window, when it has one.
    std::shared_ptr<TDiscoveryProgressView> View;

    // Counters of the run.
    std::atomic<int> RunningProbeThreads{0};
    std::atomic<int> RunningUpdateThreads{0};
    std::atomic<int> PendingCount{0};
    std::atomic<int> HostsResponded{0};
    std::atomic<int> RecordsAdded{0};
    int64_t HostsStarted = 0;
    // Probe calls made, and those that raised.
    std::atomic<int64_t> ProbeAttempts{0};
    std::atomic<int64_t> FailedAttempts{0};
    // Results queued for the database, and those whose batch has ended with them written (or with nothing to
    // write for them); the difference is what the run lost.
    std::atomic<int64_t> ResultsQueued{0};
    std::atomic<int64_t> ResultsSettled{0};

    void SetInputList(const TIPList& list);

    void Status(const QString& msg, TIPDiscoveryStatus kind);
    // Mirrors the run into its batch-operation row; an empty text and "-1" are left out. A row set to
    // CANCELLING ends the run. A progress update that meets another writer's lock on the row, or a lost
    // connection, is skipped, and what it held goes with the next update; the final one (final) tries again
    // for at most kFinalRowWait (or until a bounded stop must end), then gives up. Returns whether the row
    // has what the update held, and why not.
    bool UpdateBatchOperation(const QString& status, const QString& statusMessage, int progress1, int maxProgress1,
                              int progress2, int maxProgress2, const QString& dateColumn, bool final = false,
                              QString* whyNot = nullptr);
    static constexpr std::chrono::seconds kFinalRowWait{60};
    // Starts a batch when enough updates are pending (or any, when forced) and a batch may start. A batch
    // thread that cannot be made leaves the updates pending and raises.
    void CheckStartDBUpdate(bool force);

private:
    void Run();
    void Execute();
    void DiscoverEntries();
    void DiscoverSubnet(const TDiscoverySubnet& subnet, int index, int count,
                        std::chrono::steady_clock::time_point started);
    // Waits for every probe thread and batch, then writes what is still pending; useThreads false writes it
    // on this thread (after a failure, when a batch thread may not be had). A bounded stop cuts the waits short.
    void WriteAllResults(bool useThreads);
    // Gives up the batches still being written, and waits a moment for them to say what they wrote.
    void CancelBatches();
    void Summary();
    // Has the embedded engine start the threads it would otherwise start in the middle of the run.
    void StartEngineThreads();
    // The final state of the batch-operation row, and the line that says when it could not be written.
    void EndBatchOperation(const QString& failureText, int64_t lost);
    // A bounded stop has used the given share of its wind-down time.
    bool StopTimeUsed(double share) const;
    void WaitWhileWithin(const std::function<bool()>& condition, double share);
    void SendCompletionMail();
    void ReadColumnLengths();
    void ActivateProbes();
    bool GetSubnetsToDiscover(std::vector<TDiscoverySubnet>& subnets, int64_t id);
    void GetAddressesToDiscover(TAddressWalk& addresses, const TDiscoverySubnet& subnet);
    QStringList ReadExistingAddresses(const TDiscoverySubnet& subnet);
    // The address's record: its probes' source and current values, and whether there is one.
    void ReadAddressRecord(const QString& address, int64_t networkID);
    // In a range walk the records of the next addresses are read together, a chunk at a time.
    void ReadRecordChunk(int64_t networkID, uint32_t first, uint32_t last);
    void TakeRecordValues(const std::function<QVariant(const QString& column)>& valueOf);
    void WaitWhile(const std::function<bool()>& condition);

    void StartIPDiscoveryThread(const QString& address, int64_t networkID, const QString& subnet, uint8_t cidr,
                                bool recordFound);
    // On the probe thread: its report under ThreadDoneLock.
    void ReportProbeThread(TIPDiscoveryThread& thread);
    void IPDiscoveryThreadDone(TIPDiscoveryThread& thread);

    // Takes every pending update, under ThreadDoneLock.
    TDBUpdateList TakePending(int& taken);
    void UpdateWorker(TDBUpdateWriter& writer);
    // The end of one batch of the given number of items.
    void DBUpdateThreadDone(const TDBUpdateBatchResult& result, size_t items, bool fromThread);
    TDBUpdateBatchResult WriteBatch(TDBUpdateWriter& writer, const TDBUpdateList& batch);
    void StopUpdateWorkers();

    THostDiscovery* m_owner;
    std::unique_ptr<TIPList> m_inputList;
    std::thread m_thread;
    std::atomic<bool> m_terminated{false};
    std::atomic<int> m_stopRequests{0};
    // A bounded stop: when it came and how long the run may take to end (0: no bound).
    std::atomic<std::chrono::steady_clock::rep> m_stopStart{0};
    std::atomic<int64_t> m_windDownMs{0};
    std::atomic<bool> m_rowEnded{false}; // the batch-operation row holds the run's end
    bool m_failed = false;
    // The text the final batch-operation row carries instead of "Host Discovery Completed".
    QString m_failureText;
    // What skipped progress updates of the row still owe it.
    TBatchOperationUpdate m_rowOwed;

    // The run's own connection and its read-only transaction (control thread only).
    TBaseDBConnection* m_connection = nullptr;
    std::unique_ptr<platform::FbTransaction> m_readTransaction;
    std::unique_ptr<platform::FbStatement> m_recordQuery;
    std::unique_ptr<platform::FbStatement> m_chunkQuery;
    // The records of the chunk of a walk being started: by expanded address, each row's values by column.
    struct RecordChunk {
        uint32_t First = 1;
        uint32_t Last = 0;
        QStringList Columns;
        QHash<QString, QList<platform::FbValue>> Rows;
    } m_chunk;
    TRelationColumns m_updateColumns;
    // The source value of each probe for the address being started, and whether it has a record.
    std::vector<QVariant> m_sourceValues;
    bool m_recordFound = false;

    // Pending updates, guarded by ThreadDoneLock.
    TDBUpdateList m_pendingUpdates;
    // Set once the run has written what it will write; later reports are dropped (ThreadDoneLock).
    bool m_reportsClosed = false;

    // Update workers: each keeps its connection and statements for the run and writes one batch at a time;
    // batches are handed over through m_batches.
    std::mutex m_batchLock;
    std::condition_variable m_batchReady;
    std::deque<TDBUpdateList> m_batches;
    std::vector<std::thread> m_updateWorkers;
    // The writers of the workers, for a bounded stop to cancel.
    std::vector<TDBUpdateWriter*> m_writers;
    bool m_stopWorkers = false;

    // Declared after the state its workers report into, so it is stopped before that state goes.
    TProbeThreadPool m_probeThreads{[this](TIPDiscoveryThread& t) { ReportProbeThread(t); }};
};

} // namespace tarnel
