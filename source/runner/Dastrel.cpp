#include "DastrelConsole.h"
#include "DastrelRun.h"
#include "DastrelSession.h"

#include "FirebirdClient/FbAttachment.h"
#include "Process/NamedMutex.h"
#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Files.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.OutputFile.h"
#include "Tarnel.StopSignals.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace tarnel::dastrel {

namespace {

constexpr auto kFinishedPoll = std::chrono::milliseconds(500);
constexpr auto kExitPause = std::chrono::milliseconds(2000);
// How long a stopped run may take to unwind before the process ends regardless: a report being drawn or a
// probe waiting for its answer does not look at the stop.
constexpr auto kStopGrace = std::chrono::milliseconds(1000) * kStopTimeFactor;
// How long the database engine may then take to end the calls still running, detach everything and write its
// pages: a process that ends in the middle of an engine call, or before the engine has written what it changed,
// leaves orphan pages behind. A stopped run may leave the engine's whole page cache to write (2048 pages by
// default), one synced write at a time, about 5 ms each on a disk the machine is busy with: so the stop waits
// while the process gets on with it (it writes, or uses the processor), up to ten seconds, and gives up once it
// has done nothing for kEngineStall.
constexpr unsigned kEngineShutdownMs = 10000;
constexpr auto kEngineStall = std::chrono::milliseconds(1000);
// How long a run whose outcome was settled before a stop came may take to end as it would have (its last lines,
// a completion mail) before the stop ends it regardless: as long as a stopped run has to unwind.
constexpr auto kSettledGrace = kStopGrace;

// Between the main block and a stop by signal. Never destroyed: the stop may come while the program ends.
struct StopHandOver {
    std::mutex lock;
    std::condition_variable mainDone;
    bool unwound = false;            // the main block has let go of the run after the stop
    bool told = false;               // the line saying so is written
    std::optional<int> finishedCode; // the run had ended before the stop came
    std::chrono::milliseconds extraGrace{0}; // what the run has still to do on a stop (a mail)
};

StopHandOver& HandOver()
{
    static auto* handOver = new StopHandOver;
    return *handOver;
}

// What a run does first when it is stopped, before the line (a discovery writes what it found and ends its
// row). Never destroyed, as the hand-over.
struct StopWindDown {
    std::mutex lock;
    std::function<void()> windDown;
};

StopWindDown& WindDown()
{
    static auto* windDown = new StopWindDown;
    return *windDown;
}

// What a stop does when the run has not unwound within its first second. Never destroyed, as the wind-down.
StopWindDown& Fallback()
{
    static auto* fallback = new StopWindDown;
    return *fallback;
}

void RunStopStep(StopWindDown& step)
{
    std::lock_guard guard(step.lock);
    if (step.windDown)
        step.windDown();
}

void SetStopStep(StopWindDown& step, std::function<void()> function)
{
    std::lock_guard guard(step.lock);
    step.windDown = std::move(function);
}

// What the process has done so far: the bytes it wrote and the processor time it used. The reading itself
// writes nothing and uses next to no time.
struct WorkDone {
    unsigned long long written = 0;
    std::chrono::nanoseconds cpu{0};
};

WorkDone ProcessWorkDone()
{
    WorkDone work;
    if (FILE* io = std::fopen("/proc/self/io", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, io)) {
            if (std::sscanf(line, "wchar: %llu", &work.written) == 1)
                break;
        }
        std::fclose(io);
    }
    timespec cpu{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0)
        work.cpu = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
    return work;
}

