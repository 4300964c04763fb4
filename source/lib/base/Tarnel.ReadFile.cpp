/*
 * Opens a path once, checks the type on the open descriptor rather than on the name, and reads the
 * content under a size cap. The constructor either leaves m_fd and m_status filled or throws with
 * the descriptor closed, and readAll relies on both. The two free functions join opening and
 * reading in one call.
 */
#include "Tarnel.ReadFile.h"

#include "Tarnel.Exceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarnel {

namespace {

[[noreturn]] void CannotOpen(const QString& path, const QString& reason)
{
    throw EFileError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason));
}

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

TRegularFile::TRegularFile(const QString& path) : TRegularFile(path, true) {}

TRegularFile::TRegularFile(const QString& path, bool missingIsError) : m_path(path)
{
    const QByteArray native = path.toLocal8Bit();
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it.
    m_fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        // Only ENOENT can become Missing. A denied path still raises EFileError, even through
        // OpenIfExists.
        if (errno == ENOENT && !missingIsError)
            throw Missing{};
        CannotOpen(path, ErrnoText(errno));
    }
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // here. Callers build the reason from errno before this runs, so close cannot change it.
    const auto fail = [&](const QString& reason) {
        ::close(m_fd);
        m_fd = -1;
        CannotOpen(path, reason);
    };
    if (::fstat(m_fd, &m_status) != 0)
        fail(ErrnoText(errno));
    if (!S_ISREG(m_status.st_mode))
        fail(QStringLiteral("\"%1\" is not a regular file.").arg(path));
    // Reads of a regular file never wait; the flag would only surprise a library the descriptor is handed to.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(ErrnoText(errno));
}

std::optional<TRegularFile> TRegularFile::OpenIfExists(const QString& path)
{
    try {
        return std::optional<TRegularFile>(TRegularFile(path, false));
    } catch (const Missing&) {
        return std::nullopt;
    }
}

TRegularFile::~TRegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

TRegularFile::TRegularFile(TRegularFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(other.m_fd), m_status(other.m_status)
{
    // -1 marks other as empty, so its destructor leaves the moved descriptor open.
    other.m_fd = -1;
}

TRegularFile& TRegularFile::operator=(TRegularFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        m_status = other.m_status;
        other.m_fd = -1;
    }
    return *this;
}

int TRegularFile::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

QByteArray TRegularFile::readAll(qint64 maxBytes)
{
    const auto tooLarge = [&] {
        CannotOpen(m_path, QStringLiteral("The file is larger than %1 bytes.").arg(maxBytes));
    };
    // Refuses early, before memory is reserved. The size is the one taken at opening, so the loop
    // counts again: with a limit of 100, a file of 90 bytes that grew to 120 passes here and is
    // refused after the read.
    if (m_status.st_size > maxBytes)
        tooLarge();
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(m_status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before it delivered bytes, so nothing is lost by
            // trying again.
            if (errno == EINTR)
                continue;
            CannotOpen(m_path, ErrnoText(errno));
        }
        if (n == 0)
            break;
        // The file may grow while we read it.
        if (bytes.size() + n > maxBytes)
            tooLarge();
        bytes.append(buffer, n);
    }
    return bytes;
}

QByteArray ReadLimitedFile(const QString& path, qint64 maxBytes)
{
    return TRegularFile(path).readAll(maxBytes);
}

std::optional<QByteArray> ReadLimitedFileIfExists(const QString& path, qint64 maxBytes)
{
    std::optional<TRegularFile> file = TRegularFile::OpenIfExists(path);
    if (!file)
        return std::nullopt;
    return file->readAll(maxBytes);
}

} // namespace tarnel
