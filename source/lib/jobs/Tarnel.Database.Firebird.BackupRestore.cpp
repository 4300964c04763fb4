#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "Tarnel.Database.Firebird.BackupRestore.Zip.h"
#include "FirebirdClient/FbAttachment.h"
#include "FirebirdClient/FbService.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Files.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.OutputFile.h"
#include "Tarnel.Strings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

using platform::FbParamBlock;
using platform::FbService;

namespace {

// A folder of our own for files the server writes or reads: created exclusively (never a guessed name),
// open to the server's group, removed with everything in it when the object goes.
// The highest number a kept volume's name takes beside older ones of the same name.
constexpr int kMaxKeptVolumeNumber = 1000;

class ServerWorkFolder {
public:
    explicit ServerWorkFolder(const QString& prefix) : m_folder(GetTempDirectory(), prefix)
    {
        m_path = m_folder.path();
        const QByteArray templ = QFile::encodeName(m_path);
        // The server runs as its own user; its group may enter, read and write. Without the right to
        // hand the folder to that group (an ordinary user outside it) the folder stays ours alone.
        if (const group* gr = getgrnam("firebird")) {
            if (chown(templ.constData(), static_cast<uid_t>(-1), gr->gr_gid) == 0)
                chmod(templ.constData(), 02770);
        }
    }
    ~ServerWorkFolder() = default;
    ServerWorkFolder(const ServerWorkFolder&) = delete;
    ServerWorkFolder& operator=(const ServerWorkFolder&) = delete;

    const QString& path() const { return m_path; }
    QString filePath(const QString& name) const { return m_path + QLatin1Char('/') + name; }
    // Keeps the folder and its files (nothing is removed when the object goes).
    void release()
    {
        m_folder.release();
        m_path.clear();
    }
    void remove()
    {
        m_folder.remove();
        m_path.clear();
    }

private:
    TWorkFolder m_folder; // also removed by a stop
    QString m_path;
};

// Creates a volume file before the server writes it, so its mode does not depend on any umask: readable
// by us alone, or by the local server's group too when the server's user writes it. Best effort: where
// the file cannot be made so, the server makes it as before. Returns whether the file was made here.
bool CreateVolumeFile(const QString& path, std::optional<gid_t> serverGroup)
{
    const QByteArray native = QFile::encodeName(path);
    // An old volume of the same name goes first; a link in its place is removed, never followed.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return false;
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = serverGroup ? ::fchown(fd, static_cast<uid_t>(-1), *serverGroup) == 0 && ::fchmod(fd, 0660) == 0
                                : ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!ok)
        ::unlink(native.constData());
    return ok;
}

// The group through which a server on this machine writes: the database file's, else the server's own.
std::optional<gid_t> LocalServerGroup(const QString& database)
{
    struct stat st {};
    if (::stat(QFile::encodeName(database).constData(), &st) == 0)
        return st.st_gid;
    if (const group* gr = getgrnam("firebird"))
        return gr->gr_gid;
    return std::nullopt;
}

// One answer of a running action: a line goes to the status when a status handler listens, and so does the
// empty line that ends the output. True at that end.
bool PassServiceLine(TTNLBackupRestoreCommon& owner, FbService::Poll::Kind kind, const QString& line)
{
    if (kind == FbService::Poll::Kind::NothingYet)
        return false;
    if (owner.OnStatus)
        owner.DoStatus(line);
    return kind == FbService::Poll::Kind::End;
}

bool IsArchiveName(const QString& path)
{
    const QString ext = ExtractFileExt(path);
    return ext == QLatin1String(".gbkz") || ext == QLatin1String(".fbkz") || ext == QLatin1String(".zip");
}

// Moves a file to a name that is not taken yet; across file systems by a checked copy, whose partial target
// is removed when it fails (a full disk), the source then staying where it was.
bool MoveFileNoReplace(const QString& from, const QString& to)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    const int in = ::open(src.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += std::max<ssize_t>(w, 0);
        }
        if (!ok)
            break;
    }
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) {
        ::unlink(dst.constData());
        return false;
    }
    ::unlink(src.constData());
    return true;
}

