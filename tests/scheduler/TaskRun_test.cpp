// tnl-taskrun end to end: tasks made through the scheduler (over a stand-in crontab program, so no real
// crontab is touched), run by the real binary, with shell scripts standing in for the task's program.
#include "TaskScheduler/TaskScheduler.h"

#include "../db/FbTestDatabase.h"
#include "ProgramSignals.h"
#include "StandInCrontab.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

using namespace tarnel::platform;
using tarnel::test::ReadWholeFile;
using tarnel::test::RunProgram;
using tarnel::test::WriteWholeFile;

namespace {

using tarnel::test::kStandInCrontab;

// Writes its folder, arguments and the secret it was handed, one per line, to $TASK_OUT; says something
// on both outputs; ends with the code in $TASK_EXIT.
const char kRecordingProgram[] = R"(#!/bin/sh
{ pwd; for a in "$@"; do printf '%s\n' "$a"; done; printf 'secret=%s\n' "$DASTREL_ENCPWD"; } > "$TASK_OUT"
echo "hello from the task"
echo "a warning" >&2
exit "${TASK_EXIT:-0}"
)";

// Counts its starts, then waits until the test lets it go (bounded, so a failed test cannot hang it).
const char kGatedProgram[] = R"(#!/bin/sh
echo started >> "$TASK_OUT"
i=0
while [ ! -e "$TASK_OUT.go" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
exit 0
)";

// The shell replaces $$ with its own process id, so this program dies of SIGTERM without an exit
// code of its own, and the run's record has to carry the signal.
const char kSelfKillingProgram[] = "#!/bin/sh\nkill -TERM $$\n";

// A daily trigger at 10:00 whose begin date alone decides whether it fires today: 2000-01-01 is
// long past, 2100-01-01 far ahead. The minute keeps its default, which shows up as the 0 in the
// cron line "0 10 * * *".
TaskTrigger DailyFrom(QDate begin)
{
    TaskTrigger t;
    t.type = TriggerType::Daily;
    t.beginDate = begin;
    t.startHour = 10;
    return t;
}

// Restores the current folder when it goes, whatever the test did with it.
struct CurrentFolderGuard {
    // Read when the guard is made, so the guard has to be declared before the folder is changed.
    QString saved = QDir::currentPath();
    ~CurrentFolderGuard() { QDir::setCurrent(saved); }
};

// Polls every 20 ms for up to 60 seconds and asks the condition before it looks at the clock, so
// one that already holds returns at once. A timeout gives false instead of a failure of its own:
// the caller asserts on it and says what was missing. The condition may be called many times.
bool WaitUntil(const std::function<bool()>& condition)
{
    const QDeadlineTimer deadline(60000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

class TaskRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        writeScript(QStringLiteral("crontab"), kStandInCrontab);
        // The test's own process id takes the place of cron's, so the pid file names a process
        // that is alive for as long as the test runs.
        WriteWholeFile(path("crond.pid"), QByteArray::number(QCoreApplication::applicationPid()));
        TaskSchedulerSettings s;
        s.crontabProgram = path("crontab");
        s.taskFolder = path("task's folder"); // quoted on the cron line
        s.runnerPath = runner();
        s.cronPidFile = path("crond.pid");
        m_scheduler = std::make_unique<TaskScheduler>(s);
        // A runner started directly by a test learns the task folder from here. It has to be the
        // folder the scheduler saves to, or the runner would look for the ids somewhere else.
        m_env.insert(QStringLiteral("TNL_TASK_FOLDER"), s.taskFolder);
        m_env.insert(QStringLiteral("TASK_OUT"), path("out"));
    }

    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }
    static QString runner() { return tarnel::test::BinDir() + QStringLiteral("/tnl-taskrun"); }

    QString writeScript(const QString& name, const char* text) const
    {
        const QString file = m_dir.filePath(name);
        WriteWholeFile(file, text);
        // Without the execute permission the runner could not start the script; the start failure
        // cases below depend on exactly that.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return file;
    }

    // Saves a task and reads it back, because the runner is called with the task's id, which the
    // test learns only from the TaskInfo. The default of no triggers is enough for tests that
    // start the task with run-now.
    TaskInfo save(const QString& name, const QString& program, const QList<TaskTrigger>& triggers = {},
                  bool enabled = true)
    {
        TaskDefinition t;
        t.name = name;
        t.applicationName = program;
        t.account = m_scheduler->accountName();
        t.triggers = triggers;
        t.enabled = enabled;
        m_scheduler->save(t);
        return m_scheduler->activate(name);
    }

    // Waits for the runner to end, so it suits programs that end by themselves. A gated program
    // needs startTaskrun, since the test must open the gate while the runner is still at work.
    tarnel::test::ProgramResult taskrun(const QStringList& args) { return RunProgram(runner(), args, m_env); }
    // Starts the runner without waiting for it.
    void startTaskrun(QProcess& process, const QStringList& args) const
    {
        // An environment set on a QProcess replaces the inherited one as a whole, so the test's
        // variables are laid over a copy of the system's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& key : m_env.keys())
            env.insert(key, m_env.value(key));
        process.setProcessEnvironment(env);
        process.start(runner(), args);
    }

    // Declared first and so destroyed last: the scheduler is gone before its folder is deleted.
    QTemporaryDir m_dir;
    std::unique_ptr<TaskScheduler> m_scheduler;
    // Variables for the runner, which reach the task's program through it. A test that adds one,
    // such as TASK_EXIT, has to do so before it starts the runner.
    QProcessEnvironment m_env;
};

} // namespace

