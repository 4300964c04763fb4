// Backup and restore of Firebird databases through the services manager: volume files, the zip archive
// ".fbkz", the backup log, the test restore and the completion mail, and the backup script ".ebs".
// An empty server name means the embedded services manager on a local database path.
#pragma once

#include "Tarnel.Database.Connection.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.Strings.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tarnel {

class TTarnelDB;
class TArchiveItemReader;
namespace platform {
class FbService;
}

using TOnProgress = std::function<void(QObject* sender, int progress, int progressMax)>;
using TOnStatus = std::function<void(QObject* sender, const QString& statusText)>;

// One backup file: a path and, for a volume of a multi-volume backup, its length limit.
struct TBackupFileEntry {
    QString path;
    std::optional<int64_t> size;
    // "path" or "path=size", as lists and the service take it.
    QString text() const;
};

// Entries "path" or "path=size": the size is the 32-bit integer after the first "=" (none when it is not
// one), the path the text before it. The list itself is left as it is.
std::vector<TBackupFileEntry> ParseFileSizes(const QStringList& list);

// The names in order, each one that was taken already given "-2", "-3", ... before its extension.
QStringList DistinctFileNames(const QStringList& names);

class TTNLBackupRestoreCommon : public QObject {
public:
    explicit TTNLBackupRestoreCommon(QObject* owner = nullptr);
    ~TTNLBackupRestoreCommon() override;

    TOnProgress OnProgress;
    TOnStatus OnStatus;
    // The login the services attach with.
    TDBConnectionSettings Login;
    bool WriteLogFile = true;
    int HelpContext = 0;
    // Entries "path" or "path=size".
    QStringList BackupFiles;
    QString LibraryName; // the client library is linked in; kept for the scripts and the host
    QString TestRestoreFilename;

    // The log of the current run.
    QString LogFileName;

    // Drops the first "gbak: " (case ignored), appends the log line, fires OnStatus with the shortened text.
    virtual void DoStatus(const QString& text);
    virtual void DoProgress(int progress, int progressMax);
    // Appends one CR LF line when WriteLogFile; errors are swallowed, a log never stops a run.
    void WriteLogLine(const QString& fileName, const QString& line);
    // Handles waiting events of the calling thread once, when there is an event loop to serve.
    void PumpMessage();
    // "No backup files assigned", then "No database name assigned". An empty server name is the embedded
    // engine, so it is no error.
    void CheckSettings();
    void ZipProgress(int64_t done, int64_t total);
    // The status "Error: <message>" with the message's control characters cleaned by clean; returns the
    // cleaned message.
    QString ErrorStatus(const QString& message, QString (*clean)(const QString&) = ControlCharsToSpaces);
    // The session's stored login values (user, password, database, server, port); nothing when session is null.
    void AssignFromSession(const TTarnelDB* session);

    // Asks a running Execute to stop: it stops between two blocks or service answers, detaches the service,
    // removes what it had only begun (a partial archive, unpacked and temporary files) and raises EAbort.
    // Only sets a flag, so a signal handler or another thread may call it.
    void Cancel() { m_cancelled.store(true); }
    // Cancel for every run under way in the process (a stop by signal); safe from any thread. The reason
    // ("Stopped by SIGTERM.") is what a stopped backup reports and mails as its error.
    static void CancelAll(const QString& reason = QString());
    bool CancelRequested() const { return m_cancelled.load() || (m_alsoCancelledBy && m_alsoCancelledBy->load()); }
    // A run inside another (the test restore of a backup) also stops with the outer one; `outer` must
    // outlive this object's runs.
    void CancelWith(const std::atomic<bool>& outer) { m_alsoCancelledBy = &outer; }

protected:
    // Raises EAbort when Cancel was called.
    void CheckCancelled() const;
    // Reads the running action's output to its end (lines go to the status only when a status handler
    // listens), stopping on Cancel.
    void ReadServiceOutput(platform::FbService& service);
    const std::atomic<bool>& CancelFlag() const { return m_cancelled; }
    // The reason CancelAll gave this run; empty when it was not stopped so.
    QString StopReason() const;
    // Clears a cancel once the run it stopped has ended, so the next run starts afresh.
    // While it lives, CancelAll reaches the run too.
    struct CancelScope {
        explicit CancelScope(TTNLBackupRestoreCommon& c);
        ~CancelScope();
        CancelScope(const CancelScope&) = delete;
        CancelScope& operator=(const CancelScope&) = delete;
        TTNLBackupRestoreCommon& owner;
    };

