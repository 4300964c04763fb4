// The scheduler over a stand-in crontab program: a shell script keeping the table in a file of the test's
// own folder, so no real crontab is touched. Like the real one it installs through a new file and a
// rename, so its folder stands for the spool folder. It can be told to refuse installs, and counts
// installs and reads.
#include "TaskScheduler/CrontabBlock.h"
#include "TaskScheduler/TaskScheduler.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel::platform;
using tarnel::test::ErrorOfReadingFifo;
using tarnel::test::ReadWholeFile;
using tarnel::test::WriteWholeFile;

namespace {

// The script finds its files beside itself, through the folder of $0. A refused install first
// reads its input to the end, so the writer does not run into a closed pipe, and leaves "installs"
// alone: that file counts accepted installs only. Listing without a table fails with a message and
// exit code 1.
const char kStandInCrontab[] = R"(#!/bin/sh
dir=$(dirname "$0")
case "$1" in
  -l) echo list >> "$dir/lists"
      [ -f "$dir/table" ] || { echo "no crontab for tester" >&2; exit 1; }
      exec cat "$dir/table" ;;
  -)  if [ -e "$dir/refuse" ]; then cat >/dev/null; echo "errors in crontab file, can't install." >&2; exit 1; fi
      echo install >> "$dir/installs"
      cat > "$dir/table.new" && mv "$dir/table.new" "$dir/table" ;;
  *)  exit 2 ;;
esac
)";

const QByteArray kForeign = "MAILTO=\"\"\n# my own job, keep it   \r\n15 3 * * 0 /usr/local/bin/cleanup --all\n";

TaskTrigger DailyAt(const char* begin, int hour, int minute = 0, int every = 1)
{
    // The date has to be in ISO form, such as 2026-01-01; any other text gives an invalid date
    // without an error here.
    TaskTrigger t;
    t.type = TriggerType::Daily;
    t.beginDate = QDate::fromString(QLatin1String(begin), Qt::ISODate);
    t.startHour = hour;
    t.startMinute = minute;
    t.interval = every;
    return t;
}

int Mode(const QString& path)
{
    struct stat st {};
    // The mask keeps the permission bits together with set-id and sticky and drops the file type.
    // A path that can't be read gives -1, which equals no mode a test expects.
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Restores the current folder when it goes, whatever the test did with it.
// A sanitizer build hands its options on to what cron starts (the lane's suppressions travel with them); a
// normal build adds nothing to the line.
QByteArray SanitizerOptions()
{
    QByteArray text;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The order of the names and the leading blank are part of the expected crontab line, because
    // the tests compare that line as text.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (qEnvironmentVariableIsSet(name))
            text += ' ' + QByteArray(name) + "='" + qgetenv(name) + '\'';
#endif
    return text;
}

// The folder is saved when the guard is made, so it has to be declared before the first change of
// folder. The destructor also runs when a fatal assertion leaves the test early.
struct CurrentFolderGuard {
    QString saved = QDir::currentPath();
    ~CurrentFolderGuard() { QDir::setCurrent(saved); }
};

// Turns the outcome of a call into a code that can be compared: S_OK if nothing was thrown, else
// the code of the scheduler's error. Exceptions of other types pass through and fail the test.
HResult CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ETaskSchedulerError& e) {
        return e.code();
    }
    return S_OK;
}

