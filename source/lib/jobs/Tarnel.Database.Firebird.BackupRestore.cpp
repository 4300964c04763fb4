#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "FirebirdClient/FbAttachment.h"
#include "FirebirdClient/FbService.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Files.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.Strings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace tarnel {

using platform::FbParamBlock;
using platform::FbService;

namespace {

// A folder of our own for files the server writes or reads: created exclusively (never a guessed name),
// open to the server's group, removed with everything in it when the object goes.
class ServerWorkFolder {
public:
    explicit ServerWorkFolder(const QString& prefix)
    {
        QByteArray templ = QFile::encodeName(GetTempDirectory() + prefix + QStringLiteral("XXXXXX"));
        if (!mkdtemp(templ.data()))
            throw ETarnelError(QStringLiteral("Cannot create a work folder in %1: %2")
                                   .arg(GetTempDirectory(), QString::fromLocal8Bit(strerror(errno))));
        m_path = QFile::decodeName(templ);
        // The server runs as its own user; its group may enter, read and write. Without the right to
        // hand the folder to that group (an ordinary user outside it) the folder stays ours alone.
        if (const group* gr = getgrnam("firebird")) {
            if (chown(templ.constData(), static_cast<uid_t>(-1), gr->gr_gid) == 0)
                chmod(templ.constData(), 02770);
        }
    }
    ~ServerWorkFolder() { remove(); }
    ServerWorkFolder(const ServerWorkFolder&) = delete;
    ServerWorkFolder& operator=(const ServerWorkFolder&) = delete;

    const QString& path() const { return m_path; }
    QString filePath(const QString& name) const { return m_path + QLatin1Char('/') + name; }
    // Keeps the folder and its files (nothing is removed when the object goes).
    void release() { m_path.clear(); }
    void remove()
    {
        if (!m_path.isEmpty())
            QDir(m_path).removeRecursively();
        m_path.clear();
    }

private:
    QString m_path;
};

// The directory part with a trailing "/", empty when there is none.
QString DirectoryWithSlash(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}

QString FileNamePart(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The name with its extension replaced (or added).
QString ChangeFileExt(const QString& path, const QString& ext)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return (dot > slash ? path.left(dot) : path) + ext;
}

QString ExtractFileExt(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash ? path.mid(dot) : QString();
}

// The locale's default date and time, as the platform's default formatting writes them.
QString DefaultDateTimeText(const QDateTime& when)
{
    const QLocale locale = QLocale::system();
    QString text = locale.toString(when.date(), QLocale::ShortFormat);
    const QTime t = when.time();
    if (t.hour() != 0 || t.minute() != 0 || t.second() != 0 || t.msec() != 0)
        text += QLatin1Char(' ') + locale.toString(t, QStringLiteral("HH:mm:ss"));
    return text;
}

// Reads the running action's output to its end, so the server is never left blocked on a full pipe;
// lines go to the status only when a status handler listens.
void ReadServiceOutput(FbService& service, TTNLBackupRestoreCommon& owner)
{
    for (;;) {
        owner.PumpMessage();
        const std::optional<QString> line = service.readLine();
        if (owner.OnStatus)
            owner.DoStatus(line.value_or(QString()));
        if (!line)
            break;
    }
}

bool IsArchiveName(const QString& path)
{
    const QString ext = ExtractFileExt(path);
    return ext == QLatin1String(".gbkz") || ext == QLatin1String(".fbkz") || ext == QLatin1String(".zip");
}

QString ZipErrorText(zip_t* archive)
{
    return QString::fromLocal8Bit(zip_strerror(archive));
}

void DropDatabase(const QString& server, int port, const QString& user, const QString& password,
                  const QString& path)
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

}  // namespace

QString TBackupFileEntry::text() const
{
    return size ? QStringLiteral("%1=%2").arg(path, QString::number(*size)) : path;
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
            bool ok = false;
            const qlonglong size = item.mid(eq + 1).trimmed().toLongLong(&ok);
            if (ok)
                entry.size = size;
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
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write((line + QStringLiteral("\r\n")).toUtf8());
}

