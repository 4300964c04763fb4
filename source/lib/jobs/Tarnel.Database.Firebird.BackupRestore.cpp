// What the backup and the restore share: backup file entries, status and log lines, and the stop of runs under way.
#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "Tarnel.Database.Firebird.BackupRestore.Server.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Files.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.Strings.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <mutex>
#include <set>

namespace tarnel {

using platform::FbService;

QString TBackupFileEntry::text() const
{
    return size ? QStringLiteral("%1=%2").arg(path, QString::number(*size)) : path;
}

QStringList DistinctFileNames(const QStringList& names)
{
    QSet<QString> used;
    used.reserve(names.size());
    QHash<QString, int> nextNumber; // per name taken twice: the number to try next
    QStringList result;
    result.reserve(names.size());
    for (const QString& name : names) {
        QString unique = name;
        if (used.contains(unique)) {
            const QString stem = ChangeFileExt(name, QString());
            const QString ext = ExtractFileExt(name);
            int& n = nextNumber[name];
            n = std::max(n, 2);
            do
                unique = stem + QLatin1Char('-') + QString::number(n++) + ext;
            while (used.contains(unique));
        }
        used.insert(unique);
        result << unique;
    }
    return result;
}

std::vector<TBackupFileEntry> ParseFileSizes(const QStringList& list)
{
    std::vector<TBackupFileEntry> entries;
    entries.reserve(static_cast<size_t>(list.size()));
    for (const QString& item : list) {
        TBackupFileEntry entry;
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        if (eq < 0) {
            entry.path = item;
        } else {
            entry.path = item.left(eq);
            // A size beyond 32 bits is no size: cutting it would make a much smaller volume than asked.
            entry.size = TryStrToInt(item.mid(eq + 1));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---------------------------------------------------------------------------------------------------------

TTNLBackupRestoreCommon::TTNLBackupRestoreCommon(QObject* owner) : QObject(owner) {}

TTNLBackupRestoreCommon::~TTNLBackupRestoreCommon() = default;

QString TTNLBackupRestoreCommon::LogLine(const QString& text)
{
    return QStringLiteral("%1: %2").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss:zzz")), text);
}

void TTNLBackupRestoreCommon::DoStatus(const QString& text)
{
    QString shortened = text;
    const qsizetype at = shortened.indexOf(QLatin1String("gbak: "), 0, Qt::CaseInsensitive);
    if (at >= 0)
        shortened.remove(at, 6);
    WriteLogLine(LogFileName, LogLine(shortened));
    if (OnStatus)
        OnStatus(this, shortened);
}

void TTNLBackupRestoreCommon::DoProgress(int progress, int progressMax)
{
    if (OnProgress)
        OnProgress(this, progress, progressMax);
}

void TTNLBackupRestoreCommon::WriteLogLine(const QString& fileName, const QString& line)
{
    if (!WriteLogFile || fileName.isEmpty())
        return;
    // A log file that cannot be written (a FIFO in its place included) never holds up the backup.
    AppendWholeLine(fileName, (line + QStringLiteral("\r\n")).toUtf8());
}

void TTNLBackupRestoreCommon::PumpMessage()
{
    if (QCoreApplication::instance() && QCoreApplication::instance()->thread() == QThread::currentThread())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 0);
}

namespace {

struct RunningJobs {
    std::mutex lock;
    std::set<TTNLBackupRestoreCommon*> jobs;
};

RunningJobs& Running()
{
    static auto* running = new RunningJobs; // never destroyed: a stop may come while the process ends
    return *running;
}

} // namespace

TTNLBackupRestoreCommon::CancelScope::CancelScope(TTNLBackupRestoreCommon& c) : owner(c)
{
    RunningJobs& r = Running();
    std::lock_guard guard(r.lock);
    r.jobs.insert(&owner);
}

TTNLBackupRestoreCommon::CancelScope::~CancelScope()
{
    {
        RunningJobs& r = Running();
        std::lock_guard guard(r.lock);
        r.jobs.erase(&owner);
        owner.m_stopReason.clear();
    }
    owner.m_cancelled.store(false);
}

void TTNLBackupRestoreCommon::CancelAll(const QString& reason)
{
    RunningJobs& r = Running();
    std::lock_guard guard(r.lock);
    for (TTNLBackupRestoreCommon* job : r.jobs) {
        job->m_stopReason = reason;
        job->Cancel();
    }
}

QString TTNLBackupRestoreCommon::StopReason() const
{
    RunningJobs& r = Running();
    std::lock_guard guard(r.lock);
    return m_stopReason;
}

void TTNLBackupRestoreCommon::CheckCancelled() const
{
    if (CancelRequested())
        throw EAbort();
}

void TTNLBackupRestoreCommon::ReadServiceOutput(FbService& service)
{
    // Read to the end even without a listener, so the server is never left blocked on a full pipe; the
    // waits are short so a cancel is seen while the server is quiet.
    for (;;) {
        PumpMessage();
        CheckCancelled();
        const FbService::Poll p = service.pollLine(1);
        if (PassServiceLine(*this, p.kind, p.line))
            break;
    }
}

void TTNLBackupRestoreCommon::CheckSettings()
{
    if (BackupFiles.isEmpty())
        throw ETarnelError(QStringLiteral("No backup files assigned"));
    if (Login.Database.isEmpty())
        throw ETarnelError(QStringLiteral("No database name assigned"));
}

QString TTNLBackupRestoreCommon::ErrorStatus(const QString& message, QString (*clean)(const QString&))
{
    const QString cleaned = clean(message);
    DoStatus(QStringLiteral("Error: %1").arg(cleaned));
    return cleaned;
}

void TTNLBackupRestoreCommon::ZipProgress(int64_t done, int64_t total)
{
    DoProgress(total > 0 ? static_cast<int>(done * 100 / total) : 0, 100);
}

void TTNLBackupRestoreCommon::AssignFromSession(const TTarnelDB* session)
{
    if (!session)
        return;
    Login = session->Login;
}

bool TTNLBackupRestoreCommon::IsLocalServer() const
{
    return Login.Server.isEmpty() || Login.Server.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
           || Login.Server == QLatin1String("127.0.0.1") || Login.Server == QLatin1String("::1");
}

} // namespace tarnel
