#include "Tarnel.OutputFile.h"

#include "Tarnel.Exceptions.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

namespace {

// Files being written. Never destroyed: a stop may come while the program ends.
struct Partials {
    std::mutex lock;
    std::set<QByteArray> paths;
    std::set<QString> folders;
    bool stopped = false;
    // Outputs put in place that a stop still takes back (TakeBackOutputsOnStop).
    bool takeBack = false;
    std::set<QByteArray> committed;
    std::function<void(const QString&)> leftoversReport;
};

Partials& PartialFiles()
{
    static auto* partials = new Partials;
    return *partials;
}

constexpr qsizetype kBufferBytes = 256 * 1024;
// What was written is sent on to the disk in steps of this size while the file is written, so the sync at the
// commit of a large file waits only for the last step.
constexpr qint64 kWritebackBytes = 8 * 1024 * 1024;
// Room for the temporary name's own parts within a file name's 255 bytes.
constexpr qsizetype kMaxTempBaseBytes = 200;

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void CannotCreate(const QString& path, const QString& reason)
{
    throw EFileError(QStringLiteral("Cannot create file \"%1\". %2").arg(path, reason));
}

[[noreturn]] void NotRegular(const QString& path)
{
    throw EFileError(QStringLiteral("Cannot write file \"%1\". \"%1\" is not a regular file.").arg(path));
}

[[noreturn]] void Stopped(const QString& path)
{
    CannotCreate(path, QStringLiteral("The run is being stopped."));
}

// What the target is now: absent, a regular file (st filled), or refused.
bool ExistingRegularTarget(const QString& path, const QByteArray& native, struct stat& st)
{
    if (::lstat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            return false;
        CannotCreate(path, ErrnoText(errno));
    }
    if (S_ISLNK(st.st_mode) && ::stat(native.constData(), &st) != 0)
        NotRegular(path); // a link to nothing, or to what cannot be reached
    if (!S_ISREG(st.st_mode))
        NotRegular(path);
    return true;
}

// Opens what name is in folder, without following a link, when this user owns it and it is of the kind wanted.
int OpenOwnEntry(const QByteArray& path, bool folder)
{
    const int fd = ::open(path.constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The lock a live run holds on its partial file or work folder is free: the run that made it is gone.
bool TakeDeadRunLock(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

QByteArray RandomSuffix()
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray s;
    for (int i = 0; i < 8; ++i)
        s += kChars[QRandomGenerator::system()->bounded(int(sizeof kChars - 1))];
    return s;
}

} // namespace

void CheckOutputTarget(const QString& path)
{
    struct stat st {};
    ExistingRegularTarget(path, QFile::encodeName(path), st);
}

// The existing target opened for writing over, when it is still the regular file `st` describes; -1 otherwise.
int OpenInPlace(const QByteArray& resolved, const struct stat& st)
{
    const int fd = ::open(resolved.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<TOutputFile> TOutputFile::Replace(const QString& target, mode_t mode, InPlace inPlace)
{
    QByteArray resolved = QFile::encodeName(target);
    struct stat st {};
    const bool exists = ExistingRegularTarget(target, resolved, st);
    if (exists) {
        // A link to a regular file: the file is replaced, the link stays.
        char buffer[PATH_MAX];
        if (!::realpath(resolved.constData(), buffer))
            CannotCreate(target, ErrnoText(errno));
        resolved = buffer;
    }
    const qsizetype slash = resolved.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : resolved.left(qMax<qsizetype>(slash, 1));
    const QByteArray base = resolved.mid(slash + 1).left(kMaxTempBaseBytes);

    Partials& p = PartialFiles();
    // What a killed run writing the same target left beside it.
    const QStringList leftovers = RemoveLeftoversOfDeadRuns(
        QFile::decodeName(folder),
        QStringLiteral("\\.%1\\.[A-Za-z0-9]{8}\\.part").arg(QRegularExpression::escape(QFile::decodeName(base))));
    if (!leftovers.isEmpty()) {
        std::function<void(const QString&)> report;
        {
            std::lock_guard guard(p.lock);
            report = p.leftoversReport;
        }
        if (report)
            report(LeftoversRemovedText(leftovers));
    }
    std::lock_guard guard(p.lock);
    if (p.stopped)
        Stopped(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray partial = folder + "/." + base + '.' + RandomSuffix() + ".part";
        const int fd = ::open(partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            const int error = errno;
            if (error == EEXIST)
                continue;
            // A user's file in a folder that is not theirs: written over, never registered for removal.
            if (exists && inPlace == InPlace::Allowed && (error == EACCES || error == EPERM)) {
                const int over = OpenInPlace(resolved, st);
                if (over >= 0) {
                    std::unique_ptr<TOutputFile> file(new TOutputFile(target, resolved, QByteArray(), over));
                    file->m_inPlace = true;
                    return file;
                }
            }
            CannotCreate(target, ErrnoText(error));
        }
        if (!HoldLiveRunLock(fd)) {
            ::close(fd);
            continue;
        }
        p.paths.insert(partial);
        std::unique_ptr<TOutputFile> file(new TOutputFile(target, partial, resolved, fd));
        if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
            const int error = errno;
            file->discardLocked();
            CannotCreate(target, ErrnoText(error));
        }
        return file;
    }
    CannotCreate(target, QStringLiteral("No free temporary name beside it."));
}

std::unique_ptr<TOutputFile> TOutputFile::CreateNew(const QString& path, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    if (p.stopped)
        Stopped(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return nullptr;
        CannotCreate(path, ErrnoText(errno));
    }
    p.paths.insert(native);
    std::unique_ptr<TOutputFile> file(new TOutputFile(path, native, QByteArray(), fd));
    // Exactly the mode asked for, whatever the umask.
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        file->discardLocked();
        CannotCreate(path, ErrnoText(error));
    }
    return file;
}

TOutputFile::TOutputFile(const QString& target, const QByteArray& partial, const QByteArray& renameTo, int fd)
    : m_target(target), m_partial(partial), m_renameTo(renameTo), m_fd(fd)
{
    QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

TOutputFile::~TOutputFile()
{
    if (!m_partial.isEmpty())
        discard();
}

QString TOutputFile::inPlaceLine() const
{
    if (!m_inPlace)
        return {};
    return QStringLiteral("No new file can be made beside \"%1\": it was written over in place.").arg(m_target);
}

bool TOutputFile::seek(qint64 pos)
{
    return pos == this->pos() && QIODevice::seek(pos);
}

qint64 TOutputFile::writeData(const char* data, qint64 size)
{
    if (m_error != 0 || m_fd < 0)
        return -1;
    m_buffer.append(data, size);
    if (m_buffer.size() >= kBufferBytes && !flushBuffer())
        return -1;
    return size;
}

bool TOutputFile::writeAt(qint64 pos, const char* data, qint64 size)
{
    if (m_error != 0 || m_fd < 0 || m_inPlace || pos < 0 || size < 0 || pos + size > this->pos())
        return false;
    if (!flushBuffer())
        return false;
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::pwrite(m_fd, data + done, size_t(size - done), off_t(pos + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_error = n < 0 ? errno : ENOSPC;
            setErrorString(ErrnoText(m_error));
            return false;
        }
        done += n;
    }
    return true;
}

bool TOutputFile::flushBuffer()
{
    qsizetype done = 0;
    while (done < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.constData() + done, size_t(m_buffer.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_error = n < 0 ? errno : ENOSPC;
            m_buffer.clear();
            setErrorString(ErrnoText(m_error));
            return false;
        }
        done += n;
        m_written += n;
    }
    m_buffer.clear();
    // Only a start: a failure shows at the sync of the commit.
    if (m_written - m_writebackFrom >= kWritebackBytes) {
        (void)::sync_file_range(m_fd, m_writebackFrom, m_written - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
        m_writebackFrom = m_written;
    }
    return true;
}

void TOutputFile::commit()
{
    if (m_partial.isEmpty())
        throw EFileError(QStringLiteral("Cannot write file \"%1\". It was already closed.").arg(m_target));
    if (!flushBuffer() || m_error != 0)
        fail(ErrnoText(m_error));
    // Written over: what the older, longer file held past the new end goes.
    if (m_inPlace && ::ftruncate(m_fd, m_written) != 0)
        fail(ErrnoText(errno));
    if (::fsync(m_fd) != 0)
        fail(ErrnoText(errno));
    // The lock that marks the file as a live run's stays until the rename.
    const TLiveRunLockKeeper keeper(m_fd);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        fail(ErrnoText(errno));

    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    // A stop has removed the file already.
    if (p.stopped) {
        p.paths.erase(m_partial);
        m_partial.clear();
        QIODevice::close();
        Stopped(m_target);
    }
    if (!m_renameTo.isEmpty()) {
        // What took the target's name while the file was written is refused as Replace refused it.
        struct stat st {};
        if (::lstat(m_renameTo.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
            discardLocked();
            NotRegular(m_target);
        }
        if (::rename(m_partial.constData(), m_renameTo.constData()) != 0) {
            const int error = errno;
            discardLocked();
            throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(m_target, ErrnoText(error)));
        }
    }
    // A target written over in place was never registered: it is the user's file, never removed.
    if (p.paths.erase(m_partial) > 0 && p.takeBack)
        p.committed.insert(m_renameTo.isEmpty() ? m_partial : m_renameTo);
    m_partial.clear();
    QIODevice::close();
    if (!m_renameTo.isEmpty())
        syncFolder();
}

void TOutputFile::syncFolder()
{
    const qsizetype slash = m_renameTo.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : m_renameTo.left(qMax<qsizetype>(slash, 1));
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::fsync(fd) != 0)
            error = errno;
        ::close(fd);
    }
    if (error != 0)
        throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(m_target, ErrnoText(error)));
}

void TOutputFile::discard()
{
    std::lock_guard guard(PartialFiles().lock);
    discardLocked();
}

void TOutputFile::discardLocked()
{
    // A target written over in part is left empty rather than half new.
    if (m_inPlace && m_fd >= 0 && m_written > 0)
        (void)::ftruncate(m_fd, 0);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    Partials& p = PartialFiles();
    if (!m_partial.isEmpty() && p.paths.erase(m_partial) > 0)
        ::unlink(m_partial.constData());
    m_partial.clear();
    QIODevice::close();
}

void TOutputFile::fail(const QString& reason)
{
    discard();
    throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(m_target, reason));
}

