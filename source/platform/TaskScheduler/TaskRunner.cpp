/*
 * Carries out one start of a stored task, from its definition to its run record. RunStoredTask
 * reads the task, turns away a trigger that is not due, then takes the task's lock and holds it
 * until it returns. Start spawns the program with both output streams on a pipe, CopyOutput drains
 * the pipe into the log, and WaitFor then collects the exit status; waiting first could hang,
 * since a program blocked on a full pipe does not end. StopRelay passes stop signals on meanwhile.
 * The record is saved with the start time before the spawn and again with the result.
 */
#include "TaskScheduler/TaskRunner.h"

#include "Tarnel.ChildProcess.h"
#include "Tarnel.StopSignals.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>
#include <vector>

extern char** environ;

namespace tarnel::platform {

namespace {

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        // With -1 stored, the destructor does nothing after an early reset(). Otherwise it could
        // close a descriptor that has since been opened under the same number.
        m_fd = -1;
    }

private:
    int m_fd;
};

// Ties the spawn actions to a scope, so they are destroyed on each way out of Start once they
// exist.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// The program's environment: the runner's own, with the task's secrets set for the program alone.
std::vector<QByteArray> ProgramEnvironment(const TaskDefinition& task)
{
    std::vector<QByteArray> env;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const QByteArray name = entry.left(entry.indexOf('='));
        // A variable the task also sets as a secret is left out here, so the name occurs once: an
        // inherited X=1 and a secret X=2 give just X=2.
        if (!task.secrets.contains(QString::fromLatin1(name)))
            env.push_back(entry);
    }
    for (auto it = task.secrets.begin(); it != task.secrets.end(); ++it)
        env.push_back(it.key().toLatin1() + '=' + it.value().toUtf8());
    return env;
}

// The pointers lead into `texts`, so that vector must stay alive and unchanged until the spawn is
// done. The null at the end marks the end of the list for argv and envp.
std::vector<char*> Pointers(std::vector<QByteArray>& texts)
{
    std::vector<char*> p;
    for (QByteArray& t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// write may take fewer bytes than it is given: if 60 of 100 are taken, the next round starts at
// byte 60 with 40 left.
void WriteAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a full disk costs the log, not the run
        data += n;
        size -= n;
    }
}

// Copies the program's output into the log until the program closes it, keeping at most the limit.
void CopyOutput(int from, int log)
{
    qint64 kept = 0;
    bool noted = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // With 4194000 bytes kept and 8192 read, room is 304: that many are written, kept reaches
        // the limit of 4194304, and room is 0 from then on.
        const qint64 room = std::max<qint64>(0, kMaxTaskLogBytes - kept);
        WriteAll(log, buffer, std::min<qint64>(n, room));
        kept += std::min<qint64>(n, room);
        // Output that ends exactly at the limit gets no note. Reading goes on after the note,
        // because the program would block on a full pipe if the runner stopped.
        if (n > room && !noted) {
            static const char kNote[] = "\n[output truncated]\n";
            WriteAll(log, kNote, sizeof kNote - 1);
            noted = true;
        }
    }
}

// The stop signals that reach the runner go to its program, which stops as it would have stopped itself; the
// runner waits for it and records how it ended. A signal that comes before the program runs goes to it once
// it does.
class StopRelay {
public:
    StopRelay()
    {
        // The callback holds `this`, so the object must stay where it is, and the destructor
        // unregisters it.
        SetStopRelay([this](int signal) { relay(signal); });
    }
    ~StopRelay() { SetStopRelay({}); }
    StopRelay(const StopRelay&) = delete;
    StopRelay& operator=(const StopRelay&) = delete;

    void started(pid_t pid)
    {
        // Shares the lock with relay(): a signal is either queued already and sent here, or it
        // finds m_pid set. None is lost between the two.
        std::lock_guard guard(m_lock);
        m_pid = pid;
        for (const int signal : m_pending)
            ::kill(m_pid, signal);
        m_pending.clear();
    }
    void ended()
    {
        std::lock_guard guard(m_lock);
        // Later signals no longer go to this pid, which the system may give to another process
        // once the program has been waited for.
        m_pid = 0;
    }

private:
    void relay(int signal)
    {
        std::lock_guard guard(m_lock);
        if (m_pid > 0)
            ::kill(m_pid, signal);
        else
            m_pending.push_back(signal);
    }

