// The backup run: the volumes the server writes, then the archive made of them, or the volumes kept when it
// cannot be made.
#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "Tarnel.Database.Firebird.BackupRestore.Server.h"
#include "Tarnel.Database.Firebird.BackupRestore.Zip.h"
#include "FirebirdClient/FbService.h"
#include "Tarnel.Files.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.OutputFile.h"
#include "Tarnel.Strings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace tarnel {

using platform::FbParamBlock;
using platform::FbService;

namespace {

// The highest number a kept volume's name takes beside older ones of the same name.
constexpr int kMaxKeptVolumeNumber = 1000;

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

} // namespace

TTNLDBBackup::TTNLDBBackup(QObject* owner) : TTNLBackupRestoreCommon(owner), m_mailSettings(new TSendMail(this)) {}

QString TTNLDBBackup::FileNameTime(const QDateTime& when)
{
    return when.toString(QStringLiteral("yyyy.MM.dd HH.mm.ss.zzz"));
}

QString TTNLDBBackup::TestRestoreFailure(const QString& errorMessage)
{
    return QStringLiteral("Test restore failed with the error message: %1").arg(errorMessage);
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
    // Removes the volumes of an archive that is on the disk, and their folder, while the test restore starts:
    // unlinking a large file takes a while. Waited for before the folder goes. Its thread is detached: a stop
    // ends the process wherever the main block is, and must not find a finished thread still to be joined.
    std::future<void> volumeRemoval;

    void WaitForVolumeRemoval()
    {
        if (volumeRemoval.valid())
            volumeRemoval.wait();
    }
    void RemoveWorkFolder()
    {
        WaitForVolumeRemoval();
        work.reset();
    }
    ~TBackupRun() { WaitForVolumeRemoval(); }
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

QString TTNLDBBackup::CompressFiles(TBackupRun& run, bool* alreadyExists)
{
    *alreadyExists = false;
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
            // An archive a stop refused is no failure to keep the volumes for: the run is stopped, and leaves
            // nothing.
            if (OutputCommitsStopped())
                throw EAbort();
            failure = ExceptionMessage(e);
        }
        run.builder.reset();
    }
    if (refused) {
        *alreadyExists = true;
        return QStringLiteral("Zip File already exists.");
    }
    return failure;
}

QString TTNLDBBackup::ZipOrKeepVolumes(TBackupRun& run)
{
    if (!ZipBackup)
        return {};
    bool alreadyExists = false;
    const QString zipError = CompressFiles(run, &alreadyExists);
    if (zipError.isEmpty()) {
        m_archiveFileName = run.archive;
        QStringList volumes;
        for (const TBackupFileEntry& volume : m_volumes)
            volumes << volume.path;
        std::promise<void> removed;
        run.volumeRemoval = removed.get_future();
        std::thread([volumes, work = &*run.work, removed = std::move(removed)]() mutable {
            for (const QString& path : volumes)
                QFile::remove(path);
            work->remove();
            // The last use of the run: it may go once this is set.
            removed.set_value();
        }).detach();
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
    // The failure is the run's last word.
    if (alreadyExists) {
        DoStatus(zipError);
        DoStatus(QStringLiteral("TNL: Backup *FAILED*"));
        return zipError;
    }
    return ErrorStatus(zipError);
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
        succeeded = errorMessage.isEmpty();
        if (TestBackup && succeeded)
            testRestored = TestRestore(errorMessage);
        run.RemoveWorkFolder();
    } catch (const std::exception& e) {
        aborted = dynamic_cast<const EAbort*>(&e) != nullptr;
        if (aborted)
            stopReason = StopReason();
        errorMessage = ErrorStatus(stopReason.isEmpty() ? ExceptionMessage(e) : stopReason);
        raised = std::current_exception();
        succeeded = false;
    }
    run.builder.reset();
    run.RemoveWorkFolder();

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

} // namespace tarnel