TEST_F(TaskRunTest, RunNowRecordsTheRunAndHandsOverArgumentsFolderAndSecret)
{
    QDir(m_dir.path()).mkpath(QStringLiteral("work dir"));
    TaskDefinition t;
    t.name = QStringLiteral("Report");
    t.applicationName = writeScript(QStringLiteral("record.sh"), kRecordingProgram);
    // Arguments that would show a shell or a second split on the way: one has a space, one would
    // expand $HOME and run echo, and the last is empty. The program prints one per line, so the
    // empty one appears as a blank line before "secret=".
    t.arguments = {QStringLiteral("-script"), QStringLiteral("my report.eqc"), QStringLiteral("$HOME; echo no"),
                   QString()};
    t.workingDirectory = path("work dir");
    t.account = m_scheduler->accountName();
    t.secrets.insert(QLatin1String(kSecretEncPwd), QStringLiteral("0F1E2D3C"));
    m_scheduler->save(t);
    // Saved as "Report" and asked for as "report": the scheduler finds a task whatever the case of
    // its name.
    const TaskInfo before = m_scheduler->activate(QStringLiteral("report"));
    EXPECT_EQ(before.mostRecentRun.code, SCHED_S_TASK_HAS_NOT_RUN);

    // The task's program ends with 3 but the runner with 1, so the 3 can be seen only in the
    // runner's message and in the run's record.
    m_env.insert(QStringLiteral("TASK_EXIT"), QStringLiteral("3"));
    const auto r = taskrun({QStringLiteral("run-now"), before.id});
    // A failed run says so in one line, for cron to mail.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(r.err, "tnl-taskrun: Task \"Report\" failed with exit code 3; its log is "
                         + QFile::encodeName(path("task's folder") + QLatin1Char('/') + before.id + QStringLiteral(".log"))
                         + "\n");

    // Arguments as they stand (no shell), in the working folder; the secret only in the environment.
    EXPECT_EQ(ReadWholeFile(path("out")), path("work dir").toUtf8()
                                              + "\n-script\nmy report.eqc\n$HOME; echo no\n\n"
                                                "secret=0F1E2D3C\n");
    // Asked for again, since `before` is a copy from before the run and does not change with it.
    const TaskInfo after = m_scheduler->activate(QStringLiteral("report"));
    ASSERT_TRUE(after.lastRun.has_value());
    EXPECT_EQ(after.lastRun->exitCode, 3);
    EXPECT_EQ(after.lastRun->signal, 0);
    EXPECT_EQ(after.lastRun->startError, S_OK);
    EXPECT_TRUE(after.lastRun->ended.isValid());
    EXPECT_LE(after.lastRun->started, after.lastRun->ended);
    // S_OK although the program ended with 3: this code says that a run took place, while its
    // outcome is in lastRun.
    EXPECT_EQ(after.mostRecentRun.code, S_OK);
    EXPECT_EQ(after.mostRecentRun.time, after.lastRun->started);
    const QByteArray log = ReadWholeFile(path("task's folder") + QLatin1Char('/') + before.id + QStringLiteral(".log"));
    // Both outputs of the program go to one log. Each text is looked for by itself, so the test
    // does not depend on their order.
    EXPECT_TRUE(log.contains("hello from the task\n") && log.contains("a warning\n")) << log.toStdString();
}