    // "%s: %s" with the time as hh:nn:ss:zzz.
    static QString LogLine(const QString& text);
    // Paths the server writes or reads on this machine are absolute.
    bool IsLocalServer() const;

private:
    std::atomic<bool> m_cancelled{false};
    const std::atomic<bool>* m_alsoCancelledBy = nullptr;
    QString m_stopReason; // under the lock of the runs under way
};

enum class TBackupOption : uint32_t {
    IgnoreChecksums = 0x01,
    IgnoreLimbo = 0x02,
    MetadataOnly = 0x04,
    NoGarbageCollection = 0x08,
    OldMetadataDesc = 0x10,
    NonTransportable = 0x20,
    ConvertExtTables = 0x40,
};

enum class TRestoreOption : uint32_t {
    DeactivateIndexes = 0x0100,
    NoShadow = 0x0200,
    NoValidityCheck = 0x0400,
    OneRelationAtATime = 0x0800,
    Replace = 0x1000,
    CreateNewDB = 0x2000,
    UseAllSpace = 0x4000,
};

// A set of options as the service's option bits.
template <typename Option> struct TOptionSet {
    uint32_t bits = 0;
    bool has(Option o) const { return (bits & static_cast<uint32_t>(o)) != 0; }
    TOptionSet& add(Option o)
    {
        bits |= static_cast<uint32_t>(o);
        return *this;
    }
    TOptionSet& remove(Option o)
    {
        bits &= ~static_cast<uint32_t>(o);
        return *this;
    }
    bool operator==(const TOptionSet&) const = default;
};
using TBackupOptions = TOptionSet<TBackupOption>;
using TRestoreOptions = TOptionSet<TRestoreOption>;

class TTNLDBRestore : public TTNLBackupRestoreCommon {
public:
    explicit TTNLDBRestore(QObject* owner = nullptr);

    TRestoreOptions RestoreOptions =
        TRestoreOptions{}.add(TRestoreOption::NoValidityCheck).add(TRestoreOption::Replace);
    int PageSize = 0;
    // Target database files; an entry "path=pages" gives that file's length in pages.
    QStringList RestoreFiles;
    // After a run: the backup files handed to the service (the unpacked files of an archive of several; none
    // for an archive of one, which the service reads through its input).
    const QStringList& RestoredFiles() const { return m_restoredFiles; }

    void SetRestoreFiles(const QStringList& list) { RestoreFiles = list; }
    // One restore run; raises on failure after "Error: %s" and "Complete.".
    void Execute(const QString& logFileName);
    // Unpacks every item of the archive into destDir under its base name and lists the unpacked files.
    // Refuses names whose base is "", "." or "..", and two items with one base name.
    void DecompressFile(const QString& zipFile, const QString& destDir, QStringList& files);

private:
    // Hands the archive's one item to the running restore through its input, reading its output meanwhile.
    void FeedServiceInput(platform::FbService& service, TArchiveItemReader& item);

    QStringList m_restoredFiles;
};

class TTNLDBBackup : public TTNLBackupRestoreCommon {
public:
    explicit TTNLDBBackup(QObject* owner = nullptr);

    TBackupOptions BackupOptions;
    bool ZipBackup = true;
    bool UseDateTimeAsFilename = true;
    bool TestBackup = false;
    bool SMTPSendEmailOnCompletion = false;
    bool SMTPIncludeLog = false;
    // From, Recipients, SMTPServer, SMTPUser, SMTPPassword and SMTPPort of the script.
    TSendMail* MailSettings() const { return m_mailSettings; }

