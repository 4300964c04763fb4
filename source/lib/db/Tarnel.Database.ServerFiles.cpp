/*
 * Two ways of putting bytes on disk, both ending in an EFileError when a step fails. A replacement
 * is staged in a temporary file that takes over the old owner and mode before it is committed
 * under the final name. A copy writes straight into a newly created destination and deletes it
 * again on failure. No state is kept between calls.
 */
#include "Tarnel.Database.ServerFiles.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

namespace {

QString ErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

TFileOwner FileOwnerOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw EFileError(QStringLiteral("Cannot read the owner of \"%1\": %2").arg(path, ErrnoText()));
    // The mask drops the file type bits and keeps the permissions with set-user-ID, set-group-ID
    // and sticky.
    return TFileOwner{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

void ReplaceServerFile(const QString& path, const QByteArray& bytes)
{
    QString target = path;
    const QFileInfo info(path);
    // QSaveFile renames over the name it is given, so it must get the link's target. A dangling
    // link has no canonical path; its stored target is used, and the file is created there.
    if (info.isSymLink())
        target = info.exists() ? info.canonicalFilePath() : info.symLinkTarget();

    struct stat old {};
    const bool hadFile = ::stat(QFile::encodeName(target).constData(), &old) == 0;

    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        throw EFileError(QStringLiteral("Cannot write \"%1\": %2").arg(target, file.errorString()));
    if (hadFile) {
        // Only root may give a file away; anyone else keeps what the file had when it can.
        if (::fchown(file.handle(), old.st_uid, old.st_gid) != 0 && geteuid() == 0)
            throw EFileError(QStringLiteral("Cannot keep the owner of \"%1\": %2").arg(target, ErrnoText()));
        // Set after the owner, because a change of owner can clear the set-user-ID and
        // set-group-ID bits.
        if (::fchmod(file.handle(), old.st_mode & 07777) != 0)
            throw EFileError(QStringLiteral("Cannot keep the mode of \"%1\": %2").arg(target, ErrnoText()));
    }
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw EFileError(QStringLiteral("Cannot write \"%1\": %2").arg(target, file.errorString()));
    // The server notices a changed databases.conf by its modification time in whole seconds: a second write
    // within the same second must still move it on.
    struct stat now {};
    if (hadFile && ::stat(QFile::encodeName(target).constData(), &now) == 0
        && now.st_mtim.tv_sec <= old.st_mtim.tv_sec) {
        // With an old time of 100.9 s and a new one of 100.95 s, both count as 100, so the file is
        // set to 101.
        const struct timespec times[2] = {{0, UTIME_NOW}, {old.st_mtim.tv_sec + 1, 0}};
        if (::utimensat(AT_FDCWD, QFile::encodeName(target).constData(), times, 0) != 0)
            throw EFileError(QStringLiteral("Cannot set the time of \"%1\": %2").arg(target, ErrnoText()));
    }
}

void CopyFileExclusive(const QString& source, const QString& destination, uid_t owner, gid_t group, mode_t mode)
{
    // Opened without blocking and only when it is a regular file.
    std::optional<TRegularFile> sourceFile;
    try {
        sourceFile.emplace(source);
    } catch (const EFileError& e) {
        throw EFileError(
            QStringLiteral("Could not copy the file \"%1\" to \"%2\": %3").arg(source, destination, e.message()));
    }
    QFile in;
    if (!in.open(sourceFile->fd(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        throw EFileError(QStringLiteral("Could not copy the file \"%1\" to \"%2\"").arg(source, destination));
    // O_EXCL makes an existing destination fail here, before the clean-up below could delete it.
    // Mode 0600 keeps the contents private until owner and mode are set.
    const int fd = ::open(QFile::encodeName(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EFileError(
            QStringLiteral("Could not copy the file \"%1\" to \"%2\": %3").arg(source, destination, ErrnoText()));
    QFile out;
    bool ok = out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    while (ok && !in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        // An empty chunk before the end counts as a read error and also stops the loop; an empty
        // source skips the loop and gives an empty copy.
        ok = !chunk.isEmpty() && out.write(chunk) == chunk.size();
    }
    // Flush hands Qt's buffer to the system before fsync puts it on disk; both need the descriptor
    // that close() releases.
    ok = ok && out.flush() && ::fsync(fd) == 0;
    if (ok && (::fchown(fd, owner, group) != 0 && geteuid() == 0))
        ok = false;
    ok = ok && ::fchmod(fd, mode) == 0;
    out.close();
    if (!ok) {
        QFile::remove(destination);
        throw EFileError(QStringLiteral("Could not copy the file \"%1\" to \"%2\"").arg(source, destination));
    }
}

} // namespace tarnel
