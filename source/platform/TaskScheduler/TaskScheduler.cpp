#include "TaskScheduler/TaskScheduler.h"

#include "TaskScheduler/CrontabBlock.h"
#include "TaskScheduler/CrontabProgram.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSet>
#include <QSysInfo>
#include <cerrno>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace tarnel::platform {

namespace {

QString EnvOr(const char* name, const QString& fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString ProgramFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).path();
}

QString CurrentUserName()
{
    const passwd* pw = getpwuid(geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// The next run of the task: the earliest over its triggers.
RunTime NextRun(const TaskDefinition& task, const QDateTime& now, const QTimeZone& zone)
{
    std::optional<QDateTime> best;
    for (const TaskTrigger& t : task.triggers) {
        const std::optional<QDateTime> at = NextRunTime(t, now, zone);
        if (at && (!best || *at < *best))
            best = at;
    }
    return best ? RunTime{S_OK, *best} : RunTime{SCHED_S_TASK_NO_MORE_RUNS, {}};
}

bool HasValidTrigger(const TaskDefinition& task)
{
    for (const TaskTrigger& t : task.triggers)
        if (TriggerProblem(t).isEmpty())
            return true;
    return false;
}

}  // namespace

TaskSchedulerSettings TaskSchedulerSettings::fromEnvironment()
{
    TaskSchedulerSettings s;
    s.crontabProgram = EnvOr("TNL_CRONTAB", QStringLiteral("crontab"));
    s.crontabUser = qEnvironmentVariable("TNL_CRONTAB_USER");
    s.taskFolder = EnvOr("TNL_TASK_FOLDER", defaultTaskFolder());
    s.runnerPath = EnvOr("TNL_TASKRUN", ProgramFolder() + QStringLiteral("/tnl-taskrun"));
    s.cronPidFile = EnvOr("TNL_CRON_PIDFILE", QStringLiteral("/run/crond.pid"));
    return s;
}

QString TaskSchedulerSettings::defaultTaskFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tarnel/tasks");
}

QString TaskInfo::triggerString(int index) const
{
    if (index < 0 || index >= triggerCount())
        throw ETaskSchedulerError(SCHED_E_TRIGGER_NOT_FOUND,
                                  QStringLiteral("The task \"%1\" has no trigger %2")
                                      .arg(definition.name, QString::number(index)));
    return TriggerText(definition.triggers[index]);
}

TaskScheduler::TaskScheduler(TaskSchedulerSettings settings)
    : m_settings(std::move(settings)), m_store(m_settings.taskFolder),
      m_now([] { return QDateTime::currentDateTime(); }), m_zone(QTimeZone::systemTimeZone())
{
}

void TaskScheduler::setClock(std::function<QDateTime()> now, QTimeZone zone)
{
    m_now = std::move(now);
    m_zone = std::move(zone);
}

QString TaskScheduler::targetComputer() const
{
    return QStringLiteral("\\\\") + QSysInfo::machineHostName();
}

QString TaskScheduler::accountName() const
{
    return m_settings.crontabUser.isEmpty() ? CurrentUserName() : m_settings.crontabUser;
}

bool TaskScheduler::cronDaemonRunning() const
{
    QFile f(m_settings.cronPidFile);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 pid = f.read(32).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0 || pid > INT32_MAX)
        return false;
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QStringList TaskScheduler::taskNames() const
{
    QStringList names;
    for (const TaskInfo& t : tasks())
        names << t.definition.name;
    return names;
}

QList<TaskInfo> TaskScheduler::tasks() const
{
    const QMap<QString, int> scheduled =
        ScheduledTasks(CrontabProgram(m_settings.crontabProgram, m_settings.crontabUser).read());
    const bool daemon = cronDaemonRunning();
    QList<TaskInfo> all;
    for (const QString& id : m_store.ids())
        all << describe(id, scheduled, daemon);
    std::sort(all.begin(), all.end(), [](const TaskInfo& a, const TaskInfo& b) {
        return a.definition.name.compare(b.definition.name, Qt::CaseInsensitive) < 0;
    });
    return all;
}

TaskInfo TaskScheduler::activate(const QString& name) const
{
    const QStringList ids = idsOfName(name);
    if (ids.isEmpty())
        throw ETaskSchedulerError(HR_FILE_NOT_FOUND, QStringLiteral("There is no task \"%1\"").arg(name));
    const QMap<QString, int> scheduled =
        ScheduledTasks(CrontabProgram(m_settings.crontabProgram, m_settings.crontabUser).read());
    return describe(ids.first(), scheduled, cronDaemonRunning());
}

bool TaskScheduler::exists(const QString& name) const { return !idsOfName(name).isEmpty(); }

TaskInfo TaskScheduler::describe(const QString& id, const QMap<QString, int>& scheduled, bool daemonRunning) const
{
    TaskInfo info;
    info.id = id;
    info.definition = m_store.read(id);
    info.lastRun = m_store.readRun(id);
    const TaskDefinition& task = info.definition;
    const bool hasValidTrigger = HasValidTrigger(task);
    const bool isScheduled = scheduled.value(id) > 0;

    if (!task.enabled)
        info.nextRun = {SCHED_S_TASK_DISABLED, {}};
    else if (!hasValidTrigger)
        info.nextRun = {SCHED_S_TASK_NO_VALID_TRIGGERS, {}};
    else if (!isScheduled)
        info.nextRun = {SCHED_S_TASK_NOT_SCHEDULED, {}};
    else
        info.nextRun = NextRun(task, m_now(), m_zone);

    info.mostRecentRun = info.lastRun ? RunTime{S_OK, info.lastRun->started.toTimeZone(m_zone)}
                                      : RunTime{SCHED_S_TASK_HAS_NOT_RUN, {}};

    if (m_store.isRunning(id))
        info.status = SCHED_S_TASK_RUNNING;
    else if (!daemonRunning)
        info.status = SCHED_E_SERVICE_NOT_RUNNING;
    else if (info.nextRun.code != S_OK)
        info.status = info.nextRun.code;  // disabled, no valid triggers, not scheduled, no more runs: in that order
    else if (!info.lastRun)
        info.status = SCHED_S_TASK_HAS_NOT_RUN;
    else
        info.status = SCHED_S_TASK_READY;
    return info;
}

