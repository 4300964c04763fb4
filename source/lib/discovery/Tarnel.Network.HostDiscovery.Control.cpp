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
#include "Tarnel.Strings.h"

#include <QDateTime>
#include <QLocale>
#include <chrono>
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

// Above this many host addresses a subnet is not walked address by address.
constexpr int kMaxHostBitsToWalk = 16;
FbValue Int(int64_t v)
{
    return FbValue(static_cast<long long>(v));
}

} // namespace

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
    JoinFinishedUpdateThreads(true);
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
    JoinFinishedUpdateThreads(true);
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

void THostDiscoveryControlThread::Execute()
{
    HostsResponded = 0;
    RunningUpdateThreads = 0;
    RecordsAdded = 0;
    PendingCount = 0;
    RunningProbeThreads = 0;
    try {
        Status(QStringLiteral("Discovery started."), TIPDiscoveryStatus::isStatusGeneral);
        UpdateBatchOperation(QStringLiteral("RUNNING"), QStringLiteral("Starting Discovery"), 0, 0, 0, 0,
                             QStringLiteral("START_DATE"));
        Status(QStringLiteral("    Maximum %1 discovery thread(s)").arg(MaxActiveThreadCount),
               TIPDiscoveryStatus::isStatusGeneral);
        Status(QStringLiteral("    Update database when %1 update(s) pending").arg(DatabaseUpdateCount),
               TIPDiscoveryStatus::isStatusGeneral);

        std::exception_ptr failure;
        try {
            // The run's reads share one connection and one read-only read-committed transaction, which holds
            // back no garbage collection however long the run lasts.
            m_connection = Pool->AcquireConnection(false, true);
            if (!m_connection)
                throw ETarnelDBError(QStringLiteral("No database connection is available for the discovery"));
            m_readTransaction = std::make_unique<FbTransaction>(m_connection->GetDatabase(), FbTxOptions::readOnly());
            ReadColumnLengths();
            ActivateProbes();
            if (View)
                View->ClearProgress();
            DiscoverEntries();

            WaitWhile([this] { return RunningProbeThreads.load() > 0 || RunningUpdateThreads.load() > 0; });
            CheckStartDBUpdate(true);
            const int waiting = RunningUpdateThreads.load();
            if (waiting > 0) {
                Status(QStringLiteral("    Waiting for %1 database update%2 to complete")
                           .arg(waiting)
                           .arg(PluralSuffix(waiting, QStringLiteral("s"))),
                       TIPDiscoveryStatus::isStatusDB);
                WaitWhile([this] { return RunningUpdateThreads.load() > 0; });
            }
            const auto s = [](int n) { return PluralSuffix(n, QStringLiteral("s")); };
            Status(QStringLiteral("%1 Host%2 Scanned").arg(HostsStarted).arg(s(HostsStarted)),
                   TIPDiscoveryStatus::isStatusGeneral);
            const int responded = HostsResponded.load();
            Status(QStringLiteral("%1 Host%2 Responded").arg(responded).arg(s(responded)),
                   TIPDiscoveryStatus::isStatusGeneral);
            const int added = RecordsAdded.load();
            Status(QStringLiteral("%1 IP Address record%2 added to the database.").arg(added).arg(s(added)),
                   TIPDiscoveryStatus::isStatusGeneral);
            Status(QStringLiteral("Discovery completed."), TIPDiscoveryStatus::isStatusGeneral);
        } catch (...) {
            failure = std::current_exception();
        }

        // Whatever happened above.
        const bool healthy = !failure;
        m_recordQuery.reset();
        m_readTransaction.reset();
        Pool->ReleaseConnection(m_connection, !healthy);
        m_connection = nullptr;
        for (int i = 0; i < Probes.Count(); ++i)
            if (Probes.Items(i).Enabled)
                Probes.Items(i).EndDiscovery();
        if (Terminated())
            UpdateBatchOperation(QStringLiteral("CANCELLED"), QStringLiteral("Host Discovery Cancelled"), 0, 0, 0, 0,
                                 QStringLiteral("END_DATE"));
        else
            UpdateBatchOperation(QStringLiteral("FINISHED"), QStringLiteral("Host Discovery Completed"), 0, 0, 0, 0,
                                 QStringLiteral("END_DATE"));
        if (failure)
            std::rethrow_exception(failure);

        SendCompletionMail();
    } catch (const std::exception& e) {
        Terminate();
        m_failed = true;
        const QString text = QStringLiteral("*** FATAL ERROR: %1").arg(ExceptionMessage(e));
        Status(text, TIPDiscoveryStatus::isErrorGeneral);
        try {
            UpdateBatchOperation(QStringLiteral("FINISHED"), text, 0, 0, 0, 0, QString());
        } catch (const std::exception&) {
            // The row may be out of reach for the same reason the run failed.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

void THostDiscoveryControlThread::ReadColumnLengths()
{
    platform::FbAttachment& db = m_connection->GetDatabase();
    // The relations the run names must exist; their names then go into SQL quoted.
    bool found = false;
    SelectRows(db, *m_readTransaction, QStringLiteral("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :NAME"),
               {{QStringLiteral("NAME"), FbValue(AddressViewName)}}, [&found](const FbStatement&) {
                   found = true;
                   return false;
               });
    if (!found)
        throw ETarnelDBError(QStringLiteral("The address view \"%1\" does not exist").arg(AddressViewName));

    m_updateColumns = {};
    m_updateColumns.Relation = QLatin1String(kAddressUpdateView);
    SelectRows(
        db, *m_readTransaction,
        QStringLiteral("SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, "
                       "COALESCE(F.RDB$CHARACTER_LENGTH, F.RDB$FIELD_LENGTH) FROM RDB$RELATION_FIELDS RF "
                       "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
                       "WHERE RF.RDB$RELATION_NAME = :NAME"),
        {{QStringLiteral("NAME"), FbValue(QString::fromLatin1(kAddressUpdateView))}}, [this](const FbStatement& row) {
            const QString name = row.row().at(0).toString();
            const int type = static_cast<int>(row.row().at(1).toInt64());
            m_updateColumns.Names.insert(name.toUpper(), name);
            const bool text = type == 14 || type == 37 || type == 40; // CHAR, VARCHAR, CSTRING
            m_updateColumns.TextLengths.insert(name.toUpper(), text ? static_cast<int>(row.row().at(2).toInt64()) : 0);
            return true;
        });

    for (int i = 0; i < Probes.Count(); ++i) {
        TBaseIPDiscoveryItem& probe = Probes.Items(i);
        if (!probe.Enabled)
            continue;
        for (int j = 0; j < probe.Results.Count(); ++j) {
            TIPDiscoveryResultListItem& r = probe.Results.Items(j);
            const int length = m_updateColumns.TextLengths.value(r.ResultFieldName.trimmed().toUpper(), 0);
            if (length > 0)
                r.MaxLength = length;
        }
    }

    m_recordQuery = std::make_unique<FbStatement>(db);
    m_recordQuery->prepare(*m_readTransaction,
                           QStringLiteral("SELECT * FROM %1 WHERE AUTONOMOUS_NETWORK_ID=:AN AND IP_ADDRESS=:IP")
                               .arg(QuotedIdentifier(AddressViewName)));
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
    QStringList addresses;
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
        for (int s = 0; s < n && !Terminated(); ++s) {
            const TDiscoverySubnet& subnet = subnets[static_cast<size_t>(s)];
            GetAddressesToDiscover(addresses, subnet);
            const QString text = QStringLiteral("Started: %1/%2 (AN: %3) [%4 of %5]")
                                     .arg(subnet.Address)
                                     .arg(subnet.CIDR)
                                     .arg(subnet.NetworkID)
                                     .arg(s + 1)
                                     .arg(n);
            Status(text, TIPDiscoveryStatus::isStatusProgress);
            UpdateBatchOperation(QString(), text, s + 1, n, 0, 0, QString());
            int position = 0;
            for (const QString& address : std::as_const(addresses)) {
                ++position;
                WaitWhile([this] {
                    return (Paused.load() || RunningProbeThreads.load() >= MaxActiveThreadCount) && !Terminated();
                });
                if (Terminated())
                    break;
                if (View)
                    View->OverallProgress(s, n - 1, HostsStarted);
                ReadAddressRecord(address, subnet.NetworkID);
                // Before the probe starts: the window counts a finished address on the row this progress makes,
                // and a fast answer would otherwise arrive before it.
                if (View)
                    View->SubnetProgress({subnet.NetworkID, subnet.Address, address, subnet.CIDR, position,
                                          static_cast<int>(addresses.size()), s, n});
                StartIPDiscoveryThread(address, subnet.NetworkID, subnet.Address, subnet.CIDR);
                ++HostsStarted;
                if (HostsStarted % 100 == 0) {
                    const auto seconds =
                        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                            .count();
                    if (seconds >= 1)
                        Status(QStringLiteral("%1 discoveries started (Avg: %2/s)")
                                   .arg(HostsStarted)
                                   .arg(std::lround(double(HostsStarted) / double(seconds))),
                               TIPDiscoveryStatus::isStatusProgress);
                }
                const int pending = PendingCount.load();
                if (pending > DatabaseUpdateCount)
                    std::this_thread::sleep_for(std::chrono::milliseconds(
                        RunningUpdateThreads.load() * (ThrottleDelay + pending - DatabaseUpdateCount)));
                CheckStartDBUpdate(false);
            }
        }
        if (index == -2)
            break;
        --index;
    }
}

bool THostDiscoveryControlThread::GetSubnetsToDiscover(std::vector<TDiscoverySubnet>& subnets, int64_t id)
{
    Status(QStringLiteral("Searching for subnets to discover"), TIPDiscoveryStatus::isStatusGeneral);
    subnets.clear();
    platform::FbAttachment& db = m_connection->GetDatabase();
    if (Mode == dmAddresses) {
        if (m_inputList->Count() > 0) {
            const TIPListItem& first = m_inputList->Items(0);
            subnets.push_back(
                {GetNetworkAddress(first.StoredAddress(), first.CIDR(), true), first.CIDR(), first.NetworkID()});
        }
    } else {
        QString condition;
        TSqlParams params;
        if (Mode == dmNetworks && id != 0) {
            condition = QStringLiteral(" WHERE AUTONOMOUS_NETWORK_ID=:ID AND IP_VERSION <> 0 AND CHILD_SUBNET_COUNT=0");
            params.insert(QStringLiteral("ID"), Int(id));
        } else if (Mode == dmNetworks) {
            condition = QStringLiteral(" WHERE IP_VERSION <> 0 AND CHILD_SUBNET_COUNT=0");
        } else if (Mode == dmSubnets) {
            condition = QStringLiteral(" WHERE SUBNET_ID=:ID");
            params.insert(QStringLiteral("ID"), Int(id));
        } else {
            bool parentFound = false;
            SelectRows(
                db, *m_readTransaction,
                QStringLiteral("SELECT AUTONOMOUS_NETWORK_ID, TREE_PATH FROM V_SUBNETS_USER WHERE SUBNET_ID=:ID"),
                {{QStringLiteral("ID"), Int(id)}}, [&](const FbStatement& row) {
                    parentFound = true;
                    params.insert(QStringLiteral("AN"), row.row().at(0));
                    params.insert(QStringLiteral("TREE_PATH"), FbValue(row.row().at(1).toString()));
                    return false;
                });
            if (parentFound)
                condition = QStringLiteral(" WHERE AUTONOMOUS_NETWORK_ID=:AN AND TREE_PATH STARTING WITH :TREE_PATH "
                                           "AND IP_VERSION <> 0 AND CHILD_SUBNET_COUNT=0 "
                                           "ORDER BY IP_VERSION, SUBNET, SUBNET_ID");
        }
        if (!condition.isEmpty()) {
            SelectRows(
                db, *m_readTransaction,
                QStringLiteral("SELECT AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK FROM V_SUBNETS_USER") + condition,
                params, [&subnets](const FbStatement& row) {
                    const QString address = row.row().at(1).toString().trimmed();
                    subnets.push_back({ShortenIPAddress(address, false),
                                       static_cast<uint8_t>(row.row().at(2).toInt64()), row.row().at(0).toInt64()});
                    return true;
                });
        }
    }
    if (subnets.empty())
        Status(QStringLiteral("  No child subnets or IP Addresses were found for the group/subnet"),
               TIPDiscoveryStatus::isStatusGeneral);
    return !subnets.empty();
}

void THostDiscoveryControlThread::GetAddressesToDiscover(QStringList& addresses, const TDiscoverySubnet& subnet)
{
    addresses.clear();
    if (Mode == dmAddresses) {
        for (int i = 0; i < m_inputList->Count() && !Terminated(); ++i) {
            const QString stored = m_inputList->Items(i).StoredAddress();
            addresses << (IsIPAddress(stored) ? ShortenIPAddress(stored, false) : stored);
        }
        return;
    }
    if (OnlyDiscoverExistingIPs) {
        ReadExistingAddresses(addresses, subnet);
        return;
    }
    const TIPVersion version = GetIPVersion(subnet.Address);
    const int hostBits = (version == avIPv6 ? 128 : 32) - subnet.CIDR;
    if (hostBits > kMaxHostBitsToWalk) {
        // Walking a /64 would never end.
        Status(QStringLiteral("    %1/%2 has more than 65536 addresses: only its existing IP Address records are "
                              "discovered")
                   .arg(subnet.Address)
                   .arg(subnet.CIDR),
               TIPDiscoveryStatus::isStatusGeneral);
        ReadExistingAddresses(addresses, subnet);
        return;
    }
    TIPRange range;
    range.SetRange(subnet.Address, subnet.CIDR);
    range.First();
    addresses << ShortenIPAddress(range.Current(), false);
    while (!Terminated() && range.Next())
        addresses << ShortenIPAddress(range.Current(), false);
}

void THostDiscoveryControlThread::ReadExistingAddresses(QStringList& addresses, const TDiscoverySubnet& subnet)
{
    SelectRows(m_connection->GetDatabase(), *m_readTransaction,
               QStringLiteral("SELECT IP_ADDRESS FROM %1 WHERE AUTONOMOUS_NETWORK_ID=:AN AND SUBNET=:SUBNET AND "
                              "CIDR_MASK=:CIDR")
                   .arg(QuotedIdentifier(AddressViewName)),
               {{QStringLiteral("AN"), Int(subnet.NetworkID)},
                {QStringLiteral("SUBNET"), FbValue(ExpandIPAddress(subnet.Address, false))},
                {QStringLiteral("CIDR"), Int(subnet.CIDR)}},
               [&](const FbStatement& row) {
                   addresses << ShortenIPAddress(row.row().at(0).toString().trimmed(), false);
                   return !Terminated();
               });
}

void THostDiscoveryControlThread::ReadAddressRecord(const QString& address, int64_t networkID)
{
    FbStatement& query = *m_recordQuery;
    BindParams(
        query, *m_readTransaction,
        {{QStringLiteral("AN"), Int(networkID)}, {QStringLiteral("IP"), FbValue(ExpandIPAddress(address, false))}});
    query.execute(*m_readTransaction);
    const bool found = query.fetch();
    const auto valueOf = [&](const QString& column) -> QVariant {
        if (!found || column.trimmed().isEmpty())
            return {};
        const int i = query.columnIndex(column.trimmed());
        return i < 0 ? QVariant() : query.row().at(i).toVariant();
    };
    m_sourceValues.assign(static_cast<size_t>(Probes.Count()), QVariant());
    for (int p = 0; p < Probes.Count(); ++p) {
        TBaseIPDiscoveryItem& probe = Probes.Items(p);
        if (!probe.Enabled)
            continue;
        m_sourceValues[static_cast<size_t>(p)] = valueOf(probe.SourceFieldName);
        for (int r = 0; r < probe.Results.Count(); ++r)
            probe.Results.Items(r).CurrentValue = valueOf(probe.Results.Items(r).ResultFieldName);
    }
    if (query.isCursorOpen())
        query.closeCursor();
}

void THostDiscoveryControlThread::StartIPDiscoveryThread(const QString& address, int64_t networkID,
                                                         const QString& subnet, uint8_t cidr)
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
    ++RunningProbeThreads;
    m_probeThreads.Start(std::move(thread), MaxActiveThreadCount);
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
    for (const QString& line : std::as_const(thread.ErrorLines))
        Status(line, TIPDiscoveryStatus::isErrorDiscovery);
    TDBUpdateListItem item;
    item.AutoNetID = thread.AutoNetID;
    item.IPAddress = thread.IPAddress;
    item.Subnet = thread.Subnet;
    item.CIDR = thread.CIDR;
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
    }
    if (responded)
        ++HostsResponded;
}

