// The moment a zipped backup syncs its finished archive, just before the archive is put in place, made exact for
// the stop tests: the first fsync of a hidden partial archive (".<name>.fbkz.XXXXXXXX.part") creates the file named
// by TARNEL_HOLD_ARCHIVE_SYNC (the test's cue to stop the run) and waits until a stop has removed the partial file,
// at most ten seconds, before the real sync.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_held{false};

bool IsPartialArchive(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    const char* name = std::strrchr(path, '/');
    return name && name[1] == '.' && std::strstr(name, ".fbkz.") && std::strstr(name, ".part");
}

void HoldIfArchive(int fd)
{
    static const char* cue = std::getenv("TARNEL_HOLD_ARCHIVE_SYNC");
    if (!cue || g_held.load() || !IsPartialArchive(fd) || g_held.exchange(true))
        return;
    const int saved = errno;
    const int marker = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, cue, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (marker >= 0)
        ::close(marker);
    struct stat st {};
    for (int waited = 0; waited < 10000 && ::fstat(fd, &st) == 0 && st.st_nlink > 0; waited += 10) {
        timespec pause{0, 10 * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    errno = saved;
}

} // namespace

extern "C" int fsync(int fd)
{
    static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    HoldIfArchive(fd);
    return next(fd);
}
