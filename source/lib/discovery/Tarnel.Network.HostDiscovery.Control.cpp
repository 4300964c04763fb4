#include "Tarnel.Network.HostDiscovery.Control.h"

#include "FirebirdClient/FbStatement.h"
#include "FirebirdClient/FbTransaction.h"
#include "Tarnel.Database.ConnectionPool.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.Network.HostDiscovery.BatchOperation.h"
#include "Tarnel.Network.HostDiscovery.Sql.h"
#include "Tarnel.StopSignals.h"
#include "Tarnel.Strings.h"

#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <climits>
#include <cmath>

namespace tarnel {

using platform::FbStatement;
using platform::FbTransaction;
using platform::FbTxOptions;
using platform::FbValue;

namespace {

// Process-wide, as the engine documents them; taken in this order when two are needed.
std::mutex DBUpdateStartLock;
std::mutex ThreadStartLock;
std::mutex ThreadDoneLock;

// Pending updates that probing may always run ahead of the update threads (more when two batches are more).
constexpr int kPendingBound = 6000;
// Addresses of a range walk whose records one query reads.
constexpr uint32_t kRecordChunk = 256;

// Counts as the window's progress takes them.
int ViewCount(int64_t n)
{
    return static_cast<int>(std::min<int64_t>(n, INT_MAX));
}

} // namespace

// ---- THostDiscoveryControlThread

THostDiscoveryControlThread::THostDiscoveryControlThread(THostDiscovery* owner) : m_owner(owner)
{
    if (!owner)
        throw ETarnelError(QStringLiteral("Owner must be a THostDiscovery"));
    m_inputList = std::make_unique<TIPList>();
}

THostDiscoveryControlThread::~THostDiscoveryControlThread()
{
    Join();
    m_probeThreads.Stop();
    StopUpdateWorkers();
}

void THostDiscoveryControlThread::SetInputList(const TIPList& list)
{
    m_inputList->Assign(list);
}

void THostDiscoveryControlThread::Start()
{
    m_thread = std::thread([this] { Run(); });
}

void THostDiscoveryControlThread::Join()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void THostDiscoveryControlThread::Run()
{
    Execute();
    // Nothing of the run may outlive it: the probe threads report, the batches end, then the host is told.
    m_probeThreads.Stop();
    StopUpdateWorkers();
    m_owner->ControlThreadTerminated(m_failed);
}

void THostDiscoveryControlThread::Status(const QString& msg, TIPDiscoveryStatus kind)
{
    try {
        m_owner->DoDiscoveryStatus(msg, kind);
    } catch (const std::exception&) {
        // A host's status handler cannot stop the run; there is nowhere else to report its failure.
    }
}

void THostDiscoveryControlThread::WaitWhile(const std::function<bool()>& condition)
{
    while (condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(SleepTime));
}

void THostDiscoveryControlThread::RequestStop(std::optional<std::chrono::milliseconds> windDown)
{
    if (windDown && m_windDownMs.load() == 0) {
        m_stopStart = std::chrono::steady_clock::now().time_since_epoch().count();
        m_windDownMs = std::max<int64_t>(1, windDown->count());
    }
    ++m_stopRequests;
    Terminate();
}

bool THostDiscoveryControlThread::StopTimeUsed(double share) const
{
    const int64_t windDown = m_windDownMs.load();
    if (windDown == 0)
        return false;
    const auto start = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_stopStart.load()));
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return used.count() >= static_cast<int64_t>(double(windDown) * share);
}

void THostDiscoveryControlThread::WaitWhileWithin(const std::function<bool()>& condition, double share)
{
    WaitWhile([&] { return condition() && !StopTimeUsed(share); });
}

