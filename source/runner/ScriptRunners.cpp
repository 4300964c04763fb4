#include "DastrelRun.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"

#include <QFile>

namespace tarnel::dastrel {

namespace {

// A SQL script is read whole; anything larger is no script of ours.
constexpr qint64 kMaxScriptBytes = 256 * 1024 * 1024;

// Marks the run finished however the runner leaves.
struct FinishOnExit {
    DastrelRun& run;
    ~FinishOnExit() { run.Finished = true; }
};

// The script's lines joined with line feeds; UTF-8, or Windows-1252 when it is not valid UTF-8.
QString ReadScriptText(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, file.errorString()));
    if (file.size() > kMaxScriptBytes)
        throw EFileError(QStringLiteral("Cannot open file \"%1\". The file is larger than %2 bytes.")
                             .arg(fileName)
                             .arg(kMaxScriptBytes));
    QString text = DecodeFileText(file.read(kMaxScriptBytes));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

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

void RunQueryCollectionScript(DastrelRun& run, const QString&)
{
    FinishOnExit finish{run};
    NotInThisBuild("Query collection scripts (.eqc)");
}

void RunSQLScript(DastrelRun& run, const QString& scriptFileName)
{
    FinishOnExit finish{run};
    TBaseDBConnection* connection = nullptr;
    try {
        const QString script = ReadScriptText(scriptFileName);
        TEventHandler* handler = run.EventHandler.get();
        // The statements and the parse-error line reach the console through the pool's status.
        run.Session->GetConnectionPool()->OnStatus = [handler](QObject* sender, const QString& text) {
            handler->DoStatus(sender, text);
        };
        connection = run.Session->GetConnection();
        connection->ExecScript(script, QStringLiteral("^"));
        connection->Commit();
    } catch (...) {
        // Nothing of a failed script stays applied. Before the connection was taken nothing ran; a failing
        // rollback must not hide the script's own error, which is the one reported.
        if (connection) {
            try {
                connection->Rollback();
            } catch (const std::exception&) {
            }
        }
        throw;
    }
}

} // namespace tarnel::dastrel
