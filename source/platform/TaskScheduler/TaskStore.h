// The per-user task store: a 0700 folder holding, per task id, the definition (<id>.task, 0600), the task's
// name on its own (<id>.name), the record of its runs (<id>.run), the lock its runner holds while the task
// runs (<id>.lock) and its output (<id>.log).
#pragma once

#include "TaskScheduler/SchedCodes.h"
#include "TaskScheduler/TaskTrigger.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace tarnel::platform {

// Environment variables through which a task hands secrets to its program (the runner sets them for the
// program only). The values are opaque to the store: callers put in the scrambled form the program decodes,
// never the clear text.
inline constexpr const char* kSecretEncPwd = "DASTREL_ENCPWD";
inline constexpr const char* kSecretSmtpPassword = "DASTREL_SMTPPASSWORD";

struct TaskDefinition {
    QString name;
    QString applicationName; // the program's path
    QStringList arguments;   // handed over as they stand, no shell
    QString workingDirectory;
    QString account;
    QString creator;
    bool enabled = true;
    QList<TaskTrigger> triggers;
    QMap<QString, QString> secrets; // kSecretEncPwd / kSecretSmtpPassword -> opaque value

    bool operator==(const TaskDefinition&) const = default;
};

// What the runner recorded of the most recent run.
struct TaskRunRecord {
    QDateTime started;         // UTC
    QDateTime ended;           // UTC; invalid while running
    int exitCode = 0;          // when the program ended normally
    int signal = 0;            // when a signal ended it
    HResult startError = S_OK; // when the program could not be started
    QString startErrorText;
};

// Empty when the name can be a task name, else what is wrong with it (a character it cannot hold is named).
QString TaskNameProblem(const QString& name);
// Empty when a task name may hold c, else what is wrong with it; for refusing a character as it is typed.
QString TaskNameCharacterProblem(QChar c);

class TaskStore {
public:
    // Creates the folder (0700) when missing; throws ETaskSchedulerError when it cannot, or when the folder
    // is not a private folder of this user.
    explicit TaskStore(const QString& folder);

    const QString& folder() const { return m_folder; }
    QString pathOf(const QString& id, const char* suffix) const;

    static QString newId();
    static bool isId(const QString& text);

    QStringList ids() const;
    TaskDefinition read(const QString& id) const; // throws HR_FILE_NOT_FOUND or SCHED_E_INVALID_TASK
    // Writes the name file, then the definition.
    void write(const QString& id, const TaskDefinition& task) const;
    void removeAll(const QString& id) const; // every file of the task; missing files are fine

    // The name as the name file holds it: a definition that cannot be read (damaged, or written by a
    // newer version) still has a name to be listed and deleted by. Empty when there is no usable one.
    QString readName(const QString& id) const;

    std::optional<TaskRunRecord> readRun(const QString& id) const;
    void writeRun(const QString& id, const TaskRunRecord& run) const;

    // True while a runner holds the task's lock.
    bool isRunning(const QString& id) const;

private:
    QString m_folder;
};

// The lock a runner holds while its task runs; released when the object or the process goes.
class TaskRunLock {
public:
    explicit TaskRunLock(const QString& path);
    ~TaskRunLock();
    TaskRunLock(const TaskRunLock&) = delete;
    TaskRunLock& operator=(const TaskRunLock&) = delete;
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

// Writes a file through a 0600 temporary file in the same folder and a rename.
void WriteFileAtomic(const QString& path, const QByteArray& bytes);

} // namespace tarnel::platform