namespace {

// The shares of a bounded stop's wind-down time: the probes that run may report until the first, what they
// found is written until the second, the row is given until the third.
constexpr double kProbeShare = 1.0 / 3;
constexpr double kResultShare = 2.0 / 3;
constexpr double kRowShare = 0.9;

QString LostText(int64_t lost, int64_t total)
{
    return QStringLiteral("%1 of %2 result%3 %4 not written to the database.")
        .arg(lost)
        .arg(total)
        .arg(PluralSuffix(total, QStringLiteral("s")))
        .arg(lost == 1 ? QStringLiteral("was") : QStringLiteral("were"));
}

} // namespace

void THostDiscoveryControlThread::Execute()
{
    HostsResponded = 0;
    RunningUpdateThreads = 0;
    RecordsAdded = 0;
    PendingCount = 0;
    RunningProbeThreads = 0;
    std::exception_ptr failure;
    try {
        Status(QStringLiteral("Discovery started."), TIPDiscoveryStatus::isStatusGeneral);
        UpdateBatchOperation(QStringLiteral("RUNNING"), QStringLiteral("Starting Discovery"), 0, 0, 0, 0,
                             QStringLiteral("START_DATE"));
        Status(QStringLiteral("    Maximum %1 discovery thread(s)").arg(MaxActiveThreadCount),
               TIPDiscoveryStatus::isStatusGeneral);
        Status(QStringLiteral("    Update database when %1 update(s) pending").arg(DatabaseUpdateCount),
               TIPDiscoveryStatus::isStatusGeneral);
        // The run's reads share one connection and one read-only read-committed transaction, which holds
        // back no garbage collection however long the run lasts.
        m_connection = Pool->AcquireConnection(false, true);
        if (!m_connection)
            throw ETarnelDBError(QStringLiteral("No database connection is available for the discovery"));
        StartEngineThreads();
        m_readTransaction = std::make_unique<FbTransaction>(m_connection->GetDatabase(), FbTxOptions::readOnly());
        ReadColumnLengths();
        ActivateProbes();
        if (View)
            View->ClearProgress();
        DiscoverEntries();
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever happened above, every probe thread reports and everything it found is written, or counted.
    try {
        WriteAllResults(!failure);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    {
        // A probe that a bounded stop no longer waited for reports into nothing: the counts below are final.
        std::lock_guard done(ThreadDoneLock);
        m_reportsClosed = true;
    }

    m_recordQuery.reset();
    m_chunkQuery.reset();
    m_readTransaction.reset();
    if (Pool && m_connection)
        Pool->ReleaseConnection(m_connection, bool(failure));
    m_connection = nullptr;
    for (int i = 0; i < Probes.Count(); ++i)
        if (Probes.Items(i).Enabled)
            Probes.Items(i).EndDiscovery();

    QString failureText;
    if (failure) {
        Terminate();
        m_failed = true;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            failureText = QStringLiteral("*** FATAL ERROR: %1").arg(ExceptionMessage(e));
        } catch (...) {
            failureText = QStringLiteral("*** FATAL ERROR: Unknown error");
        }
        Status(failureText, TIPDiscoveryStatus::isErrorGeneral);
    } else {
        Summary();
    }
    const int64_t queued = ResultsQueued.load();
    const int64_t lost = queued - ResultsSettled.load();
    if (lost > 0) {
        m_failed = true;
        Status(QStringLiteral("*** ERROR: ") + LostText(lost, queued), TIPDiscoveryStatus::isErrorGeneral);
    }
    // A run wound down by a stop signal did not complete, whatever it managed to write; nor did one whose stop
    // came before its wind-down began (its row reads CANCELLED). Once settled, a later stop lets it end.
    bool settled = false;
    if (!failure && m_windDownMs.load() == 0) {
        settled = SettleRun();
        if (!settled)
            Terminate();
    }
    if (settled && lost == 0 && !m_failed)
        Status(QStringLiteral("Discovery completed."), TIPDiscoveryStatus::isStatusGeneral);
    EndBatchOperation(failureText, lost);
    if (failure) {
        if (m_windDownMs.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return;
    }
    // A run that must end within its stop's time has none for the mail, also when the stop came once it had
    // settled.
    if (settled && m_windDownMs.load() == 0)
        SendCompletionMail();
}

void THostDiscoveryControlThread::StartEngineThreads()
{
    if (!Pool->Settings.Server.isEmpty())
        return;
    // The embedded engine starts its event thread at the first commit that posts an event (a new address
    // record posts one). Started later, when this run's threads may have used up a thread limit, a start that
    // fails leaves the engine unable to close the database; so it is started now, before any probe thread.
    FbTransaction tr(m_connection->GetDatabase(), FbTxOptions::readCommitted());
    FbStatement block(m_connection->GetDatabase());
    block.prepare(tr, QStringLiteral("EXECUTE BLOCK AS BEGIN POST_EVENT 'TNL_DISCOVERY_STARTED'; END"));
    block.execute(tr);
    tr.commit();
}

void THostDiscoveryControlThread::EndBatchOperation(const QString& failureText, int64_t lost)
{
    if (ProgressID == 0)
        return;
    const int64_t queued = ResultsQueued.load();
    QString status = QStringLiteral("FINISHED");
    QString message = QStringLiteral("Host Discovery Completed");
    QString date = QStringLiteral("END_DATE");
    if (!failureText.isEmpty()) {
        message = lost > 0 ? failureText + QStringLiteral("; ") + LostText(lost, queued) : failureText;
        date.clear();
    } else if (Terminated()) {
        status = QStringLiteral("CANCELLED");
        message = lost > 0 ? QStringLiteral("Host Discovery Cancelled; ") + LostText(lost, queued)
                           : QStringLiteral("Host Discovery Cancelled");
    } else if (lost > 0) {
        message = QStringLiteral("*** ERROR: ") + LostText(lost, queued);
    } else if (!m_failureText.isEmpty()) {
        message = m_failureText;
    }
    QString whyNot;
    bool written = false;
    try {
        written = UpdateBatchOperation(status, message, 0, 0, 0, 0, date, true, &whyNot);
    } catch (const std::exception& e) {
        whyNot = ExceptionMessage(e);
    }
    m_rowEnded = written;
    if (!written) {
        // A scheduled run whose row still says RUNNING must not look as if it went well.
        m_failed = true;
        Status(QStringLiteral("*** ERROR: The batch operation %1 could not be updated: %2")
                   .arg(ProgressID)
                   .arg(whyNot.isEmpty() ? QStringLiteral("the run was stopped") : whyNot),
               TIPDiscoveryStatus::isErrorGeneral);
    }
}

void THostDiscoveryControlThread::WriteAllResults(bool useThreads)
{
    std::exception_ptr failure;
    if (useThreads) {
        bool told = false;
        for (;;) {
            // The last batch waits for the probes still running; a bounded stop waits for them a while only.
            const bool probing = RunningProbeThreads.load() > 0 && !StopTimeUsed(kProbeShare);
            if (!probing) {
                try {
                    CheckStartDBUpdate(true);
                } catch (...) {
                    failure = std::current_exception();
                    break;
                }
            }
            const int waiting = RunningUpdateThreads.load();
            if (!probing && waiting == 0 && PendingCount.load() == 0)
                break;
            if (StopTimeUsed(kResultShare))
                break;
            if (!probing && waiting > 0 && !told && PendingCount.load() == 0) {
                told = true;
                Status(QStringLiteral("    Waiting for %1 database update%2 to complete")
                           .arg(waiting)
                           .arg(PluralSuffix(waiting, QStringLiteral("s"))),
                       TIPDiscoveryStatus::isStatusDB);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(SleepTime));
        }
    } else {
        WaitWhileWithin([this] { return RunningProbeThreads.load() > 0 || RunningUpdateThreads.load() > 0; },
                        kProbeShare);
    }
    if (StopTimeUsed(kResultShare)) {
        CancelBatches();
    } else {
        // Batches still being written (after a failure) end first, so this thread writes the rest alone.
        WaitWhileWithin([this] { return RunningUpdateThreads.load() > 0; }, kResultShare);
        // What no batch thread took (one could not be made, or the run failed) is written on this thread.
        int taken = 0;
        const TDBUpdateList rest = TakePending(taken);
        if (!rest.empty() && Pool) {
            Status(QStringLiteral("    Started database update (%1 updates).").arg(taken),
                   TIPDiscoveryStatus::isStatusDB);
            TDBUpdateWriter writer(*Pool, m_updateColumns);
            const TDBUpdateBatchResult result = WriteBatch(writer, rest);
            std::lock_guard end(DBUpdateStartLock);
            DBUpdateThreadDone(result, rest.size(), false);
        }
        if (RunningUpdateThreads.load() > 0)
            CancelBatches();
    }
    if (failure)
        std::rethrow_exception(failure);
}

void THostDiscoveryControlThread::CancelBatches()
{
    {
        std::lock_guard lock(m_batchLock);
        for (TDBUpdateWriter* writer : m_writers)
            writer->Cancel();
    }
    // A cancelled call returns at once, unless its server does not answer at all.
    WaitWhileWithin([this] { return RunningUpdateThreads.load() > 0; }, (kResultShare + kRowShare) / 2);
}

TDBUpdateBatchResult THostDiscoveryControlThread::WriteBatch(TDBUpdateWriter& writer, const TDBUpdateList& batch)
{
    return writer.Write(
        batch, m_owner->CreateIPRecords, [this] { return !StopTimeUsed(kResultShare); },
        [this](const QString& line) { Status(line, TIPDiscoveryStatus::isErrorDB); });
}

void THostDiscoveryControlThread::Summary()
{
    const auto s = [](int64_t n) { return PluralSuffix(n, QStringLiteral("s")); };
    Status(QStringLiteral("%1 Host%2 Scanned").arg(HostsStarted).arg(s(HostsStarted)),
           TIPDiscoveryStatus::isStatusGeneral);
    const int responded = HostsResponded.load();
    Status(QStringLiteral("%1 Host%2 Responded").arg(responded).arg(s(responded)), TIPDiscoveryStatus::isStatusGeneral);
    const int added = RecordsAdded.load();
    Status(QStringLiteral("%1 IP Address record%2 added to the database.").arg(added).arg(s(added)),
           TIPDiscoveryStatus::isStatusGeneral);
    // Not one result, because every probe call failed (no rights to ping, no DNS server): the run has failed,
    // and a scheduled task must show it.
    const int64_t attempts = ProbeAttempts.load();
    if (attempts > 0 && FailedAttempts.load() == attempts) {
        m_failed = true;
        m_failureText = QStringLiteral("*** ERROR: All %1 probe attempt%2 failed; no results were obtained.")
                            .arg(attempts)
                            .arg(s(attempts));
        Status(m_failureText, TIPDiscoveryStatus::isErrorGeneral);
    }
}

void THostDiscoveryControlThread::ActivateProbes()
{
    int enabled = 0;
    for (int i = 0; i < Probes.Count(); ++i) {
        TBaseIPDiscoveryItem& probe = Probes.Items(i);
        if (!probe.Enabled)
            continue;
        ++enabled;
        Status(QStringLiteral("    \"%1\" discovery activated").arg(probe.Name), TIPDiscoveryStatus::isStatusGeneral);
        probe.BeginDiscovery();
    }
    Status(QStringLiteral("    A total of %1 discover%2 activated")
               .arg(enabled)
               .arg(enabled == 1 ? QStringLiteral("y") : QStringLiteral("ies")),
           TIPDiscoveryStatus::isStatusGeneral);
}

void THostDiscoveryControlThread::DiscoverEntries()
{
    const TIPList& input = *m_inputList;
    const int count = input.Count();
    int index = Mode == dmAddresses ? -2 : count - 1;
    HostsStarted = 0;
    const auto started = std::chrono::steady_clock::now();
    std::vector<TDiscoverySubnet> subnets;
    while (index == -2 || index >= 0) {
        int64_t id = 0;
        if (Mode == dmNetworks)
            id = input.Items(index).NetworkID();
        else if (Mode == dmSubnets || Mode == dmSubnetTrees)
            id = input.Items(index).SubnetID();
        if (GetSubnetsToDiscover(subnets, id)) {
            const int n = static_cast<int>(subnets.size());
            if (Mode == dmAddresses)
                Status(QStringLiteral("Scanning %1 IP Address%2")
                           .arg(count)
                           .arg(PluralSuffix(count, QStringLiteral("es"))),
                       TIPDiscoveryStatus::isStatusGeneral);
            else
                Status(QStringLiteral("Scanning %1 subnet%2 [%3 of %4 parent subnet%5]")
                           .arg(n)
                           .arg(PluralSuffix(n, QStringLiteral("s")))
                           .arg(count - index)
                           .arg(count)
                           .arg(PluralSuffix(count, QStringLiteral("s"))),
                       TIPDiscoveryStatus::isStatusGeneral);
        }
        const int n = static_cast<int>(subnets.size());
        for (int s = 0; s < n && !Terminated(); ++s)
            DiscoverSubnet(subnets[static_cast<size_t>(s)], s, n, started);
        if (index == -2)
            break;
        --index;
    }
}

void THostDiscoveryControlThread::DiscoverSubnet(const TDiscoverySubnet& subnet, int s, int n,
                                                 std::chrono::steady_clock::time_point started)
{
    TAddressWalk addresses;
    GetAddressesToDiscover(addresses, subnet);
    m_chunk = RecordChunk();
    const QString text = QStringLiteral("Started: %1/%2 (AN: %3) [%4 of %5]")
                             .arg(subnet.Address)
                             .arg(subnet.CIDR)
                             .arg(subnet.NetworkID)
                             .arg(s + 1)
                             .arg(n);
    Status(text, TIPDiscoveryStatus::isStatusProgress);
    UpdateBatchOperation(QString(), text, s + 1, n, 0, 0, QString());
    const int64_t total = addresses.Count();
    int64_t position = 0;
    QString address;
    while (addresses.Next(address)) {
        ++position;
        WaitWhile(
            [this] { return (Paused.load() || RunningProbeThreads.load() >= MaxActiveThreadCount) && !Terminated(); });
        if (Terminated())
            break;
        if (View)
            View->OverallProgress(s, n - 1, ViewCount(HostsStarted));
        if (addresses.IsRange()) {
            const uint32_t n = addresses.Current();
            if (n < m_chunk.First || n > m_chunk.Last)
                ReadRecordChunk(subnet.NetworkID, n,
                                std::min<uint64_t>(uint64_t(n) + kRecordChunk - 1, addresses.Last()));
            const auto row = m_chunk.Rows.constFind(ExpandIPAddress(address, false));
            m_recordFound = row != m_chunk.Rows.constEnd();
            TakeRecordValues([&](const QString& column) -> QVariant {
                const qsizetype i = m_recordFound ? m_chunk.Columns.indexOf(column.trimmed().toUpper()) : -1;
                return i < 0 ? QVariant() : row->at(i).toVariant();
            });
        } else {
            ReadAddressRecord(address, subnet.NetworkID);
        }
        // Before the probe starts: the window counts a finished address on the row this progress makes, and a
        // fast answer would otherwise arrive before it.
        if (View)
            View->SubnetProgress(
                {subnet.NetworkID, subnet.Address, address, subnet.CIDR, ViewCount(position), ViewCount(total), s, n});
        StartIPDiscoveryThread(address, subnet.NetworkID, subnet.Address, subnet.CIDR, m_recordFound);
        ++HostsStarted;
        if (HostsStarted % 100 == 0) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
            if (seconds >= 1)
                Status(QStringLiteral("%1 discoveries started (Avg: %2/s)")
                           .arg(HostsStarted)
                           .arg(std::llround(double(HostsStarted) / double(seconds))),
                       TIPDiscoveryStatus::isStatusProgress);
        }
        CheckStartDBUpdate(false);
        // Probing goes on while a batch is written, and the next batch grows meanwhile: a database that is slow
        // to commit gets fewer, larger batches. Probing holds back only past a bound, so the pending updates
        // stay bounded.
        const int limit = std::max(2 * DatabaseUpdateCount, kPendingBound);
        while (PendingCount.load() > limit && RunningUpdateThreads.load() > 0 && !Terminated())
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, ThrottleDelay)));
    }
}