// Ends the database engine in order. Waits while the process gets on with it, at most kEngineShutdownMs (and a
// little): the engine's own bound does not hold against a server that stopped answering.
void ShutDownEngine()
{
    struct Done {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([done] {
        platform::FbShutdownEngine(kEngineShutdownMs);
        {
            std::lock_guard guard(done->lock);
            done->done = true;
        }
        done->ended.notify_all();
    }).detach();
    // More processor time than the waiting itself takes in one stall period.
    constexpr auto kBusy = std::chrono::milliseconds(20);
    const auto start = std::chrono::steady_clock::now();
    const auto ceiling = start + std::chrono::milliseconds(kEngineShutdownMs + 200);
    auto lastWork = start;
    WorkDone seen = ProcessWorkDone();
    std::unique_lock guard(done->lock);
    for (;;) {
        const auto until = std::min(ceiling, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (done->ended.wait_until(guard, until, [&] { return done->done; }))
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= ceiling)
            return;
        const WorkDone work = ProcessWorkDone();
        if (work.written != seen.written || work.cpu - seen.cpu >= kBusy) {
            seen = work;
            lastWork = now;
        } else if (now - lastWork >= kEngineStall) {
            return;
        }
    }
}

// On the signal thread: one line, the database calls given up, the engine ended in order, the partial files and
// work folders removed, exit code 1. The line and the cancel go on a thread of their own: a console nobody reads
// or a server that does not answer must not hold the stop. Every console line was flushed as it was written.
[[noreturn]] void StopRun(int signal)
{
    StopHandOver& h = HandOver();
    {
        std::unique_lock guard(h.lock);
        if (!h.finishedCode && RunSettled()) {
            // The run's outcome was in place and told before the stop: it ends as it would have, if it does so
            // within the stop's time.
            h.mainDone.wait_for(guard, kSettledGrace + h.extraGrace, [&] { return h.finishedCode.has_value(); });
        }
        if (h.finishedCode) {
            FlushConsole();
            ::_exit(*h.finishedCode);
        }
    }
    // From here on the run's output files are not put in place, and those it did put there and that a stop takes
    // back are removed: the stop line must not leave a finished-looking file behind.
    StopOutputCommits();
    // Bounded by the run itself; its lines come before the stop line. A settled run that did not end in its time
    // winds down as well: a discovery still trying to write its progress row says that the row was not written.
    RunStopStep(WindDown());
    std::thread([signal, &h] {
        const QString line = QStringLiteral("Stopped by %1.").arg(StopSignalName(signal));
        WriteLastConsoleLog(line);
        {
            std::lock_guard guard(h.lock);
            h.told = true;
        }
        h.mainDone.notify_all();
        // A backup or restore stops between two blocks or service answers and removes what it began; a
        // backup that mails its outcome mails the stop.
        TTNLBackupRestoreCommon::CancelAll(line);
        platform::FbCancelAllOperations();
    }).detach();
    {
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace + h.extraGrace;
        std::unique_lock guard(h.lock);
        if (!h.mainDone.wait_for(guard, kStopGrace, [&] { return h.unwound; })) {
            guard.unlock();
            RunStopStep(Fallback());
            guard.lock();
        }
        h.mainDone.wait_until(guard, deadline, [&] { return h.unwound && h.told; });
    }
    // Whatever the main block is doing now: the attachments are detached and the engine writes its pages.
    ShutDownEngine();
    RemovePartialOutputFiles();
    {
        // The line's thread may not have had its turn yet on a busy machine; a console nobody reads still
        // holds the end no longer than this.
        std::unique_lock guard(h.lock);
        h.mainDone.wait_for(guard, kStopGrace, [&] { return h.told; });
    }
    ::_exit(1);
}

// The end of the main block: after a stop the signal thread ends the process; otherwise the exit pause.
int FinishMain(int code)
{
    StopHandOver& h = HandOver();
    {
        std::lock_guard guard(h.lock);
        if (StopSignal() == 0) {
            h.finishedCode = code;
            h.mainDone.notify_all();
        } else {
            h.unwound = true;
            h.mainDone.notify_all();
        }
    }
    if (StopSignal() != 0) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(kExitPause);
    if (platform::FbEngineCannotClose() || platform::FbEmbeddedServiceActionMayRun()) {
        // Closing the embedded engine now would crash the process (a thread it lost, a backup of its own that a
        // failed run let go of): what was committed is on disk already.
        FlushConsole();
        ::_exit(code);
    }
    return code;
}

} // namespace

void AllowStopTime(std::chrono::milliseconds extra)
{
    StopHandOver& h = HandOver();
    std::lock_guard guard(h.lock);
    h.extraGrace = extra;
}

void SetStopWindDown(std::function<void()> windDown)
{
    SetStopStep(WindDown(), std::move(windDown));
}

void SetStopFallback(std::function<void()> fallback)
{
    SetStopStep(Fallback(), std::move(fallback));
}

