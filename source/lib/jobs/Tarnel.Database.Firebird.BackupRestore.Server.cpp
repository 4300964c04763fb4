// What the backup and the restore runs share about the server: the private folder and the volume files it
// writes or reads on this machine, and its answers while an action runs.
#include "Tarnel.Database.Firebird.BackupRestore.Server.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "Tarnel.Files.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

using platform::FbService;

ServerWorkFolder::ServerWorkFolder(const QString& prefix) : m_folder(GetTempDirectory(), prefix)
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

std::optional<gid_t> LocalServerGroup(const QString& database)
{
    struct stat st {};
    if (::stat(QFile::encodeName(database).constData(), &st) == 0)
        return st.st_gid;
    if (const group* gr = getgrnam("firebird"))
        return gr->gr_gid;
    return std::nullopt;
}

bool PassServiceLine(TTNLBackupRestoreCommon& owner, FbService::Poll::Kind kind, const QString& line)
{
    if (kind == FbService::Poll::Kind::NothingYet)
        return false;
    if (owner.OnStatus)
        owner.DoStatus(line);
    return kind == FbService::Poll::Kind::End;
}

} // namespace tarnel
