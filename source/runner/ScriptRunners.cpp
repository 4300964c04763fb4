#include "DastrelRun.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Exceptions.h"

namespace tarnel::dastrel {

namespace {

// Marks the run finished however the runner leaves.
struct FinishOnExit {
    DastrelRun& run;
    ~FinishOnExit() { run.Finished = true; }
};

[[noreturn]] void NotInThisBuild(const char* what)
{
    throw ETarnelError(
        QStringLiteral("ERROR: %1 are not supported by this build of Dastrel yet.").arg(QLatin1String(what)));
}

} // namespace

void RunBackupScript(DastrelRun& run, const QString& scriptFileName)
{
    // The script names its own server, database and credentials; the session is not used.
    FinishOnExit finish{run};
    TTNLDBBackup backup;
    TEventHandler* handler = run.EventHandler.get();
    backup.OnStatus = [handler](QObject* sender, const QString& text) { handler->DoStatus(sender, text); };
    backup.LoadFromFile(scriptFileName);
    // A backup that failed without raising (its archive could not be written) still fails the run.
    if (!backup.Execute())
        run.Failed = true;
}

void RunHostDiscoveryScript(DastrelRun& run, const QString&, const QString&)
{
    FinishOnExit finish{run};
    NotInThisBuild("Host discovery scripts (.xhd)");
}

void RunQueryCollectionScript(DastrelRun& run, const QString&)
{
    FinishOnExit finish{run};
    NotInThisBuild("Query collection scripts (.eqc)");
}

void RunSQLScript(DastrelRun& run, const QString&)
{
    FinishOnExit finish{run};
    NotInThisBuild("SQL scripts (.sql)");
}

} // namespace tarnel::dastrel
