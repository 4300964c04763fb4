// Start, stop and state of a system service (Debian's Firebird unit by default) through systemctl, or the
// unit's init script where the machine runs without systemd. The command is a setting so tests can put a
// stand-in in its place; the service's name is one beside it. Every call is bounded: each command by its own
// time limit, each wait by WaitSeconds.
#pragma once

#include <QString>
#include <QStringList>

namespace tarnel::platform {

// The numbers callers compare with; -1 when the state cannot be read.
enum class TServiceState : int {
    Unknown = -1,
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

// Debian's unit of the Firebird 3 server.
inline constexpr const char* kFirebirdServiceUnit = "firebird3.0";

struct TServiceControlSettings {
    enum class Kind { Systemctl, InitScript };
    Kind kind = Kind::Systemctl;
    // systemctl (or a stand-in speaking its "start", "stop", "show" commands), or the init script
    // (speaking "start", "stop", "status").
    QString command = QStringLiteral("systemctl");
    // The service the caller means (a unit name; its init script for InitScript).
    QString unit = QString::fromLatin1(kFirebirdServiceUnit);
    // How long start and stop wait for the service to reach the state asked for.
    int waitSeconds = 10;
    // The longest any single command may run before it is killed and counted as failed.
    int commandSeconds = 20;
    // Pause between two state readings while waiting.
    int pollMilliseconds = 250;

    // The unit through systemctl when the machine booted with systemd, else through /etc/init.d/<unit>. A name
    // that is no plain unit name (UnitNameProblem) raises ETarnelError naming it.
    static TServiceControlSettings forThisMachine(const QString& unit);
};

// Why unit is not a plain unit name (empty, a "/", "..", a leading "-", a blank or control character), or an
// empty text when it is one: only such a name is joined to /etc/init.d/ or handed to systemctl.
QString UnitNameProblem(const QString& unit);

class TServiceControl {
public:
    explicit TServiceControl(TServiceControlSettings settings =
                                 TServiceControlSettings::forThisMachine(QString::fromLatin1(kFirebirdServiceUnit)));

    // Asks the service to start and waits until it runs; true when the state read last is Running. A service
    // that already runs counts as started.
    bool StartService(const QString& unit) const;
    // Asks the service to stop and waits until it has stopped; true when the state read last is Stopped.
    bool StopService(const QString& unit) const;
    // The current state; Unknown when the command fails, times out or does not know the unit.
    TServiceState GetServiceState(const QString& unit) const;

    const TServiceControlSettings& settings() const { return m_settings; }

private:
    struct Result {
        bool ran = false; // started and ended on its own within the time limit
        int exitCode = -1;
        QString output;
    };
    Result run(const QStringList& arguments) const;
    bool waitFor(const QString& unit, TServiceState wanted) const;

    TServiceControlSettings m_settings;
};

} // namespace tarnel::platform