// Gives each test a fresh folder with the script, a table holding the user's lines, a pid file and
// a scheduler over them. Tests look at the result from two sides: through the scheduler, and
// directly in the files, which leaves the read counter alone.
class TaskSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QDir(m_dir.path()).mkpath(QStringLiteral("cron"));
        WriteWholeFile(cronFile("crontab"), kStandInCrontab);
        // The scheduler starts the script as a program, so the owner needs the right to execute
        // it.
        QFile::setPermissions(cronFile("crontab"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        WriteWholeFile(cronFile("table"), kForeign);
        setDaemonRunning(true);
        m_scheduler = std::make_unique<TaskScheduler>(settings());
    }

    QString cronFile(const char* name) const { return m_dir.filePath(QStringLiteral("cron/") + QLatin1String(name)); }
    QByteArray table() const { return ReadWholeFile(cronFile("table")); }
    int count(const char* file) const
    {
        // The script adds one line per call, so the newlines are the number of calls. Before the
        // first call the file does not exist, which counts as 0.
        return QFile::exists(cronFile(file)) ? int(ReadWholeFile(cronFile(file)).count('\n')) : 0;
    }
    int installs() const { return count("installs"); }
    int reads() const { return count("lists"); }
    // A change by someone else, made the way crontab makes it.
    void writeTable(const QByteArray& bytes) const
    {
        // The rename changes the folder's modification time, which is what the scheduler watches.
        // Writing into the existing table would leave that time as it was, and the change could go
        // unseen.
        WriteWholeFile(cronFile("table.new"), bytes);
        ASSERT_EQ(::rename(QFile::encodeName(cronFile("table.new")).constData(),
                           QFile::encodeName(cronFile("table")).constData()),
                  0);
    }
    // Moves the spool folder's change time a minute back, out of the time resolution of a file system.
    void settleSpool() const
    {
        // utimensat takes the access time first and the modification time second; both get the
        // same value. Call this after the change to the table, since a later rename would set the
        // folder's time to now again.
        timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 60;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(m_dir.filePath(QStringLiteral("cron"))).constData(), times, 0),
                  0);
    }
    // Only the presence of the file matters to the script, so it is left empty. Nothing takes it
    // away again: all later installs in the same test are refused.
    void refuseInstalls() { WriteWholeFile(cronFile("refuse"), {}); }
    void setDaemonRunning(bool running)
    {
        // The pid written is that of the test process itself, which is certain to be alive while
        // the test looks. Without the file, the daemon counts as not running.
        if (running)
            WriteWholeFile(cronFile("crond.pid"), QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        else
            QFile::remove(cronFile("crond.pid"));
    }

    TaskSchedulerSettings settings() const
    {
        // Each call builds a new value, so a test can change its copy and make a second scheduler
        // without touching the one in the fixture.
        TaskSchedulerSettings s;
        s.crontabProgram = cronFile("crontab");
        s.taskFolder = m_dir.filePath(QStringLiteral("store/tasks"));
        s.runnerPath = tarnel::test::BinDir() + QStringLiteral("/tnl-taskrun");
        s.cronPidFile = cronFile("crond.pid");
        // The folder the script renames its table in, and so the one whose time changes with each
        // install.
        s.cronSpool = m_dir.filePath(QStringLiteral("cron"));
        return s;
    }

    TaskDefinition task(const QString& name) const
    {
        TaskDefinition t;
        t.name = name;
        t.applicationName = QStringLiteral("/opt/tarnel/bin/dastrel");
        t.arguments = {QStringLiteral("-script"), QStringLiteral("/srv/scripts/nightly backup.ebs")};
        t.workingDirectory = QStringLiteral("/opt/tarnel/bin");
        // The account comes from the scheduler, because a task for another account is refused.
        // This function can therefore be used only once SetUp has made the scheduler.
        t.account = m_scheduler->accountName();
        t.creator = QStringLiteral("TNLV3TASK_Database Backup");
        t.triggers = {DailyAt("2026-01-01", 22, 30)};
        return t;
    }

    // Declared before the scheduler and so destroyed after it: the folder still exists while the
    // scheduler goes.
    QTemporaryDir m_dir;
    std::unique_ptr<TaskScheduler> m_scheduler;
};

} // namespace