// A scheduled start names the trigger by its place in the task's list, and the runner itself
// checks whether that trigger is due and the task enabled. A start that is not due is no failure:
// it exits 0 and prints nothing, just like a good run, so only the program's `out` file tells the
// two apart.
TEST_F(TaskRunTest, ScheduledRunFollowsTheTriggerAndTheEnabledFlag)
{
    const QString program = writeScript(QStringLiteral("record.sh"), kRecordingProgram);
    // Trigger 0 fires every day; trigger 1 only from a begin date far ahead.
    const TaskInfo task =
        save(QStringLiteral("Scan"), program, {DailyFrom(QDate(2000, 1, 1)), DailyFrom(QDate(2100, 1, 1))});
    const TaskInfo off = save(QStringLiteral("Off"), program, {DailyFrom(QDate(2000, 1, 1))}, false);

    const struct {
        const char* what;
        QString id;
        const char* trigger;
        bool runs;
    } kCases[] = {
        {"trigger that does not fire today", task.id, "1", false},
        {"disabled task", off.id, "0", false},
        {"trigger that fires today", task.id, "0", true},
    };
    for (const auto& c : kCases) {
        // A file left by an earlier case would count as a run of this one, whatever the order of
        // the cases.
        QFile::remove(path("out"));
        const auto r = taskrun({QStringLiteral("run"), c.id, QLatin1String(c.trigger)});
        EXPECT_EQ(r.exitCode, 0) << c.what;
        EXPECT_TRUE(r.out.isEmpty() && r.err.isEmpty()) << c.what << ": " << r.err.toStdString();
        EXPECT_EQ(QFile::exists(path("out")), c.runs) << c.what;
    }
    // A start that was turned away leaves no trace in the record: the disabled task still counts
    // as never run.
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("off")).mostRecentRun.code, SCHED_S_TASK_HAS_NOT_RUN);
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("scan")).status, SCHED_S_TASK_READY);
}

TEST_F(TaskRunTest, SecondStartWhileRunningDoesNothing)
{
    const TaskInfo task = save(QStringLiteral("Long"), writeScript(QStringLiteral("gated.sh"), kGatedProgram),
                               {DailyFrom(QDate(2000, 1, 1))});
    QProcess first;
    startTaskrun(first, {QStringLiteral("run-now"), task.id});
    // The program writes `out` as its first act and then waits at its gate, so from here on the
    // run is surely in progress.
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(path("out")); })) << "the program never started";

    const TaskInfo running = m_scheduler->activate(QStringLiteral("long"));
    EXPECT_EQ(running.status, SCHED_S_TASK_RUNNING);
    ASSERT_TRUE(running.lastRun.has_value());
    // A run in progress has a record with no valid end. Other tests rely on the same rule when
    // they wait for `ended` to become valid.
    EXPECT_FALSE(running.lastRun->ended.isValid());

    // Both ways of starting are tried, by hand and by trigger 0, which is due today; so it is the
    // run in progress that turns the second one away, not the date.
    for (const QStringList& args : {QStringList{QStringLiteral("run-now"), task.id},
                                    QStringList{QStringLiteral("run"), task.id, QStringLiteral("0")}}) {
        const auto second = taskrun(args);
        EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    }
    // The program appends to the file, so a second start would have left "started" in it twice.
    EXPECT_EQ(ReadWholeFile(path("out")), "started\n");

    // Opens the gate. The script looks for this file every 0.05 seconds, at most 1200 times, so it
    // would give up by itself after about a minute.
    WriteWholeFile(path("out") + QStringLiteral(".go"), {});
    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitCode(), 0);
    const TaskInfo done = m_scheduler->activate(QStringLiteral("long"));
    EXPECT_EQ(done.status, SCHED_S_TASK_READY);
    ASSERT_TRUE(done.lastRun.has_value());
    EXPECT_TRUE(done.lastRun->ended.isValid());
    EXPECT_EQ(done.lastRun->exitCode, 0);
}

TEST_F(TaskRunTest, ATaskDeletedWhileItRunsLeavesNoFileBehind)
{
    const TaskInfo task = save(QStringLiteral("Going"), writeScript(QStringLiteral("gated.sh"), kGatedProgram));
    QProcess run;
    startTaskrun(run, {QStringLiteral("run-now"), task.id});
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(path("out")); })) << "the program never started";
    // Removed while the runner still has the end of the run to deal with. A runner that then wrote
    // its record or log without a look at the task would bring the files back.
    m_scheduler->remove(QStringLiteral("Going"));

    WriteWholeFile(path("out") + QStringLiteral(".go"), {});
    ASSERT_TRUE(run.waitForFinished(60000));
    // The pattern takes in every file whose name begins with the id, such as the .log and .run
    // files.
    const QStringList left = QDir(path("task's folder")).entryList({task.id + QStringLiteral("*")}, QDir::AllEntries);
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