    // Reads a ".ebs" script; "File not found (%s)" when it does not exist, EConvertError for a server
    // port outside 1 to 65535.
    void LoadFromFile(const QString& fileName);
    // Writes the properties as a ".ebs" script, other sections of an existing file kept; the file holds
    // passwords, so it is left readable by its owner only.
    void SaveToFile(const QString& fileName) const;

    // One backup run. True on success; False when the archive could not be written (the volumes are kept)
    // or the test restore failed (the backup is kept); any other failure raises after the completion mail.
    // An entry without a file name is refused before anything is made. A run stopped by Cancel raises EAbort
    // without a mail; one stopped by CancelAll with a reason first mails that reason as its failure, the
    // mail given at most kStopMailTimeLimitMs.
    bool Execute();
    static constexpr int kStopMailTimeLimitMs = 3000;
    // For a run stopped by CancelAll that cannot get to its mail (held in a call to a server that stopped
    // answering): sends the failure mail with the stop's reason, given at most kStopMailTimeLimitMs, unless the
    // run has begun its own. Any thread; a run mails once.
    void MailStopUnlessSent();

    // What the last run produced, for the host and the tests.
    const QString& ArchiveFileName() const { return m_archiveFileName; }
    // Why the last run failed ("Test restore failed with the error message: %s" when only its test restore
    // did); empty after one that succeeded.
    const QString& ErrorMessage() const { return m_errorMessage; }
    const std::vector<TBackupFileEntry>& VolumeFiles() const { return m_volumes; }

    // The start time as it appears in file names.
    static QString FileNameTime(const QDateTime& when);

private:
    struct TBackupRun;
    // The volume names, the work folder, the log and archive names; the volume files are made here,
    // readable by their owner (and the local server's group when the server writes them).
    void BuildVolumes(const std::vector<TBackupFileEntry>& entries, const QString& stamp, TBackupRun& run);
    void WriteLogHeader(const QDateTime& start);
    // Opens the archive beside its final name, so the first volume is compressed while it is written.
    void StartArchive(TBackupRun& run);
    // The server's backup into the volumes; its output is read to the end. What a failed backup wrote is
    // removed.
    void RunBackupService(TBackupRun& run);
    // Completes the archive and puts it in place: "Compressing", then the error message of an archive that
    // could not be written ("Zip File already exists.", with *alreadyExists, when its name is taken by what
    // cannot be replaced), empty on success. The caller says it, after what became of the volumes.
    QString CompressFiles(TBackupRun& run, bool* alreadyExists);
    // Returns the error message of an archive that could not be written, said last, empty otherwise.
    QString ZipOrKeepVolumes(TBackupRun& run);
    // True when the test restore succeeded; its error message goes to errorMessage otherwise.
    bool TestRestore(QString& errorMessage);
    // Removes, with one status line, what killed runs of this user left in the temporary folder and beside
    // the archives.
    void RemoveLeftovers(const std::vector<TBackupFileEntry>& entries);
    QStringList KeepVolumes(const QString& baseName);
    // timeLimitMs: how long the mail may take at most; 0 for the mail client's own limits.
    void SendCompletionMail(bool succeeded, bool testRestored, const QString& errorMessage, int timeLimitMs);
    // The mail's status lines, as entries of its temporary log.
    void MailLogEntry(const QStringList& texts);
    // "Test restore failed with the error message: <message>", as the run's error and its mail say it.
    static QString TestRestoreFailure(const QString& errorMessage);

    TSendMail* m_mailSettings;
    std::atomic<bool> m_mailTaken{false}; // the run's completion mail is being sent, by the run or by its stop
    QString m_archiveFileName;
    QString m_errorMessage;
    std::vector<TBackupFileEntry> m_volumes;
};

// The backup scripts' password form: Blowfish under the pass phrase setting, Base64. Empty stays empty.
QString EncryptScriptPassword(const QString& plain);
QString DecryptScriptPassword(const QString& base64);

} // namespace tarnel