TEST_F(TaskSchedulerTest, CreateListOpenReplaceDelete)
{
    TaskDefinition backup = task(QStringLiteral("Nightly Backup"));
    backup.secrets.insert(QLatin1String(kSecretEncPwd), QStringLiteral("5A3B0F"));
    TaskDefinition scan = task(QStringLiteral("host scan"));
    TaskTrigger weekly = DailyAt("2026-01-01", 6, 0, 2);
    weekly.type = TriggerType::Weekly;
    weekly.daysOfTheWeek = TASK_MONDAY | TASK_FRIDAY;
    scan.triggers = {weekly, DailyAt("2026-06-01", 12)};
    m_scheduler->save(backup);
    m_scheduler->save(scan);
    // Two saves with three triggers between them give two installs: all lines of a task go in at
    // once.
    EXPECT_EQ(installs(), 2);

    // The names come sorted without regard to case. A plain byte order would put "Nightly Backup"
    // first, since a capital N sorts before a small h.
    EXPECT_EQ(m_scheduler->taskNames(), (QStringList{QStringLiteral("host scan"), QStringLiteral("Nightly Backup")}));
    const TaskInfo opened = m_scheduler->activate(QStringLiteral("NIGHTLY backup"));
    EXPECT_EQ(opened.definition, backup);
    EXPECT_EQ(opened.triggerCount(), 1);
    EXPECT_EQ(opened.triggerString(0), QStringLiteral("At 22:30 every day, starting 2026-01-01"));
    // The task has one trigger, so 0 is the only valid index, and an index equal to the count has
    // to throw.
    EXPECT_EQ(CodeOf([&] { opened.triggerString(1); }), SCHED_E_TRIGGER_NOT_FOUND);

    // The definition is private: 0600 in a 0700 folder, the secret kept as the opaque text it was given.
    const QString file = settings().taskFolder + QLatin1Char('/') + opened.id + QStringLiteral(".task");
    EXPECT_EQ(Mode(settings().taskFolder), 0700);
    EXPECT_EQ(Mode(file), 0600);

    // One pair per trigger after the user's own lines, which stay byte for byte.
    EXPECT_TRUE(table().startsWith(kForeign));
    const QMap<QString, int> scheduled = ScheduledTasks(table());
    EXPECT_EQ(scheduled.value(opened.id), 1);
    // One pair for the weekly trigger and one for the daily, both under the id of "host scan".
    EXPECT_EQ(scheduled.value(m_scheduler->activate(QStringLiteral("Host Scan")).id), 2);
    // The number after the id is the position of the trigger in the task's list, counted from 0.
    EXPECT_TRUE(table().contains(" run " + opened.id.toLatin1() + " 0\n"));

    // Replacing under another case of the name: one install, old lines and file gone, new ones in place.
    TaskDefinition replacement = task(QStringLiteral("NIGHTLY BACKUP"));
    replacement.arguments << QStringLiteral("-extra");
    replacement.triggers = {DailyAt("2026-01-01", 1), DailyAt("2026-01-01", 2)};
    m_scheduler->save(replacement);
    // The old pair goes and the two new ones come in the same install, so the table is never
    // without the task in between.
    EXPECT_EQ(installs(), 3);
    const TaskInfo replaced = m_scheduler->activate(QStringLiteral("nightly backup"));
    EXPECT_EQ(replaced.definition, replacement);
    // Saving over a task gives it a new id, so an id kept from before no longer leads anywhere. An
    // update, by contrast, keeps the id.
    EXPECT_NE(replaced.id, opened.id);
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(m_scheduler->taskNames().size(), 2);
    EXPECT_EQ(ScheduledTasks(table()).value(replaced.id), 2);
    EXPECT_FALSE(ScheduledTasks(table()).contains(opened.id));
    EXPECT_TRUE(table().startsWith(kForeign));

    m_scheduler->remove(QStringLiteral("Nightly backup"));
    EXPECT_FALSE(m_scheduler->exists(QStringLiteral("nightly backup")));
    EXPECT_EQ(CodeOf([&] { m_scheduler->activate(QStringLiteral("Nightly Backup")); }), HR_FILE_NOT_FOUND);
    EXPECT_EQ(CodeOf([&] { m_scheduler->remove(QStringLiteral("Nightly Backup")); }), HR_FILE_NOT_FOUND);
    EXPECT_EQ(m_scheduler->taskNames(), QStringList{QStringLiteral("host scan")});
    m_scheduler->remove(QStringLiteral("host scan"));
    // With the last task gone the table equals the original bytes, including the trailing blanks
    // and the carriage return in the comment line.
    EXPECT_EQ(table(), kForeign);
    EXPECT_TRUE(QDir(settings().taskFolder).entryList({QStringLiteral("*.task")}, QDir::Files).isEmpty());
}

TEST_F(TaskSchedulerTest, FailedInstallLeavesTheOldTask)
{
    const TaskDefinition original = task(QStringLiteral("Nightly"));
    m_scheduler->save(original);
    const TaskInfo before = m_scheduler->activate(QStringLiteral("Nightly"));
    // Taken before installs are refused, as the state that both failed calls below have to leave
    // behind.
    const QByteArray tableBefore = table();

    refuseInstalls();
    TaskDefinition changed = original;
    changed.triggers = {DailyAt("2026-01-01", 5)};
    try {
        m_scheduler->save(changed);
        ADD_FAILURE() << "a refused install was taken for a success";
    } catch (const ETaskSchedulerError& e) {
        EXPECT_EQ(e.code(), E_FAIL);
        // What crontab wrote to its error output has to reach the user, as the code alone does not
        // tell why the table was refused.
        EXPECT_TRUE(e.message().contains(QStringLiteral("errors in crontab file"))) << e.what();
    }
    // A removal needs an install as well, to take the lines out. When that is refused, the task
    // has to stay, or its lines would run a task without a definition.
    EXPECT_EQ(CodeOf([&] { m_scheduler->remove(QStringLiteral("Nightly")); }), E_FAIL);

    EXPECT_EQ(table(), tableBefore);
    const TaskInfo after = m_scheduler->activate(QStringLiteral("Nightly"));
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.definition, original);
    EXPECT_EQ(m_scheduler->taskNames(), QStringList{QStringLiteral("Nightly")});
    // Exactly one definition file: the one for the failed save must not stay behind beside the
    // original.
    EXPECT_EQ(QDir(settings().taskFolder).entryList({QStringLiteral("*.task")}, QDir::Files).size(), 1);
}