TEST_F(TaskRunTest, SchedulerRunStartsTheRunnerAndReturns)
{
    const TaskInfo task = save(QStringLiteral("Now"), writeScript(QStringLiteral("gated.sh"), kGatedProgram));
    // The gate is open before the start, so the program ends at its first look.
    WriteWholeFile(path("out") + QStringLiteral(".go"), {});
    qputenv("TASK_OUT", QFile::encodeName(path("out"))); // the detached runner gets the caller's environment
    m_scheduler->run(QStringLiteral("NOW"));
    qunsetenv("TASK_OUT");
    // The scheduler hands back no process to wait for, so the record's valid end is the sign that
    // the run is over. lastRun is tested first because it is empty until the runner has recorded a
    // start.
    ASSERT_TRUE(WaitUntil([&] {
        const TaskInfo t = m_scheduler->activate(QStringLiteral("now"));
        return t.lastRun && t.lastRun->ended.isValid();
    }));
    EXPECT_EQ(ReadWholeFile(path("out")), "started\n");
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("now")).lastRun->exitCode, 0);
    // Caught by hand so that the error's code can be checked as well as its type.
    try {
        m_scheduler->run(QStringLiteral("no such task"));
        ADD_FAILURE() << "ran a task that does not exist";
    } catch (const ETaskSchedulerError& e) {
        EXPECT_EQ(e.code(), HR_FILE_NOT_FOUND);
    }
}

TEST_F(TaskRunTest, EndByASignalAndStartFailuresAreRecorded)
{
    const TaskInfo killed = save(QStringLiteral("Killed"), writeScript(QStringLiteral("kill.sh"), kSelfKillingProgram));
    const auto killedRun = taskrun({QStringLiteral("run-now"), killed.id});
    EXPECT_EQ(killedRun.exitCode, 1);
    EXPECT_TRUE(killedRun.err.startsWith("tnl-taskrun: Task \"Killed\" was ended by signal 15 (SIGTERM); its log is "))
        << killedRun.err.toStdString();
    // The program did start, so startError stays S_OK and the signal field holds 15, the number of
    // SIGTERM.
    const TaskInfo afterKill = m_scheduler->activate(QStringLiteral("killed"));
    ASSERT_TRUE(afterKill.lastRun.has_value());
    EXPECT_EQ(afterKill.lastRun->signal, 15);
    EXPECT_EQ(afterKill.lastRun->startError, S_OK);

    // Written without writeScript and so without execute permission: the file is there, but it
    // cannot be started.
    WriteWholeFile(path("not-executable.sh"), "#!/bin/sh\n");
    const struct {
        const char* what;
        QString program;
        QString folder;
        HResult code;
    } kCases[] = {
        {"missing program", path("no-such-program"), {}, HR_FILE_NOT_FOUND},
        {"program without execute permission", path("not-executable.sh"), {}, E_ACCESSDENIED},
        {"missing working folder", QStringLiteral("/bin/true"), path("no-such-folder"), HR_DIRECTORY},
    };
    // The save helper takes no working folder, so the definition is filled in here. Each case uses
    // its description as the task's name, which gives it an id, a record and a log of its own.
    for (const auto& c : kCases) {
        TaskDefinition t;
        t.name = QLatin1String(c.what);
        t.applicationName = c.program;
        t.workingDirectory = c.folder;
        t.account = m_scheduler->accountName();
        m_scheduler->save(t);
        const QString id = m_scheduler->activate(t.name).id;
        const auto r = taskrun({QStringLiteral("run-now"), id});
        EXPECT_EQ(r.exitCode, 1) << c.what;
        const TaskInfo info = m_scheduler->activate(t.name);
        ASSERT_TRUE(info.lastRun.has_value()) << c.what;
        EXPECT_EQ(info.lastRun->startError, c.code) << c.what;
        EXPECT_FALSE(info.lastRun->startErrorText.isEmpty()) << c.what;
        // A start that failed still counts as a run; the reason is in startError and
        // startErrorText.
        EXPECT_EQ(info.mostRecentRun.code, S_OK) << c.what;
        const QString logPath = path("task's folder") + QLatin1Char('/') + id + QStringLiteral(".log");
        const QByteArray log = ReadWholeFile(logPath);
        // No program ran that could have written to the log, so it holds the error text and a
        // newline and nothing else. The same text appears in the runner's line on stderr.
        EXPECT_EQ(log, info.lastRun->startErrorText.toUtf8() + '\n') << c.what;
        EXPECT_EQ(r.err, "tnl-taskrun: Task \"" + QByteArray(c.what) + "\" could not start: "
                             + info.lastRun->startErrorText.toUtf8() + "; its log is " + QFile::encodeName(logPath) + "\n");
    }
}

