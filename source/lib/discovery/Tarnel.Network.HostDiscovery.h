// The host discovery engine: its settings and discovery script (".xhd"), the start, pause and stop of a run,
// and the status lines of a run. A run is carried out by its control thread (Tarnel.Network.HostDiscovery
// .Control), its probe threads and its database update batches.
#pragma once

#include "Tarnel.Database.Session.h"
#include "Tarnel.Network.HostDiscovery.Items.h"

#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnel {

class TIPList;
class TSendMail;
class TTNLLogFile;
class TXMLSubConfig;
class THostDiscovery;
class THostDiscoveryControlThread;

enum class TIPDiscoveryStatus {
    isStatusProgress,
    isStatusGeneral,
    isStatusDB,
    isErrorGeneral,
    isErrorDiscovery,
    isErrorDB
};

using TOnDiscoveryStatus =
    std::function<void(THostDiscovery* sender, const QString& statusMsg, TIPDiscoveryStatus status)>;
using TDiscoveryNotifyEvent = std::function<void(THostDiscovery* sender)>;

// One subnet's progress, reported by the control thread for each address it starts.
struct TSubnetProgressRec {
    int64_t AutoNetID = 0;
    QString Subnet;
    QString IPAddress; // the address last started
    uint8_t CIDR = 0;
    int AddressIndex = 0; // 1-based position of IPAddress
    int AddressCount = 0;
    int SubnetIndex = 0; // 0-based
    int SubnetCount = 0;
};

// One finished address, reported by the probe thread that probed it.
struct TIPCompleteRec {
    int64_t AutoNetID = 0;
    QString Subnet;
    QString IPAddress;
    bool Responded = false;
};

// A window that watches one run. The run's threads call it: each call copies what it needs, hands it on and
// returns at once, never waiting for the window.
class TDiscoveryProgressView {
public:
    virtual ~TDiscoveryProgressView() = default;
    virtual void StatusLine(const QString& text, TIPDiscoveryStatus status) = 0;
    virtual void ClearProgress() = 0;
    virtual void SubnetProgress(const TSubnetProgressRec& progress) = 0;
    virtual void AddressComplete(const TIPCompleteRec& complete) = 0;
    virtual void OverallProgress(int position, int maximum, int totalDiscovered) = 0;
    // The run has ended; the window stays open and the engine forgets it.
    virtual void EndDiscovery() = 0;
};

// Creates and shows the window of a run, on the thread that starts it. Only the UI library installs one;
// without it every run takes the console path.
using TDiscoveryProgressHook = std::function<std::shared_ptr<TDiscoveryProgressView>(THostDiscovery& engine)>;
void SetDiscoveryProgressHook(TDiscoveryProgressHook hook);

// The four kinds of input a run takes.
enum TDiscoveryMode : uint8_t {
    dmNetworks = 0,    // whole autonomous networks (NetworkID; 0 = all)
    dmSubnets = 1,     // single subnets (SubnetID)
    dmSubnetTrees = 2, // subnets with all their leaf subnets (SubnetID)
    dmAddresses = 3,   // single addresses; the first entry's CIDR and NetworkID stand for all
};

// What a run takes of its settings, whatever a script holds: waits stay short, threads and pending updates
// stay bounded. Below each range the lowest value is taken, above it the highest.
inline constexpr int kMinSleepTime = 1, kMaxSleepTime = 1000;         // ms
inline constexpr int kMinThrottleDelay = 0, kMaxThrottleDelay = 1000; // ms
inline constexpr int kMaxActiveThreadCountLimit = 1000;
inline constexpr int kMaxDatabaseUpdateCount = 10000;
inline constexpr int kMaxUpdateThreadsLimit = 8;

class THostDiscovery : public TTarnelDBDataComponent {
    Q_OBJECT
public:
    explicit THostDiscovery(QObject* owner = nullptr);
    // Stops a run and waits until its threads have ended.
    ~THostDiscovery() override;