TEST_F(TaskSchedulerTest, RefusesWhatItCannotRun)
{
    // DailyAt sets no days of the week, so changing only the type makes a weekly trigger that
    // could never fire.
    TaskTrigger noDays = DailyAt("2026-01-01", 1);
    noDays.type = TriggerType::Weekly;
    const struct {
        const char* what;
        std::function<void(TaskDefinition&)> change;
        HResult code;
    } kCases[] = {
        {"another account", [](TaskDefinition& t) { t.account = QStringLiteral("someone-else"); },
         SCHED_E_ACCOUNT_NAME_NOT_FOUND},
        {"no account", [](TaskDefinition& t) { t.account.clear(); }, SCHED_E_ACCOUNT_NAME_NOT_FOUND},
        {"interval 0", [](TaskDefinition& t) { t.triggers[0].interval = 0; }, E_INVALIDARG},
        {"interval 65536", [](TaskDefinition& t) { t.triggers[0].interval = 65536; }, E_INVALIDARG},
        {"weekly without days", [&](TaskDefinition& t) { t.triggers = {noDays}; }, E_INVALIDARG},
        {"a secret the program does not read",
         [](TaskDefinition& t) { t.secrets.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral("/tmp/x.so")); },
         E_INVALIDARG},
        {"a name with a slash", [](TaskDefinition& t) { t.name = QStringLiteral("a/b"); }, HR_INVALID_NAME},
        {"an empty name", [](TaskDefinition& t) { t.name = QStringLiteral("  "); }, HR_INVALID_NAME},
    };
    for (const auto& c : kCases) {
        // Every case starts from a task that could be saved and spoils one thing, so the code
        // returned belongs to that change alone.
        TaskDefinition t = task(QStringLiteral("Refused"));
        c.change(t);
        EXPECT_EQ(CodeOf([&] { m_scheduler->save(t); }), c.code) << c.what;
    }
    // The checks come before any work on the crontab: no install took place, and no half-made task
    // shows up in the list.
    EXPECT_EQ(installs(), 0);
    EXPECT_EQ(table(), kForeign);
    EXPECT_TRUE(m_scheduler->taskNames().isEmpty());
}

TEST_F(TaskSchedulerTest, StatusInItsOrder)
{
    const QTimeZone berlin("Europe/Berlin");
    // The clock stands still at noon in Berlin on 17 December 2026. The daily triggers at 22:30
    // are then still to come that day, so the expected next run does not depend on when or where
    // the test runs.
    m_scheduler->setClock([&] { return QDateTime(QDate(2026, 12, 17), QTime(12, 0), berlin); }, berlin);

    TaskDefinition ready = task(QStringLiteral("ready"));
    TaskDefinition notRun = task(QStringLiteral("not run"));
    TaskDefinition noMore = task(QStringLiteral("no more"));
    noMore.triggers[0].type = TriggerType::MonthlyDate;
    noMore.triggers[0].days = MonthDayBit(30);
    // Bit 1 stands for February, which never has a 30th, so the trigger is well formed and can be
    // saved but has no date to run on.
    noMore.triggers[0].months = 0x002; // 30 February
    TaskDefinition unscheduled = task(QStringLiteral("unscheduled"));
    TaskDefinition noTriggers = task(QStringLiteral("no triggers"));
    noTriggers.triggers.clear();
    TaskDefinition disabled = task(QStringLiteral("disabled"));
    disabled.enabled = false;
    // This task is both disabled and without triggers, so its status shows that being disabled is
    // reported first.
    disabled.triggers.clear();
    for (const TaskDefinition* t : {&ready, &notRun, &noMore, &unscheduled, &noTriggers, &disabled})
        m_scheduler->save(*t);

    const TaskStore store(settings().taskFolder);
    TaskRunRecord run;
    // 21:30 UTC is 22:30 in Berlin in December, one hour ahead, which is the time of the previous
    // evening's scheduled run.
    run.started = QDateTime(QDate(2026, 12, 16), QTime(21, 30), QTimeZone::utc());
    run.ended = run.started.addSecs(90);
    store.writeRun(m_scheduler->activate(QStringLiteral("ready")).id, run);
    // Someone removed the lines of one task from the crontab by hand.
    const QString unscheduledId = m_scheduler->activate(QStringLiteral("unscheduled")).id;
    writeTable(EditCrontab(table(), {unscheduledId}, {}));

    const QDateTime tonight(QDate(2026, 12, 17), QTime(22, 30), berlin);
    // One row per task: the overall status, then the code of the next run, then that of the most
    // recent one. A code other than S_OK takes the place of a time, which is why times are
    // compared separately.
    const struct {
        const char* name;
        HResult status;
        HResult next;
        HResult last;
    } kCases[] = {
        {"ready", SCHED_S_TASK_READY, S_OK, S_OK},
        {"not run", SCHED_S_TASK_HAS_NOT_RUN, S_OK, SCHED_S_TASK_HAS_NOT_RUN},
        {"no more", SCHED_S_TASK_NO_MORE_RUNS, SCHED_S_TASK_NO_MORE_RUNS, SCHED_S_TASK_HAS_NOT_RUN},
        {"unscheduled", SCHED_S_TASK_NOT_SCHEDULED, SCHED_S_TASK_NOT_SCHEDULED, SCHED_S_TASK_HAS_NOT_RUN},
        {"no triggers", SCHED_S_TASK_NO_VALID_TRIGGERS, SCHED_S_TASK_NO_VALID_TRIGGERS, SCHED_S_TASK_HAS_NOT_RUN},
        {"disabled", SCHED_S_TASK_DISABLED, SCHED_S_TASK_DISABLED, SCHED_S_TASK_HAS_NOT_RUN},
    };
    for (const auto& c : kCases) {
        const TaskInfo info = m_scheduler->activate(QLatin1String(c.name));
        EXPECT_EQ(info.status, c.status) << c.name;
        EXPECT_EQ(info.nextRun.code, c.next) << c.name;
        EXPECT_EQ(info.mostRecentRun.code, c.last) << c.name;
        if (c.next == S_OK) {
            EXPECT_EQ(info.nextRun.time, tonight) << c.name;
        }
    }
    // The record was written in UTC; date-times compare as moments, so the zone in which the
    // scheduler returns it makes no difference.
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("ready")).mostRecentRun.time, run.started);

    // The daemon's absence outranks everything but a running task.
    setDaemonRunning(false);
    EXPECT_FALSE(m_scheduler->cronDaemonRunning());
    for (const char* name : {"ready", "disabled", "no triggers"})
        EXPECT_EQ(m_scheduler->activate(QLatin1String(name)).status, SCHED_E_SERVICE_NOT_RUNNING) << name;
    {
        // Holding the lock file is what makes a task count as running; no process has to be
        // started. The block ends the lock, and the check after it shows the status falling back
        // to the absent daemon.
        const TaskRunLock running(store.pathOf(m_scheduler->activate(QStringLiteral("disabled")).id, ".lock"));
        ASSERT_TRUE(running.held());
        EXPECT_EQ(m_scheduler->activate(QStringLiteral("disabled")).status, SCHED_S_TASK_RUNNING);
    }
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("disabled")).status, SCHED_E_SERVICE_NOT_RUNNING);
}

