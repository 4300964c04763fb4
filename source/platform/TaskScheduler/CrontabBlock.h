// The managed lines of a user's crontab. Each trigger of a task is a pair: a marker comment naming the task
// and the trigger, then the job line that calls the runner. Every other line is kept byte for byte.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

namespace tarnel::platform {

// The pair of lines for one trigger; `command` is the runner's command up to (not including) "run".
QByteArray ManagedLines(const QString& taskId, int trigger, const QString& cronFields, const QByteArray& command);

// `crontab` without the pairs of the tasks in `removeIds`, then `add` appended. The result ends with a
// newline whenever it is not empty, as crontab requires.
QByteArray EditCrontab(const QByteArray& crontab, const QSet<QString>& removeIds, const QByteArray& add);

// For each task id that has at least one complete pair in the crontab, how many.
QMap<QString, int> ScheduledTasks(const QByteArray& crontab);

// A job line of the user's own, one the scheduler did not write.
struct CrontabJob {
    QString schedule; // the five time fields as written, or the "@" word
    QString command;  // the rest of the line, as written

    bool operator==(const CrontabJob&) const = default;
};

// At most this many of the user's own jobs are read from a table.
inline constexpr int kMaxCrontabJobs = 1000;

// The user's own jobs in table order: every line that is none of the managed pairs, no comment, no empty
// line and no variable setting, and that has a schedule and a command.
QList<CrontabJob> OtherCrontabJobs(const QByteArray& crontab);

// A path or value quoted for the shell that cron hands the job line to; throws E_INVALIDARG for texts
// cron would change (a "%" or a line break).
QByteArray CronShellQuote(const QString& text);

}  // namespace tarnel::platform