    TDiscoveryNotifyEvent OnBeginDiscovery;
    TDiscoveryNotifyEvent OnEndDiscovery;
    // Called on whichever thread of the run reports: a handler must be safe to call from several threads.
    TOnDiscoveryStatus OnDiscoveryStatus;
    bool OnlyDiscoverExistingIPs = false;
    bool CreateIPRecords = false;
    int MaxActiveThreadCount = 30;
    TTNLLogFile* LogFile = nullptr; // not owned
    int SleepTime = 20;
    int DatabaseUpdateCount = 250;
    int MaxUpdateThreads = 1;
    int ThrottleDelay = 30;
    // A run shows its window when the UI has installed the progress hook. OnDiscoveryStatus is called on the
    // reporting thread either way.
    bool ShowDiscoveryProgress = true;
    bool RecordListOfAddedIPs = false;
    bool MailOnCompletion = false;
    bool MailIncludeDiscoveredIPs = false;
    bool MailAttachLog = false;
    int ProgressID = 0;

    TSendMail& MailSettings() { return *m_mailSettings; }
    TIPDiscoveryList& Discoveries() { return m_discoveries; }
    // The short-form addresses whose records runs created (kept across runs).
    QStringList AddedIPs() const;

    bool Running() const { return m_running.load(); }
    bool Paused() const;
    bool Stopping() const { return m_stopping.load(); }
    // The last run failed: it ended through its fatal-error path, or every probe call of it failed.
    bool LastRunFailed() const { return m_lastRunFailed.load(); }

    // Loads the sub-configuration "DISCOVERY" of an XML settings document.
    void LoadFromFile(const QString& fileName);
    void LoadFromConfig(const TXMLSubConfig& config);
    // Writes every key LoadFromConfig reads, into a new document's "DISCOVERY".
    void SaveToFile(const QString& fileName) const;
    void SaveToConfig(TXMLSubConfig& config) const;
    void Assign(const THostDiscovery& source);

    // Starts a run over a copy of list; the list may be freed when the call returns.
    void StartDiscovery(const TIPList& list, uint8_t mode);
    void Discover(const TIPList& list) { StartDiscovery(list, dmNetworks); }
    void DiscoverSubnets(const TIPList& list, bool includeChildren)
    {
        StartDiscovery(list, includeChildren ? dmSubnetTrees : dmSubnets);
    }
    void StopDiscovery();
    // A stop that must be over soon (the process is ending): the run writes what it can within windDown,
    // counts what it could not, ends its row, and is over by then unless a probe or a database call it
    // cannot interrupt holds it. A run that settled its outcome (SettleRun) before is not cancelled: a wait for
    // its row gives up, and it sends no mail. Returns whether the run has ended.
    bool StopDiscoveryWithin(std::chrono::milliseconds windDown);
    void PauseDiscovery();
    void ResumeDiscovery();

    // One status line: the log file, then the handler.
    void DoDiscoveryStatus(const QString& msg, TIPDiscoveryStatus status);
    // The window of the current run, if it has one.
    std::shared_ptr<TDiscoveryProgressView> ProgressView() const;

protected:
    virtual void DoBeginDiscovery();
    virtual void DoEndDiscovery();

private:
    friend class THostDiscoveryControlThread;
    // The run's last step, on its control thread, once its probe and update threads have all ended.
    void ControlThreadTerminated(bool failed);
    void AppendAddedIPs(const QStringList& addresses);
    // Joins the thread of an ended run and frees it.
    void ReapControlThread();

    std::unique_ptr<TSendMail> m_mailSettings;
    TIPDiscoveryList m_discoveries;
    mutable std::mutex m_addedLock;
    QStringList m_addedIPs;
    std::mutex m_controlLock;
    std::unique_ptr<THostDiscoveryControlThread> m_control;
    // Orders a stop against the run's end, so a stop that comes as the run ends leaves the engine idle.
    std::mutex m_stateLock;
    mutable std::mutex m_viewLock;
    std::shared_ptr<TDiscoveryProgressView> m_view;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_lastRunFailed{false};
    std::atomic<bool> m_destroying{false};
};

} // namespace tarnel