void TTNLBackupRestoreCommon::PumpMessage()
{
    if (QCoreApplication::instance() && QCoreApplication::instance()->thread() == QThread::currentThread())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 0);
}

void TTNLBackupRestoreCommon::CheckSettings()
{
    if (BackupFiles.isEmpty())
        throw ETarnelError(QStringLiteral("No backup files assigned"));
    if (DatabaseName.isEmpty())
        throw ETarnelError(QStringLiteral("No database name assigned"));
}

void TTNLBackupRestoreCommon::ZipProgress(int64_t done, int64_t total)
{
    DoProgress(total > 0 ? static_cast<int>(done * 100 / total) : 0, 100);
}

void TTNLBackupRestoreCommon::AssignFromSession(const TTarnelDB* session)
{
    if (!session)
        return;
    Username = session->Username;
    Password = session->Password;
    DatabaseName = session->Databasename;
    ServerName = session->Servername;
    Port = session->Port;
}

bool TTNLBackupRestoreCommon::IsLocalServer() const
{
    return ServerName.isEmpty() || ServerName.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           ServerName == QLatin1String("127.0.0.1") || ServerName == QLatin1String("::1");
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

    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(zipFile).constData(), ZIP_RDONLY, &error);
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const QString text = QString::fromLocal8Bit(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        throw ETarnelError(QStringLiteral("Cannot open the archive %1: %2").arg(zipFile, text));
    }
    struct Closer {
        zip_t* a;
        ~Closer() { zip_discard(a); }
    } closer{archive};

    files.clear();
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const QString stored = QString::fromUtf8(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
        // Paths inside the archive are not recreated: the base name alone, and never one that names a folder.
        QString base = stored;
        base.replace(QLatin1Char('\\'), QLatin1Char('/'));
        base = FileNamePart(base);
        if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
            throw ETarnelError(QStringLiteral("Invalid archive item name (%1)").arg(stored));
        const QString target = AddTrailingBackslash(destDir) + base;

        zip_file_t* item = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!item)
            throw ETarnelError(QStringLiteral("Cannot read %1 from %2: %3").arg(stored, zipFile, ZipErrorText(archive)));
        struct ItemCloser {
            zip_file_t* f;
            ~ItemCloser() { zip_fclose(f); }
        } itemCloser{item};

        // Exclusive: two items with one base name must not overwrite each other.
        const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0)
            throw ETarnelError(QStringLiteral("Cannot create %1: %2").arg(target, QString::fromLocal8Bit(strerror(errno))));
        files << target;
        QFile out;
        if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw ETarnelError(QStringLiteral("Cannot write %1").arg(target));
        }
        zip_stat_t st;
        zip_stat_init(&st);
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        const int64_t total = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
        int64_t done = 0;
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (;;) {
            const zip_int64_t n = zip_fread(item, buffer.data(), static_cast<zip_uint64_t>(buffer.size()));
            if (n < 0)
                throw ETarnelError(QStringLiteral("Cannot read %1 from %2: %3")
                                       .arg(stored, zipFile, QString::fromLocal8Bit(zip_file_strerror(item))));
            if (n == 0)
                break;
            if (out.write(buffer.constData(), n) != n)
                throw ETarnelError(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
            done += n;
            ZipProgress(done, total);
        }
        if (!out.flush())
            throw ETarnelError(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
    }
}

