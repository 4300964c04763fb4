/*
 * Runs the probes of single addresses on a limited set of worker threads. Start queues an address,
 * and a worker takes the oldest one, executes its probes and hands it to the report callback. The
 * pool's lock is not held during probing or reporting, so callbacks can overlap and must guard
 * what they share.
 */
#include "Tarnel.Network.HostDiscovery.ProbeThreads.h"

#include "Tarnel.Exceptions.h"

namespace tarnel {

void TIPDiscoveryThread::Execute()
{
    for (int i = 0; i < Probes.Count(); ++i) {
        TBaseIPDiscoveryItem& probe = Probes.Items(i);
        if (!probe.Enabled)
            continue;
        ++Attempts;
        try {
            probe.Discover(IPAddress, i < static_cast<int>(SourceValues.size()) ? SourceValues[i] : QVariant(), CIDR);
        } catch (const std::exception& e) {
            // A failure is recorded and the loop goes on, so later probes still run.
            ErrorLines << QStringLiteral("%1: [%2] %3").arg(probe.Name, IPAddress, ExceptionMessage(e));
        }
    }
}

bool TIPDiscoveryThread::HasResponded() const
{
    for (int i = 0; i < Probes.Count(); ++i) {
        const TIPDiscoveryResultList& results = Probes.Items(i).Results;
        for (int j = 0; j < results.Count(); ++j)
            if (results.Items(j).Level == 2)
                return true;
    }
    return false;
}

namespace {

std::mutex g_starterLock;
TDiscoveryThreadStarter g_starter;

} // namespace

std::thread StartDiscoveryThread(TDiscoveryThreadKind kind, std::function<void()> body)
{
    TDiscoveryThreadStarter starter;
    {
        // Copied under the lock but called outside it, so a slow starter does not block others.
        std::lock_guard lock(g_starterLock);
        starter = g_starter;
    }
    if (starter)
        return starter(kind, std::move(body));
    return std::thread(std::move(body));
}

void SetDiscoveryThreadStarter(TDiscoveryThreadStarter starter)
{
    std::lock_guard lock(g_starterLock);
    g_starter = std::move(starter);
}

void TProbeThreadPool::Start(std::unique_ptr<TIPDiscoveryThread> thread, int maxThreads)
{
    std::lock_guard lock(m_lock);
    m_queue.push_back(std::move(thread));
    // Idle workers are compared with the queue length because a notified worker counts as idle
    // until it wakes. With two idle, a third queued address starts a new worker if the limit
    // allows.
    if (static_cast<int>(m_queue.size()) > m_idle && static_cast<int>(m_workers.size()) < maxThreads) {
        try {
            m_workers.push_back(StartDiscoveryThread(TDiscoveryThreadKind::Probe, [this] { Work(); }));
        } catch (...) {
            // The lock is still held, so the last entry is the address just added.
            m_queue.pop_back();
            throw;
        }
    }
    m_ready.notify_one();
}

void TProbeThreadPool::Stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        // Workers need the lock to finish, so they are joined without it. A second Stop finds no
        // workers left.
        workers.swap(m_workers);
    }
    m_ready.notify_all();
    for (std::thread& w : workers)
        w.join();
}

void TProbeThreadPool::Work()
{
    for (;;) {
        std::unique_ptr<TIPDiscoveryThread> thread;
        {
            std::unique_lock lock(m_lock);
            ++m_idle;
            m_ready.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
            --m_idle;
            // An empty queue here means the pool is stopping; while addresses remain, they are
            // still run.
            if (m_queue.empty())
                return;
            thread = std::move(m_queue.front());
            m_queue.pop_front();
        }
        thread->Execute();
        m_report(*thread);
    }
}

} // namespace tarnel
