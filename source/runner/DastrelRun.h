// One dastrel run: what the main block sets up and the runners work with.
#pragma once

#include "DastrelEventHandler.h"
#include "DastrelSwitches.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.LogFile.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tarnel::dastrel {

struct DastrelRun {
    Parameters Params;
    std::unique_ptr<TEventHandler> EventHandler;
    // The run's one database session; connected only for the kinds that need the database.
    std::unique_ptr<TTarnelDB> Session;
    std::unique_ptr<TTNLLogFile> RunLog;
    QString ScriptFileName;
    QString ScriptExtension;
    QString ObjectFileName;
    TScriptKind ScriptKind = TScriptKind::Unknown;
    bool NeedsConnection = false;
    // Set by every runner on its way out, whether it succeeded or failed; a discovery's control
    // thread sets it from its own thread.
    std::atomic<bool> Finished{false};
    // Set by a runner whose job failed without raising (a backup that reported an error).
    bool Failed = false;
};

// A sanitizer build runs several times slower than the program it checks: the bounds a stopped run is held to
// stretch by the build's factor (1 in any other build), so that they cut the same work short.
constexpr int kStopTimeFactor = TARNEL_STOP_TIME_FACTOR;

// A stopped run is given this much longer to unwind before the process ends regardless: a runner whose job
// still has something bounded to do on a stop (a backup mailing its failure) says so before it starts.
void AllowStopTime(std::chrono::milliseconds extra);

// The runners of the four script kinds.
void RunBackupScript(DastrelRun& run, const QString& scriptFileName);
void RunHostDiscoveryScript(DastrelRun& run, const QString& scriptFileName, const QString& objectFileName);
void RunQueryCollectionScript(DastrelRun& run, const QString& scriptFileName);
void RunSQLScript(DastrelRun& run, const QString& scriptFileName);

// A failing statement's text, as far as the console shows it: longer statements are cut and marked.
constexpr qsizetype kMaxStatementChars = 4096;
// "PARSE ERROR: <error> line <n> [<statement>]" with the statement cut to kMaxStatementChars and marked
// as cut; any other text unchanged.
QString ShortenParseError(const QString& text);

// Steps 6 to 10 of the main block: reads the script, log file and object file switches, wires the run
// log to the event sink and recognises the kind of script.
void PrepareRun(DastrelRun& run);

// What a stop by signal does first, on the signal's thread and before the stop line: the runner winds its run
// down within a bound of its own. Empty clears it; clearing waits for a wind-down that is running.
void SetStopWindDown(std::function<void()> windDown);

// What a stop does when the run has not unwound within its first second (held in a call to a server that
// stopped answering), on the signal's thread and bounded by itself: a backup mails its failure. Empty clears
// it; clearing waits for a fallback that is running.
void SetStopFallback(std::function<void()> fallback);

// The main block. Returns the exit code: 0 for the usage text and a run that succeeded, 1 otherwise.
int DastrelMain(const Parameters& params);

} // namespace tarnel::dastrel