TEST_F(TaskSchedulerTest, MissingCrontabProgramIsAMissingService)
{
    TaskSchedulerSettings s = settings();
    s.crontabProgram = m_dir.filePath(QStringLiteral("no-such-crontab"));
    TaskScheduler scheduler(s);
    EXPECT_EQ(CodeOf([&] { scheduler.save(task(QStringLiteral("x"))); }), SCHED_E_SERVICE_NOT_INSTALLED);
    // The failed save must take its definition file back, or the task would be listed without ever
    // having been in a crontab.
    EXPECT_TRUE(QDir(s.taskFolder).entryList({QStringLiteral("*.task")}, QDir::Files).isEmpty());
}

TEST_F(TaskSchedulerTest, StoreFolderMustBePrivate)
{
    TaskSchedulerSettings s = settings();
    s.taskFolder = m_dir.filePath(QStringLiteral("shared"));
    QDir().mkpath(s.taskFolder);
    // Group and others may read and enter the folder, which gives mode 0755 where the scheduler
    // wants 0700. The rights are set explicitly, so the umask has no say.
    QFile::setPermissions(s.taskFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                            | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    EXPECT_EQ(CodeOf([&] { TaskScheduler scheduler(s); }), E_ACCESSDENIED);
    EXPECT_EQ(Mode(s.taskFolder), 0755); // refused, not taken over
}

TEST_F(TaskSchedulerTest, CronLineCarriesTheFoldersAndTheRunner)
{
    m_scheduler->save(task(QStringLiteral("x")));
    const QString id = m_scheduler->activate(QStringLiteral("x")).id;
    // Cron wants the minute first, so 22:30 becomes "30 22". The environment settings have to
    // stand before the quoted runner, for the shell to pass them on to it.
    EXPECT_TRUE(table().endsWith("30 22 * * * TNL_TASK_FOLDER='" + settings().taskFolder.toUtf8() + "'"
                                 + SanitizerOptions() + " '" + settings().runnerPath.toUtf8() + "' run "
                                 + id.toLatin1() + " 0\n"))
        << table().toStdString();
    // The four escaped backslashes are two in the string, the usual start of a network computer
    // name.
    EXPECT_TRUE(m_scheduler->targetComputer().startsWith(QStringLiteral("\\\\")));

    // Relative paths are taken from the folder current when the scheduler was made, not when it saves;
    // a configuration folder (where the key store lives) other than the account's default travels too.
    TaskSchedulerSettings s = settings();
    s.taskFolder = QStringLiteral("relative/tasks");
    s.runnerPath = QStringLiteral("bin/tnl-taskrun");
    s.configFolder = QStringLiteral("my config");
    const CurrentFolderGuard folderGuard;
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    const auto relative = std::make_unique<TaskScheduler>(s); // a failure here is reported with the folder restored
    // Moving away before the save is the point of the check: paths resolved only now would begin
    // at the root folder.
    QDir::setCurrent(QStringLiteral("/"));
    relative->save(task(QStringLiteral("relative")));
    const QString relativeId = relative->activate(QStringLiteral("relative")).id;
    const QByteArray expected =
        "30 22 * * * TNL_TASK_FOLDER='" + m_dir.filePath(QStringLiteral("relative/tasks")).toUtf8()
        + "' XDG_CONFIG_HOME='" + m_dir.filePath(QStringLiteral("my config")).toUtf8() + "'" + SanitizerOptions()
        + " '" + m_dir.filePath(QStringLiteral("bin/tnl-taskrun")).toUtf8() + "' run " + relativeId.toLatin1() + " 0\n";
    EXPECT_TRUE(table().endsWith(expected)) << table().toStdString();

    // The home folder comes from the account's entry in the user database, so a changed HOME in
    // the test's environment does not alter what counts as the default.
    const passwd* pw = getpwuid(geteuid());
    ASSERT_TRUE(pw);
    s = settings();
    // The default folder, spelled with a slash at the end.
    s.configFolder = QFile::decodeName(pw->pw_dir) + QStringLiteral("/.config/");
    TaskScheduler usual(s);
    usual.save(task(QStringLiteral("usual")));
    EXPECT_FALSE(table().contains("XDG_CONFIG_HOME='" + s.configFolder.toUtf8())) << table().toStdString();
    EXPECT_EQ(ScheduledTasks(table()).value(usual.activate(QStringLiteral("usual")).id), 1);
}

TEST_F(TaskSchedulerTest, CrontabIsReadAgainOnlyWhenItChanged)
{
    m_scheduler->save(task(QStringLiteral("x")));
    const QString id = m_scheduler->activate(QStringLiteral("x")).id;
    // The save has just changed the spool folder, so its time is moved back before reads are
    // counted.
    settleSpool();
    // The save and the lookup above have already listed the table, so only the growth from here on
    // means anything.
    const int before = reads();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_scheduler->tasks().size(), 1);
        EXPECT_EQ(m_scheduler->activate(QStringLiteral("x")).status, SCHED_S_TASK_HAS_NOT_RUN);
    }
    // Three rounds with two looks each make six looks, and only the first of them reads.
    EXPECT_EQ(reads(), before + 1);

    // Someone removed the task's lines by hand: seen at the next look, and read once.
    writeTable(EditCrontab(table(), {id}, {}));
    settleSpool();
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("x")).status, SCHED_S_TASK_NOT_SCHEDULED);
    EXPECT_EQ(m_scheduler->tasks().first().status, SCHED_S_TASK_NOT_SCHEDULED);
    // The second look is answered from the first one's read, so the changed table costs one read
    // in all.
    EXPECT_EQ(reads(), before + 2);

    // Its own install is seen too.
    m_scheduler->save(task(QStringLiteral("x")));
    settleSpool();
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("x")).status, SCHED_S_TASK_HAS_NOT_RUN);

    // Without a spool folder to watch, every look reads.
    TaskSchedulerSettings s = settings();
    // A folder that does not exist has no time to compare, so nothing can show that an earlier
    // read still holds.
    s.cronSpool = m_dir.filePath(QStringLiteral("no such folder"));
    const TaskScheduler unwatched(s);
    const int beforeUnwatched = reads();
    unwatched.tasks();
    unwatched.tasks();
    EXPECT_EQ(reads(), beforeUnwatched + 2);
}