void THostDiscoveryControlThread::StartIPDiscoveryThread(const QString& address, int64_t networkID,
                                                         const QString& subnet, uint8_t cidr, bool recordFound)
{
    std::lock_guard start(ThreadStartLock);
    if (!IsIPAddress(address) || !IsIPAddress(subnet))
        return;
    auto thread = std::make_unique<TIPDiscoveryThread>();
    thread->AutoNetID = networkID;
    thread->Subnet = subnet;
    thread->CIDR = cidr;
    thread->IPAddress = address;
    thread->Probes.Assign(Probes);
    thread->SourceValues = m_sourceValues;
    thread->RecordFound = recordFound;
    ++RunningProbeThreads;
    try {
        m_probeThreads.Start(std::move(thread), MaxActiveThreadCount);
    } catch (...) {
        // Nothing was queued: the run must not wait for it.
        --RunningProbeThreads;
        throw;
    }
}

void THostDiscoveryControlThread::ReportProbeThread(TIPDiscoveryThread& thread)
{
    if (View)
        View->AddressComplete({thread.AutoNetID, thread.Subnet, thread.IPAddress, thread.HasResponded()});
    std::lock_guard done(ThreadDoneLock);
    try {
        IPDiscoveryThreadDone(thread);
    } catch (const std::exception& e) {
        Status(QStringLiteral("%1: [%2] %3").arg(QStringLiteral("Discovery"), thread.IPAddress, ExceptionMessage(e)),
               TIPDiscoveryStatus::isErrorDiscovery);
    }
    // Last, so a run that sees no running probe thread finds every report in the pending updates.
    --RunningProbeThreads;
}

