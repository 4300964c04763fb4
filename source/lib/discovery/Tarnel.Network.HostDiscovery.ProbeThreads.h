// The probing of one address (its own copy of the probe chain) and the bounded set of threads that run them.
// A run starts at most its thread limit of workers, each joined when the run ends; none is detached.
#pragma once

#include "Tarnel.Network.HostDiscovery.Items.h"

#include <QStringList>
#include <QVariant>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel {

// One address with its own copy of the probes.
struct TIPDiscoveryThread {
    int64_t AutoNetID = 0;
    QString Subnet;
    uint8_t CIDR = 0;
    QString IPAddress;
    // One per probe of Probes, in order; Null when the probe has no source column.
    std::vector<QVariant> SourceValues;
    // The address had a record when its probing started.
    bool RecordFound = false;
    QStringList ErrorLines;
    TIPDiscoveryList Probes;
    // Probes called for this address (the enabled ones); each failed one left a line in ErrorLines.
    int Attempts = 0;

    // Runs every enabled probe; a probe that raises becomes one error line "%s: [%s] %s".
    void Execute();
    bool HasResponded() const;
};

// The threads of a run: probe workers and database update workers.
enum class TDiscoveryThreadKind { Probe, Update };
using TDiscoveryThreadStarter = std::function<std::thread(TDiscoveryThreadKind kind, std::function<void()> body)>;
// Starts one thread of a run; a thread that cannot be made raises std::system_error, as std::thread does.
std::thread StartDiscoveryThread(TDiscoveryThreadKind kind, std::function<void()> body);
// Tests put in a starter that fails, to see a run meet a system out of threads; empty restores std::thread.
void SetDiscoveryThreadStarter(TDiscoveryThreadStarter starter);

class TProbeThreadPool {
public:
    // Called on the worker after each address's chain has run.
    using TReport = std::function<void(TIPDiscoveryThread& thread)>;

    explicit TProbeThreadPool(TReport report) : m_report(std::move(report)) {}
    ~TProbeThreadPool() { Stop(); }
    TProbeThreadPool(const TProbeThreadPool&) = delete;
    TProbeThreadPool& operator=(const TProbeThreadPool&) = delete;

    // Queues one address; another worker starts when none is free and fewer than maxThreads exist. A worker
    // that cannot be made raises, and the address is not queued.
    void Start(std::unique_ptr<TIPDiscoveryThread> thread, int maxThreads);
    // Lets the queued addresses run and report, then joins every worker.
    void Stop();

private:
    void Work();

    TReport m_report;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::unique_ptr<TIPDiscoveryThread>> m_queue;
    std::vector<std::thread> m_workers;
    int m_idle = 0;
    bool m_stopping = false;
};

} // namespace tarnel