QString TestRestoreFailure(const QString& errorMessage)
{
    return QStringLiteral("Test restore failed with the error message: %1").arg(errorMessage);
}

void DropDatabase(const QString& server, int port, const QString& user, const QString& password, const QString& path)
{
    platform::FbLoginParams login;
    login.server = server;
    login.port = port;
    login.database = path;
    login.user = user;
    login.password = password;
    platform::FbAttachment db;
    db.attach(login);
    db.dropDatabase();
}

} // namespace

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

// ---------------------------------------------------------------------------------------------------------

TTNLDBRestore::TTNLDBRestore(QObject* owner) : TTNLBackupRestoreCommon(owner)
{
    WriteLogFile = false;
}

void TTNLDBRestore::DecompressFile(const QString& zipFile, const QString& destDir, QStringList& files)
{
    DoStatus(QStringLiteral("Decompressing"));
    struct ProgressReset {
        TTNLDBRestore* self;
        ~ProgressReset() { self->DoProgress(0, 0); }
    } reset{this};

    TArchiveItemReader archive(zipFile);
    files.clear();
    for (int64_t i = 0; i < archive.ItemCount(); ++i) {
        archive.Open(i);
        const QString stored = archive.ItemName();
        // Paths inside the archive are not recreated: the base name alone, and never one that names a folder.
        QString base = stored;
        base.replace(QLatin1Char('\\'), QLatin1Char('/'));
        base = ExtractFileName(base);
        if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
            throw ETarnelError(QStringLiteral("Invalid archive item name (%1)").arg(stored));
        const QString target = AddTrailingBackslash(destDir) + base;

        // Exclusive: two items with one base name must not overwrite each other.
        const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0)
            throw ETarnelError(
                QStringLiteral("Cannot create %1: %2").arg(target, QString::fromLocal8Bit(strerror(errno))));
        files << target;
        QFile out;
        if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw ETarnelError(QStringLiteral("Cannot write %1").arg(target));
        }
        // Read to the item's end, where its CRC and sizes are checked.
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        while (const size_t n = archive.Read(buffer.data(), static_cast<size_t>(buffer.size()))) {
            if (out.write(buffer.constData(), static_cast<qint64>(n)) != static_cast<qint64>(n))
                throw ETarnelError(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
            ZipProgress(static_cast<int64_t>(archive.Done()), static_cast<int64_t>(archive.ItemSize()));
            PumpMessage();
            CheckCancelled();
        }
        if (!out.flush())
            throw ETarnelError(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
    }
}

void TTNLDBRestore::FeedServiceInput(FbService& service, TArchiveItemReader& item)
{
    struct ProgressReset {
        TTNLDBRestore* self;
        ~ProgressReset() { self->DoProgress(0, 0); }
    } reset{this};
    QByteArray input;
    uint32_t requested = 0;
    for (;;) {
        PumpMessage();
        CheckCancelled();
        // What the server asked for last time; an empty answer tells it the backup has ended.
        const bool send = requested > 0;
        if (send) {
            input.resize(std::min<qsizetype>(requested, FbService::kMaxInputChunk));
            input.resize(static_cast<qsizetype>(item.Read(input.data(), static_cast<size_t>(input.size()))));
            ZipProgress(static_cast<int64_t>(item.Done()), static_cast<int64_t>(item.ItemSize()));
        }
        const FbService::InputPoll p = service.pollWithInput(input, send, 1);
        requested = p.requested;
        if (PassServiceLine(*this, p.kind, p.line))
            break;
    }
    // The server stops asking once it has what it needs; the rest of the item is read all the same, as its
    // CRC and sizes are checked only at its end.
    input.resize(FbService::kMaxInputChunk);
    while (item.Read(input.data(), static_cast<size_t>(input.size())) > 0) {
        ZipProgress(static_cast<int64_t>(item.Done()), static_cast<int64_t>(item.ItemSize()));
        PumpMessage();
        CheckCancelled();
    }
}

