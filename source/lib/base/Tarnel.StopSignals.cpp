/*
 * Turns stop signals into ordinary calls on one detached thread, where handlers may lock and
 * allocate as a real signal handler may not. For each signal the thread first drops it if it was
 * ignored at the start, then prefers the relay, and otherwise records it and calls the handler or
 * ends the process. StopState is what that thread shares with the functions that set handlers and
 * settle the run.
 */
#include "Tarnel.StopSignals.h"

#include "Tarnel.ChildProcess.h"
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
    // Guards handler, relay and settled. signal is atomic, so StopSignal reads it without the
    // lock; ignoredAtStart is written before the waiting thread starts and only read after that.
    std::mutex lock;
    std::function<void(int)> handler;
    std::function<void(int)> relay;
    std::atomic<int> signal{0};
    bool settled = false; // SettleRun: a later stop signal no longer stops the run
    sigset_t ignoredAtStart{};
};

StopState& State()
{
    static auto* state = new StopState;
    return *state;
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals)
        sigaddset(&set, signal);
    return set;
}

sigset_t IgnoredNow()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals) {
        struct sigaction current {};
        // A null new action makes sigaction report the current one without changing it.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset(&set, signal);
    }
    return set;
}

[[noreturn]] void StopNow()
{
    // _exit runs no destructors or exit handlers, so the partial files must be removed first.
    RemovePartialOutputFiles();
    ::_exit(1);
}

void WaitForStops(sigset_t set)
{
    StopState& s = State();
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0)
            continue;
        // Blocked, an ignored signal is still delivered here: taken and dropped, whoever set a handler since.
        if (sigismember(&s.ignoredAtStart, signal))
            continue;
        std::function<void(int)> relay;
        {
            std::lock_guard guard(s.lock);
            // Copied under the lock and called outside it, so a relay may itself call SetStopRelay
            // without a deadlock.
            relay = s.relay;
        }
        // A relayed signal is not recorded: StopSignal does not change.
        if (relay) {
            relay(signal);
            continue;
        }
        std::function<void(int)> handler;
        bool again = false;
        {
            // Under the lock SettleRun takes: a stop is either before the run settled or it finds it settled.
            std::lock_guard guard(s.lock);
            // exchange returns the previous value: a first SIGTERM gets 0, a SIGINT after it gets
            // SIGTERM and so counts as the second. Once settled, nothing is recorded and later
            // signals go on to the handler.
            if (!s.settled)
                again = s.signal.exchange(signal) != 0;
            handler = s.handler;
        }
        if (again)
            StopNow(); // asked twice: no more waiting for the program
        if (!handler)
            StopNow();
        handler(signal);
    }
}

} // namespace

void InstallStopSignals()
{
    RecordStartSignals();
    State().ignoredAtStart = IgnoredNow();
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread(WaitForStops, set).detach();
}

void SetStopHandler(std::function<void(int)> handler)
{
    StopState& s = State();
    std::lock_guard guard(s.lock);
    s.handler = std::move(handler);
}

void SetStopRelay(std::function<void(int)> relay)
{
    StopState& s = State();
    std::lock_guard guard(s.lock);
    s.relay = std::move(relay);
}

int StopSignal()
{
    return State().signal.load();
}

bool SettleRun()
{
    StopState& s = State();
    std::lock_guard guard(s.lock);
    if (s.signal.load() != 0)
        return false;
    s.settled = true;
    return true;
}

bool RunSettled()
{
    StopState& s = State();
    std::lock_guard guard(s.lock);
    return s.settled;
}

QString StopSignalName(int signal)
{
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

} // namespace tarnel