void THostDiscoveryControlThread::IPDiscoveryThreadDone(TIPDiscoveryThread& thread)
{
    if (m_reportsClosed)
        return;
    ProbeAttempts += thread.Attempts;
    FailedAttempts += thread.ErrorLines.size();
    for (const QString& line : std::as_const(thread.ErrorLines))
        Status(line, TIPDiscoveryStatus::isErrorDiscovery);
    TDBUpdateListItem item;
    item.AutoNetID = thread.AutoNetID;
    item.IPAddress = thread.IPAddress;
    item.Subnet = thread.Subnet;
    item.CIDR = thread.CIDR;
    item.RecordFound = thread.RecordFound;
    bool responded = false;
    for (int p = 0; p < thread.Probes.Count(); ++p) {
        const TIPDiscoveryResultList& results = thread.Probes.Items(p).Results;
        if (!results.Modified)
            continue;
        for (int r = 0; r < results.Count(); ++r) {
            const TIPDiscoveryResultListItem& result = results.Items(r);
            if (item.Results.FindByFieldName(result.ResultFieldName))
                continue;
            item.Results.AddCopy(result);
            responded = responded || result.Level == 2;
        }
    }
    if (item.Results.Count() > 0) {
        m_pendingUpdates.push_back(std::move(item));
        ++PendingCount;
        ++ResultsQueued;
    }
    if (responded)
        ++HostsResponded;
}