void TTNLDBRestore::Execute(const QString& logFileName)
{
    LogFileName = logFileName;
    THourGlassGuard hourGlass;
    CancelScope cancelScope(*this);
    FbService service;
    std::optional<ServerWorkFolder> unpacked;
    std::optional<TArchiveItemReader> streamed;

    auto cleanUp = [&] {
        DoStatus(QStringLiteral("Complete."));
        streamed.reset();
        // The unpacked files go with their private folder; backup files named directly stay.
        unpacked.reset();
        try {
            service.detach();
        } catch (const std::exception&) {
            // The service's own error has been reported already, or there is nothing left to detach.
        }
    };

    try {
        DoStatus(QStringLiteral("Restore Started"));
        service.attach(Login.Server, Login.Port, Login.Username, Login.Password);

        QStringList backupFiles;
        if (!BackupFiles.isEmpty() && IsArchiveName(BackupFiles.first())) {
            // The server reads one backup file through its input as it is unpacked; several are unpacked
            // into a private folder first, as the input takes only one.
            streamed.emplace(BackupFiles.first());
            if (streamed->ItemCount() == 1) {
                DoStatus(QStringLiteral("Decompressing"));
                streamed->Open(0);
                // Inflated while the server restores what it has.
                streamed->ReadAhead(4 << 20);
            } else {
                streamed.reset();
                unpacked.emplace(QStringLiteral("~tnlrstzip"));
                DecompressFile(BackupFiles.first(), unpacked->path(), backupFiles);
            }
        } else {
            for (const TBackupFileEntry& entry : ParseFileSizes(BackupFiles)) {
                if (!entry.path.isEmpty())
                    backupFiles << (IsLocalServer() ? QFileInfo(entry.path).absoluteFilePath() : entry.path);
            }
        }
        m_restoredFiles = backupFiles;

        FbParamBlock request(0);
        request.addTag(isc_action_svc_restore);
        if (streamed)
            request.addServiceString(isc_spb_bkp_file, QStringLiteral("stdin"));
        for (const QString& file : backupFiles)
            request.addServiceString(isc_spb_bkp_file, file);
        for (const TBackupFileEntry& target : ParseFileSizes(RestoreFiles)) {
            const QString path =
                IsLocalServer() && !target.path.isEmpty() ? QFileInfo(target.path).absoluteFilePath() : target.path;
            request.addServiceString(isc_spb_dbname, path);
            if (!target.path.isEmpty() && target.size)
                request.addServiceInt(isc_spb_res_length, static_cast<uint32_t>(*target.size));
        }
        request.addTag(isc_spb_verbose);
        if (PageSize > 0)
            request.addServiceInt(isc_spb_res_page_size, static_cast<uint32_t>(PageSize));
        request.addServiceInt(isc_spb_options, RestoreOptions.bits);
        service.start(request);
        if (streamed)
            FeedServiceInput(service, *streamed);
        else
            ReadServiceOutput(service);
    } catch (const std::exception& e) {
        ErrorStatus(ExceptionMessage(e), StripControlChars);
        cleanUp();
        throw;
    }
    cleanUp();
}

// ---------------------------------------------------------------------------------------------------------

TTNLDBBackup::TTNLDBBackup(QObject* owner) : TTNLBackupRestoreCommon(owner), m_mailSettings(new TSendMail(this)) {}

QString TTNLDBBackup::FileNameTime(const QDateTime& when)
{
    return when.toString(QStringLiteral("yyyy.MM.dd HH.mm.ss.zzz"));
}

