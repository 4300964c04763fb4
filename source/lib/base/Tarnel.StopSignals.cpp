#include "Tarnel.StopSignals.h"

#include "Tarnel.OutputFile.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace tarnel {

namespace {

// Never destroyed: the waiting thread outlives main.
struct StopState {
    std::mutex lock;
    std::function<void(int)> handler;
    std::atomic<int> signal{0};
};

StopState& State()
{
    static auto* state = new StopState;
    return *state;
}

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The stop signals this process was not told to ignore: a job started in the background of a script keeps
// ignoring the terminal's SIGINT, as it did before.
sigset_t WatchedSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, signal);
    }
    return set;
}

[[noreturn]] void StopNow()
{
    RemovePartialOutputFiles();
    ::_exit(1);
}

void WaitForStops(sigset_t set)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0)
            continue;
        StopState& s = State();
        if (s.signal.exchange(signal) != 0)
            StopNow(); // asked twice: no more waiting for the program
        std::function<void(int)> handler;
        {
            std::lock_guard guard(s.lock);
            handler = s.handler;
        }
        if (!handler)
            StopNow();
        handler(signal);
    }
}

} // namespace

void InstallStopSignals()
{
    const sigset_t set = WatchedSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WaitForStops, set).detach();
}

void SetStopHandler(std::function<void(int)> handler)
{
    StopState& s = State();
    std::lock_guard guard(s.lock);
    s.handler = std::move(handler);
}

int StopSignal()
{
    return State().signal.load();
}

QString StopSignalName(int signal)
{
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

void UnblockStopSignals()
{
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace tarnel
