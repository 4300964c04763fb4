// A disk that turns slow, preloaded into a run of the fault matrix: once the file named by TARNEL_SLOW_DISK_FLAG
// exists, every positioned write (the database engine's page writes) takes TARNEL_SLOW_DISK_MS longer, as a synced
// write does on a disk that the whole machine is busy with. The writes themselves are the real ones.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);

std::atomic<bool> g_slow{false};

void WaitIfSlow()
{
    static const char* flag = std::getenv("TARNEL_SLOW_DISK_FLAG");
    static const long delayMs = [] {
        const char* text = std::getenv("TARNEL_SLOW_DISK_MS");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    if (!flag || delayMs <= 0)
        return;
    // The caller's errno is its own. Once slow, slow for good: no more looking at the flag.
    const int saved = errno;
    if (!g_slow.load())
        g_slow = ::access(flag, F_OK) == 0;
    if (g_slow.load()) {
        timespec delay{delayMs / 1000, (delayMs % 1000) * 1000000L};
        while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

PwriteFunction Next()
{
    static const auto next = reinterpret_cast<PwriteFunction>(::dlsym(RTLD_NEXT, "pwrite64"));
    return next;
}

} // namespace

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset)
{
    WaitIfSlow();
    return Next()(fd, buffer, size, offset);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    WaitIfSlow();
    return Next()(fd, buffer, size, offset);
}
