#include "Tarnel.UI.BusyCall.h"

#include "TNL_frmProgressU.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.OutputFile.h"
#include "Tarnel.StopSignals.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tarnel {

namespace {

std::atomic<int> g_abandoned{0};
// Set once the event loop has returned: the way out runs its calls where they are made, bounded by the
// process's end (BoundTheWayOut), never in a new loop among windows being destroyed.
std::atomic<bool> g_leaving{false};

// Shared by the waiting window thread and the call's own thread; the last of them frees it.
struct CallState {
    std::function<void()> call;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    std::exception_ptr error;
};

std::shared_ptr<CallState> Start(const std::function<void()>& call)
{
    auto state = std::make_shared<CallState>();
    state->call = call;
    std::thread([state] {
        std::exception_ptr error;
        try {
            state->call();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard guard(state->lock);
        state->error = error;
        state->done = true;
        if (state->abandoned)
            --g_abandoned;
        state->ended.notify_all();
    }).detach();
    return state;
}

bool Done(CallState& state)
{
    std::lock_guard guard(state.lock);
    return state.done;
}

// Waits a little longer for the call on this thread; gives up on it when it has not ended.
void FinishOrAbandon(CallState& state, std::chrono::milliseconds grace)
{
    std::unique_lock guard(state.lock);
    state.ended.wait_for(guard, grace, [&] { return state.done; });
    if (state.done) {
        if (state.error)
            std::rethrow_exception(state.error);
        return;
    }
    state.abandoned = true;
    ++g_abandoned;
    throw EAbort();
}

// Runs the window's events until the call ends, stop() holds or the event loops are told to end (the program
// is ending). excludeInput keeps clicks and keys for later.
void WaitWithEvents(CallState& state, const std::function<bool()>& stop, bool excludeInput, int maxMs = -1)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (Done(state) || (stop && stop()))
            loop.quit();
    });
    poll.start();
    if (maxMs >= 0)
        QTimer::singleShot(maxMs, &loop, &QEventLoop::quit);
    loop.exec(excludeInput ? QEventLoop::ExcludeUserInputEvents : QEventLoop::AllEvents);
}

bool OnApplicationThread()
{
    return qApp && QThread::currentThread() == qApp->thread() && !g_leaving;
}

} // namespace

void RunOffWindowThread(const std::function<void()>& call, const std::function<bool()>& cancelled,
                        std::chrono::milliseconds grace)
{
    if (!OnApplicationThread()) {
        call();
        return;
    }
    const std::shared_ptr<CallState> state = Start(call);
    WaitWithEvents(*state, cancelled, false);
    // Ended, cancelled, or the loops were told to end: in that last case nothing waits any longer.
    const bool ending = !Done(*state) && !(cancelled && cancelled());
    FinishOrAbandon(*state, ending ? std::chrono::milliseconds(0) : grace);
}

void RunWithBusyWindow(QWidget* parent, const QString& what, const std::function<void()>& call)
{
    if (!OnApplicationThread()) {
        call();
        return;
    }
    const std::shared_ptr<CallState> state = Start(call);
    // Most calls end at once: the window would only flash, and until it shows nothing else takes input.
    constexpr int kShowAfterMs = 300;
    WaitWithEvents(*state, {}, true, kShowAfterMs);
    bool cancelled = false;
    if (!Done(*state)) {
        TfrmProgress busy(parent);
        busy.setWindowTitle(QApplication::applicationDisplayName());
        busy.setWindowModality(Qt::ApplicationModal);
        busy.lblProgress1->setText(what);
        busy.lblProgress2->hide();
        busy.ProgressBar1->setRange(0, 0); // moving: how long the server takes is not known
        busy.ProgressBar2->hide();
        busy.btnMinimise->hide();
        busy.OnCancelButtonPressed = [&] { cancelled = true; };
        busy.ShowDelayed(0);
        WaitWithEvents(*state, [&] { return cancelled; }, false);
        if (!Done(*state) && !cancelled)
            cancelled = true; // the loops were told to end
    }
    FinishOrAbandon(*state, std::chrono::milliseconds(0));
}

int AbandonedCallsRunning()
{
    return g_abandoned.load();
}

void EndProcessAfter(std::chrono::milliseconds delay, int exitCode)
{
    std::thread([delay, exitCode] {
        std::this_thread::sleep_for(delay);
        // Whatever the window's thread still waits for (a detach from a server that stopped answering), the
        // program ends now; its partial files go first.
        RemovePartialOutputFiles();
        ::_exit(exitCode);
    }).detach();
}

void BoundTheWayOut(int exitCode)
{
    g_leaving = true;
    if (AbandonedCallsRunning() > 0) {
        RemovePartialOutputFiles();
        ::_exit(exitCode);
    }
    // A person who closed the window may wait for settings to be saved; a stop signal may not.
    constexpr std::chrono::milliseconds kCloseDeadline{10000};
    EndProcessAfter(StopSignal() != 0 ? kStopDeadline : kCloseDeadline, exitCode);
}

} // namespace tarnel
