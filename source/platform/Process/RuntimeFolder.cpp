#include "Process/RuntimeFolder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::platform {

namespace {

// What Qt accepts without a word: a folder of this user with exactly the owner's permissions.
bool IsUsableRuntimeFolder(const QByteArray& path)
{
    struct stat st {};
    return !path.isEmpty() && lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()
           && (st.st_mode & 0777) == 0700;
}

} // namespace

void PrepareRuntimeFolder()
{
    if (IsUsableRuntimeFolder(qgetenv("XDG_RUNTIME_DIR")))
        return;
    // The same name the lock files fall back to, so runs without the variable still meet each other.
    const QByteArray shared = QFile::encodeName(QDir::tempPath()) + "/tarnel-runtime-" + QByteArray::number(geteuid());
    if (mkdir(shared.constData(), 0700) == 0)
        chmod(shared.constData(), 0700); // whatever the umask took away
    if (IsUsableRuntimeFolder(shared)) {
        qputenv("XDG_RUNTIME_DIR", shared);
        return;
    }
    // The name is taken by somebody else or is no private folder: never use it, make one of this run's own.
    QByteArray fresh = shared + "-XXXXXX";
    if (mkdtemp(fresh.data()))
        qputenv("XDG_RUNTIME_DIR", fresh);
}

} // namespace tarnel::platform