TDBUpdateList THostDiscoveryControlThread::TakePending(int& taken)
{
    // The emptiness is judged under the lock the probe threads append under.
    std::lock_guard done(ThreadDoneLock);
    TDBUpdateList batch;
    batch.swap(m_pendingUpdates);
    taken = PendingCount.exchange(0);
    return batch;
}

void THostDiscoveryControlThread::CheckStartDBUpdate(bool force)
{
    std::lock_guard start(DBUpdateStartLock);
    if (!force && PendingCount.load() < DatabaseUpdateCount)
        return;
    if (RunningUpdateThreads.load() >= MaxUpdateThreads)
        return;
    int taken = 0;
    TDBUpdateList batch = TakePending(taken);
    if (batch.empty())
        return;
    ++RunningUpdateThreads;
    bool started = false;
    {
        std::lock_guard lock(m_batchLock);
        // One worker per batch in flight, made when a batch first needs it; each lives as long as the run.
        try {
            if (static_cast<int>(m_updateWorkers.size()) < RunningUpdateThreads.load())
                m_updateWorkers.push_back(StartDiscoveryThread(TDiscoveryThreadKind::Update, [this] {
                    TDBUpdateWriter writer(*Pool, m_updateColumns);
                    {
                        std::lock_guard lock(m_batchLock);
                        m_writers.push_back(&writer);
                    }
                    UpdateWorker(writer);
                    std::lock_guard lock(m_batchLock);
                    std::erase(m_writers, &writer);
                }));
            started = true;
        } catch (...) {
        }
    }
    if (!started) {
        // The batch goes back in front of what came meanwhile, to be written when the run winds down.
        --RunningUpdateThreads;
        {
            std::lock_guard done(ThreadDoneLock);
            for (TDBUpdateListItem& item : m_pendingUpdates)
                batch.push_back(std::move(item));
            m_pendingUpdates.swap(batch);
            PendingCount += taken;
        }
        throw ETarnelError(QStringLiteral("Cannot start a database update thread"));
    }
    Status(QStringLiteral("    Started database update (%1 updates).").arg(taken), TIPDiscoveryStatus::isStatusDB);
    {
        std::lock_guard lock(m_batchLock);
        m_batches.push_back(std::move(batch));
    }
    m_batchReady.notify_one();
}