namespace {

void StopOutputCommitsLocked(Partials& p)
{
    p.stopped = true;
    for (const QByteArray& path : p.paths)
        ::unlink(path.constData());
    p.paths.clear();
    for (const QByteArray& path : p.committed)
        ::unlink(path.constData());
    p.committed.clear();
}

} // namespace

bool OutputCommitsStopped()
{
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    return p.stopped;
}

void TakeBackOutputsOnStop()
{
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    p.takeBack = true;
}

void StopOutputCommits()
{
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    StopOutputCommitsLocked(p);
}

void RemovePartialOutputFiles()
{
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    StopOutputCommitsLocked(p);
    for (const QString& folder : p.folders)
        QDir(folder).removeRecursively();
    p.folders.clear();
}

bool HoldLiveRunLock(int fd)
{
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

TLiveRunLockKeeper::TLiveRunLockKeeper(int fd) : m_fd(::dup(fd)) {}

TLiveRunLockKeeper::~TLiveRunLockKeeper()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

TWorkFolder::TWorkFolder(const QString& parent, const QString& prefix)
{
    const QString folder = parent.endsWith(QLatin1Char('/')) ? parent : parent + QLatin1Char('/');
    auto fail = [&](int error) {
        throw EFileError(QStringLiteral("Cannot create a work folder in %1: %2").arg(parent, ErrnoText(error)));
    };
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    if (p.stopped)
        throw EFileError(
            QStringLiteral("Cannot create a work folder in %1: The run is being stopped.").arg(parent));
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray templ = QFile::encodeName(folder + prefix + QStringLiteral("XXXXXX"));
        if (!::mkdtemp(templ.data()))
            fail(errno);
        const int fd = ::open(templ.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue; // a cleaner took it for a dead run's before the lock was held
            const int error = errno;
            ::rmdir(templ.constData());
            fail(error);
        }
        if (!HoldLiveRunLock(fd)) {
            ::close(fd);
            continue;
        }
        m_fd = fd;
        m_path = QFile::decodeName(templ);
        p.folders.insert(m_path);
        return;
    }
    fail(EEXIST);
}