TEST_F(TaskSchedulerTest, UnreadableTasksAreListedByNameAndCanBeDeleted)
{
    for (const char* name : {"good", "damaged", "newer", "bad run", "old damaged"})
        m_scheduler->save(task(QLatin1String(name)));
    // Lookup goes by name, so the ids are collected before the files are damaged; afterwards "old
    // damaged" could no longer be found under that name.
    const auto idOf = [&](const char* name) { return m_scheduler->activate(QLatin1String(name)).id; };
    const QString good = idOf("good");
    const QString damaged = idOf("damaged");
    const QString newer = idOf("newer");
    const QString badRun = idOf("bad run");
    const QString old = idOf("old damaged");
    const auto file = [&](const QString& id, const char* suffix) {
        return settings().taskFolder + QLatin1Char('/') + id + QLatin1String(suffix);
    };
    WriteWholeFile(file(damaged, ".task"), "{\"version\": 1, \"name\": "); // cut short
    QByteArray newerBytes = ReadWholeFile(file(newer, ".task"));
    // If the file spelled its version differently, the replacement below would change nothing and
    // the case would test an ordinary task.
    ASSERT_TRUE(newerBytes.contains("\"version\": 1"));
    WriteWholeFile(file(newer, ".task"), newerBytes.replace("\"version\": 1", "\"version\": 2"));
    WriteWholeFile(file(badRun, ".run"), "not a run record");
    WriteWholeFile(file(old, ".task"), "garbage");
    QFile::remove(file(old, ".name")); // stored before a task's name had a file of its own: listed by its id

    QList<TaskInfo> listed;
    ASSERT_NO_THROW(listed = m_scheduler->tasks());
    ASSERT_EQ(listed.size(), 5);
    // The name expected for the last row is the id itself, since neither the definition nor a name
    // file can supply one.
    const struct {
        QString id;
        QString name;
        HResult status;
    } kCases[] = {
        {good, QStringLiteral("good"), SCHED_S_TASK_HAS_NOT_RUN},
        {damaged, QStringLiteral("damaged"), SCHED_E_INVALID_TASK},
        {newer, QStringLiteral("newer"), SCHED_E_UNKNOWN_OBJECT_VERSION},
        {badRun, QStringLiteral("bad run"), SCHED_E_INVALID_TASK},
        {old, old, SCHED_E_INVALID_TASK},
    };
    for (const auto& c : kCases) {
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const TaskInfo& t) { return t.id == c.id; });
        // Fatal, because the iterator is dereferenced right after it.
        ASSERT_NE(it, listed.end()) << c.name.toStdString();
        EXPECT_EQ(it->definition.name, c.name);
        EXPECT_EQ(it->status, c.status) << c.name.toStdString();
        // The error text is empty exactly for the readable task, so each of the others comes with
        // a reason to show.
        EXPECT_EQ(it->error.isEmpty(), c.status == SCHED_S_TASK_HAS_NOT_RUN) << it->error.toStdString();
        EXPECT_EQ(m_scheduler->activate(c.name).status, c.status) << c.name.toStdString();
    }
    // A damaged run record leaves the definition as it was; a damaged definition has no times to give.
    const TaskInfo withBadRun = m_scheduler->activate(QStringLiteral("Bad Run"));
    EXPECT_EQ(withBadRun.definition, task(QStringLiteral("bad run")));
    // The next run is worked out from the definition, which is still readable, while the most
    // recent run needs the damaged record.
    EXPECT_EQ(withBadRun.nextRun.code, S_OK);
    EXPECT_EQ(withBadRun.mostRecentRun.code, SCHED_E_INVALID_TASK);
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("damaged")).nextRun.code, SCHED_E_INVALID_TASK);
    // Running a task reports the same code as the list does, so damage and a newer version can
    // still be told apart.
    EXPECT_EQ(CodeOf([&] { m_scheduler->run(QStringLiteral("damaged")); }), SCHED_E_INVALID_TASK);
    EXPECT_EQ(CodeOf([&] { m_scheduler->run(QStringLiteral("newer")); }), SCHED_E_UNKNOWN_OBJECT_VERSION);

    // Deleting by the listed name takes every file and every crontab line of the task.
    for (const QString& name : {QStringLiteral("DAMAGED"), QStringLiteral("newer"), QStringLiteral("bad run"), old})
        EXPECT_EQ(CodeOf([&] { m_scheduler->remove(name); }), S_OK) << name.toStdString();
    // The crontab lines carry the task's id, so they can be found and removed even when the
    // definition can't be read.
    EXPECT_EQ(ScheduledTasks(table()).keys(), QStringList{good});
    EXPECT_TRUE(table().startsWith(kForeign));
    const QStringList left = QDir(settings().taskFolder).entryList(QDir::Files);
    // Only files of the remaining task may be left, apart from those whose names begin with
    // "crontab", which belong to no single task.
    for (const QString& f : left)
        EXPECT_TRUE(f.startsWith(good) || f.startsWith(QStringLiteral("crontab"))) << f.toStdString();
    EXPECT_EQ(m_scheduler->taskNames(), QStringList{QStringLiteral("good")});
}