void THostDiscoveryControlThread::UpdateWorker(TDBUpdateWriter& writer)
{
    for (;;) {
        TDBUpdateList batch;
        {
            std::unique_lock lock(m_batchLock);
            m_batchReady.wait(lock, [this] { return !m_batches.empty() || m_stopWorkers; });
            if (m_batches.empty())
                return;
            batch = std::move(m_batches.front());
            m_batches.pop_front();
        }
        const TDBUpdateBatchResult result = WriteBatch(writer, batch);
        {
            std::lock_guard end(DBUpdateStartLock);
            DBUpdateThreadDone(result, batch.size(), true);
        }
        // The next batch starts as soon as this one is written, not when the control thread next looks.
        try {
            CheckStartDBUpdate(false);
        } catch (const std::exception&) {
            // This worker is free, so no thread is made here; the control thread writes what stays pending.
        }
    }
}

void THostDiscoveryControlThread::DBUpdateThreadDone(const TDBUpdateBatchResult& result, size_t items,
                                                     bool fromThread)
{
    for (const QString& line : result.ErrorLines)
        Status(line, TIPDiscoveryStatus::isErrorDB);
    ResultsSettled += static_cast<int64_t>(items) - result.NotWritten;
    RecordsAdded += static_cast<int>(result.AddedAddresses.size());
    if (m_owner->RecordListOfAddedIPs || m_owner->MailIncludeDiscoveredIPs)
        m_owner->AppendAddedIPs(result.AddedAddresses);
    Status(QStringLiteral("    Finished database update."), TIPDiscoveryStatus::isStatusDB);
    // Last, so the run's wait for its batches also covers their reports.
    if (fromThread)
        --RunningUpdateThreads;
}