void TTNLDBRestore::Execute(const QString& logFileName)
{
    LogFileName = logFileName;
    THourGlassGuard hourGlass;
    FbService service;
    std::optional<ServerWorkFolder> unpacked;

    auto cleanUp = [&] {
        DoStatus(QStringLiteral("Complete."));
        // The unpacked files go with their private folder; backup files named directly stay.
        unpacked.reset();
        try {
            service.detach();
        } catch (const std::exception&) {
            // The service's own error has been reported already, or there is nothing left to detach.
        }
    };

    try {
        DoStatus(QStringLiteral("Backup Started"));
        service.attach(ServerName, Port, Username, Password);

        QStringList backupFiles;
        if (!BackupFiles.isEmpty() && IsArchiveName(BackupFiles.first())) {
            unpacked.emplace(QStringLiteral("~tnlrstzip"));
            DecompressFile(BackupFiles.first(), unpacked->path(), backupFiles);
        } else {
            for (const TBackupFileEntry& entry : ParseFileSizes(BackupFiles)) {
                if (!entry.path.isEmpty())
                    backupFiles << (IsLocalServer() ? QFileInfo(entry.path).absoluteFilePath() : entry.path);
            }
        }
        m_restoredFiles = backupFiles;

        FbParamBlock request(0);
        request.addTag(isc_action_svc_restore);
        for (const QString& file : backupFiles)
            request.addServiceString(isc_spb_bkp_file, file);
        for (const TBackupFileEntry& target : ParseFileSizes(RestoreFiles)) {
            const QString path = IsLocalServer() && !target.path.isEmpty()
                                     ? QFileInfo(target.path).absoluteFilePath()
                                     : target.path;
            request.addServiceString(isc_spb_dbname, path);
            if (!target.path.isEmpty() && target.size)
                request.addServiceInt(isc_spb_res_length, static_cast<uint32_t>(*target.size));
        }
        request.addTag(isc_spb_verbose);
        if (PageSize > 0)
            request.addServiceInt(isc_spb_res_page_size, static_cast<uint32_t>(PageSize));
        request.addServiceInt(isc_spb_options, RestoreOptions.bits);
        service.start(request);
        ReadServiceOutput(service, *this);
    } catch (const std::exception& e) {
        DoStatus(QStringLiteral("Error: %1").arg(StripControlChars(ExceptionMessage(e))));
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

QString TTNLDBBackup::CompressFiles(const std::vector<TBackupFileEntry>& files, const QString& zipFileName)
{
    DoStatus(QStringLiteral("Compressing"));
    if (QFileInfo::exists(zipFileName) && !QFile::remove(zipFileName)) {
        DoStatus(QStringLiteral("Zip File already exists."));
        DoStatus(QStringLiteral("TNL: Backup *FAILED*"));
        return QStringLiteral("Zip File already exists.");
    }
    struct ProgressReset {
        TTNLDBBackup* self;
        ~ProgressReset() { self->DoProgress(0, 0); }
    } reset{this};

    int error = 0;
    zip_t* archive =
        zip_open(QFile::encodeName(zipFileName).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QString failure;
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        failure = QString::fromLocal8Bit(zip_error_strerror(&ze));
        zip_error_fini(&ze);
    } else {
        zip_register_progress_callback_with_state(
            archive, 0.01,
            [](zip_t*, double progress, void* self) {
                // Called from inside libzip: nothing may unwind through it.
                try {
                    static_cast<TTNLDBBackup*>(self)->ZipProgress(static_cast<int64_t>(progress * 100), 100);
                } catch (const std::exception& e) {
                    qWarning("Progress handler failed while zipping: %s", e.what());
                }
            },
            nullptr, this);
        for (const TBackupFileEntry& file : files) {
            zip_source_t* source = zip_source_file(archive, QFile::encodeName(file.path).constData(), 0, -1);
            if (!source || zip_file_add(archive, FileNamePart(file.path).toUtf8().constData(), source,
                                        ZIP_FL_ENC_UTF_8) < 0) {
                if (source)
                    zip_source_free(source);
                failure = ZipErrorText(archive);
                break;
            }
        }
        if (failure.isEmpty()) {
            if (zip_close(archive) != 0) {
                failure = ZipErrorText(archive);
                zip_discard(archive);
            }
        } else {
            zip_discard(archive);
        }
    }
    if (failure.isEmpty())
        return {};
    QFile::remove(zipFileName);  // a half-written archive is no backup
    const QString message = QStringLiteral("Cannot write the archive %1: %2").arg(zipFileName, failure);
    DoStatus(QStringLiteral("Error: %1").arg(message));
    return message;
}

QStringList TTNLDBBackup::KeepVolumes(const QString& baseName)
{
    // Beside where the archive was meant to go: B + "-" + the volume's name.
    QStringList kept;
    for (TBackupFileEntry& volume : m_volumes) {
        const QString target = baseName + QLatin1Char('-') + FileNamePart(volume.path);
        if (QFile::rename(volume.path, target)) {
            volume.path = target;
        }
        kept << volume.path;
    }
    return kept;
}

bool TTNLDBBackup::Execute()
{
    CheckSettings();
    THourGlassGuard hourGlass;
    FbService service;
    const QDateTime start = QDateTime::currentDateTime();
    const QString stamp = FileNameTime(start);

    // The component's list keeps its "path=size" entries, so a later save writes the sizes too.
    const std::vector<TBackupFileEntry> entries = ParseFileSizes(BackupFiles);
    const QString first = entries.front().path;
    m_volumes.clear();
    m_archiveFileName.clear();

    std::optional<ServerWorkFolder> work;
    bool succeeded = true;
    bool zipRefused = false;
    QString errorMessage;
    std::optional<std::exception_ptr> raised;
    bool testRestored = false;
    QString baseName;

    try {
        if (ZipBackup)
            work.emplace(QStringLiteral("~tnlbck"));

        QStringList usedNames;
        for (const TBackupFileEntry& entry : entries) {
            TBackupFileEntry volume;
            volume.size = entry.size;
            if (ZipBackup) {
                // Two entries with one file name get distinct volumes in the work folder.
                const QString name = ChangeFileExt(FileNamePart(entry.path), QStringLiteral(".fbk"));
                QString unique = name;
                for (int n = 2; usedNames.contains(unique, Qt::CaseSensitive); ++n)
                    unique = ChangeFileExt(name, QString()) + QStringLiteral("-%1.fbk").arg(n);
                usedNames << unique;
                volume.path = work->filePath(unique);
            } else {
                QString path = ChangeFileExt(entry.path, QStringLiteral(".fbk"));
                if (UseDateTimeAsFilename)
                    path = ChangeFileExt(path, QString()) + QLatin1Char('-') + stamp + QStringLiteral(".fbk");
                if (IsLocalServer())
                    path = QFileInfo(path).absoluteFilePath();
                volume.path = path;
            }
            m_volumes.push_back(volume);
        }

        if (ZipBackup) {
            baseName = DirectoryWithSlash(first) + ExtractFileNameOnly(first);
            if (UseDateTimeAsFilename)
                baseName += QLatin1Char('-') + stamp;
        } else {
            baseName = ChangeFileExt(m_volumes.front().path, QString());
        }
        LogFileName = baseName + QStringLiteral(".log");
        const QString archive = baseName + QStringLiteral(".fbkz");
        const QString archiveDir = DirectoryWithSlash(archive);
        if (!archiveDir.isEmpty() && !QDir(archiveDir).exists())
            QDir().mkpath(archiveDir);

        QFile::remove(LogFileName);
        WriteLogLine(LogFileName, QStringLiteral("# Tarnel Database Backup Log"));
        WriteLogLine(LogFileName, QStringLiteral("# ") + DefaultDateTimeText(start));
        WriteLogLine(LogFileName, QString());
        DoStatus(QStringLiteral("Backup Started"));

        try {
            service.attach(ServerName, Port, Username, Password);
            FbParamBlock request(0);
            request.addTag(isc_action_svc_backup);
            request.addServiceString(isc_spb_dbname, DatabaseName);
            for (const TBackupFileEntry& volume : m_volumes) {
                request.addServiceString(isc_spb_bkp_file, volume.path);
                if (volume.size)
                    request.addServiceInt(isc_spb_bkp_length, static_cast<uint32_t>(*volume.size));
            }
            request.addTag(isc_spb_verbose);
            request.addServiceInt(isc_spb_options, BackupOptions.bits);
            service.start(request);
            ReadServiceOutput(service, *this);

            if (ZipBackup) {
                const QString zipError = CompressFiles(m_volumes, archive);
                if (zipError.isEmpty()) {
                    m_archiveFileName = archive;
                    for (const TBackupFileEntry& volume : m_volumes)
                        QFile::remove(volume.path);
                } else {
                    // The volumes are the only backup there is: keep them.
                    zipRefused = true;
                    errorMessage = zipError;
                    const QStringList kept = KeepVolumes(baseName);
                    DoStatus(QStringLiteral("Backup files kept: %1").arg(kept.join(QStringLiteral(", "))));
                    bool allMoved = true;
                    for (const QString& path : kept)
                        allMoved = allMoved && !path.startsWith(work->path());
                    if (!allMoved)
                        work->release();
                }
            }
        } catch (...) {
            try {
                service.detach();
            } catch (const std::exception&) {
                // The service's error is the one to report.
            }
            throw;
        }
        service.detach();
        work.reset();
    } catch (const std::exception& e) {
        errorMessage = ControlCharsToSpaces(ExceptionMessage(e));
        DoStatus(QStringLiteral("Error: %1").arg(errorMessage));
        succeeded = false;
        raised = std::current_exception();
        work.reset();
    }

    if (zipRefused)
        succeeded = false;

    if (TestBackup && succeeded)
        TestRestore(m_archiveFileName, errorMessage, testRestored);

    DoStatus(QStringLiteral("Complete."));
    if (SMTPSendEmailOnCompletion)
        SendCompletionMail(succeeded, testRestored, errorMessage);

    if (raised)
        std::rethrow_exception(*raised);
    return succeeded;
}

void TTNLDBBackup::TestRestore(const QString& archive, QString& errorMessage, bool& restored)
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
    restore.ServerName = ServerName;
    restore.Port = Port;
    restore.Username = Username;
    restore.Password = Password;
    restore.WriteLogFile = WriteLogFile;
    restore.LibraryName = LibraryName;
    restore.RestoreOptions.add(TRestoreOption::Replace);
    if (ZipBackup) {
        restore.BackupFiles = QStringList{archive};
    } else {
        for (const TBackupFileEntry& volume : m_volumes)
            restore.BackupFiles << volume.text();
    }
    restore.RestoreFiles = QStringList{testDatabase};

    bool created = false;
    try {
        restore.Execute(LogFileName);
        created = true;
        DoStatus(QStringLiteral("Test restore completed successfully"));
        restored = true;
    } catch (const std::exception& e) {
        errorMessage = ControlCharsToSpaces(ExceptionMessage(e));
        DoStatus(QStringLiteral("Error: %1").arg(errorMessage));
        restored = false;
        created = QFileInfo::exists(testDatabase);
    }

    DoStatus(QStringLiteral("Removing temporary files."));
    if (created) {
        try {
            DropDatabase(ServerName, Port, Username, Password,
                         IsLocalServer() ? QFileInfo(testDatabase).absoluteFilePath() : testDatabase);
        } catch (const std::exception& e) {
            DoStatus(QStringLiteral("Error: %1").arg(ControlCharsToSpaces(ExceptionMessage(e))));
        }
    }
    // The unpacked archive went with the restore's own private folder.
}

void TTNLDBBackup::SendCompletionMail(bool succeeded, bool testRestored, const QString& errorMessage)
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
                    body << QStringLiteral("Test restore failed with the error message: %1").arg(errorMessage);
                }
            }
        } else {
            subject = QStringLiteral("TNL: Backup *FAILED*");
            body << QStringLiteral("TNL Backup failed with the error message: %1").arg(errorMessage);
        }
        mail.SetBodyText(body);
        mail.SetSubject(QStringLiteral("%1 on %2").arg(subject, DefaultDateTimeText(QDateTime::currentDateTime())));
        mail.Send();
        DoStatus(QStringLiteral("Email sent successfully."));
    } catch (const std::exception& e) {
        DoStatus(QStringLiteral("Error: %1").arg(ControlCharsToSpaces(ExceptionMessage(e))));
    }
}

void TTNLDBBackup::MailLogEntry(const QStringList& texts)
{
    DoStatus(texts.value(0));
}

}  // namespace tarnel