// A call of the wrong form exits with 2 and the usage; a well-formed call for something that does
// not exist exits with 1 and the scheduler's error code. The task has one trigger, number 0, so
// trigger 1 is well formed but unknown, while "x" is no number at all. A path in place of an id
// ends like an id that no task has.
TEST_F(TaskRunTest, BadCommandLines)
{
    const TaskInfo task = save(QStringLiteral("One"), QStringLiteral("/bin/true"), {DailyFrom(QDate(2000, 1, 1))});
    const struct {
        QStringList args;
        int exitCode;
        const char* err;
    } kCases[] = {
        {{}, 2, "usage: tnl-taskrun"},
        {{QStringLiteral("run"), task.id}, 2, "usage: tnl-taskrun"},
        {{QStringLiteral("run"), task.id, QStringLiteral("x")}, 2, "usage: tnl-taskrun"},
        {{QStringLiteral("run"), task.id, QStringLiteral("1")}, 1, "Error Code: 80041309"},
        {{QStringLiteral("run-now"), QStringLiteral("0123456789abcdef0123456789abcdef")}, 1, "Error Code: 80070002"},
        {{QStringLiteral("run-now"), QStringLiteral("../../etc/passwd")}, 1, "Error Code: 80070002"},
    };
    for (const auto& c : kCases) {
        const auto r = taskrun(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
    }
}

// The job line as cron runs it: through /bin/sh, in a bare environment.
TEST_F(TaskRunTest, CronJobLineRunsTheTask)
{
    const TaskInfo task = save(QStringLiteral("Cron"), writeScript(QStringLiteral("record.sh"), kRecordingProgram),
                               {DailyFrom(QDate(2000, 1, 1))});
    const QList<QByteArray> lines = tarnel::test::SplitLines(ReadWholeFile(path("table")));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "# tnl-task " + task.id.toLatin1() + " 0");
    // Split at each single space and joined again with one, the command comes back unchanged, even
    // with the space in the quoted task folder. The first five fields are the schedule: minute 0,
    // hour 10, every day.
    const QList<QByteArray> fields = lines[1].split(' ');
    ASSERT_GT(fields.size(), 5);
    EXPECT_EQ(fields.mid(0, 5).join(' '), "0 10 * * *");
    const QString command = QString::fromUtf8(fields.mid(5).join(' '));

    // TNL_TASK_FOLDER is left out on purpose of the check: the command itself has to tell the
    // runner where its tasks are. TASK_OUT is there only for the recording program.
    QProcessEnvironment bare;
    bare.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    bare.insert(QStringLiteral("TASK_OUT"), path("out"));
    QProcess sh;
    sh.setProcessEnvironment(bare);
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    ASSERT_TRUE(sh.waitForFinished(60000));
    EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();
    EXPECT_TRUE(QFile::exists(path("out")));
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("cron")).lastRun->exitCode, 0);
}

// A relative task folder and a key store outside the default configuration folder: the task finds both,
// started now as when cron starts it (after the caller's current folder changed).
TEST_F(TaskRunTest, RelativeTaskFolderAndConfigurationFolderReachTheTask)
{
    // The output path is written into the script, as the bare environment below has no TASK_OUT.
    // The script appends, so each run adds a line and the two starts can be counted.
    const QString program =
        writeScript(QStringLiteral("config.sh"), QByteArray("#!/bin/sh\nprintf '%s\\n' \"$XDG_CONFIG_HOME\" >> \""
                                                            + path("config-out").toUtf8() + "\"\n")
                                                     .constData());
    TaskSchedulerSettings s;
    s.crontabProgram = path("crontab");
    s.taskFolder = QStringLiteral("relative tasks");
    s.runnerPath = runner();
    s.cronPidFile = path("crond.pid");
    s.configFolder = QStringLiteral("key store");
    // Declared before the folder changes, so that the return of a failed ASSERT puts the folder
    // back too.
    const CurrentFolderGuard folderGuard;
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    const auto scheduler = std::make_unique<TaskScheduler>(s); // a failure here is reported with the folder restored
    // From here on a relative path would lead to a place below "/". The task can find its folders
    // only if the scheduler made them absolute when it was constructed.
    QDir::setCurrent(QStringLiteral("/"));
    TaskDefinition t;
    t.name = QStringLiteral("Relative");
    t.applicationName = program;
    t.account = scheduler->accountName();
    t.triggers = {DailyFrom(QDate(2000, 1, 1))};
    scheduler->save(t);
    scheduler->run(QStringLiteral("relative"));
    const bool ran = WaitUntil([&] {
        const TaskInfo info = scheduler->activate(QStringLiteral("relative"));
        return info.lastRun && info.lastRun->ended.isValid();
    });
    ASSERT_TRUE(ran) << "the run started now never ended";
    const QByteArray keyStore = m_dir.filePath(QStringLiteral("key store")).toUtf8();
    EXPECT_EQ(ReadWholeFile(path("config-out")), keyStore + '\n');
    // The run's record has to lie below the folder that was current when the scheduler was made.
    EXPECT_TRUE(QFile::exists(m_dir.filePath(QStringLiteral("relative tasks/")) + scheduler->activate(t.name).id
                              + QStringLiteral(".run")));

    const QList<QByteArray> lines = tarnel::test::SplitLines(ReadWholeFile(path("table")));
    ASSERT_EQ(lines.size(), 2);
    QProcessEnvironment bare;
    bare.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    QProcess sh;
    sh.setProcessEnvironment(bare);
    // Started from "/" with almost no environment, so both folders can come only from the job line
    // itself.
    sh.setWorkingDirectory(QStringLiteral("/"));
    sh.start(QStringLiteral("/bin/sh"),
             {QStringLiteral("-c"), QString::fromUtf8(lines[1].split(' ').mid(5).join(' '))});
    ASSERT_TRUE(sh.waitForFinished(60000));
    EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();
    // The second line comes from the start through the job line and names the same absolute folder
    // as the first.
    EXPECT_EQ(ReadWholeFile(path("config-out")), keyStore + '\n' + keyStore + '\n');
}