void THostDiscoveryControlThread::CheckStartDBUpdate(bool force)
{
    std::lock_guard start(DBUpdateStartLock);
    JoinFinishedUpdateThreads(false);
    if (!force && PendingCount.load() < DatabaseUpdateCount)
        return;
    if (RunningUpdateThreads.load() >= MaxUpdateThreads)
        return;
    TDBUpdateList batch;
    int taken = 0;
    {
        // The emptiness is judged under the lock the probe threads append under.
        std::lock_guard done(ThreadDoneLock);
        if (m_pendingUpdates.empty())
            return;
        batch.swap(m_pendingUpdates);
        taken = PendingCount.exchange(0);
    }
    ++RunningUpdateThreads;
    Status(QStringLiteral("    Started database update (%1 updates).").arg(taken), TIPDiscoveryStatus::isStatusDB);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const bool create = m_owner->CreateIPRecords;
    std::lock_guard threads(m_updateThreadsLock);
    m_updateThreads.push_back({std::thread([this, batch = std::move(batch), create, finished] {
                                   const TDBUpdateBatchResult result =
                                       WriteDBUpdateBatch(*Pool, batch, m_updateColumns, create);
                                   {
                                       std::lock_guard end(DBUpdateStartLock);
                                       DBUpdateThreadDone(result);
                                   }
                                   *finished = true;
                               }),
                               finished});
}