    std::mutex m_lock;
    // 0 means no program is running. relay() must not pass it to kill, where 0 addresses the
    // caller's whole process group.
    pid_t m_pid = 0;
    std::vector<int> m_pending;
};

struct StartFailure {
    HResult code;
    QString text;
};

// Starts the program with its output on `output`; returns its pid, or the reason it could not start.
std::variant<pid_t, StartFailure> Start(const TaskDefinition& task, int output)
{
    // Tested before the spawn so the message can name the folder; a failed change of directory in
    // the child would come back as a bare error number. An empty folder is allowed and keeps the
    // runner's own.
    if (!task.workingDirectory.isEmpty() && !QFileInfo(task.workingDirectory).isDir())
        return StartFailure{HR_DIRECTORY, QStringLiteral("The working directory %1 is not a folder")
                                              .arg(task.workingDirectory)};
    if (task.applicationName.isEmpty())
        return StartFailure{SCHED_E_TASK_NOT_READY, QStringLiteral("The task has no program")};

    SpawnActions actions;
    // The child carries these actions out in the order they are added. Input from /dev/null gives
    // a program that reads it an immediate end of file. The copies on 1 and 2 survive the exec,
    // while the pipe's own descriptors are closed by O_CLOEXEC.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), output, 1);
    posix_spawn_file_actions_adddup2(actions.get(), output, 2);
    const QByteArray folder = QFile::encodeName(task.workingDirectory);
    if (!folder.isEmpty())
        posix_spawn_file_actions_addchdir_np(actions.get(), folder.constData());

    // Each argument is passed as one string of its own, so spaces, quotes and wildcards in it
    // reach the program unchanged.
    std::vector<QByteArray> args{QFile::encodeName(task.applicationName)};
    for (const QString& a : task.arguments)
        args.push_back(a.toUtf8());
    std::vector<QByteArray> env = ProgramEnvironment(task);
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    pid_t pid = 0;
    const TChildSpawnAttributes attributes;
    // A name with a slash is taken as a path, and a relative one counts from the working
    // directory, since the child changes there first. A bare name is searched for in PATH.
    const bool hasPath = task.applicationName.contains(QLatin1Char('/'));
    const int rc = hasPath ? posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data())
                           : posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    // The spawn calls return the error number instead of setting errno, so rc is what is
    // translated: ENOENT gives HR_FILE_NOT_FOUND.
    if (rc != 0)
        return StartFailure{HResultFromErrno(rc), QStringLiteral("Cannot start %1: %2")
                                                      .arg(task.applicationName, QString::fromLocal8Bit(strerror(rc)))};
    return pid;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

QString TaskRunResult::failureLine() const
{
    if (outcome != RunOutcome::Ran)
        return {};
    // The texts go in through one arg call with several values, so a "%1" inside a task name or
    // path is not taken for a placeholder.
    const QString log = logPath.isEmpty() ? QString() : QStringLiteral("; its log is %1").arg(logPath);
    if (!record.startErrorText.isEmpty())
        return QStringLiteral("Task \"%1\" could not start: %2%3").arg(taskName, record.startErrorText, log);
    // Tested before the exit code, which a run ended by a signal leaves unset. Signal 15 reads
    // "ended by signal 15 (SIGTERM)".
    if (record.signal != 0)
        return QStringLiteral("Task \"%1\" was ended by signal %2 (%3)%4")
            .arg(taskName, QString::number(record.signal), QStringLiteral("SIG") + QString::fromLatin1(sigabbrev_np(record.signal)), log);
    if (record.exitCode != 0)
        return QStringLiteral("Task \"%1\" failed with exit code %2%3")
            .arg(taskName, QString::number(record.exitCode), log);
    return {};
}