void THostDiscoveryControlThread::StopUpdateWorkers()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_batchLock);
        m_stopWorkers = true;
        workers.swap(m_updateWorkers);
    }
    m_batchReady.notify_all();
    for (std::thread& w : workers)
        w.join();
}

bool THostDiscoveryControlThread::UpdateBatchOperation(const QString& status, const QString& statusMessage,
                                                       int progress1, int maxProgress1, int progress2, int maxProgress2,
                                                       const QString& dateColumn, bool final, QString* whyNot)
{
    if (ProgressID == 0)
        return true;
    TBatchOperationUpdate update{status,
                                 statusMessage,
                                 progress1,
                                 maxProgress1,
                                 progress2,
                                 maxProgress2,
                                 dateColumn.isEmpty() ? QStringList() : QStringList{dateColumn}};
    update = update.Over(m_rowOwed);
    // A progress update gives way at once: the next one carries newer figures. The final one tries again for
    // a bounded time, until the host asks the run to stop again, or until a bounded stop must end.
    const int stops = m_stopRequests.load();
    const auto giveUpAt = std::chrono::steady_clock::now() + kFinalRowWait;
    const TBatchOperationOutcome outcome = UpdateBatchOperationRow(*Pool, ProgressID, update, [&] {
        return final && m_stopRequests.load() == stops && std::chrono::steady_clock::now() < giveUpAt
               && !StopTimeUsed(kRowShare);
    });
    m_rowOwed = outcome.Written ? TBatchOperationUpdate() : update;
    if (outcome.Cancelling)
        Terminate(); // a cancel request from outside the program
    if (whyNot)
        *whyNot = outcome.Error;
    return outcome.Written;
}