QStringList TTNLDBBackup::KeepVolumes(const QString& baseName)
{
    // Beside where the archive was meant to go: B + "-" + the volume's name, with "-2", "-3", ... before the
    // extension when a volume kept by an earlier run has that name (it may be the only backup there is).
    QStringList kept;
    for (TBackupFileEntry& volume : m_volumes) {
        const QString name = baseName + QLatin1Char('-') + ExtractFileName(volume.path);
        for (int n = 1; n <= kMaxKeptVolumeNumber; ++n) {
            const QString target = n == 1 ? name
                                          : ChangeFileExt(name, QString()) + QLatin1Char('-') + QString::number(n)
                                                + ExtractFileExt(name);
            if (MoveFileNoReplace(volume.path, target)) {
                volume.path = target;
                break;
            }
            if (errno != EEXIST)
                break;
        }
        // No server reads a kept volume again: ours alone.
        QFile::setPermissions(volume.path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        kept << volume.path;
    }
    return kept;
}

struct TTNLDBBackup::TBackupRun {
    std::optional<ServerWorkFolder> work;
    QString baseName;
    QString archive;
    // Volume files made before the server wrote them.
    QStringList created;
    // The archive being written while the server writes the volumes, or why there is none.
    std::optional<TBackupArchive> builder;
    bool archiveRefused = false;
    QString archiveError;
};

void TTNLDBBackup::BuildVolumes(const std::vector<TBackupFileEntry>& entries, const QString& stamp, TBackupRun& run)
{
    if (ZipBackup)
        run.work.emplace(QStringLiteral("~tnlbck"));

    // Entries with one file name get distinct volumes in the work folder.
    QStringList zipNames;
    if (ZipBackup) {
        for (const TBackupFileEntry& entry : entries)
            zipNames << ChangeFileExt(ExtractFileName(entry.path), QStringLiteral(".fbk"));
        zipNames = DistinctFileNames(zipNames);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        TBackupFileEntry volume;
        volume.size = entries[i].size;
        if (ZipBackup) {
            volume.path = run.work->filePath(zipNames[static_cast<qsizetype>(i)]);
        } else {
            QString path = ChangeFileExt(entries[i].path, QStringLiteral(".fbk"));
            if (UseDateTimeAsFilename)
                path = ChangeFileExt(path, QString()) + QLatin1Char('-') + stamp + QStringLiteral(".fbk");
            if (IsLocalServer())
                path = QFileInfo(path).absoluteFilePath();
            volume.path = path;
        }
        m_volumes.push_back(volume);
    }

    const QString first = entries.front().path;
    if (ZipBackup) {
        run.baseName = ExtractFilePath(first) + ExtractFileNameOnly(first);
        if (UseDateTimeAsFilename)
            run.baseName += QLatin1Char('-') + stamp;
    } else {
        run.baseName = ChangeFileExt(m_volumes.front().path, QString());
    }
    LogFileName = run.baseName + QStringLiteral(".log");
    run.archive = run.baseName + QStringLiteral(".fbkz");
    const QString archiveDir = ExtractFilePath(run.archive);
    if (!archiveDir.isEmpty() && !QDir(archiveDir).exists())
        QDir().mkpath(archiveDir);

    // Paths of a server elsewhere are not ours to make.
    if (!IsLocalServer())
        return;
    std::optional<gid_t> serverGroup;
    if (!Login.Server.isEmpty()) {
        serverGroup = LocalServerGroup(Login.Database);
        if (!serverGroup)
            return;
    }
    for (const TBackupFileEntry& volume : m_volumes) {
        if (CreateVolumeFile(volume.path, serverGroup))
            run.created << volume.path;
    }
}

void TTNLDBBackup::WriteLogHeader(const QDateTime& start)
{
    QFile::remove(LogFileName);
    WriteLogLine(LogFileName, QStringLiteral("# Tarnel Database Backup Log"));
    WriteLogLine(LogFileName, QStringLiteral("# ") + DefaultDateTimeText(start));
    WriteLogLine(LogFileName, QString());
    DoStatus(QStringLiteral("Backup Started"));
}

void TTNLDBBackup::StartArchive(TBackupRun& run)
{
    if (!ZipBackup)
        return;
    // Something that is no regular file under the archive's name is never replaced.
    if (!TZipWriter::CanReplace(run.archive)) {
        run.archiveRefused = true;
        return;
    }
    try {
        run.builder.emplace(run.archive, CancelFlag());
    } catch (const std::exception& e) {
        // Reported where the compression would have been, after the backup that is kept.
        run.archiveError = ExceptionMessage(e);
    }
}

void TTNLDBBackup::RunBackupService(TBackupRun& run)
{
    FbService service;
    try {
        service.attach(Login.Server, Login.Port, Login.Username, Login.Password);
        FbParamBlock request(0);
        request.addTag(isc_action_svc_backup);
        request.addServiceString(isc_spb_dbname, Login.Database);
        for (const TBackupFileEntry& volume : m_volumes) {
            request.addServiceString(isc_spb_bkp_file, volume.path);
            if (volume.size)
                request.addServiceInt(isc_spb_bkp_length, static_cast<uint32_t>(*volume.size));
        }
        request.addTag(isc_spb_verbose);
        request.addServiceInt(isc_spb_options, BackupOptions.bits);
        service.start(request);
        // A single volume is compressed while the server writes it; the server writes several volumes
        // out of order (each one's header first), so they are compressed once it has finished.
        if (run.builder && m_volumes.size() == 1)
            run.builder->Follow({m_volumes.front().path, ExtractFileName(m_volumes.front().path)});
        ReadServiceOutput(service);
    } catch (...) {
        // The archive of a backup that failed is no archive.
        run.builder.reset();
        try {
            service.detach();
        } catch (const std::exception&) {
            // The service's error is the one to report.
        }
        // Neither is what the server wrote of it.
        for (const QString& path : run.created)
            QFile::remove(path);
        throw;
    }
    if (run.builder)
        run.builder->ServerDone();
    service.detach();
}

QString TTNLDBBackup::CompressFiles(TBackupRun& run)
{
    DoStatus(QStringLiteral("Compressing"));
    struct ProgressReset {
        TTNLDBBackup* self;
        ~ProgressReset() { self->DoProgress(0, 0); }
    } reset{this};

    bool refused = run.archiveRefused;
    QString failure = run.archiveError;
    if (run.builder) {
        std::vector<TBackupArchive::Volume> volumes;
        for (const TBackupFileEntry& volume : m_volumes)
            volumes.push_back({volume.path, ExtractFileName(volume.path)});
        try {
            refused = !run.builder->Complete(volumes, [this](int percent) {
                DoProgress(percent, 100);
                PumpMessage();
            });
        } catch (const EAbort&) {
            throw;
        } catch (const std::exception& e) {
            failure = ExceptionMessage(e);
        }
        run.builder.reset();
    }
    if (refused) {
        DoStatus(QStringLiteral("Zip File already exists."));
        DoStatus(QStringLiteral("TNL: Backup *FAILED*"));
        return QStringLiteral("Zip File already exists.");
    }
    if (!failure.isEmpty())
        return ErrorStatus(failure);
    return {};
}

QString TTNLDBBackup::ZipOrKeepVolumes(TBackupRun& run)
{
    if (!ZipBackup)
        return {};
    const QString zipError = CompressFiles(run);
    if (zipError.isEmpty()) {
        m_archiveFileName = run.archive;
        for (const TBackupFileEntry& volume : m_volumes)
            QFile::remove(volume.path);
        return {};
    }
    // The volumes are the only backup there is: they are kept beside the archive's name where there is room.
    QStringList kept;
    QStringList stranded;
    for (const QString& path : KeepVolumes(run.baseName))
        (path.startsWith(run.work->path() + QLatin1Char('/')) ? stranded : kept) << path;
    if (!kept.isEmpty())
        DoStatus(QStringLiteral("Backup files kept: %1").arg(kept.join(QStringLiteral(", "))));
    // What could not leave the work folder goes with it: the run failed, and nothing is left in TMPDIR.
    if (!stranded.isEmpty())
        DoStatus(QStringLiteral("Backup files removed, there is no room to keep them: %1")
                     .arg(stranded.join(QStringLiteral(", "))));
    return zipError;
}

bool TTNLDBBackup::Execute()
{
    CheckSettings();
    const std::vector<TBackupFileEntry> entries = ParseFileSizes(BackupFiles);
    // Without a name a volume, its archive and its log would be hidden files named only by an extension.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (ExtractFileNameOnly(entries[i].path).isEmpty())
            throw ETarnelError(QStringLiteral("Backup file %1 has no file name (%2)")
                                   .arg(i)
                                   .arg(BackupFiles[static_cast<qsizetype>(i)]));
    }
    THourGlassGuard hourGlass;
    CancelScope cancelScope(*this);
    const QDateTime start = QDateTime::currentDateTime();
    m_volumes.clear();
    m_archiveFileName.clear();
    m_errorMessage.clear();
    LogFileName.clear();
    m_mailTaken = false;

    TBackupRun run;
    QString errorMessage;
    std::exception_ptr raised;
    bool aborted = false;
    QString stopReason;
    bool succeeded = false;
    bool testRestored = false;
    // A run stopped by a signal removes the volumes a server here is writing (the archive's writer guards its
    // own temporary file).
    std::vector<std::unique_ptr<TPartialOutputGuard>> partial;
    try {
        BuildVolumes(entries, FileNameTime(start), run);
        if (IsLocalServer())
            for (const TBackupFileEntry& volume : m_volumes)
                partial.push_back(std::make_unique<TPartialOutputGuard>(volume.path));
        WriteLogHeader(start);
        RemoveLeftovers(entries);
        StartArchive(run);
        RunBackupService(run);
        partial.clear();
        errorMessage = ZipOrKeepVolumes(run);
        run.work.reset();
        succeeded = errorMessage.isEmpty();
        if (TestBackup && succeeded)
            testRestored = TestRestore(errorMessage);
    } catch (const std::exception& e) {
        aborted = dynamic_cast<const EAbort*>(&e) != nullptr;
        if (aborted)
            stopReason = StopReason();
        errorMessage = ErrorStatus(stopReason.isEmpty() ? ExceptionMessage(e) : stopReason);
        raised = std::current_exception();
        succeeded = false;
    }
    run.builder.reset();
    run.work.reset();

    // A backup whose test restore failed is kept, but the run did not prove it.
    const bool verified = succeeded && (!TestBackup || testRestored);
    if (!succeeded)
        m_errorMessage = errorMessage;
    else if (!verified)
        m_errorMessage = TestRestoreFailure(errorMessage);
    DoStatus(QStringLiteral("Complete."));
    // A run its host cancelled ends at once, its log saying so; one stopped by a signal (a shutdown) tells
    // whoever reads the mail, within the stop's bound.
    if (SMTPSendEmailOnCompletion && (!aborted || !stopReason.isEmpty()) && !m_mailTaken.exchange(true))
        SendCompletionMail(succeeded, testRestored, errorMessage, aborted ? kStopMailTimeLimitMs : 0);

    if (raised)
        std::rethrow_exception(raised);
    return verified;
}

