/*
 * Keeps each task in two places, a definition in the store and crontab lines that start the
 * runner, and reports on tasks by joining the two. save, update and remove hold the crontab lock
 * while they change both, in an order meant to keep the earlier definitions when the crontab step
 * fails. Queries use readCrontab, which caches the table by the spool folder's times, and
 * describe, which merges definition, last run, crontab lines and daemon state into one TaskInfo.
 * Names are matched without regard to case and can belong to several ids. run starts the runner
 * directly, without cron.
 */
#include "TaskScheduler/TaskScheduler.h"

#include "TarnelInstallDirs.h"
#include "TaskScheduler/CrontabBlock.h"
#include "TaskScheduler/CrontabProgram.h"
#include "Tarnel.ChildProcess.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>
#include <cerrno>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tarnel::platform {

namespace {

// A variable that is set but empty counts as not set, so the fallback applies.
QString EnvOr(const char* name, const QString& fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString ProgramFolder()
{
    // applicationDirPath needs an application object; without one the folder is taken from the
    // link to the running executable.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).path();
}

QString CurrentUserName()
{
    // Uses the effective user. The name is empty when the account has no entry in the user
    // database.
    const passwd* pw = getpwuid(geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// The next run of the task: the earliest over its triggers.
RunTime NextRun(const TaskDefinition& task, const QDateTime& now, const QTimeZone& zone)
{
    std::optional<QDateTime> best;
    for (const TaskTrigger& t : task.triggers) {
        const std::optional<QDateTime> at = NextRunTime(t, now, zone);
        // Triggers without a further run are skipped, and the earliest of the rest wins: 09:00 and
        // 07:30 on the same day give 07:30. If none is left, the code says that there are no more
        // runs.
        if (at && (!best || *at < *best))
            best = at;
    }
    return best ? RunTime{S_OK, *best} : RunTime{SCHED_S_TASK_NO_MORE_RUNS, {}};
}

QString Absolute(const QString& path)
{
    // An empty path stays empty, because it means "not set"; made absolute, it would turn into the
    // current folder. From /srv/a, "../b" becomes /srv/b.
    return path.isEmpty() ? path : QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

// The runner is started in "/" by run() and from elsewhere by cron, so a relative path would lead
// it to another place. The crontab program is left as given, since its default is a bare name.
TaskSchedulerSettings MadeAbsolute(TaskSchedulerSettings s)
{
    s.taskFolder = Absolute(s.taskFolder);
    s.runnerPath = Absolute(s.runnerPath);
    s.configFolder = Absolute(s.configFolder);
    return s;
}

// The configuration folder a program finds without XDG_CONFIG_HOME: ".config" in the account's home,
// which is what cron sets HOME to.
QString DefaultConfigFolder(const QString& account)
{
    // The home folder comes from the user database, not from HOME, which may be set differently in
    // this session. The current home is the fallback when the account or its folder is unknown.
    const passwd* pw = account.isEmpty() ? nullptr : getpwnam(QFile::encodeName(account).constData());
    const QString home = pw && pw->pw_dir && *pw->pw_dir ? QFile::decodeName(pw->pw_dir) : QDir::homePath();
    return QDir::cleanPath(home + QStringLiteral("/.config"));
}

// The crontab program installs every table through a new file in the spool folder, so the folder's times
// change with each install. The stamp is empty when the folder cannot be looked at.
QByteArray SpoolStamp(const QString& folder, bool* settled)
{
    struct stat st {};
    *settled = false;
    if (folder.isEmpty() || stat(QFile::encodeName(folder).constData(), &st) != 0)
        return {};
    QByteArray stamp;
    // Device and inode tell a replaced folder from the old one, and the two times tell a changed
    // one. The space after each number keeps neighbours apart, so 1 and 23 do not read like 12 and
    // 3.
    for (const qint64 v : {qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_mtim.tv_sec), qint64(st.st_mtim.tv_nsec),
                           qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)})
        stamp += QByteArray::number(v) + ' ';
    // A second change within the file system's time resolution would keep the stamp: a table read so
    // soon after a change is not kept.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *settled = now.tv_sec - st.st_mtim.tv_sec >= 2;
    return stamp;
}

// One usable trigger is enough. A task without triggers has none, so the result is false.
bool HasValidTrigger(const TaskDefinition& task)
{
    for (const TaskTrigger& t : task.triggers)
        if (TriggerProblem(t).isEmpty())
            return true;
    return false;
}

} // namespace

TaskSchedulerSettings TaskSchedulerSettings::fromEnvironment()
{
    TaskSchedulerSettings s;
    s.crontabProgram = EnvOr("TNL_CRONTAB", QStringLiteral("crontab"));
    // Has no fallback: empty means the current user, which accountName() fills in.
    s.crontabUser = qEnvironmentVariable("TNL_CRONTAB_USER");
    s.taskFolder = EnvOr("TNL_TASK_FOLDER", defaultTaskFolder());
    s.runnerPath = EnvOr("TNL_TASKRUN", HelperProgramPath(ProgramFolder(), QStringLiteral("tnl-taskrun")));
    s.cronPidFile = EnvOr("TNL_CRON_PIDFILE", QStringLiteral("/run/crond.pid"));
    s.cronSpool = EnvOr("TNL_CRON_SPOOL", QStringLiteral("/var/spool/cron/crontabs"));
    // This location follows XDG_CONFIG_HOME, so it can differ from what a program started by cron
    // would find; runnerEnvironment() compares the two.
    s.configFolder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return s;
}

QString TaskSchedulerSettings::defaultTaskFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tarnel/tasks");
}

QString TaskInfo::triggerString(int index) const
{
    // The index counts from 0: with two triggers, 0 and 1 are accepted and 2 is refused.
    if (index < 0 || index >= triggerCount())
        throw ETaskSchedulerError(SCHED_E_TRIGGER_NOT_FOUND,
                                  QStringLiteral("The task \"%1\" has no trigger %2")
                                      .arg(definition.name, QString::number(index)));
    return TriggerText(definition.triggers[index]);
}

// m_store is built from the folder already made absolute in m_settings, so m_settings must be
// declared before m_store in the class.
TaskScheduler::TaskScheduler(TaskSchedulerSettings settings)
    : m_settings(MadeAbsolute(std::move(settings))), m_store(m_settings.taskFolder),
      m_now([] { return QDateTime::currentDateTime(); }), m_zone(QTimeZone::systemTimeZone())
{
}

// Replaces the time that next runs are computed from and the zone they are shown in. The age test
// in SpoolStamp keeps using the system clock.
void TaskScheduler::setClock(std::function<QDateTime()> now, QTimeZone zone)
{
    m_now = std::move(now);
    m_zone = std::move(zone);
}

QString TaskScheduler::targetComputer() const
{
    // The escapes stand for two backslashes: a host called alpha gives \\alpha.
    return QStringLiteral("\\\\") + QSysInfo::machineHostName();
}

QString TaskScheduler::accountName() const
{
    return m_settings.crontabUser.isEmpty() ? CurrentUserName() : m_settings.crontabUser;
}

bool TaskScheduler::cronDaemonRunning() const
{
    QByteArray text;
    try {
        text = ReadLimitedFile(m_settings.cronPidFile, 32);
    } catch (const EFileError&) {
        return false; // no daemon has left its number there
    }
    bool ok = false;
    const qint64 pid = text.trimmed().toLongLong(&ok);
    // Zero and negative numbers must not reach kill, where they address process groups: 0 would
    // find the caller's own group and report a daemon. The upper bound keeps the cast to pid_t
    // from changing the number.
    if (!ok || pid <= 0 || pid > INT32_MAX)
        return false;
    // Signal 0 tests for the process without disturbing it. EPERM also means it exists, but
    // belongs to another user, as a daemon run by root does.
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QStringList TaskScheduler::taskNames() const
{
    QStringList names;
    for (const TaskInfo& t : tasks())
        names << t.definition.name;
    return names;
}

QByteArray TaskScheduler::readCrontab() const
{
    bool settled = false;
    // The stamp is taken before the table is read. If the table changes in between, the old stamp
    // no longer matches next time and the table is read again; taken afterwards, it could mark an
    // old table as current.
    const QByteArray stamp = SpoolStamp(m_settings.cronSpool, &settled);
    if (m_crontab.valid && !stamp.isEmpty() && stamp == m_crontab.stamp)
        return m_crontab.table;
    const QByteArray table = CrontabProgram(m_settings.crontabProgram, m_settings.crontabUser).read();
    // Without a stamp, or with a change too recent to tell from the next one, the entry is stored
    // as not valid, so the next call reads the table again.
    m_crontab = {!stamp.isEmpty() && settled, stamp, table};
    return table;
}

QList<TaskInfo> TaskScheduler::tasks() const
{
    // The crontab and the daemon are looked at once for the whole list, so all entries are judged
    // by the same state.
    const QMap<QString, int> scheduled = ScheduledTasks(readCrontab());
    const bool daemon = cronDaemonRunning();
    QList<TaskInfo> all;
    // A task deleted after ids() listed it gives no info and is passed over. One that cannot be
    // read stays in the list with its error.
    for (const QString& id : m_store.ids())
        if (std::optional<TaskInfo> info = describe(id, scheduled, daemon))
            all << *info;
    std::sort(all.begin(), all.end(), [](const TaskInfo& a, const TaskInfo& b) {
        return a.definition.name.compare(b.definition.name, Qt::CaseInsensitive) < 0;
    });
    return all;
}

TaskInfo TaskScheduler::activate(const QString& name) const
{
    const QStringList ids = idsOfName(name);
    if (!ids.isEmpty()) {
        // If several tasks share the name, the first id is used. A task that disappears between
        // the two steps falls through to the same error as an unknown name.
        if (std::optional<TaskInfo> info = describe(ids.first(), ScheduledTasks(readCrontab()), cronDaemonRunning()))
            return *info;
    }
    throw ETaskSchedulerError(HR_FILE_NOT_FOUND, QStringLiteral("There is no task \"%1\"").arg(name));
}

QList<CrontabJob> TaskScheduler::otherJobs() const
{
    return OtherCrontabJobs(readCrontab());
}

bool TaskScheduler::exists(const QString& name) const
{
    // A task whose definition cannot be read counts too, under the name fallbackName() finds for
    // it.
    return !idsOfName(name).isEmpty();
}

std::optional<TaskInfo> TaskScheduler::describe(const QString& id, const QMap<QString, int>& scheduled,
                                                bool daemonRunning) const
{
    TaskInfo info;
    info.id = id;
    try {
        info.definition = m_store.read(id);
    } catch (const ETaskSchedulerError& e) {
        // A missing definition means the task was deleted meanwhile. Other read errors still give
        // an entry, with the error code in the status and both run times, so the damaged task can
        // be seen and removed.
        if (e.code() == HR_FILE_NOT_FOUND)
            return std::nullopt;
        info.definition.name = fallbackName(id);
        info.error = e.message();
        info.status = e.code();
        info.nextRun = {e.code(), {}};
        info.mostRecentRun = {e.code(), {}};
        return info;
    }
    std::optional<ETaskSchedulerError> runError;
    try {
        info.lastRun = m_store.readRun(id);
    } catch (const ETaskSchedulerError& e) {
        // Kept for the end: the definition is readable, so the next run can still be worked out.
        runError = e;
    }
    const TaskDefinition& task = info.definition;
    const bool hasValidTrigger = HasValidTrigger(task);
    // value() gives 0 for an id the crontab does not mention.
    const bool isScheduled = scheduled.value(id) > 0;

    // The first reason that applies is reported, so a disabled task without triggers shows as
    // disabled. A next time is computed only for a task that cron would really start.
    if (!task.enabled)
        info.nextRun = {SCHED_S_TASK_DISABLED, {}};
    else if (!hasValidTrigger)
        info.nextRun = {SCHED_S_TASK_NO_VALID_TRIGGERS, {}};
    else if (!isScheduled)
        info.nextRun = {SCHED_S_TASK_NOT_SCHEDULED, {}};
    else
        info.nextRun = NextRun(task, m_now(), m_zone);

    info.mostRecentRun =
        info.lastRun ? RunTime{S_OK, info.lastRun->started.toTimeZone(m_zone)} : RunTime{SCHED_S_TASK_HAS_NOT_RUN, {}};

    // A running task comes first, even with no daemon, because run() starts tasks without one. A
    // stopped daemon hides the task's own reasons, which remain readable in nextRun.
    if (m_store.isRunning(id))
        info.status = SCHED_S_TASK_RUNNING;
    else if (!daemonRunning)
        info.status = SCHED_E_SERVICE_NOT_RUNNING;
    else if (info.nextRun.code != S_OK)
        info.status = info.nextRun.code; // disabled, no valid triggers, not scheduled, no more runs: in that order
    else if (!info.lastRun)
        info.status = SCHED_S_TASK_HAS_NOT_RUN;
    else
        info.status = SCHED_S_TASK_READY;

    // Done last so that it replaces the status chosen above, "running" included. nextRun keeps its
    // value.
    if (runError) {
        info.error = runError->message();
        info.status = runError->code();
        info.mostRecentRun = {runError->code(), {}};
    }
    return info;
}

QString TaskScheduler::nameOf(const QString& id) const
{
    try {
        return m_store.read(id).name;
    } catch (const ETaskSchedulerError& e) {
        if (e.code() == HR_FILE_NOT_FOUND)
            return {};
        return fallbackName(id);
    }
}

QString TaskScheduler::fallbackName(const QString& id) const
{
    const QString name = m_store.readName(id);
    // The id serves as the name when none can be recovered, so the user has something to pass to
    // remove().
    return name.isEmpty() ? id : name;
}

QStringList TaskScheduler::idsOfName(const QString& name) const
{
    QStringList ids;
    for (const QString& id : m_store.ids()) {
        const QString n = nameOf(id);
        // The test for an empty name keeps deleted tasks from matching a search for an empty name.
        if (!n.isEmpty() && n.compare(name, Qt::CaseInsensitive) == 0)
            ids << id;
    }
    return ids;
}

QList<QPair<QByteArray, QString>> TaskScheduler::runnerEnvironment() const
{
    // Cron starts the runner with a bare environment, where the default folders may differ from the ones
    // a desktop session computes: the task folder always travels, the key store's folder when it is not
    // the account's default.
    QList<QPair<QByteArray, QString>> env{{"TNL_TASK_FOLDER", m_store.folder()}};
    if (!m_settings.configFolder.isEmpty() && m_settings.configFolder != DefaultConfigFolder(accountName()))
        env.append({"XDG_CONFIG_HOME", m_settings.configFolder});
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build's options travel too, so what cron starts reports (and suppresses) as the test run asks.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (qEnvironmentVariableIsSet(name))
            env.append({name, qEnvironmentVariable(name)});
#endif
    return env;
}

QByteArray TaskScheduler::runnerCommand() const
{
    QByteArray command;
    // The assignments stand before the program, so the shell sets them for this one command:
    // TNL_TASK_FOLDER, then the quoted folder, then the quoted runner path. The values are quoted
    // because folders may contain spaces.
    for (const auto& [name, value] : runnerEnvironment())
        command += name + '=' + CronShellQuote(value) + ' ';
    return command + CronShellQuote(m_settings.runnerPath);
}

// Throws at the first problem and changes nothing; save() and update() call it before they take
// the lock or write. A task without triggers passes and is later shown as having no valid trigger.
void TaskScheduler::check(const TaskDefinition& task) const
{
    const QString nameProblem = TaskNameProblem(task.name);
    if (!nameProblem.isEmpty())
        throw ETaskSchedulerError(HR_INVALID_NAME, QStringLiteral("Cannot save the task: %1").arg(nameProblem));
    if (task.account != accountName())
        throw ETaskSchedulerError(
            SCHED_E_ACCOUNT_NAME_NOT_FOUND,
            QStringLiteral("Tasks can run only as %1, not as \"%2\"").arg(accountName(), task.account));
    for (const TaskTrigger& t : task.triggers) {
        const QString problem = TriggerProblem(t);
        if (!problem.isEmpty())
            throw ETaskSchedulerError(E_INVALIDARG,
                                      QStringLiteral("Cannot save the task \"%1\": %2").arg(task.name, problem));
    }
    // The keys become variable names in the program's environment, so a free choice would let a
    // task replace any variable there.
    for (auto it = task.secrets.begin(); it != task.secrets.end(); ++it)
        if (it.key() != QLatin1String(kSecretEncPwd) && it.key() != QLatin1String(kSecretSmtpPassword))
            throw ETaskSchedulerError(E_INVALIDARG, QStringLiteral("Cannot save the task \"%1\": %2 is not a secret "
                                                                   "a task can hand over")
                                                        .arg(task.name, it.key()));
}

QByteArray TaskScheduler::managedLines(const QString& id, const TaskDefinition& task) const
{
    const QByteArray command = runnerCommand();
    QByteArray lines;
    // Each line gets its trigger's position in the list, so a changed list needs its lines written
    // anew. The enabled flag is not looked at: a disabled task keeps its lines, and the runner
    // turns the start away.
    for (int i = 0; i < task.triggers.size(); ++i)
        lines += ManagedLines(id, i, CronFields(task.triggers[i]), command);
    return lines;
}

void TaskScheduler::save(const TaskDefinition& task)
{
    check(task);
    const CrontabProgram crontab(m_settings.crontabProgram, m_settings.crontabUser);
    // Taken before the names are looked up and held to the end, so two programs using this lock
    // cannot each edit the same old table and lose one of the changes.
    const CrontabLock lock(m_store.pathOf(QStringLiteral("crontab"), ".lock"));

    const QStringList oldIds = idsOfName(task.name);
    const QString id = TaskStore::newId();
    const QByteArray lines = managedLines(id, task);

    // The definition is stored before the crontab names its id, so cron does not start the runner
    // for a task that is not there yet.
    m_store.write(id, task);
    try {
        QSet<QString> remove(oldIds.begin(), oldIds.end());
        remove.insert(id);
        // Dropped before the install, so that the next query reads the table anew whether the
        // install succeeds or throws.
        m_crontab.valid = false;
        crontab.install(EditCrontab(crontab.read(), remove, lines));
    } catch (...) {
        // The new definition is taken back, while the old tasks of this name have not been touched
        // yet.
        m_store.removeAll(id);
        throw;
    }
    // The old tasks go last, once the crontab no longer refers to them. If one is still running,
    // its runner finds the definition gone and clears up what it wrote.
    for (const QString& old : oldIds)
        m_store.removeAll(old);
}

void TaskScheduler::update(const QString& id, const TaskDefinition& task)
{
    check(task);
    const CrontabProgram crontab(m_settings.crontabProgram, m_settings.crontabUser);
    const CrontabLock lock(m_store.pathOf(QStringLiteral("crontab"), ".lock"));

    // Serves the rename test and the way back if the crontab step fails. The id stays the same, so
    // the record and log of the last run are kept, unlike with save().
    const TaskDefinition old = m_store.read(id);
    // An exact comparison: even a change from "Backup" to "backup" is refused.
    if (old.name != task.name)
        throw ETaskSchedulerError(
            E_INVALIDARG, QStringLiteral("The task \"%1\" cannot be renamed to \"%2\" here").arg(old.name, task.name));
    const QByteArray lines = managedLines(id, task);
    m_store.write(id, task);
    try {
        m_crontab.valid = false;
        crontab.install(EditCrontab(crontab.read(), {id}, lines));
    } catch (...) {
        // Puts the earlier definition back, to match the crontab lines that were not replaced.
        m_store.write(id, old);
        throw;
    }
}

void TaskScheduler::remove(const QString& name)
{
    const CrontabProgram crontab(m_settings.crontabProgram, m_settings.crontabUser);
    const CrontabLock lock(m_store.pathOf(QStringLiteral("crontab"), ".lock"));
    const QStringList ids = idsOfName(name);
    if (ids.isEmpty())
        throw ETaskSchedulerError(HR_FILE_NOT_FOUND, QStringLiteral("There is no task \"%1\"").arg(name));
    const QByteArray table = crontab.read();
    // Takes out the lines of all tasks with this name in one edit. If nothing changes, as for
    // tasks without lines, the install is skipped.
    const QByteArray edited = EditCrontab(table, QSet<QString>(ids.begin(), ids.end()), {});
    m_crontab.valid = false;
    if (edited != table)
        crontab.install(edited);
    // Only after the crontab step: if that throws, the tasks are still complete, and no line is
    // left that starts a deleted task.
    for (const QString& id : ids)
        m_store.removeAll(id);
}

void TaskScheduler::run(const QString& name)
{
    const QStringList ids = idsOfName(name);
    if (ids.isEmpty())
        throw ETaskSchedulerError(HR_FILE_NOT_FOUND, QStringLiteral("There is no task \"%1\"").arg(name));
    m_store.read(ids.first()); // a definition the runner could not read fails here, where it can be shown
    if (!QFileInfo(m_settings.runnerPath).isExecutable())
        throw ETaskSchedulerError(SCHED_E_SERVICE_NOT_INSTALLED,
                                  QStringLiteral("The task runner %1 is missing").arg(m_settings.runnerPath));
    // The runner gets this session's environment plus the same variables as a start by cron, so
    // both find the same folders.
    QProcess runner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : runnerEnvironment())
        env.insert(QString::fromLatin1(name), value);
    runner.setProcessEnvironment(env);
    runner.setProgram(m_settings.runnerPath);
    runner.setArguments({QStringLiteral("run-now"), ids.first()});
    runner.setWorkingDirectory(QStringLiteral("/"));
    runner.setStandardInputFile(QProcess::nullDevice());
    PrepareChildProcess(runner);
    // Does not wait for the task: success means just that the runner was started. The outcome
    // shows later in the task's status and run record, and a task already running is turned away
    // by the runner, not here.
    if (!runner.startDetached())
        throw ETaskSchedulerError(
            E_FAIL, QStringLiteral("Cannot start %1: %2").arg(m_settings.runnerPath, runner.errorString()));
}

} // namespace tarnel::platform
