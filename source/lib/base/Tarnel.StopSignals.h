// SIGTERM and SIGINT, handled by the program itself: blocked in every thread, so that no library's own handler
// runs (the Firebird client's shuts the client down on a thread of its own, under the program's feet), and
// waited for on one thread that hands the stop to the program.
#pragma once

#include <QString>
#include <functional>

namespace tarnel {

// Call first in main, before any thread exists: threads inherit the blocked signals. Starts the waiting thread.
void InstallStopSignals();

// Runs on the waiting thread at the first SIGTERM or SIGINT, with its number. Without a handler a stop removes
// the partial output files and ends the process with exit code 1; a second signal always does that at once.
void SetStopHandler(std::function<void(int signal)> handler);

// The signal that asked the process to stop; 0 while none has.
int StopSignal();

// "SIGTERM" or "SIGINT".
QString StopSignalName(int signal);

// For a child process, between fork and exec (QProcess::setChildProcessModifier): the signals unblocked, so the
// child can be stopped as usual.
void UnblockStopSignals();

} // namespace tarnel