void TTNLDBBackup::RemoveLeftovers(const std::vector<TBackupFileEntry>& entries)
{
    // What killed runs left: work folders, and partial archives beside where this job's archives go.
    QStringList removed = RemoveLeftoversOfDeadRuns(
        GetTempDirectory(), WorkFolderPattern({QStringLiteral("~tnlbck"), QStringLiteral("~tnlrst"), QStringLiteral("~tnlrstzip")}));
    if (ZipBackup)
        removed += RemoveLeftoversOfDeadRuns(ExtractFilePath(entries.front().path),
                                             QStringLiteral("\\..+\\.fbkz\\.([A-Za-z0-9]{6}|[A-Za-z0-9]{8}\\.part)"));
    if (!removed.isEmpty())
        DoStatus(LeftoversRemovedText(removed));
}

bool TTNLDBBackup::TestRestore(QString& errorMessage)
{
    TTNLDBRestore restore;
    DoStatus(QStringLiteral("Beginning test restore"));

    // The server creates the test database; without a name of the script's own it goes into a private
    // folder of ours rather than under a guessed name in the shared temporary folder.
    std::optional<ServerWorkFolder> folder;
    QString testDatabase;
    if (!TestRestoreFilename.isEmpty()) {
        for (int n = 0;; ++n) {
            testDatabase = QStringLiteral("%1%2.tmp").arg(TestRestoreFilename, QString::number(n));
            if (!QFileInfo::exists(testDatabase))
                break;
        }
    } else {
        folder.emplace(QStringLiteral("~tnlrst"));
        testDatabase = folder->filePath(QStringLiteral("~tnlrst0.tmp"));
    }

    restore.OnStatus = OnStatus;
    restore.OnProgress = OnProgress;
    restore.Login = Login;
    restore.Login.Database.clear(); // the restore writes only the test database it is given
    restore.WriteLogFile = WriteLogFile;
    restore.LibraryName = LibraryName;
    restore.RestoreOptions.add(TRestoreOption::Replace);
    restore.CancelWith(CancelFlag());
    if (ZipBackup) {
        restore.BackupFiles = QStringList{m_archiveFileName};
    } else {
        for (const TBackupFileEntry& volume : m_volumes)
            restore.BackupFiles << volume.text();
    }
    restore.RestoreFiles = QStringList{testDatabase};

    bool restored = false;
    bool created = false;
    std::exception_ptr aborted;
    try {
        restore.Execute(LogFileName);
        created = true;
        DoStatus(QStringLiteral("Test restore completed successfully"));
        restored = true;
    } catch (const EAbort&) {
        aborted = std::current_exception();
        created = QFileInfo::exists(testDatabase);
    } catch (const std::exception& e) {
        errorMessage = ErrorStatus(ExceptionMessage(e));
        created = QFileInfo::exists(testDatabase);
    }

    DoStatus(QStringLiteral("Removing temporary files."));
    if (created) {
        const QString path = IsLocalServer() ? QFileInfo(testDatabase).absoluteFilePath() : testDatabase;
        try {
            // The embedded engine's database is a file of ours that nothing holds once the restore has
            // ended; a server's is dropped through the server, which owns it.
            if (Login.Server.isEmpty()) {
                if (!QFile::remove(path))
                    throw ETarnelError(QStringLiteral("Cannot delete the test database %1").arg(path));
            } else {
                DropDatabase(Login.Server, Login.Port, Login.Username, Login.Password, path);
            }
        } catch (const std::exception& e) {
            ErrorStatus(ExceptionMessage(e));
            // What a failed restore left may be no database the server opens; the name was a new one.
            if (IsLocalServer())
                QFile::remove(path);
        }
    }
    // The unpacked archive went with the restore's own private folder.
    if (aborted)
        std::rethrow_exception(aborted);
    return restored;
}

