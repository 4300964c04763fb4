// The task scheduler the scheduling wizard works on: tasks kept in a per-user store, run by cron through
// tnl-taskrun. Callers see tasks, triggers, status codes and run times, and the user's own crontab jobs to
// list; never the lines or files the scheduler keeps for its tasks.
//
// For code written against the old task-scheduler interfaces: enumerating and Activate are taskNames(),
// tasks() and activate() (plain names, no ".job" to strip); NewWorkItem, the setters, CreateTrigger and
// Save are one save() of a TaskDefinition; Delete is remove(); Run is run(); GetStatus, GetNextRunTime,
// GetMostRecentRunTime, GetExitCode, GetTriggerCount and GetTriggerString are the fields and methods of
// TaskInfo; GetTargetComputer is targetComputer(). There is no property sheet to edit a task in.
//
// Failures throw ETaskSchedulerError with the code the original platform returned for them: no such task
// HR_FILE_NOT_FOUND, a bad trigger or secret E_INVALIDARG, a name the store cannot hold HR_INVALID_NAME,
// an account other than the crontab's user SCHED_E_ACCOUNT_NAME_NOT_FOUND, no crontab program
// SCHED_E_SERVICE_NOT_INSTALLED, a refused crontab E_FAIL or E_ACCESSDENIED, running a task whose file is
// damaged SCHED_E_INVALID_TASK or written by a newer version SCHED_E_UNKNOWN_OBJECT_VERSION (listing and
// deleting such a task work as for any other).
#pragma once

#include "TaskScheduler/CrontabBlock.h"
#include "TaskScheduler/SchedCodes.h"
#include "TaskScheduler/TaskStore.h"
#include "TaskScheduler/TaskTrigger.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <functional>
#include <optional>

namespace tarnel::platform {

// Where the scheduler keeps its things and which programs it calls. fromEnvironment reads, each with the
// default in brackets: TNL_CRONTAB [crontab], TNL_CRONTAB_USER [none: the caller's own table],
// TNL_TASK_FOLDER [~/.local/share/tarnel/tasks], TNL_TASKRUN [tnl-taskrun beside the running program],
// TNL_CRON_PIDFILE [/run/crond.pid], TNL_CRON_SPOOL [/var/spool/cron/crontabs], and the configuration
// folder of XDG_CONFIG_HOME [~/.config]. Relative paths are taken from the current folder once, when the
// scheduler is made.
struct TaskSchedulerSettings {
    QString crontabProgram;
    QString crontabUser;
    QString taskFolder;
    QString runnerPath;
    QString cronPidFile;
    // The folder the crontab program writes every table into; empty or missing: the table is read each time.
    QString cronSpool;
    // The folder the key store lives in; a task's program gets it when it is not the account's default.
    QString configFolder;

    static TaskSchedulerSettings fromEnvironment();
    static QString defaultTaskFolder();
};

// A run time, or the status code the platform gives in its place (then `time` is not valid).
struct RunTime {
    HResult code = S_OK;
    QDateTime time;
};

// One task as it stood when it was read. A task whose definition or run record cannot be read is listed
// all the same: `error` says why and `status` holds the error's code; when the definition was the one
// that failed, `definition` holds only the name (from the name file, else the id) and both run times
// carry the code too.
struct TaskInfo {
    QString id;
    TaskDefinition definition;
    QString error;
    HResult status = S_OK; // one of the SCHED_S_ codes, SCHED_E_SERVICE_NOT_RUNNING, or the read error's
    RunTime nextRun;       // time, or SCHED_S_TASK_DISABLED / _NO_VALID_TRIGGERS / _NOT_SCHEDULED / _NO_MORE_RUNS
    RunTime mostRecentRun; // start of the last run, or SCHED_S_TASK_HAS_NOT_RUN
    std::optional<TaskRunRecord> lastRun;

    int triggerCount() const { return int(definition.triggers.size()); }
    // The trigger in words; throws SCHED_E_TRIGGER_NOT_FOUND for an index outside the triggers.
    QString triggerString(int index) const;
};

class TaskScheduler {
public:
    explicit TaskScheduler(TaskSchedulerSettings settings = TaskSchedulerSettings::fromEnvironment());

    // The clock and zone that status and next run times use; the system's by default.
    void setClock(std::function<QDateTime()> now, QTimeZone zone);

    // The computer the tasks live on, as the platform named it: two backslashes and the host name.
    QString targetComputer() const;

    // The one account tasks can run under: the user whose crontab holds them.
    QString accountName() const;

    // The crontab is read again only when its spool folder shows a change.
    QStringList taskNames() const;
    QList<TaskInfo> tasks() const;
    // Names compare ignoring case.
    TaskInfo activate(const QString& name) const;
    // The user's own lines of the crontab, which the scheduler lists but never changes.
    QList<CrontabJob> otherJobs() const;
    bool exists(const QString& name) const;

    // Creates the task, or replaces the task of that name in one crontab install: when the install fails
    // the old task stays as it was.
    void save(const TaskDefinition& task);
    // Changes the task `id` in place, as editing it does: the definition is rewritten and its crontab lines
    // replaced in one install, while its id, run record, log and the lock of a running runner stay. The name
    // cannot change this way. When the install fails the old definition is written back.
    void update(const QString& id, const TaskDefinition& task);
    // Removes the crontab lines and every file of the task, also of one whose definition cannot be read.
    void remove(const QString& name);
    // Starts the task at once through the runner and returns without waiting; raises the read error of a
    // definition that cannot be read.
    void run(const QString& name);

    bool cronDaemonRunning() const;

private:
    // Empty when the task went away since its id was listed.
    std::optional<TaskInfo> describe(const QString& id, const QMap<QString, int>& scheduled, bool daemonRunning) const;
    QString nameOf(const QString& id) const;
    QString fallbackName(const QString& id) const;
    QStringList idsOfName(const QString& name) const;
    QByteArray readCrontab() const;
    // What the runner needs in its environment, the same for the cron line and for a run started now.
    QList<QPair<QByteArray, QString>> runnerEnvironment() const;
    QByteArray runnerCommand() const;
    void check(const TaskDefinition& task) const;
    QByteArray managedLines(const QString& id, const TaskDefinition& task) const;

    struct CrontabCache {
        bool valid = false;
        QByteArray stamp;
        QByteArray table;
    };

    TaskSchedulerSettings m_settings;
    TaskStore m_store;
    std::function<QDateTime()> m_now;
    QTimeZone m_zone;
    mutable CrontabCache m_crontab;
};

} // namespace tarnel::platform
