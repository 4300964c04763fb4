// ThreadSanitizer builds only: a program started through clone(CLONE_VM | CLONE_VFORK) gets a copy of the
// caller's memory instead of sharing it. Qt starts every QProcess that way; TSan's clone interceptor then runs
// its after-fork bookkeeping in the child, on the parent's own memory and thread state, and the parent's later
// lock and wait pairs go unseen, so any thread it runs afterwards reports races on data it guards properly
// (ChildThenThreads_test.cpp in tests/core shows it). With a copy the child only execs, as it would after fork.
#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstring>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    auto* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    auto* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & (CLONE_VM | CLONE_VFORK)) == (CLONE_VM | CLONE_VFORK) && !(flags & CLONE_THREAD))
        flags &= ~CLONE_VM;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}

// Firebird's plugins (the embedded engine) stay mapped once loaded: the client unloads the engine at its end,
// after which TSan can no longer name the module of a thread the engine started, and the suppression of the
// engine's unjoined threads (tests/db/tsan.supp) misses it.
extern "C" int dlclose(void* handle)
{
    using Close = int (*)(void*);
    static const auto next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name
        && std::strstr(map->l_name, "/firebird/"))
        return 0;
    return next(handle);
}