TEST_F(TaskSchedulerTest, AFifoInPlaceOfAnyFileOfATaskNeverHoldsUpTheList)
{
    // Each file of a task, made a FIFO: the list comes back at once, naming what it could not read. A FIFO
    // in the definition's place is no task file at all, so it is not listed.
    const struct {
        // The suffix picks the file to replace. An unreadable name or lock file still leaves the
        // task listed without an error about it; an unreadable run record is reported.
        const char* suffix;
        bool listed;
        bool named; // the listed task's error names the FIFO
    } kCases[] = {{".name", true, false}, {".run", true, true}, {".lock", true, false}, {".task", false, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.suffix);
        const QString name = QStringLiteral("fifo") + QLatin1String(c.suffix);
        m_scheduler->save(task(name));
        const QString id = m_scheduler->activate(name).id;
        const QString fifo = settings().taskFolder + QLatin1Char('/') + id + QLatin1String(c.suffix);
        // Makes room for the FIFO. The result is not checked, because a task that has never run
        // need not have a file of every kind.
        QFile::remove(fifo);
        QList<TaskInfo> listed;
        const QString error = ErrorOfReadingFifo(fifo, [&] { listed = m_scheduler->tasks(); });
        EXPECT_EQ(error, QStringLiteral("no error"));
        ASSERT_EQ(listed.size(), c.listed ? 1 : 0);
        if (!c.listed)
            continue;
        EXPECT_EQ(listed.front().error.contains(QStringLiteral("\"%1\" is not a regular file.").arg(fifo)), c.named)
            << listed.front().error.toStdString();
        // A FIFO in the lock's place must not be taken for a lock that someone holds.
        EXPECT_NE(listed.front().status, SCHED_S_TASK_RUNNING);
        EXPECT_EQ(CodeOf([&] { m_scheduler->remove(listed.front().definition.name); }), S_OK);
        // The next case counts what is listed, so each one has to leave the store empty. The
        // definition's case comes last and is not removed.
        EXPECT_TRUE(m_scheduler->tasks().isEmpty());
    }
}

