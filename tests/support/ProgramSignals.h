// The signal state our programs give themselves, for the tests that check what their children start with.
#pragma once

#include "TestSupport.h"

#include <QByteArray>
#include <pthread.h>
#include <signal.h>

namespace tarnel::test {

// A signal mask of /proc/<pid>/status ("SigBlk:", "SigIgn:", ...) as bits; all bits when it is missing.
inline quint64 StatusMask(const QByteArray& status, const char* name)
{
    for (const QByteArray& line : SplitLines(status))
        if (line.startsWith(name))
            return line.mid(int(qstrlen(name))).trimmed().toULongLong(nullptr, 16);
    return ~0ull;
}

constexpr quint64 Bit(int signal)
{
    return 1ull << (signal - 1);
}

// The calling thread as our programs run: stop signals blocked, SIGPIPE ignored, for the scope.
class ProgramSignals {
public:
    ProgramSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, &m_saved);
        m_pipe = ::signal(SIGPIPE, SIG_IGN);
    }
    ~ProgramSignals()
    {
        ::signal(SIGPIPE, m_pipe);
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
    }
    ProgramSignals(const ProgramSignals&) = delete;
    ProgramSignals& operator=(const ProgramSignals&) = delete;

private:
    sigset_t m_saved;
    sighandler_t m_pipe;
};

} // namespace tarnel::test