TEST_F(TaskRunTest, RunsStartedAsCronStartsThemWriteNothingOnStderr)
{
    // Cron sets no XDG_RUNTIME_DIR; the programs then choose a private folder of their own, quietly.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    // qgetenv gives an empty value both for a variable that is not set and for one set to nothing;
    // this flag keeps them apart, so the end of the test does not set a variable that was not
    // there.
    const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    // Taken out of the test's own environment, because the programs started below inherit it.
    qunsetenv("XDG_RUNTIME_DIR");
    // Without arguments dastrel prints its usage and exits 0, so the real binary goes through its
    // startup with no database or script.
    const auto usage = RunProgram(tarnel::test::BinDir() + QStringLiteral("/dastrel"), {});
    EXPECT_EQ(usage.exitCode, 0);
    EXPECT_TRUE(usage.out.startsWith("Dastrel ")) << usage.out.toStdString();
    EXPECT_EQ(usage.err, QByteArray());

    const TaskInfo task = save(QStringLiteral("Usage"), tarnel::test::BinDir() + QStringLiteral("/dastrel"));
    const auto run = taskrun({QStringLiteral("run-now"), task.id});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, QByteArray());
    const QByteArray log = ReadWholeFile(path("task's folder") + QLatin1Char('/') + task.id + QStringLiteral(".log"));
    EXPECT_TRUE(log.startsWith("Dastrel ")) << log.toStdString();
    // The program's stderr goes to the log and not to the runner's stderr, so a warning from the
    // program would show only here.
    EXPECT_FALSE(log.contains("XDG_RUNTIME_DIR")) << log.toStdString();
    if (had)
        qputenv("XDG_RUNTIME_DIR", saved);
}

namespace {

// Writes the signal mask and the ignored signals it was started with (hex, from /proc) to $TASK_OUT.
const char kSignalReportingProgram[] = R"(#!/bin/sh
grep -E '^(SigBlk|SigIgn):' /proc/$$/status > "$TASK_OUT"
)";

using tarnel::test::Bit;
using tarnel::test::ProgramSignals;
using tarnel::test::StatusMask;

} // namespace