void PrepareRun(DastrelRun& run)
{
    run.ScriptFileName = ReadSwitchValue(run.Params, QStringLiteral("script"));

    const QString logFile = ReadSwitchValue(run.Params, QStringLiteral("logfile"));
    run.RunLog->SetLogFilename(ExtractFileName(logFile));
    run.RunLog->SetLogDirectory(ExtractFileDir(logFile));
    // A FIFO would block every line: refused before anything runs. A character device (/dev/null) takes them.
    const QString logPath = run.RunLog->CurrentLogPath(QDateTime::currentDateTime());
    if (!logPath.isEmpty())
        CheckLogTarget(logPath);

    run.ObjectFileName = ReadSwitchValue(run.Params, QStringLiteral("objectfile"));
    run.ScriptExtension = ExtractFileExt(run.ScriptFileName);

    TEventHandler* handler = run.EventHandler.get();
    run.RunLog->OnLogEntry = [handler](TTNLLogFile* sender, const QStringList& texts) {
        handler->DoLogEntry(sender, texts);
    };
    run.Finished = false;

    run.ScriptKind = ScriptKindOf(run.ScriptExtension);
    run.NeedsConnection = KindNeedsConnection(run.ScriptKind);
}

namespace {

// Steps 11 and 12 of the main block. Returns whether the job succeeded.
bool RunScript(DastrelRun& run)
{
    if (run.ScriptKind == TScriptKind::Unknown) {
        WriteConsoleLog(
            QStringLiteral("ERROR: Unsupported Tarnel script file extension (%1).").arg(run.ScriptExtension));
        run.Finished = true;
        return false;
    }
    if (run.NeedsConnection)
        ConnectSession(*run.Session);
    switch (run.ScriptKind) {
    case TScriptKind::Unknown:
        break;
    case TScriptKind::Backup:
        RunBackupScript(run, run.ScriptFileName);
        break;
    case TScriptKind::HostDiscovery:
        RunHostDiscoveryScript(run, run.ScriptFileName, run.ObjectFileName);
        break;
    case TScriptKind::QueryCollection:
        RunQueryCollectionScript(run, run.ScriptFileName);
        break;
    case TScriptKind::SQLScript:
        RunSQLScript(run, run.ScriptFileName);
        break;
    }
    while (!run.Finished)
        std::this_thread::sleep_for(kFinishedPoll);
    return !run.Failed;
}

} // namespace

int DastrelMain(const Parameters& params)
{
    // Held for the run and never waited on: runs may overlap, as they always could.
    std::optional<platform::NamedMutex> mutex;
    try {
        mutex.emplace(QStringLiteral("TNLV3-Dastrel"));
    } catch (const Exception&) {
        // Without a runtime folder the name cannot be held; the run itself does not need it.
    }

    if (params.isEmpty() || (params.size() == 1 && params[0] == QLatin1String("/?"))) {
        WriteConsole((UsageText() + QLatin1Char('\n')).toLocal8Bit());
        return 0;
    }
    SetStopHandler(StopRun);
    SetLeftoversReport([](const QString& line) { WriteConsoleLog(line); });

    DastrelRun run;
    run.Params = params;
    run.EventHandler = std::make_unique<TEventHandler>();
    run.Session = std::make_unique<TTarnelDB>();
    run.RunLog = std::make_unique<TTNLLogFile>();

    bool succeeded = false;
    std::optional<QString> escaped;
    try {
        PrepareSession(*run.Session, run.Params);
        PrepareRun(run);
        succeeded = RunScript(run);
    } catch (const EAbort&) {
        escaped = QString();
    } catch (const std::exception& e) {
        escaped = ExceptionMessage(e);
    } catch (...) {
        escaped = QStringLiteral("Unknown error");
    }

    // Freed in this order; nothing may call the sink once it is gone.
    run.RunLog->OnLogEntry = nullptr;
    if (TDBConnectionPool* pool = run.Session->GetConnectionPool())
        pool->OnStatus = nullptr;
    run.EventHandler.reset();
    try {
        // Freeing the session disconnects it; disconnecting first lets a failure reach the console.
        run.Session->Disconnect();
    } catch (const std::exception& e) {
        if (!escaped)
            escaped = ExceptionMessage(e);
    }
    run.Session.reset();
    run.RunLog.reset();

    if (escaped) {
        if (!escaped->isEmpty())
            WriteConsoleLog(ShortenParseError(*escaped));
        succeeded = false;
    }

    return FinishMain(succeeded ? 0 : 1);
}

} // namespace tarnel::dastrel