TEST_F(TaskSchedulerTest, UpdateKeepsTheTaskAndReplacesItsLinesInOneInstall)
{
    const TaskDefinition original = task(QStringLiteral("Nightly"));
    m_scheduler->save(original);
    const QString id = m_scheduler->activate(QStringLiteral("Nightly")).id;
    const TaskStore store(settings().taskFolder);
    TaskRunRecord run;
    run.started = QDateTime(QDate(2026, 2, 1), QTime(22, 30), Qt::UTC);
    run.ended = run.started.addSecs(60);
    store.writeRun(id, run);
    WriteWholeFile(store.pathOf(id, ".log"), "the last run's output\n");
    // Held until the test ends, as by a run in progress. All updates below take place under it,
    // which shows that a running task can be updated.
    const TaskRunLock runner(store.pathOf(id, ".lock"));
    ASSERT_TRUE(runner.held());
    const int installsBefore = installs();

    TaskDefinition changed = original;
    changed.arguments = {QStringLiteral("-script"), QStringLiteral("/srv/scripts/other.ebs")};
    changed.triggers = {DailyAt("2026-01-01", 5, 15), DailyAt("2026-01-01", 17)};
    m_scheduler->update(id, changed);

    const TaskInfo after = m_scheduler->activate(QStringLiteral("Nightly"));
    EXPECT_EQ(after.id, id);
    EXPECT_EQ(after.definition, changed);
    EXPECT_EQ(after.status, SCHED_S_TASK_RUNNING);
    // Fatal, since the record is dereferenced on the next line.
    ASSERT_TRUE(after.lastRun.has_value());
    EXPECT_EQ(after.lastRun->started, run.started);
    EXPECT_EQ(ReadWholeFile(store.pathOf(id, ".log")), "the last run's output\n");
    EXPECT_EQ(installs(), installsBefore + 1);
    EXPECT_TRUE(table().startsWith(kForeign)) << table().toStdString();
    // The task had one trigger and now has two. A count of 3 would mean that the old pair had been
    // left in.
    EXPECT_EQ(ScheduledTasks(table()), (QMap<QString, int>{{id, 2}}));
    // The trigger at 5:15 gives "15 5"; the newline in front makes sure the match is at the start
    // of a line.
    EXPECT_TRUE(table().contains("\n15 5 ")) << table().toStdString();

    // A new name, or a task gone meanwhile, is refused; a refused install writes the old definition back.
    TaskDefinition renamed = changed;
    renamed.name = QStringLiteral("Renamed");
    EXPECT_EQ(CodeOf([&] { m_scheduler->update(id, renamed); }), E_INVALIDARG);
    // A fresh id belongs to no stored task, just like the id of a task that was deleted while
    // someone was editing it.
    EXPECT_EQ(CodeOf([&] { m_scheduler->update(TaskStore::newId(), changed); }), HR_FILE_NOT_FOUND);
    refuseInstalls();
    const QByteArray tableBefore = table();
    EXPECT_EQ(CodeOf([&] { m_scheduler->update(id, original); }), E_FAIL);
    // The definition that stays is the one from the last successful update, not the first one
    // saved, so file and crontab lines still describe the same triggers.
    EXPECT_EQ(m_scheduler->activate(QStringLiteral("Nightly")).definition, changed);
    EXPECT_EQ(table(), tableBefore);
}
