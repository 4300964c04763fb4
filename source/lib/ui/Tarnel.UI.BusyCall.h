// Calls that wait on a server, made off the window's thread: the window keeps painting and answering, and the
// user (or a stop signal) can give up on a call that does not end.
#pragma once

#include <QString>
#include <chrono>
#include <functional>

class QWidget;

namespace tarnel {

// Makes call on a thread of its own and returns once it has ended, raising its error here; meanwhile the
// window's events run. Once cancelled() holds, the call has grace to end by itself; then, or at once when the
// program is ending, the call is given up on: EAbort is raised and the call goes on by itself, so it must own
// what it touches (a copy is kept until it ends). On any thread but the application's, and on the way out,
// call simply runs.
void RunOffWindowThread(const std::function<void()>& call, const std::function<bool()>& cancelled,
                        std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

// As RunOffWindowThread, with the shared "Working" window (what it waits for, a moving bar and Cancel) shown
// modal after a moment; the other windows take no input meanwhile.
void RunWithBusyWindow(QWidget* parent, const QString& what, const std::function<void()>& call);

// Calls given up on that have not ended yet.
int AbandonedCallsRunning();

// How long a program that was told to stop (SIGTERM, SIGINT) may take to let go of its windows and connections.
inline constexpr std::chrono::milliseconds kStopDeadline{1500};

// Ends the process with exitCode after delay, from a thread of its own, unless it has ended before.
void EndProcessAfter(std::chrono::milliseconds delay, int exitCode);

// For main, once the event loop has returned with exitCode: the way out never waits long on a server that
// stopped answering. With a call given up on still running, the process ends at once (the program's objects
// must not be destroyed under it); otherwise letting go of the windows and connections is bounded, to
// kStopDeadline after a stop signal. From then on every call runs where it is made.
void BoundTheWayOut(int exitCode);

} // namespace tarnel
