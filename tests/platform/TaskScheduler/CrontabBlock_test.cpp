/*
 * Checks, on byte arrays alone and without starting crontab, how the scheduler's lines get into a
 * user's table and out again. ManagedLines builds a pair, a marker line and its job line;
 * EditCrontab drops the pairs of the given ids, then appends new lines; ScheduledTasks counts
 * pairs per id, and OtherCrontabJobs reads what is left as the user's own jobs. The functions have
 * to agree on what a pair is, or a user's line could be deleted or a task's line left behind.
 */
#include "TaskScheduler/CrontabBlock.h"
#include "TaskScheduler/SchedCodes.h"

#include <gtest/gtest.h>

using namespace tarnel::platform;

namespace {

const QString kA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kB = QStringLiteral("fedcba9876543210fedcba9876543210");

// Lines a user wrote, with the oddities that must survive: CRLF, trailing blanks, an environment line,
// a comment that looks almost like a marker, and a job that mentions the runner.
const QByteArray kForeign = "MAILTO=\"\"\r\n"
                            "# m h dom mon dow command   \n"
                            "# tnl-task not-an-id 0\n"
                            "*/5 * * * * /usr/bin/backup --run 0123456789abcdef0123456789abcdef 0\n"
                            "\n";

}  // namespace

TEST(CrontabBlock, PairsComeAndGoForeignLinesStayByteForByte)
{
    // The runner goes into the job line exactly as passed, so the caller has to quote it first;
    // the blank in '/opt/t r/' is there to show that.
    const QByteArray a0 = ManagedLines(kA, 0, QStringLiteral("0 10 * * *"), "'/opt/t r/tnl-taskrun'");
    const QByteArray a1 = ManagedLines(kA, 1, QStringLiteral("30 6 * * 1,5"), "'/opt/t r/tnl-taskrun'");
    const QByteArray b0 = ManagedLines(kB, 0, QStringLiteral("0 0 1 * *"), "'/opt/tnl-taskrun'");
    EXPECT_EQ(a0, "# tnl-task " + kA.toLatin1() + " 0\n0 10 * * * '/opt/t r/tnl-taskrun' run " + kA.toLatin1()
                      + " 0\n");

    const QByteArray withTasks = EditCrontab(kForeign, {}, a0 + a1 + b0);
    EXPECT_TRUE(withTasks.startsWith(kForeign));
    // The foreign table holds a near-marker and a job that mentions kA, and neither is counted: kA
    // gets 2 from a0 and a1, kB gets 1 from b0.
    EXPECT_EQ(ScheduledTasks(withTasks), (QMap<QString, int>{{kA, 2}, {kB, 1}}));

    const QByteArray withoutA = EditCrontab(withTasks, {kA}, {});
    EXPECT_EQ(withoutA, kForeign + b0);
    EXPECT_EQ(EditCrontab(withoutA, {kB}, {}), kForeign);
}

TEST(CrontabBlock, EdgesOfTheTable)
{
    const QByteArray a0 = ManagedLines(kA, 0, QStringLiteral("0 10 * * *"), "'/x'");
    // An empty table, and a last line without its newline: crontab needs one, so it is added.
    EXPECT_EQ(EditCrontab({}, {}, a0), a0);
    EXPECT_EQ(EditCrontab("FOO=1", {}, a0), "FOO=1\n" + a0);
    // A marker whose job line someone changed by hand: the marker goes, the changed line stays.
    const QByteArray edited = "# tnl-task " + kA.toLatin1() + " 0\n0 11 * * * /bin/true\n";
    // A marker claims the next line only if that line is the job it announces. Here the line runs
    // /bin/true, so removing kA must not take it along.
    EXPECT_EQ(EditCrontab(edited, {kA}, {}), "0 11 * * * /bin/true\n");
    EXPECT_TRUE(ScheduledTasks(edited).isEmpty());
    // A marker as the very last line is no pair.
    EXPECT_TRUE(ScheduledTasks("# tnl-task " + kA.toLatin1() + " 0\n").isEmpty());
}

