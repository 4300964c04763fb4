// The crontab the scheduler writes is accepted by Debian's crontab program. The table belongs to a
// throwaway user that the test harness creates (tests/harness/services.d/crontab_user.sh), never to the
// person running the tests.
#include "TaskScheduler/CrontabBlock.h"
#include "TaskScheduler/TaskScheduler.h"

#include "TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tarnel::platform;

namespace {

// Runs the crontab program for one named user. Each call passes -u, so the table of the account
// running the tests is not the one addressed.
struct Crontab {
    QString program;
    QString user;

    QByteArray list() const
    {
        QProcess p;
        p.start(program, {QStringLiteral("-u"), user, QStringLiteral("-l")});
        p.waitForFinished(30000);
        // A user without a table makes crontab -l exit with an error, so an empty result stands
        // for "no table" as well as for a failed call.
        return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
    }
    void install(const QByteArray& table) const
    {
        QProcess p;
        p.start(program, {QStringLiteral("-u"), user, QStringLiteral("-")});
        p.write(table);
        // The program reads the table from its standard input until the end of file; without this
        // close it would go on waiting until the timeout.
        p.closeWriteChannel();
        p.waitForFinished(30000);
        // A fatal assertion in a helper leaves only the helper, so the calling test carries on
        // after a refused install.
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    void removeAll() const
    {
        // The exit code is left unchecked because crontab -r also fails when there is no table to
        // remove, which is a normal state at the start of the test.
        QProcess p;
        p.start(program, {QStringLiteral("-u"), user, QStringLiteral("-r")});
        p.waitForFinished(30000);
    }
};

// The modification time of Debian's crontab spool folder, which the scheduler watches.
QByteArray SpoolStamp()
{
    struct stat st {};
    if (stat("/var/spool/cron/crontabs", &st) != 0)
        return {};
    // The nanoseconds are not padded, so 5 s and 7 ns give "5.7". The text is good for telling two
    // stamps apart, not for ordering them.
    return QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qint64(st.st_mtim.tv_nsec));
}

} // namespace

TEST(RealCrontab, AcceptsTheGeneratedTableAndGivesItBack)
{
    const QString user = qEnvironmentVariable("TARNEL_CRONTAB_TEST_USER");
    if (user.isEmpty())
        GTEST_SKIP() << "TARNEL_CRONTAB_TEST_USER is not set: run through scripts/test, which creates a throwaway user";
    const Crontab crontab{qEnvironmentVariable("TARNEL_CRONTAB_TEST_PROGRAM", QStringLiteral("crontab")), user};
    // Clears what an earlier run may have left, since a fatal failure further down skips the
    // removal at the end.
    crontab.removeAll();
    const QByteArray foreign = "MAILTO=\"\"\n# the user's own job\n15 3 * * 0 /usr/local/bin/cleanup --all\n";
    // Every install shows in the spool folder's time, so a table is read again only after one.
    const QByteArray spoolBefore = SpoolStamp();
    crontab.install(foreign);
    ASSERT_FALSE(spoolBefore.isEmpty()) << "no crontab spool folder to watch";
    EXPECT_NE(SpoolStamp(), spoolBefore);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TaskSchedulerSettings s;
    s.crontabProgram = crontab.program;
    s.crontabUser = user;
    s.taskFolder = dir.filePath(QStringLiteral("tasks with a space"));
    s.runnerPath = tarnel::test::BinDir() + QStringLiteral("/tnl-taskrun");
    // This file is never created, so the scheduler finds no running cron daemon; the status check
    // further down relies on it.
    s.cronPidFile = dir.filePath(QStringLiteral("none"));
    TaskScheduler scheduler(s);

    // One trigger of each kind, at the edges of their fields.
    TaskDefinition task;
    task.name = QStringLiteral("Every kind");
    task.applicationName = QStringLiteral("/bin/true");
    task.account = user;
    TaskTrigger daily;
    daily.beginDate = QDate(2026, 1, 1);
    // The largest interval the scheduler takes. The triggers below start as copies of this one and
    // keep the value unless they set their own.
    daily.interval = 65535;
    TaskTrigger weekly = daily;
    weekly.type = TriggerType::Weekly;
    // All seven day bits, which must come out as the list 0,1,2,3,4,5,6 in the crontab line.
    weekly.daysOfTheWeek = 0x7F;
    weekly.startHour = 23;
    weekly.startMinute = 59;
    TaskTrigger monthly = daily;
    monthly.type = TriggerType::MonthlyDate;
    monthly.days = MonthDayBit(1) | MonthDayBit(31);
    // 0x841 is 0x800 + 0x40 + 0x1, bits 11, 6 and 0: December, July and January, three months that
    // do have a 31st.
    monthly.months = 0x841;
    TaskTrigger lastSunday = daily;
    lastSunday.type = TriggerType::MonthlyDOW;
    // For this kind of trigger the interval field holds the week of the month, so the 65535 copied
    // from the daily trigger has to be replaced.
    lastSunday.interval = TASK_LAST_WEEK;
    lastSunday.daysOfTheWeek = TASK_SUNDAY;
    lastSunday.months = TASK_ALL_MONTHS;
    task.triggers = {daily, weekly, monthly, lastSunday};
    scheduler.save(task);

    const QByteArray installed = crontab.list();
    EXPECT_TRUE(installed.startsWith(foreign)) << installed.toStdString();
    const QString id = scheduler.activate(QStringLiteral("every kind")).id;
    // Four triggers give four pairs under a single id. The user's cleanup job is not counted.
    EXPECT_EQ(ScheduledTasks(installed), (QMap<QString, int>{{id, 4}})) << installed.toStdString();
    EXPECT_TRUE(installed.contains("59 23 * * 0,1,2,3,4,5,6 TNL_TASK_FOLDER='")) << installed.toStdString();
    EXPECT_EQ(scheduler.activate(QStringLiteral("every kind")).status, SCHED_E_SERVICE_NOT_RUNNING);

    scheduler.remove(QStringLiteral("Every Kind"));
    EXPECT_EQ(crontab.list(), foreign);
    crontab.removeAll();
}