void THostDiscoveryControlThread::SendCompletionMail()
{
    if (!m_owner->MailOnCompletion)
        return;
    Status(QStringLiteral("Generating Email"), TIPDiscoveryStatus::isStatusGeneral);
    TSendMail& mail = m_owner->MailSettings();
    TTNLLogFile* log = m_owner->LogFile;
    mail.SetLogFile(log);
    mail.Attachments().clear();
    if (m_owner->MailAttachLog && log) {
        const QString path = log->CurrentLogPath(QDateTime::currentDateTime());
        if (!path.isEmpty())
            mail.Attachments() << path;
    }
    const QLocale locale = QLocale::system();
    const QDateTime now = QDateTime::currentDateTime();
    const int responded = HostsResponded.load();
    const int added = RecordsAdded.load();
    QStringList body{
        QStringLiteral("Host Discovery completed at %1 %2")
            .arg(locale.toString(now.date(), QLocale::ShortFormat), locale.toString(now.time(), QLocale::LongFormat)),
        QString(),
        QStringLiteral("Hosts that Responded: %1").arg(responded),
        QStringLiteral("Hosts that did not Respond: %1").arg(HostsStarted - responded),
        QStringLiteral("IP Address Records Added: %1").arg(added),
        QStringLiteral("IP Address Records Updated: %1").arg(responded - added),
    };
    if (const int64_t lost = ResultsQueued.load() - ResultsSettled.load(); lost > 0)
        body << QStringLiteral("Results not written to the database: %1").arg(lost);
    if (m_owner->MailIncludeDiscoveredIPs) {
        body << QString() << QStringLiteral("IP Addresses added to the database:");
        if (added < 1)
            body << QStringLiteral("  None");
        else
            for (const QString& a : m_owner->AddedIPs())
                body << QStringLiteral("  %1").arg(a);
    }
    mail.SetBodyText(body);
    try {
        Status(QStringLiteral("Sending Email"), TIPDiscoveryStatus::isStatusGeneral);
        mail.Send();
        Status(QStringLiteral("Email sent"), TIPDiscoveryStatus::isStatusGeneral);
    } catch (const std::exception& e) {
        Status(QStringLiteral("*** MAIL ERROR: %1").arg(ExceptionMessage(e)), TIPDiscoveryStatus::isStatusGeneral);
    }
}

} // namespace tarnel
