#include "Tarnel.ReadFile.h"

#include "Tarnel.Exceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

namespace {

[[noreturn]] void CannotOpen(const QString& path, const QString& reason)
{
    throw EFileError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason));
}

// Closes the descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

} // namespace

QByteArray ReadLimitedFile(const QString& path, qint64 maxBytes)
{
    const QByteArray native = path.toLocal8Bit();
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it anyway.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        CannotOpen(path, QString::fromLocal8Bit(std::strerror(errno)));
    Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        CannotOpen(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        CannotOpen(path, QStringLiteral("\"%1\" is not a regular file.").arg(path));
    const auto tooLarge = [&] { CannotOpen(path, QStringLiteral("The file is larger than %1 bytes.").arg(maxBytes)); };
    if (st.st_size > maxBytes)
        tooLarge();

    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            CannotOpen(path, QString::fromLocal8Bit(std::strerror(errno)));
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

} // namespace tarnel
