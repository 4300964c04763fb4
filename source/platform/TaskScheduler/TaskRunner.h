// What tnl-taskrun does for one start: decide whether the task runs, hold its lock while it runs, start its
// program without a shell, keep its output in the task's log and record start, end and result.
#pragma once

#include "TaskScheduler/TaskStore.h"

#include <QDate>
#include <optional>

namespace tarnel::platform {

enum class RunOutcome {
    Ran,             // the program ran, or its start failure was recorded
    NotDue,          // disabled, or the trigger does not fire today
    AlreadyRunning,  // another runner holds the task's lock
};

// Output beyond this many bytes of one run is dropped from the log.
inline constexpr qint64 kMaxTaskLogBytes = 4 * 1024 * 1024;

struct TaskRunResult {
    RunOutcome outcome = RunOutcome::Ran;
    TaskRunRecord record; // of a run that ran
    QString taskName;
    QString logPath;
    // For a run that failed (its program could not start, ended with a code other than 0 or by a signal): one
    // line naming the task, how it ended and its log. Empty otherwise.
    QString failureLine() const;
};

// `trigger` empty: run now, whatever the schedule and the enabled flag say. Throws ETaskSchedulerError when
// the task or the trigger does not exist or the store cannot be written. While the program runs, the stop
// signals the runner gets (InstallStopSignals) are passed on to it.
TaskRunResult RunStoredTask(const TaskStore& store, const QString& id, std::optional<int> trigger, QDate today);

}  // namespace tarnel::platform
