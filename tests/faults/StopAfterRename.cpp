// The moment between an output file's rename into place and its next use, made exact for the fault matrix: once a
// rename puts a file at TARNEL_STOP_AFTER_RENAME, the process stops itself (SIGSTOP), so the matrix can change
// the file before the run reads it again, and lets it go on with SIGCONT. A pause in slices from outside cannot
// promise that on a busy machine.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <climits>
#include <fcntl.h>
#include <stdio.h>

namespace {

void StopIfWatched(const char* newPath)
{
    static const char* watched = std::getenv("TARNEL_STOP_AFTER_RENAME");
    if (!watched || !newPath)
        return;
    // The run may name the file another way than the matrix does; the file is in place, so its real path is known.
    const int saved = errno;
    char real[PATH_MAX];
    if (::realpath(newPath, real) && std::strcmp(watched, real) == 0)
        ::raise(SIGSTOP);
    errno = saved;
}

} // namespace

extern "C" int rename(const char* oldPath, const char* newPath)
{
    static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
    const int rc = next(oldPath, newPath);
    if (rc == 0)
        StopIfWatched(newPath);
    return rc;
}

extern "C" int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath)
{
    static const auto next =
        reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
    const int rc = next(oldDir, oldPath, newDir, newPath);
    if (rc == 0 && newDir == AT_FDCWD)
        StopIfWatched(newPath);
    return rc;
}