QStringList TaskScheduler::idsOfName(const QString& name) const
{
    QStringList ids;
    for (const QString& id : m_store.ids()) {
        try {
            if (m_store.read(id).name.compare(name, Qt::CaseInsensitive) == 0)
                ids << id;
        } catch (const ETaskSchedulerError& e) {
            // A damaged file of another task must not stop work on this one; it shows in the list.
            if (e.code() == HR_FILE_NOT_FOUND)
                continue;
            if (e.code() != SCHED_E_INVALID_TASK && e.code() != SCHED_E_UNKNOWN_OBJECT_VERSION)
                throw;
        }
    }
    return ids;
}

QByteArray TaskScheduler::runnerCommand() const
{
    // Cron starts the runner with a bare environment, where the default folder may differ from the one a
    // desktop session computes: the folder travels on the line.
    return "TNL_TASK_FOLDER=" + CronShellQuote(QFileInfo(m_store.folder()).absoluteFilePath()) + ' '
           + CronShellQuote(QFileInfo(m_settings.runnerPath).absoluteFilePath());
}

void TaskScheduler::check(const TaskDefinition& task) const
{
    const QString nameProblem = TaskNameProblem(task.name);
    if (!nameProblem.isEmpty())
        throw ETaskSchedulerError(HR_INVALID_NAME, QStringLiteral("Cannot save the task: %1").arg(nameProblem));
    if (task.account != accountName())
        throw ETaskSchedulerError(SCHED_E_ACCOUNT_NAME_NOT_FOUND,
                                  QStringLiteral("Tasks can run only as %1, not as \"%2\"").arg(accountName(), task.account));
    for (const TaskTrigger& t : task.triggers) {
        const QString problem = TriggerProblem(t);
        if (!problem.isEmpty())
            throw ETaskSchedulerError(E_INVALIDARG, QStringLiteral("Cannot save the task \"%1\": %2")
                                                        .arg(task.name, problem));
    }
    for (auto it = task.secrets.begin(); it != task.secrets.end(); ++it)
        if (it.key() != QLatin1String(kSecretEncPwd) && it.key() != QLatin1String(kSecretSmtpPassword))
            throw ETaskSchedulerError(E_INVALIDARG, QStringLiteral("Cannot save the task \"%1\": %2 is not a secret "
                                                                   "a task can hand over").arg(task.name, it.key()));
}

void TaskScheduler::save(const TaskDefinition& task)
{
    check(task);
    const QByteArray command = runnerCommand();
    const CrontabProgram crontab(m_settings.crontabProgram, m_settings.crontabUser);
    const CrontabLock lock(m_store.pathOf(QStringLiteral("crontab"), ".lock"));

    const QStringList oldIds = idsOfName(task.name);
    const QString id = TaskStore::newId();
    QByteArray lines;
    for (int i = 0; i < task.triggers.size(); ++i)
        lines += ManagedLines(id, i, CronFields(task.triggers[i]), command);

    m_store.write(id, task);
    try {
        QSet<QString> remove(oldIds.begin(), oldIds.end());
        remove.insert(id);
        crontab.install(EditCrontab(crontab.read(), remove, lines));
    } catch (...) {
        m_store.removeAll(id);
        throw;
    }
    for (const QString& old : oldIds)
        m_store.removeAll(old);
}

void TaskScheduler::remove(const QString& name)
{
    const CrontabProgram crontab(m_settings.crontabProgram, m_settings.crontabUser);
    const CrontabLock lock(m_store.pathOf(QStringLiteral("crontab"), ".lock"));
    const QStringList ids = idsOfName(name);
    if (ids.isEmpty())
        throw ETaskSchedulerError(HR_FILE_NOT_FOUND, QStringLiteral("There is no task \"%1\"").arg(name));
    const QByteArray table = crontab.read();
    const QByteArray edited = EditCrontab(table, QSet<QString>(ids.begin(), ids.end()), {});
    if (edited != table)
        crontab.install(edited);
    for (const QString& id : ids)
        m_store.removeAll(id);
}

void TaskScheduler::run(const QString& name)
{
    const QStringList ids = idsOfName(name);
    if (ids.isEmpty())
        throw ETaskSchedulerError(HR_FILE_NOT_FOUND, QStringLiteral("There is no task \"%1\"").arg(name));
    if (!QFileInfo(m_settings.runnerPath).isExecutable())
        throw ETaskSchedulerError(SCHED_E_SERVICE_NOT_INSTALLED,
                                  QStringLiteral("The task runner %1 is missing").arg(m_settings.runnerPath));
    QProcess runner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TNL_TASK_FOLDER"), m_store.folder());
    runner.setProcessEnvironment(env);
    runner.setProgram(m_settings.runnerPath);
    runner.setArguments({QStringLiteral("run-now"), ids.first()});
    runner.setWorkingDirectory(QStringLiteral("/"));
    runner.setStandardInputFile(QProcess::nullDevice());
    if (!runner.startDetached())
        throw ETaskSchedulerError(E_FAIL, QStringLiteral("Cannot start %1: %2")
                                              .arg(m_settings.runnerPath, runner.errorString()));
}

}  // namespace tarnel::platform
