// The moment an embedded backup's own engine thread has attached to the database and is about to write the volume,
// held for the stop tests: the first time a thread other than the main one opens a ".fbk" file for writing, it
// creates the file named by TARNEL_HOLD_VOLUME_OPEN (the test's cue to stop the run) and waits there, at most ten
// seconds. Ending the engine (fb_shutdown) while that thread is still at work ends the engine under it, which a
// busy machine showed to crash the process once the thread goes on: the shim makes that certain (abort) rather
// than a matter of timing.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_held{false};
std::atomic<bool> g_holding{false};

bool EndsWith(const char* text, const char* end)
{
    const size_t n = std::strlen(text);
    const size_t m = std::strlen(end);
    return n >= m && std::strcmp(text + n - m, end) == 0;
}

void HoldIfVolume(const char* path, int flags)
{
    static const char* cue = std::getenv("TARNEL_HOLD_VOLUME_OPEN");
    if (!cue || !path || (flags & O_ACCMODE) == O_RDONLY || !EndsWith(path, ".fbk"))
        return;
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid() || g_held.exchange(true))
        return;
    const int saved = errno;
    g_holding = true;
    const int marker = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, cue, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (marker >= 0)
        ::close(marker);
    timespec delay{10, 0};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
    g_holding = false;
    errno = saved;
}

using OpenFunction = int (*)(const char*, int, ...);

int HeldOpen(OpenFunction next, const char* path, int flags, va_list args)
{
    const int mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
    HoldIfVolume(path, flags);
    return next(path, flags, mode);
}

} // namespace

extern "C" int open(const char* path, int flags, ...)
{
    static const auto next = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open"));
    va_list args;
    va_start(args, flags);
    const int fd = HeldOpen(next, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...)
{
    static const auto next = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open64"));
    va_list args;
    va_start(args, flags);
    const int fd = HeldOpen(next, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int fb_shutdown(unsigned int timeout, const int reason)
{
    static const auto next = reinterpret_cast<int (*)(unsigned int, const int)>(::dlsym(RTLD_NEXT, "fb_shutdown"));
    if (g_holding.load()) {
        static const char kText[] = "the embedded engine is being ended under its own backup thread\n";
        (void)::write(2, kText, sizeof kText - 1);
        std::abort();
    }
    return next(timeout, reason);
}