TaskRunResult RunStoredTask(const TaskStore& store, const QString& id, std::optional<int> trigger, QDate today)
{
    const TaskDefinition task = store.read(id);
    TaskRunResult result;
    result.taskName = task.name;
    if (trigger) {
        if (*trigger < 0 || *trigger >= task.triggers.size())
            throw ETaskSchedulerError(SCHED_E_TRIGGER_NOT_FOUND,
                                      QStringLiteral("The task \"%1\" has no trigger %2")
                                          .arg(task.name, QString::number(*trigger)));
        // Decided before the lock and the record, so a start that is not due leaves the last run's
        // record and log as they were. A start without a trigger skips this test and runs a
        // disabled task too.
        if (!task.enabled || !FiresOn(task.triggers[*trigger], today)) {
            result.outcome = RunOutcome::NotDue;
            return result;
        }
    }

    const TaskRunLock lock(store.pathOf(id, ".lock"));
    if (!lock.held()) {
        result.outcome = RunOutcome::AlreadyRunning;
        return result;
    }

    // Registered before the program exists, so that a stop arriving during the preparations is
    // queued for it.
    StopRelay relay;
    TaskRunRecord record;
    record.started = QDateTime::currentDateTimeUtc();
    // This first record has only the start time; TaskScheduler::describe shows it as the most
    // recent run while the program is still going.
    store.writeRun(id, record);

    const QByteArray logPath = QFile::encodeName(store.pathOf(id, ".log"));
    // Never waits for a reader of a FIFO, and writes into nothing but a regular file.
    const Fd log(open(logPath.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat logStatus {};
    if (log.get() >= 0 && (fstat(log.get(), &logStatus) != 0 || !S_ISREG(logStatus.st_mode)))
        throw ETaskSchedulerError(SCHED_E_CANNOT_OPEN_TASK,
                                  QStringLiteral("Cannot capture the output of task \"%1\": \"%2\" is not a regular file.")
                                      .arg(task.name, QFile::decodeName(logPath)));
    int pipeFds[2];
    // The log is emptied only now that it is known to be a regular file, which O_TRUNC at the open
    // would not allow. F_SETFL with 0 takes O_NONBLOCK off again. The chain stops at the first
    // failure, so errno belongs to that call.
    if (log.get() < 0 || ftruncate(log.get(), 0) != 0 || fcntl(log.get(), F_SETFL, 0) != 0
        || pipe2(pipeFds, O_CLOEXEC) != 0) {
        const int err = errno;
        throw ETaskSchedulerError(HResultFromErrno(err), QStringLiteral("Cannot capture the output of task \"%1\": %2")
                                                              .arg(task.name, QString::fromLocal8Bit(strerror(err))));
    }
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    const std::variant<pid_t, StartFailure> started = Start(task, writeEnd.get());
    writeEnd.reset();  // the program holds the only write end now, so the copy ends when it does
    // A failed start is a recorded result, not an exception: its text goes into both the record
    // and the log.
    if (const StartFailure* failure = std::get_if<StartFailure>(&started)) {
        record.startError = failure->code;
        record.startErrorText = failure->text;
        const QByteArray line = failure->text.toUtf8() + '\n';
        WriteAll(log.get(), line.constData(), line.size());
    } else {
        relay.started(std::get<pid_t>(started));
        CopyOutput(readEnd.get(), log.get());
        const int status = WaitFor(std::get<pid_t>(started));
        relay.ended();
        if (WIFSIGNALED(status))
            record.signal = WTERMSIG(status);
        else
            record.exitCode = WEXITSTATUS(status);
    }
    record.ended = QDateTime::currentDateTimeUtc();
    // A task deleted while it ran keeps no file: its record and output would be orphans for good.
    if (!QFileInfo::exists(store.pathOf(id, ".task"))) {
        store.removeAll(id);
        result.outcome = RunOutcome::Ran;
        result.record = record; // a failure still reaches cron, with no log to name
        return result;
    }
    store.writeRun(id, record);
    result.outcome = RunOutcome::Ran;
    result.record = record;
    result.logPath = QFile::decodeName(logPath);
    return result;
}

}  // namespace tarnel::platform