TWorkFolder::~TWorkFolder()
{
    remove();
}

void TWorkFolder::forget()
{
    PartialFiles().folders.erase(m_path);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

void TWorkFolder::remove()
{
    if (m_path.isEmpty())
        return;
    const QString path = m_path;
    {
        std::lock_guard guard(PartialFiles().lock);
        // Removed before its lock goes: no cleaner of another run takes it half removed.
        QDir(path).removeRecursively();
        forget();
    }
}

void TWorkFolder::release()
{
    if (m_path.isEmpty())
        return;
    std::lock_guard guard(PartialFiles().lock);
    forget();
}

QStringList RemoveLeftoversOfDeadRuns(const QString& folder, const QString& pattern)
{
    const QRegularExpression name(QRegularExpression::anchoredPattern(pattern));
    QStringList removed;
    QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
    const QStringList entries =
        dir.entryList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        if (!name.match(entry).hasMatch())
            continue;
        const QString path = dir.filePath(entry);
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
            continue;
        const bool isFolder = S_ISDIR(st.st_mode);
        const int fd = OpenOwnEntry(native, isFolder);
        if (fd < 0)
            continue;
        struct stat opened {};
        // Still the entry that was looked at, and no live run holds it.
        if (::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev
            && TakeDeadRunLock(fd)) {
            const bool gone = isFolder ? QDir(path).removeRecursively() : ::unlink(native.constData()) == 0;
            if (gone)
                removed << path;
        }
        ::close(fd);
    }
    return removed;
}

QString WorkFolderPattern(const QStringList& prefixes)
{
    QStringList escaped;
    for (const QString& prefix : prefixes)
        escaped << QRegularExpression::escape(prefix);
    return QStringLiteral("(%1)[A-Za-z0-9]{6}").arg(escaped.join(QLatin1Char('|')));
}

QString LeftoversRemovedText(const QStringList& paths)
{
    return QStringLiteral("Removed what runs that did not finish left: %1").arg(paths.join(QStringLiteral(", ")));
}

void SetLeftoversReport(std::function<void(const QString&)> report)
{
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    p.leftoversReport = std::move(report);
}

TPartialOutputGuard::TPartialOutputGuard(const QString& path) : m_path(QFile::encodeName(path))
{
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    p.paths.insert(m_path);
}

TPartialOutputGuard::~TPartialOutputGuard()
{
    release();
}

void TPartialOutputGuard::release()
{
    if (m_path.isEmpty())
        return;
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    p.paths.erase(m_path);
    m_path.clear();
}

} // namespace tarnel