TEST(CrontabBlock, ShellQuoting)
{
    EXPECT_EQ(CronShellQuote(QStringLiteral("/opt/my dir/tnl-taskrun")), "'/opt/my dir/tnl-taskrun'");
    // A single quote can't be escaped inside single quotes, so the text is closed, an escaped
    // quote is added and the text is opened again: it's becomes 'it'\''s'.
    EXPECT_EQ(CronShellQuote(QStringLiteral("/opt/it's/x")), "'/opt/it'\\''s/x'");
    // Quoting can't help with these two: cron turns a bare percent sign in a command into a
    // newline even between quotes, and a real newline would end the crontab line.
    for (const char* bad : {"/opt/100%/x", "/opt/a\nb"}) {
        try {
            CronShellQuote(QString::fromLatin1(bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ETaskSchedulerError& e) {
            EXPECT_EQ(e.code(), E_INVALIDARG);
        }
    }
}

TEST(CrontabBlock, TheUsersOwnJobsAreReadWithScheduleAndCommand)
{
    const QByteArray pair = ManagedLines(kA, 0, QStringLiteral("0 10 * * *"), "'/opt/tnl-taskrun'");
    // Each row gives a table and the jobs expected from it. Blanks between the schedule fields
    // collapse to one, while those inside the command stay, so "  1\t2  3 4 5   echo  'a  b' %x"
    // gives "1 2 3 4 5" and "echo  'a  b' %x".
    const struct {
        const char* name;
        QByteArray table;
        QList<CrontabJob> jobs;
    } kCases[] = {
        {"settings, comments and blank lines are no jobs",
         kForeign,
         {{"*/5 * * * *", "/usr/bin/backup --run 0123456789abcdef0123456789abcdef 0"}}},
        {"the scheduler's own pairs are no jobs",
         pair + "15 3 * * 0 /usr/local/bin/cleanup --all\n" + pair,
         {{"15 3 * * 0", "/usr/local/bin/cleanup --all"}}},
        {"tabs, blanks, CR and the command's own spacing",
         "  1\t2  3 4 5   echo  'a  b' %x\r\n",
         {{"1 2 3 4 5", "echo  'a  b' %x"}}},
        {"a keyword schedule", "@reboot /usr/bin/true\n@daily\n", {{"@reboot", "/usr/bin/true"}}},
        {"settings with blanks and quoted names", "FOO = 1 2 3 4 5 x\n\"A B\"=c\n'D'= e\n", {}},
        {"a line without its command", "1 2 3 4 5\n1 2 3 4\n", {}},
        {"a job line of a marker whose pair was broken stays the user's",
         "# tnl-task " + kA.toLatin1() + " 0\n0 11 * * * /bin/true\n",
         {{"0 11 * * *", "/bin/true"}}},
        {"no newline at the end", "0 0 * * * /bin/last", {{"0 0 * * *", "/bin/last"}}},
        {"only blanks and tabs part the fields, as for cron", "@reboot  \r-all\n", {{"@reboot", "\r-all"}}},
        {"an empty table", "", {}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(OtherCrontabJobs(c.table), c.jobs) << c.name;

    QByteArray many;
    // The loop runs to kMaxCrontabJobs inclusive and so writes one job too many. The last one read
    // is number kMaxCrontabJobs - 1, which shows that the surplus is cut from the end.
    for (int i = 0; i <= kMaxCrontabJobs; ++i)
        many += "0 0 * * * /bin/job" + QByteArray::number(i) + '\n';
    const QList<CrontabJob> read = OtherCrontabJobs(many);
    ASSERT_EQ(read.size(), kMaxCrontabJobs);
    EXPECT_EQ(read.last().command, QStringLiteral("/bin/job%1").arg(kMaxCrontabJobs - 1));
}