// quennet's "Run now" starts the runner, which starts the task's program: both with an empty signal mask and the
// stop signals and SIGPIPE at their default action, whatever quennet blocks and ignores for itself. The runner
// gives its program those defaults also when it was started with the signals blocked.
TEST_F(TaskRunTest, TheTaskProgramStartsWithTheDefaultSignals)
{
    const TaskInfo task = save(QStringLiteral("Signals"), writeScript(QStringLiteral("signals.sh"), kSignalReportingProgram));
    // The first start returns while the runner is still at work; the second waits for the runner
    // to end. The loop's own waits make up for the difference.
    const struct {
        const char* what;
        std::function<void()> start;
    } kCases[] = {
        {"quennet's Run now", [&] { m_scheduler->run(QStringLiteral("signals")); }},
        {"a runner started with its stop signals blocked",
         [&] {
             // posix_spawn hands the caller's mask on as it is.
             posix_spawnattr_t attributes;
             posix_spawnattr_init(&attributes);
             sigset_t blocked;
             sigemptyset(&blocked);
             for (const int signal : {SIGTERM, SIGINT, SIGHUP})
                 sigaddset(&blocked, signal);
             posix_spawnattr_setsigmask(&attributes, &blocked);
             // Without this flag posix_spawn ignores the mask in the attributes, and the runner
             // would inherit the caller's instead.
             posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
             // posix_spawn takes arrays of writable char pointers that end in a null, so each
             // string needs a named buffer that lives until the call.
             QByteArray program = QFile::encodeName(TaskRunTest::runner());
             QByteArray command = "run-now";
             QByteArray id = task.id.toUtf8();
             char* argv[] = {program.data(), command.data(), id.data(), nullptr};
             QByteArray folder = "TNL_TASK_FOLDER=" + QFile::encodeName(path("task's folder"));
             QByteArray out = "TASK_OUT=" + QFile::encodeName(path("out"));
             QByteArray pathVar = "PATH=/usr/bin:/bin";
             // This is the runner's whole environment, so it has to carry the task folder, and a
             // PATH on which the script finds grep.
             char* envp[] = {folder.data(), out.data(), pathVar.data(), nullptr};
             pid_t pid = 0;
             // A failed ASSERT leaves only this lambda. The loop goes on and then fails at its
             // wait for the program's output.
             ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, &attributes, argv, envp), 0);
             posix_spawnattr_destroy(&attributes);
             int status = 0;
             // Collects the ended runner, which would otherwise stay behind as a zombie.
             waitpid(pid, &status, 0);
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path("out"));
        // Needed for the scheduler's start, whose runner inherits the test's environment; the
        // other case passes its own.
        qputenv("TASK_OUT", QFile::encodeName(path("out")));
        {
            // The inner block ends this object right after the start, so it exists only while the
            // runner is being started and not during the waits below.
            const ProgramSignals asQuennet;
            c.start();
        }
        qunsetenv("TASK_OUT");
        // Waits for content and not just for the file, since the shell creates it for the
        // redirection before grep has written anything.
        ASSERT_TRUE(WaitUntil([&] { return QFile(path("out")).size() > 0; }));
        // The run has to be over as well: a start during a run does nothing, so the second case
        // could otherwise be turned away by the first.
        ASSERT_TRUE(WaitUntil([&] {
            const TaskInfo t = m_scheduler->activate(QStringLiteral("signals"));
            return t.lastRun && t.lastRun->ended.isValid();
        }));
        const QByteArray status = ReadWholeFile(path("out"));
        // In the masks of /proc signal n is bit n-1: SIGTERM (15) is 0x4000, SIGINT (2) 0x2,
        // SIGHUP (1) 0x1 and SIGPIPE (13) 0x1000, together 0x5003. Only these four are checked;
        // other bits may be set.
        const quint64 stops = Bit(SIGTERM) | Bit(SIGINT) | Bit(SIGHUP) | Bit(SIGPIPE);
        EXPECT_EQ(StatusMask(status, "SigBlk:") & stops, 0u) << status.toStdString();
        EXPECT_EQ(StatusMask(status, "SigIgn:") & stops, 0u) << status.toStdString();
    }
}