void THostDiscoveryControlThread::DBUpdateThreadDone(const TDBUpdateBatchResult& result)
{
    for (const QString& line : result.ErrorLines)
        Status(line, TIPDiscoveryStatus::isErrorDB);
    RecordsAdded += static_cast<int>(result.AddedAddresses.size());
    if (m_owner->RecordListOfAddedIPs || m_owner->MailIncludeDiscoveredIPs)
        m_owner->AppendAddedIPs(result.AddedAddresses);
    Status(QStringLiteral("    Finished database update."), TIPDiscoveryStatus::isStatusDB);
    // Last, so the run's wait for its batches also covers their reports.
    --RunningUpdateThreads;
}

void THostDiscoveryControlThread::JoinFinishedUpdateThreads(bool all)
{
    std::lock_guard lock(m_updateThreadsLock);
    for (auto it = m_updateThreads.begin(); it != m_updateThreads.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = m_updateThreads.erase(it);
        } else {
            ++it;
        }
    }
}

void THostDiscoveryControlThread::UpdateBatchOperation(const QString& status, const QString& statusMessage,
                                                       int progress1, int maxProgress1, int progress2, int maxProgress2,
                                                       const QString& dateColumn)
{
    if (ProgressID == 0)
        return;
    if (UpdateBatchOperationRow(*Pool, ProgressID,
                                {status, statusMessage, progress1, maxProgress1, progress2, maxProgress2, dateColumn}))
        Terminate(); // a cancel request from outside the program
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
