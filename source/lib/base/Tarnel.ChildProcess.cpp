/*
 * Keeps the program's own signal setup from reaching its children. RecordStartSignals notes which
 * stop signals were ignored; the QProcess modifier and the posix_spawn attributes both consult
 * that record and both empty the signal mask. The record has to be made before the program changes
 * its dispositions, or it would note the changed ones.
 */
#include "Tarnel.ChildProcess.h"

#include <QProcess>
#include <signal.h>

namespace tarnel {

namespace {

constexpr int kChildSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

// Set once before any thread exists and read in children only.
sigset_t g_ignoredAtStart;
// Until this is true, IgnoredAtStart answers false without reading the set.
bool g_recorded = false;

bool IgnoredAtStart(int signal)
{
    return g_recorded && sigismember(&g_ignoredAtStart, signal) == 1;
}

} // namespace

void RecordStartSignals()
{
    sigemptyset(&g_ignoredAtStart);
    // SIGPIPE ignored by a parent is that parent's own business: a child gets the default action.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        // A null new action makes sigaction only report the current one.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset(&g_ignoredAtStart, signal);
    }
    g_recorded = true;
}

void RestoreChildSignals()
{
    for (const int signal : kChildSignals) {
        struct sigaction action {};
        action.sa_handler = IgnoredAtStart(signal) ? SIG_IGN : SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    // A blocked mask survives exec. It is emptied last, so a signal held back until then meets its
    // restored action.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void PrepareChildProcess(QProcess& process)
{
    process.setChildProcessModifier(RestoreChildSignals);
}

bool StartDetachedChild(const QString& program, const QStringList& arguments, const QString& workingDirectory)
{
    QProcess process;
    PrepareChildProcess(process);
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDirectory);
    // True tells that the child started, not how it ended.
    return process.startDetached();
}

TChildSpawnAttributes::TChildSpawnAttributes()
{
    posix_spawnattr_init(&m_attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : kChildSignals)
        if (!IgnoredAtStart(signal))
            sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&m_attributes, &none);
    posix_spawnattr_setsigdefault(&m_attributes, &defaults);
    // posix_spawn disregards the mask and the default set unless their flags are given.
    posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

TChildSpawnAttributes::~TChildSpawnAttributes()
{
    posix_spawnattr_destroy(&m_attributes);
}

} // namespace tarnel
