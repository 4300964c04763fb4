// Every child process of our programs starts through here. The programs block their stop signals and ignore
// SIGPIPE for themselves alone: a child gets an empty signal mask, SIGPIPE at its default action, and SIGTERM,
// SIGINT and SIGHUP as the program found them when it started (the default action, unless the program was
// started with one ignored, as nohup does).
#pragma once

#include <QString>
#include <QStringList>
#include <spawn.h>

class QProcess;

namespace tarnel {

// Notes the dispositions the program was started with; InstallStopSignals calls it before it changes any.
// Without it a child gets the default action of each.
void RecordStartSignals();

// In the child, between fork and exec; async-signal-safe.
void RestoreChildSignals();

// A QProcess about to start: its child restores the signals (QProcess::setChildProcessModifier).
void PrepareChildProcess(QProcess& process);

// QProcess::startDetached with the signals restored.
bool StartDetachedChild(const QString& program, const QStringList& arguments, const QString& workingDirectory = {});

// Attributes for posix_spawn that restore the signals.
class TChildSpawnAttributes {
public:
    TChildSpawnAttributes();
    ~TChildSpawnAttributes();
    TChildSpawnAttributes(const TChildSpawnAttributes&) = delete;
    TChildSpawnAttributes& operator=(const TChildSpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

} // namespace tarnel
