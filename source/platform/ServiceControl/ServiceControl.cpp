/*
 * Starts, stops and queries a service by running a command line tool and reading its exit code or
 * output. Start and stop requests go through run and then waitFor, which polls GetServiceState
 * until the wanted state shows, the state is unreadable or the time is up. The settings choose
 * between systemctl and an init script, and that choice decides both the arguments and how an
 * answer is read. Failures are not thrown here but come back as Unknown or false.
 */
#include "ServiceControl.h"

#include "Tarnel.ChildProcess.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

namespace tarnel::platform {

namespace {

// "show" prints one KEY=value line per property asked for.
QString PropertyValue(const QString& output, const QString& key)
{
    // The "=" belongs to the prefix so that a longer property name beginning with key does not
    // match. A missing key gives an empty text, which StateFromActiveState turns into Unknown.
    const QString prefix = key + QLatin1Char('=');
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    }
    return QString();
}

TServiceState StateFromActiveState(const QString& activeState)
{
    if (activeState == QLatin1String("active") || activeState == QLatin1String("reloading"))
        return TServiceState::Running;
    if (activeState == QLatin1String("activating"))
        return TServiceState::StartPending;
    if (activeState == QLatin1String("deactivating"))
        return TServiceState::StopPending;
    // A failed unit is not running either, so it counts as stopped and satisfies StopService.
    if (activeState == QLatin1String("inactive") || activeState == QLatin1String("failed"))
        return TServiceState::Stopped;
    return TServiceState::Unknown;
}

} // namespace

TServiceControlSettings TServiceControlSettings::forThisMachine(const QString& unit)
{
    TServiceControlSettings s;
    s.unit = unit;
    // systemd's own test for "booted with systemd".
    if (!QFileInfo(QStringLiteral("/run/systemd/system")).isDir()) {
        s.kind = Kind::InitScript;
        s.command = QStringLiteral("/etc/init.d/") + unit;
    }
    return s;
}

TServiceControl::TServiceControl(TServiceControlSettings settings) : m_settings(std::move(settings)) {}

TServiceControl::Result TServiceControl::run(const QStringList& arguments) const
{
    // The early returns hand this back untouched, with ran false, which callers test before they
    // look at the exit code.
    Result r;
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    // A command that asks for input meets the end of the file instead of hanging until the time
    // limit.
    p.setStandardInputFile(QProcess::nullDevice());
    PrepareChildProcess(p);
    p.start(m_settings.command, arguments);
    if (!p.waitForStarted(m_settings.commandSeconds * 1000))
        return r;
    if (!p.waitForFinished(m_settings.commandSeconds * 1000)) {
        // The short second wait lets the killed process be collected before the QProcess is
        // destroyed.
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.ran = p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    // A state answer is a few short lines; anything longer is not one.
    r.output = QString::fromUtf8(p.readAllStandardOutput().left(4096));
    return r;
}

TServiceState TServiceControl::GetServiceState(const QString& unit) const
{
    if (unit.isEmpty())
        return TServiceState::Unknown;
    if (m_settings.kind == TServiceControlSettings::Kind::InitScript) {
        // LSB status codes: 0 running, 1 to 3 not running, 4 unknown.
        const Result r = run({QStringLiteral("status")});
        if (!r.ran)
            return TServiceState::Unknown;
        if (r.exitCode == 0)
            return TServiceState::Running;
        if (r.exitCode >= 1 && r.exitCode <= 3)
            return TServiceState::Stopped;
        return TServiceState::Unknown;
    }
    // The "--" ends the options, so the unit is taken as a name whatever it begins with.
    const Result r = run({QStringLiteral("show"), QStringLiteral("--property=LoadState"),
                          QStringLiteral("--property=ActiveState"), QStringLiteral("--"), unit});
    if (!r.ran || r.exitCode != 0)
        return TServiceState::Unknown;
    // systemctl also answers for a unit it does not know and calls it inactive; without this test
    // such a unit would read as Stopped.
    if (PropertyValue(r.output, QStringLiteral("LoadState")) != QLatin1String("loaded"))
        return TServiceState::Unknown;
    return StateFromActiveState(PropertyValue(r.output, QStringLiteral("ActiveState")));
}

bool TServiceControl::waitFor(const QString& unit, TServiceState wanted) const
{
    // Widened before the multiplication so that a large number of seconds does not overflow an
    // int.
    QDeadlineTimer deadline(static_cast<qint64>(m_settings.waitSeconds) * 1000);
    for (;;) {
        // The state is read before the deadline is tested, so even a wait of zero seconds gets one
        // reading.
        const TServiceState state = GetServiceState(unit);
        if (state == wanted)
            return true;
        // An unreadable state ends the wait: it will not come back within the limit by waiting.
        if (state == TServiceState::Unknown || deadline.hasExpired())
            return false;
        // The pause is cut to the time left: with 100 ms remaining and a poll of 250, it sleeps
        // 100 and reads once more. The floor of 1 keeps it from spinning.
        QThread::msleep(static_cast<unsigned long>(
            qMin<qint64>(m_settings.pollMilliseconds, qMax<qint64>(deadline.remainingTime(), 1))));
    }
}

bool TServiceControl::StartService(const QString& unit) const
{
    if (unit.isEmpty())
        return false;
    // With --no-block systemctl returns once the request is queued, so waitSeconds bounds the
    // wait. The first readings may still show the old state, which is why waitFor polls on past
    // it.
    const QStringList args =
        m_settings.kind == TServiceControlSettings::Kind::InitScript
            ? QStringList{QStringLiteral("start")}
            : QStringList{QStringLiteral("start"), QStringLiteral("--no-block"), QStringLiteral("--"), unit};
    const Result r = run(args);
    if (!r.ran || r.exitCode != 0)
        return false;
    return waitFor(unit, TServiceState::Running);
}

bool TServiceControl::StopService(const QString& unit) const
{
    if (unit.isEmpty())
        return false;
    // As in StartService, the init script gets the verb alone, while systemctl is also told the
    // unit.
    const QStringList args =
        m_settings.kind == TServiceControlSettings::Kind::InitScript
            ? QStringList{QStringLiteral("stop")}
            : QStringList{QStringLiteral("stop"), QStringLiteral("--no-block"), QStringLiteral("--"), unit};
    const Result r = run(args);
    if (!r.ran || r.exitCode != 0)
        return false;
    return waitFor(unit, TServiceState::Stopped);
}

} // namespace tarnel::platform
