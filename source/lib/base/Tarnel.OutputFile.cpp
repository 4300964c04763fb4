#include "Tarnel.OutputFile.h"

#include "Tarnel.Exceptions.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

namespace {

// Files being written. Never destroyed: a stop may come while the program ends.
struct Partials {
    std::mutex lock;
    std::set<QByteArray> paths;
    bool stopped = false;
};

Partials& PartialFiles()
{
    static auto* partials = new Partials;
    return *partials;
}

constexpr qsizetype kBufferBytes = 256 * 1024;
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
    if (!m_renameTo.isEmpty() && ::rename(m_partial.constData(), m_renameTo.constData()) != 0) {
        const int error = errno;
        discardLocked();
        throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(m_target, ErrnoText(error)));
    }
    p.paths.erase(m_partial);
    m_partial.clear();
    QIODevice::close();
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

void RemovePartialOutputFiles()
{
    Partials& p = PartialFiles();
    std::lock_guard guard(p.lock);
    p.stopped = true;
    for (const QByteArray& path : p.paths)
        ::unlink(path.constData());
    p.paths.clear();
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
