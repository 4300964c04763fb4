// The one way an output file is written: a target that is not a regular file is refused, never replaced; every
// write, the sync and the close are checked; a file that fails, or is never committed, is removed.
#pragma once

#include <QIODevice>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace tarnel {

// Raises EFileError "Cannot write file "<path>". "<path>" is not a regular file." when path exists and is not
// a regular file (a FIFO, a device, a folder, a socket, a link to one of them or to nothing). Never opens it.
void CheckOutputTarget(const QString& path);

class TOutputFile : public QIODevice {
public:
    enum class InPlace { Refused, Allowed };
    // Written under an exclusive temporary name in the target's folder and renamed over the target when
    // committed. The target is checked first (CheckOutputTarget); a link to a regular file is followed. A new
    // file gets mode less the umask, a replaced one keeps the mode it had. With InPlace::Allowed, an existing
    // writable target in a folder where no file may be made is written over instead (writtenInPlace()).
    static std::unique_ptr<TOutputFile> Replace(const QString& target, mode_t mode = 0666,
                                                InPlace inPlace = InPlace::Refused);
    // Creates path itself, exclusively and never through a link, with exactly mode; nullptr when the name is
    // taken (by anything, a dangling link included).
    static std::unique_ptr<TOutputFile> CreateNew(const QString& path, mode_t mode = 0600);

    ~TOutputFile() override; // an uncommitted file is removed
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // The file the caller asked for.
    QString fileName() const { return m_target; }
    // The target itself is being written, since no temporary file could be made beside it: it keeps its
    // owner, links and mode, and a failure leaves it empty.
    bool writtenInPlace() const { return m_inPlace; }
    // The one line saying so, for the run's output; empty for a file that is replaced.
    QString inPlaceLine() const;
    // Written front to back: only the current end can be sought.
    bool seek(qint64 pos) override;
    // Writes over bytes already written (a header completed once what follows it is known); the end stays
    // where it is. False when it would pass the end (nothing written) or the write fails (the file failed).
    bool writeAt(qint64 pos, const char* data, qint64 size);

    // Writes what is buffered, syncs, closes and puts the file in place, then syncs its folder, so the
    // rename is on the disk too before anything that depends on it happens. A target that is no regular file
    // by now is refused as Replace refuses it. A failed write (one its writer ignored too), sync, close or
    // rename raises EFileError "Cannot write file "<target>". <reason>", and the partial file is removed; a
    // failed sync of the folder raises so too, the file being in place already.
    void commit();
    // Removes the partial file; nothing is put in place.
    void discard();

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override;

private:
    TOutputFile(const QString& target, const QByteArray& partial, const QByteArray& renameTo, int fd);
    bool flushBuffer();
    void syncFolder(); // of a file renamed into place
    void discardLocked(); // with the partial files' lock held
    [[noreturn]] void fail(const QString& reason);

    QString m_target;
    QByteArray m_partial;  // the file being written (native bytes)
    QByteArray m_renameTo; // empty: written in place
    int m_fd;
    QByteArray m_buffer;
    int m_error = 0; // errno of the first failed write
    bool m_inPlace = false;
    qint64 m_written = 0; // bytes that reached the file
    qint64 m_writebackFrom = 0; // where the bytes not yet sent on to the disk start
};

// Removes every output file that is being written and not yet committed and every work folder, and makes later
// commits and work folders fail: for a run that is stopped by a signal. Any thread; a commit never half happens
// around it.
void RemovePartialOutputFiles();
// The first step of a stop, before it is told: no output file is committed from now on (a commit then fails and
// removes its file), and the files being written and those TakeBackOutputsOnStop keeps are removed. Work
// folders stay for the run's own wind-down. Any thread; a commit is wholly before it or refused.
void StopOutputCommits();
// Whether StopOutputCommits was called: a commit that failed since was refused by the stop.
bool OutputCommitsStopped();
// Every output file committed from now on stays the run's until the process ends: a stop removes it as it
// removes a partial one. For a run whose outputs are its whole result (a report, an export), so that a run that
// says it was stopped leaves none of them, even when the stop came just after a file was put in place.
void TakeBackOutputsOnStop();

// A private folder for a run's work files, made exclusively as parent/prefix + six characters and removed with
// all it holds when the object goes, or by a stop (RemovePartialOutputFiles). The run holds a lock on it while
// it lives, so a later run tells what a killed run left from what a live one uses (RemoveLeftoversOfDeadRuns).
// Raises EFileError "Cannot create a work folder in <parent>: <reason>".
class TWorkFolder {
public:
    TWorkFolder(const QString& parent, const QString& prefix);
    ~TWorkFolder();
    TWorkFolder(const TWorkFolder&) = delete;
    TWorkFolder& operator=(const TWorkFolder&) = delete;

    // Empty once removed or released.
    const QString& path() const { return m_path; }
    // Removes the folder and everything in it.
    void remove();
    // Keeps the folder and what it holds: a stop no longer removes it.
    void release();

private:
    void forget(); // with the partial files' lock held

    QString m_path;
    int m_fd = -1; // holds the lock
};

// Removes what killed runs of this user (SIGKILL, a power cut) left in folder: the hidden partial files and
// work folders whose whole name matches pattern, that this user owns and that no live run holds. Never
// follows a link. Returns the paths removed.
QStringList RemoveLeftoversOfDeadRuns(const QString& folder, const QString& pattern);
// The names of the work folders of TWorkFolder with one of these prefixes, for RemoveLeftoversOfDeadRuns.
QString WorkFolderPattern(const QStringList& prefixes);
// The one line that tells what was removed: "Removed what runs that did not finish left: <paths>".
QString LeftoversRemovedText(const QStringList& paths);
// Where TOutputFile::Replace tells of the leftovers it removed beside its target (a program's console); none
// by default.
void SetLeftoversReport(std::function<void(const QString& line)> report);

// Takes the lock that tells a later run that fd's file is in use (flock), and returns whether the file is still
// there: a cleaner may have taken it between its creation and the lock.
bool HoldLiveRunLock(int fd);

// Keeps the lock of HoldLiveRunLock over the close of its descriptor, until the object goes: for the rename
// that follows the checked close.
class TLiveRunLockKeeper {
public:
    explicit TLiveRunLockKeeper(int fd);
    ~TLiveRunLockKeeper();
    TLiveRunLockKeeper(const TLiveRunLockKeeper&) = delete;
    TLiveRunLockKeeper& operator=(const TLiveRunLockKeeper&) = delete;

private:
    int m_fd;
};

// Registers a file another party writes (a backup volume the server fills) as partial for the guard's life:
// a stop removes it; release() once it is complete.
class TPartialOutputGuard {
public:
    explicit TPartialOutputGuard(const QString& path);
    ~TPartialOutputGuard();
    TPartialOutputGuard(const TPartialOutputGuard&) = delete;
    TPartialOutputGuard& operator=(const TPartialOutputGuard&) = delete;
    void release();

private:
    QByteArray m_path;
};

} // namespace tarnel
