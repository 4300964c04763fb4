// One run of the discovery engine: the control thread that turns the input into subnets and addresses, the
// pool of probe threads with the merge of their findings, the database update batches, the batch-operation
// row that mirrors the run, the summary and the completion mail.
//
// Locks, always taken in this order when two are needed: DBUpdateStartLock (the start and the end of an
// update batch), then ThreadDoneLock (a probe thread's report, the pending updates). ThreadStartLock guards
// the start of one probe thread. The counters are atomics and are read without a lock in the waits.
#pragma once

#include "FirebirdClient/FbStatement.h"
#include "Tarnel.Network.HostDiscovery.ProbeThreads.h"
#include "Tarnel.Network.HostDiscovery.Updates.h"
#include "Tarnel.Network.HostDiscovery.h"

#include <QVariant>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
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
    int HostsStarted = 0;

    void SetInputList(const TIPList& list);

    void Status(const QString& msg, TIPDiscoveryStatus kind);
    // Mirrors the run into its batch-operation row; an empty text and "-1" are left out. A row set to
    // CANCELLING ends the run.
    void UpdateBatchOperation(const QString& status, const QString& statusMessage, int progress1, int maxProgress1,
                              int progress2, int maxProgress2, const QString& dateColumn);
    // Starts a batch when enough updates are pending (or any, when forced) and a batch may start.
    void CheckStartDBUpdate(bool force);

private:
    void Run();
    void Execute();
    void DiscoverEntries();
    void SendCompletionMail();
    void ReadColumnLengths();
    void ActivateProbes();
    bool GetSubnetsToDiscover(std::vector<TDiscoverySubnet>& subnets, int64_t id);
    void GetAddressesToDiscover(QStringList& addresses, const TDiscoverySubnet& subnet);
    void ReadExistingAddresses(QStringList& addresses, const TDiscoverySubnet& subnet);
    void ReadAddressRecord(const QString& address, int64_t networkID);
    void WaitWhile(const std::function<bool()>& condition);

    void StartIPDiscoveryThread(const QString& address, int64_t networkID, const QString& subnet, uint8_t cidr);
    // On the probe thread: its report under ThreadDoneLock.
    void ReportProbeThread(TIPDiscoveryThread& thread);
    void IPDiscoveryThreadDone(TIPDiscoveryThread& thread);

    void DBUpdateThreadDone(const TDBUpdateBatchResult& result);
    void JoinFinishedUpdateThreads(bool all);

    THostDiscovery* m_owner;
    std::unique_ptr<TIPList> m_inputList;
    std::thread m_thread;
    std::atomic<bool> m_terminated{false};
    bool m_failed = false;

    // The run's own connection and its read-only transaction (control thread only).
    TBaseDBConnection* m_connection = nullptr;
    std::unique_ptr<platform::FbTransaction> m_readTransaction;
    std::unique_ptr<platform::FbStatement> m_recordQuery;
    TRelationColumns m_updateColumns;
    // The source value of each probe for the address being started.
    std::vector<QVariant> m_sourceValues;

    // Pending updates, guarded by ThreadDoneLock.
    TDBUpdateList m_pendingUpdates;

    // Declared after the state its workers report into, so it is stopped before that state goes.
    TProbeThreadPool m_probeThreads{[this](TIPDiscoveryThread& t) { ReportProbeThread(t); }};

    // Update threads, each joined once it has ended.
    struct UpdateThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_updateThreadsLock;
    std::vector<UpdateThread> m_updateThreads;
};

} // namespace tarnel