// The runner as cron starts it, with the real dastrel: a run that fails, or whose program cannot start, prints
// one line naming the task, how it ended and its log, and exits 1; a run that succeeds prints nothing.
TEST_F(TaskRunTest, AFailedDastrelRunReachesCron)
{
    auto db = tarnel::test::FbTestDatabase::createEmbedded();
    db->createProductSchema();
    const QString good = m_dir.filePath(QStringLiteral("good.sql"));
    // The condition holds for no row, so the statement succeeds and changes nothing in the
    // database that the cases share.
    WriteWholeFile(good, "update RDB$DATABASE set RDB$DESCRIPTION = null where 1 = 0;\n");
    const QString bad = m_dir.filePath(QStringLiteral("bad.sql"));
    WriteWholeFile(bad, "update NO_SUCH_TABLE set X = 1;\n");
    const QString dastrel = tarnel::test::BinDir() + QStringLiteral("/dastrel");
    // Added to the cases that use the real database. "Database gone" spells its login out, because
    // it needs a -database of its own.
    const QStringList login{QStringLiteral("-database"), db->path(), QStringLiteral("-username"),
                            QStringLiteral("SYSDBA")};
    const struct {
        const char* name;
        QString program;
        QStringList args;
        const char* err; // what follows the task's name; empty: silent
    } kCases[] = {
        {"Good script", dastrel, QStringList{QStringLiteral("-script"), good} + login, ""},
        {"Failing script", dastrel, QStringList{QStringLiteral("-script"), bad} + login, " failed with exit code 1"},
        {"Database gone", dastrel,
         QStringList{QStringLiteral("-script"), good, QStringLiteral("-database"), path("gone.fdb"),
                     QStringLiteral("-username"), QStringLiteral("SYSDBA")},
         " failed with exit code 1"},
        {"No dastrel", path("no-such-dastrel"), {}, " could not start: Cannot start "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TaskDefinition t;
        t.name = QLatin1String(c.name);
        t.applicationName = c.program;
        t.arguments = c.args;
        t.account = m_scheduler->accountName();
        // The cases start with `run` as cron does, so each task needs a trigger that is due today.
        t.triggers = {DailyFrom(QDate(2000, 1, 1))};
        m_scheduler->save(t);
        const QString id = m_scheduler->activate(t.name).id;
        const auto r = taskrun({QStringLiteral("run"), id, QStringLiteral("0")});
        EXPECT_TRUE(r.out.isEmpty());
        const QByteArray log = ReadWholeFile(path("task's folder") + QLatin1Char('/') + id + QStringLiteral(".log"));
        // An empty text marks the case that has to succeed, where any output at all would make
        // cron send a mail.
        if (qstrlen(c.err) == 0) {
            EXPECT_EQ(r.exitCode, 0) << log.toStdString();
            EXPECT_EQ(r.err, QByteArray()) << log.toStdString();
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        // Only the start and the end of the line are fixed. What lies between them, such as the
        // reason after "Cannot start ", is left open.
        const QByteArray start = "tnl-taskrun: Task \"" + QByteArray(c.name) + "\"" + c.err;
        EXPECT_TRUE(r.err.startsWith(start)) << r.err.toStdString();
        EXPECT_TRUE(r.err.endsWith("; its log is " + QFile::encodeName(path("task's folder") + QLatin1Char('/') + id)
                                   + ".log\n"))
            << r.err.toStdString();
        // The line was just seen to end in a newline, so a count of one means that nothing else
        // was printed.
        EXPECT_EQ(r.err.count('\n'), 1);
    }
}

// SIGTERM from cron or systemd, Ctrl+C and a closed terminal reach the task's dastrel through the runner, which
// waits for it: the run stops as dastrel stops, and its failure is recorded and printed.
TEST_F(TaskRunTest, StopSignalsReachTheTaskProgram)
{
    auto db = tarnel::test::FbTestDatabase::createEmbedded();
    db->createProductSchema();
    const QString script = m_dir.filePath(QStringLiteral("long.sql"));
    // Ten billion steps in a single statement, so dastrel is still inside the database engine when
    // the signal comes.
    WriteWholeFile(script, "execute block as declare variable i bigint = 0; begin while (i < 10000000000) do "
                           "i = i + 1; end^\n");
    TaskDefinition t;
    t.name = QStringLiteral("Long");
    t.applicationName = tarnel::test::BinDir() + QStringLiteral("/dastrel");
    t.arguments = {QStringLiteral("-script"), script, QStringLiteral("-database"), db->path(),
                   QStringLiteral("-username"), QStringLiteral("SYSDBA")};
    t.account = m_scheduler->accountName();
    m_scheduler->save(t);
    const QString id = m_scheduler->activate(t.name).id;
    const QString logPath = path("task's folder") + QLatin1Char('/') + id + QStringLiteral(".log");

    const struct {
        int signal;
        const char* line;
    } kCases[] = {{SIGTERM, "Stopped by SIGTERM."}, {SIGINT, "Stopped by SIGINT."}, {SIGHUP, "Stopped by SIGHUP."}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        // The log of the case before already has "Connected to database." in it, and would let the
        // signal go before this run has come that far.
        QFile::remove(logPath);
        QProcess taskRunner;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& key : m_env.keys())
            env.insert(key, m_env.value(key));
        taskRunner.setProcessEnvironment(env);
        taskRunner.start(runner(), {QStringLiteral("run-now"), id});
        // Gives an empty text while the runner has not made the log yet, so the wait can begin at
        // once.
        const auto logText = [&] {
            QFile log(logPath);
            return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        };
        ASSERT_TRUE(WaitUntil([&] { return logText().contains("Connected to database."); })) << logText().toStdString();
        // Time for dastrel to get from the connection into the long statement.
        QThread::msleep(300);
        // The signal goes to the runner alone; dastrel can learn of it only if the runner passes
        // it on.
        tarnel::test::SignalProgram(taskRunner, c.signal);
        const bool ended = taskRunner.waitForFinished(10000);
        // Ended by force before the ASSERT returns, so that a runner that hangs is not left to the
        // destructor of QProcess.
        if (!ended)
            taskRunner.kill();
        ASSERT_TRUE(ended) << "the runner did not end within seconds";
        EXPECT_EQ(taskRunner.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(taskRunner.exitCode(), 1);
        const QByteArray err = taskRunner.readAllStandardError();
        // "failed with exit code 1" and not "was ended by signal": dastrel handles the signal,
        // writes its line and exits by itself. The record therefore has exit code 1 and signal 0,
        // unlike that of a program the signal kills outright.
        EXPECT_EQ(err, "tnl-taskrun: Task \"Long\" failed with exit code 1; its log is " + QFile::encodeName(logPath)
                           + "\n");
        const QList<QByteArray> lines = tarnel::test::SplitLines(ReadWholeFile(logPath));
        ASSERT_FALSE(lines.isEmpty());
        // The stop line has to be the last in the log, with nothing from the run after it.
        EXPECT_TRUE(lines.last().endsWith(c.line)) << lines.last().toStdString();
        const TaskInfo info = m_scheduler->activate(t.name);
        ASSERT_TRUE(info.lastRun.has_value());
        EXPECT_EQ(info.lastRun->exitCode, 1);
        EXPECT_EQ(info.lastRun->signal, 0);
    }
}
