// SIGTERM, SIGINT and SIGHUP, handled by the program itself: blocked in every thread, so that no library's own
// handler runs (the Firebird client's shuts the client down on a thread of its own, under the program's feet),
// and waited for on one thread that hands the stop to the program. SIGPIPE is ignored: a closed pipe is a
// failed write, never the end of a run.
#pragma once

#include <QString>
#include <functional>

namespace tarnel {

// Call first in main, before any thread exists: threads inherit the blocked signals. Starts the waiting thread.
// A stop signal the program was started with ignored (a job started in the background of a script, nohup)
// stays ignored: it is taken and dropped, so it reaches no one.
void InstallStopSignals();

// Runs on the waiting thread at the first SIGTERM, SIGINT or SIGHUP, with its number. Without a handler a stop
// removes the partial output files and ends the process with exit code 1; a second signal always does that at
// once.
void SetStopHandler(std::function<void(int signal)> handler);

// For a program that only waits for a child: every stop signal, the first and the later ones, goes to relay
// on the waiting thread, and nothing else happens; an empty function ends that.
void SetStopRelay(std::function<void(int signal)> relay);

// The signal that asked the process to stop; 0 while none has.
int StopSignal();

// The run's outcome is in place and about to be told: a stop signal that comes later no longer stops the run,
// whose handler (RunSettled) lets it end as it would have. False when a stop came first: the run then ends as
// stopped. A stop and this call are ordered: each sees the other or neither happened.
bool SettleRun();
// Whether SettleRun succeeded.
bool RunSettled();

// "SIGTERM", "SIGINT" or "SIGHUP".
QString StopSignalName(int signal);

} // namespace tarnel
