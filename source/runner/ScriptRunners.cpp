#include "DastrelRun.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"
#include "Tarnel.StopSignals.h"

namespace tarnel::dastrel {

namespace {

// A SQL script is read whole; anything larger is no script of ours.
constexpr qint64 kMaxScriptBytes = 256 * 1024 * 1024;

// Marks the run finished however the runner leaves.
struct FinishOnExit {
    DastrelRun& run;
    ~FinishOnExit() { run.Finished = true; }
};

// The script's lines joined with line feeds; UTF-8, or Windows-1252 when it is not valid UTF-8. Regular
// files only: a FIFO would block the run and a device would never end.
QString ReadScriptText(const QString& fileName)
{
    QString text = DecodeFileText(ReadLimitedFile(fileName, kMaxScriptBytes));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

} // namespace

QString ShortenParseError(const QString& text)
{
    static const QLatin1String prefix("PARSE ERROR: ");
    if (text.size() <= kMaxStatementChars || !text.startsWith(prefix) || !text.endsWith(QLatin1Char(']')))
        return text;
    // The statement follows the first " line <n> [": the error text before it is the server's, and short.
    qsizetype start = -1;
    for (qsizetype at = text.indexOf(QLatin1String(" line "), prefix.size()); at >= 0;
         at = text.indexOf(QLatin1String(" line "), at + 1)) {
        qsizetype i = at + 6;
        while (i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'))
            ++i;
        if (i > at + 6 && QStringView(text).mid(i, 2) == QLatin1String(" [")) {
            start = i + 2;
            break;
        }
    }
    if (start < 0)
        return text;
    const qsizetype length = text.size() - 1 - start;
    if (length <= kMaxStatementChars)
        return text;
    return text.left(start + kMaxStatementChars)
           + QStringLiteral("... (statement cut, %1 characters in all)]").arg(length);
}

void RunBackupScript(DastrelRun& run, const QString& scriptFileName)
{
    // The script names its own server, database and credentials; the session is not used.
    FinishOnExit finish{run};
    TTNLDBBackup backup;
    TEventHandler* handler = run.EventHandler.get();
    backup.OnStatus = [handler](QObject* sender, const QString& text) { handler->DoStatus(sender, text); };
    backup.LoadFromFile(scriptFileName);
    // Stopped by a signal, it mails the stop before the run ends; held by a server that stopped answering, the
    // stop mails it.
    if (backup.SMTPSendEmailOnCompletion)
        AllowStopTime(std::chrono::milliseconds(TTNLDBBackup::kStopMailTimeLimitMs + 500));
    SetStopFallback([&backup] { backup.MailStopUnlessSent(); });
    // Declared after the backup: no stop reaches it once it is going.
    struct ClearFallback {
        ~ClearFallback() { SetStopFallback({}); }
    } clearFallback;
    // A backup that failed without raising (its archive could not be written, its test restore failed) still
    // fails the run, its reason the last line.
    if (!backup.Execute())
        throw ETarnelError(backup.ErrorMessage());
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
            handler->DoStatus(sender, ShortenParseError(text));
        };
        connection = run.Session->GetConnection();
        connection->ExecScript(script, QStringLiteral("^"));
        // A stop that comes during the commit lets it end, and the run with it: a commit that is cut off
        // leaves no telling what it applied. One that came first rolls the script back.
        if (!SettleRun())
            throw EAbort();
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