void TTNLDBBackup::SendCompletionMail(bool succeeded, bool testRestored, const QString& errorMessage,
                                      int timeLimitMs)
{
    // The sender's own status lines become status texts of the backup.
    TTNLLogFile mailLog;
    mailLog.SetWriteLogFiles(false);
    mailLog.OnLogEntry = [this](TTNLLogFile*, const QStringList& texts) { MailLogEntry(texts); };
    TSendMail& mail = *m_mailSettings;
    mail.SetLogFile(&mailLog);
    struct Detach {
        TSendMail& mail;
        ~Detach() { mail.SetLogFile(nullptr); }
    } detach{mail};
    try {
        DoStatus(QStringLiteral("Sending email..."));
        mail.Attachments().clear();
        if (SMTPIncludeLog)
            mail.Attachments() << LogFileName;
        QString subject;
        QStringList body;
        if (succeeded) {
            subject = QStringLiteral("Backup Succeeded");
            body << QStringLiteral("Backup completed successfully.");
            if (TestBackup) {
                if (testRestored) {
                    subject += QStringLiteral(", Test Restore Succeeded");
                    body << QStringLiteral("Test restore completed successfully.");
                } else {
                    subject += QStringLiteral(", Test Restore *FAILED*");
                    body << TestRestoreFailure(errorMessage);
                }
            }
        } else {
            subject = QStringLiteral("TNL: Backup *FAILED*");
            body << QStringLiteral("TNL Backup failed with the error message: %1").arg(errorMessage);
        }
        mail.SetBodyText(body);
        mail.SetSubject(QStringLiteral("%1 on %2").arg(subject, DefaultDateTimeText(QDateTime::currentDateTime())));
        mail.Send(timeLimitMs);
        DoStatus(QStringLiteral("Email sent successfully."));
    } catch (const std::exception& e) {
        ErrorStatus(ExceptionMessage(e));
    }
}

void TTNLDBBackup::MailStopUnlessSent()
{
    if (!SMTPSendEmailOnCompletion)
        return;
    const QString reason = StopReason();
    if (reason.isEmpty() || m_mailTaken.exchange(true))
        return;
    SendCompletionMail(false, false, reason, kStopMailTimeLimitMs);
}

void TTNLDBBackup::MailLogEntry(const QStringList& texts)
{
    DoStatus(texts.value(0));
}

} // namespace tarnel
