#include "Process/NamedMutex.h"

#include "Tarnel.Exceptions.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::platform {

QString UserLockFolder()
{
    // Not $XDG_RUNTIME_DIR nor the temporary folder: a desktop session sets them, "su -" or cron may not, and
    // two copies of one user must still meet. The configuration folder is where the registry lives too.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty())
        throw EFileError(QStringLiteral("Cannot find the configuration folder of this user"));
    const QString parent = config + QStringLiteral("/tarnel");
    if (!QDir().mkpath(parent))
        throw EFileError(QStringLiteral("Cannot create the folder %1").arg(parent));
    const QString folder = parent + QStringLiteral("/instances");
    const QByteArray path = QFile::encodeName(folder);
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        throw EFileError(
            QStringLiteral("Cannot create the folder %1: %2").arg(folder, QString::fromLocal8Bit(strerror(errno))));
    // Never one somebody else prepared or a link to elsewhere; ours with looser rights is made private.
    struct stat st {};
    if (lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()
        || ((st.st_mode & 077) != 0 && chmod(path.constData(), 0700) != 0))
        throw EFileError(QStringLiteral("The folder %1 is not a private folder of this user").arg(folder));
    return folder;
}

NamedMutex::NamedMutex(const QString& name)
    : m_path(UserLockFolder() + QLatin1Char('/') + name + QStringLiteral(".lock")),
      m_lock(std::make_unique<QLockFile>(m_path))
{
    m_lock->setStaleLockTime(0); // a lock whose process died is stale at once
    m_owned = m_lock->tryLock(0);
}

NamedMutex::~NamedMutex()
{
    if (m_owned)
        m_lock->unlock();
}

} // namespace tarnel::platform
