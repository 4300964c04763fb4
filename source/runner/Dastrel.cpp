#include "DastrelConsole.h"
#include "DastrelRun.h"
#include "DastrelSession.h"

#include "Process/NamedMutex.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Files.h"

#include <chrono>
#include <optional>
#include <thread>

namespace tarnel::dastrel {

namespace {

constexpr auto kFinishedPoll = std::chrono::milliseconds(500);
constexpr auto kExitPause = std::chrono::milliseconds(2000);

} // namespace

void PrepareRun(DastrelRun& run)
{
    run.ScriptFileName = ReadSwitchValue(run.Params, QStringLiteral("script"));

    const QString logFile = ReadSwitchValue(run.Params, QStringLiteral("logfile"));
    run.RunLog->SetLogFilename(ExtractFileName(logFile));
    run.RunLog->SetLogDirectory(ExtractFileDir(logFile));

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

    std::this_thread::sleep_for(kExitPause);
    return succeeded ? 0 : 1;
}

} // namespace tarnel::dastrel
