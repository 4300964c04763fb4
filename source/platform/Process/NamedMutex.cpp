#include "Process/NamedMutex.h"

#include "Tarnel.Exceptions.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::platform {

namespace {

bool IsPrivateFolderOfThisUser(const QByteArray& path)
{
    struct stat st {};
    return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()
           && (st.st_mode & 077) == 0;
}

} // namespace

QString UserRuntimeFolder()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && IsPrivateFolderOfThisUser(xdg))
        return QString::fromLocal8Bit(xdg);

    // A shared temporary folder: the folder must be ours and private, never one somebody else prepared.
    const QByteArray fallback = QDir::tempPath().toLocal8Bit() + "/tarnel-runtime-" + QByteArray::number(geteuid());
    if (mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST)
        throw EFileError(QStringLiteral("Cannot create the runtime folder %1: %2")
                             .arg(QString::fromLocal8Bit(fallback), QString::fromLocal8Bit(strerror(errno))));
    if (!IsPrivateFolderOfThisUser(fallback))
        throw EFileError(QStringLiteral("The runtime folder %1 is not a private folder of this user")
                             .arg(QString::fromLocal8Bit(fallback)));
    return QString::fromLocal8Bit(fallback);
}

NamedMutex::NamedMutex(const QString& name)
    : m_path(UserRuntimeFolder() + QLatin1Char('/') + name + QStringLiteral(".lock")),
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
