/*
 * Pins down one schedule rule from several sides: which dates it fires on, which rules are
 * refused, when it next runs, and how it turns into cron fields and readable text. Small builders
 * fill a TaskTrigger, and table-driven tests feed it to the function under test, with a label or
 * schedule string naming the failing row. Next-run times are worked out in Berlin time whatever
 * the machine's zone, so daylight saving takes part. They are checked against FiresOn and, for
 * schedules both can express, against systemd's own calendar.
 */
#include "TaskScheduler/TaskTrigger.h"

#include "TestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace tarnel::platform;

namespace {

// Text that does not parse gives an invalid QDate and no error, so a mistyped date in a table is
// not reported here.
QDate D(const char* iso) { return QDate::fromString(QLatin1String(iso), Qt::ISODate); }

// Base for the other builders, which call it and then replace the type. The begin date is both the
// earliest run and the point the interval counts from: every 2 days from 30 January gives 1
// February, not 31 January.
TaskTrigger Daily(const char* begin, int every, int hour = 10, int minute = 0)
{
    TaskTrigger t;
    t.type = TriggerType::Daily;
    t.beginDate = D(begin);
    t.interval = every;
    t.startHour = hour;
    t.startMinute = minute;
    return t;
}

// Bit 0 of the day mask is Sunday, so 0x22 is Monday (0x02) plus Friday (0x20). The interval
// counts calendar weeks, not days from the begin date.
TaskTrigger Weekly(const char* begin, int every, std::uint16_t days, int hour = 10, int minute = 0)
{
    TaskTrigger t = Daily(begin, every, hour, minute);
    t.type = TriggerType::Weekly;
    t.daysOfTheWeek = days;
    return t;
}

// Day n sits in bit n-1 and January is bit 0 of the months: 0x40000004 means days 3 and 31, 0x041
// means January and July. The interval stays 1.
TaskTrigger MonthlyDate(const char* begin, std::uint32_t days, std::uint16_t months, int hour = 10, int minute = 0)
{
    TaskTrigger t = Daily(begin, 1, hour, minute);
    t.type = TriggerType::MonthlyDate;
    t.days = days;
    t.months = months;
    return t;
}

// Week 1 to 4 picks the nth such weekday of the month; 5 means the last one, even in a month that
// has only four.
TaskTrigger MonthlyDOW(const char* begin, int week, std::uint16_t day, std::uint16_t months, int hour = 10,
                       int minute = 0)
{
    // The week number travels in the interval field, so for this type the interval is not a repeat
    // distance.
    TaskTrigger t = Daily(begin, week, hour, minute);
    t.type = TriggerType::MonthlyDOW;
    t.daysOfTheWeek = day;
    t.months = months;
    return t;
}

QTimeZone Berlin() { return QTimeZone("Europe/Berlin"); }

// Only the clock reading of the parsed value is used. ISO text without an offset parses as the
// machine's local time, so the date and time are put together again in the wanted zone.
QDateTime At(const char* localIso, const QTimeZone& zone = Berlin())
{
    const QDateTime local = QDateTime::fromString(QLatin1String(localIso), Qt::ISODate);
    return QDateTime(local.date(), local.time(), zone);
}

}  // namespace

// Weeks run from Sunday and are numbered from the week holding the begin date. Wednesday 7 January
// 2026 belongs to the week of Sunday the 4th, so every 3 weeks leads to the weeks of 25 January
// and 15 February: Monday 26 and Friday 30 January, then 16 and 20 February. Counting from Monday
// instead would move Sunday the 18th into the week before and break the two-week row.
TEST(FiresOn, Table)
{
    // The monthly weekday rows cover months of 28 to 31 days because "last" means the final seven
    // days, which shift with the length. Sunday 22 February 2026 is both fourth and last, while in
    // February 2028 Tuesday the 22nd is the fourth and the 29th the last.
    const struct {
        const char* what;
        TaskTrigger trigger;
        std::vector<const char*> fires;
        // Near misses, such as the day or week beside a run. Without them a rule that fired daily
        // would pass.
        std::vector<const char*> silent;
    } kCases[] = {
        {"every 2 days across a month end", Daily("2026-01-30", 2),
         {"2026-01-30", "2026-02-01", "2026-02-03", "2026-03-01"}, {"2026-01-29", "2026-01-31", "2026-02-02"}},
        {"every 2 days across a year end", Daily("2026-12-30", 2),
         {"2026-12-30", "2027-01-01", "2027-01-03"}, {"2026-12-28", "2026-12-31", "2027-01-02"}},
        {"every 3 weeks on Monday and Friday, weeks counted from Sunday", Weekly("2026-01-07", 3, 0x22),
         {"2026-01-09", "2026-01-26", "2026-01-30", "2026-02-16", "2026-02-20"},
         {"2026-01-05" /* before the begin date */, "2026-01-12", "2026-01-16", "2026-01-28", "2026-02-02"}},
        {"every 2 weeks on Sunday and Monday: a Sunday opens its week", Weekly("2026-01-07", 2, 0x03),
         {"2026-01-18", "2026-01-19", "2026-02-01"}, {"2026-01-04", "2026-01-11", "2026-01-25", "2026-01-26"}},
        {"day 31 skips short months", MonthlyDate("2026-01-01", MonthDayBit(31), TASK_ALL_MONTHS),
         {"2026-01-31", "2026-03-31", "2026-12-31"}, {"2026-02-28", "2026-04-30", "2026-06-30"}},
        {"days 3 and 31 in January and July", MonthlyDate("2026-01-01", 0x40000004, 0x041),
         {"2026-01-03", "2026-07-31"}, {"2026-02-03", "2026-03-31", "2026-01-30"}},
        // February 2026: 28 days, the 1st a Sunday.
        {"first Sunday, 28-day month", MonthlyDOW("2026-01-01", 1, TASK_SUNDAY, TASK_ALL_MONTHS),
         {"2026-02-01"}, {"2026-02-08"}},
        {"fourth Sunday, 28-day month", MonthlyDOW("2026-01-01", 4, TASK_SUNDAY, TASK_ALL_MONTHS),
         {"2026-02-22"}, {"2026-02-15", "2026-03-01"}},
        {"last Sunday, 28-day month: also the fourth", MonthlyDOW("2026-01-01", 5, TASK_SUNDAY, TASK_ALL_MONTHS),
         {"2026-02-22"}, {"2026-02-15"}},
        {"last Saturday, 28-day month", MonthlyDOW("2026-01-01", 5, TASK_SATURDAY, TASK_ALL_MONTHS),
         {"2026-02-28"}, {"2026-02-21"}},
        // February 2028: 29 days, Tuesdays 1, 8, 15, 22, 29.
        {"first Tuesday, 29-day month", MonthlyDOW("2026-01-01", 1, TASK_TUESDAY, 0x002), {"2028-02-01"}, {"2028-02-08"}},
        {"fourth Tuesday, 29-day month", MonthlyDOW("2026-01-01", 4, TASK_TUESDAY, 0x002), {"2028-02-22"}, {"2028-02-29"}},
        {"last Tuesday, 29-day month: the fifth", MonthlyDOW("2026-01-01", 5, TASK_TUESDAY, 0x002),
         {"2028-02-29"}, {"2028-02-22"}},
        {"last Monday, 29-day month", MonthlyDOW("2026-01-01", 5, TASK_MONDAY, 0x002), {"2028-02-28"}, {"2028-02-21"}},
        // April 2026: 30 days, Wednesdays 1 .. 29, Thursdays 2 .. 30.
        {"first Thursday, 30-day month", MonthlyDOW("2026-01-01", 1, TASK_THURSDAY, 0x008), {"2026-04-02"}, {"2026-04-09"}},
        {"fourth Wednesday, 30-day month", MonthlyDOW("2026-01-01", 4, TASK_WEDNESDAY, 0x008),
         {"2026-04-22"}, {"2026-04-29"}},
        {"last Wednesday, 30-day month", MonthlyDOW("2026-01-01", 5, TASK_WEDNESDAY, 0x008), {"2026-04-29"}, {"2026-04-22"}},
        {"last Thursday, 30-day month", MonthlyDOW("2026-01-01", 5, TASK_THURSDAY, 0x008), {"2026-04-30"}, {"2026-04-23"}},
        // January 2026: 31 days, the 1st a Thursday, Saturdays 3 .. 31.
        {"first Thursday, 31-day month", MonthlyDOW("2026-01-01", 1, TASK_THURSDAY, 0x001), {"2026-01-01"}, {"2026-01-08"}},
        {"fourth Saturday, 31-day month", MonthlyDOW("2026-01-01", 4, TASK_SATURDAY, 0x001), {"2026-01-24"}, {"2026-01-31"}},
        {"last Saturday, 31-day month", MonthlyDOW("2026-01-01", 5, TASK_SATURDAY, 0x001), {"2026-01-31"}, {"2026-01-24"}},
        {"last Friday, 31-day month", MonthlyDOW("2026-01-01", 5, TASK_FRIDAY, 0x001), {"2026-01-30"}, {"2026-01-23"}},
        {"month mask leaves out the other months", MonthlyDOW("2026-01-01", 5, TASK_SUNDAY, 0x041),
         {"2026-01-25", "2026-07-26"}, {"2026-02-22", "2026-06-28"}},
        {"begin date in the future", Daily("2027-03-01", 1), {"2027-03-01", "2027-03-02"}, {"2026-12-17", "2027-02-28"}},
    };
    for (const auto& c : kCases) {
        for (const char* d : c.fires)
            EXPECT_TRUE(FiresOn(c.trigger, D(d))) << c.what << ": " << d;
        for (const char* d : c.silent)
            EXPECT_FALSE(FiresOn(c.trigger, D(d))) << c.what << ": " << d;
    }
}

// TriggerProblem returns empty text for a usable rule. Limits are tried on both sides: interval
// 65535 and 65536, day 31 and 32, week 5 and 6. Masks are tried empty and with the first bit past
// their range, for example 0x1000 where December is 0x800.
TEST(TriggerProblem, RefusesWhatThePlatformRefuses)
{
    const struct {
        const char* what;
        TaskTrigger trigger;
        bool valid;
    } kCases[] = {
        {"daily every 1", Daily("2026-01-01", 1), true},
        {"daily every 65535", Daily("2026-01-01", 65535), true},
        {"daily every 0", Daily("2026-01-01", 0), false},
        {"daily every 65536", Daily("2026-01-01", 65536), false},
        {"weekly every 65536", Weekly("2026-01-01", 65536, TASK_MONDAY), false},
        {"weekly with no day", Weekly("2026-01-01", 1, 0), false},
        {"weekly with a bit past Saturday", Weekly("2026-01-01", 1, 0x80), false},
        {"all seven days", Weekly("2026-01-01", 1, 0x7F), true},
        {"day 0", MonthlyDate("2026-01-01", MonthDayBit(0), TASK_ALL_MONTHS), false},
        {"day 31", MonthlyDate("2026-01-01", MonthDayBit(31), TASK_ALL_MONTHS), true},
        {"day 32", MonthlyDate("2026-01-01", MonthDayBit(32), TASK_ALL_MONTHS), false},
        {"a day bit past 31", MonthlyDate("2026-01-01", 0x80000000u, TASK_ALL_MONTHS), false},
        {"no month", MonthlyDate("2026-01-01", 1, 0), false},
        {"a month bit past December", MonthlyDate("2026-01-01", 1, 0x1000), false},
        {"week 0", MonthlyDOW("2026-01-01", 0, TASK_MONDAY, TASK_ALL_MONTHS), false},
        {"week 5, the last", MonthlyDOW("2026-01-01", 5, TASK_MONDAY, TASK_ALL_MONTHS), true},
        {"week 6", MonthlyDOW("2026-01-01", 6, TASK_MONDAY, TASK_ALL_MONTHS), false},
        {"by weekday with no weekday", MonthlyDOW("2026-01-01", 1, 0, TASK_ALL_MONTHS), false},
        {"no begin date", Daily("", 1), false},
        {"start hour 24", Daily("2026-01-01", 1, 24, 0), false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(TriggerProblem(c.trigger).isEmpty(), c.valid) << c.what;
        if (!c.valid) {
            // A refused rule must also stay silent when asked directly. 2 March 2026 is a Monday
            // after the begin date, so the row with start hour 24, a daily rule, would match it by
            // date alone.
            EXPECT_FALSE(FiresOn(c.trigger, D("2026-03-02"))) << c.what << " must fire on no date";
        }
    }
}

// The next run lies strictly after the given time: at 09:59:59 the 10:00 run of the same day is
// next, at 10:00:00 it is tomorrow's. A rule whose date never exists, such as 30 February, must
// give no value rather than search without end.
TEST(NextRunTime, Table)
{
    const struct {
        const char* what;
        TaskTrigger trigger;
        const char* now;   // Berlin local time
        const char* next;  // Berlin local time; nullptr: no more runs
    } kCases[] = {
        {"today's run still ahead", Daily("2026-12-01", 1, 10, 0), "2026-12-17T09:59:59", "2026-12-17T10:00:00"},
        {"today's run just started", Daily("2026-12-01", 1, 10, 0), "2026-12-17T10:00:00", "2026-12-18T10:00:00"},
        {"every 2 days over the year end", Daily("2026-12-30", 2, 8, 0), "2026-12-30T09:00:00", "2027-01-01T08:00:00"},
        {"every 2 days from an off day", Daily("2026-01-30", 2, 8, 0), "2026-01-31T07:00:00", "2026-02-01T08:00:00"},
        {"every 3 weeks: skips to Monday of the next third week", Weekly("2026-01-07", 3, 0x22, 6, 30),
         "2026-01-09T07:00:00", "2026-01-26T06:30:00"},
        {"every 3 weeks: Friday of the same week", Weekly("2026-01-07", 3, 0x22, 6, 30), "2026-01-26T07:00:00",
         "2026-01-30T06:30:00"},
        {"day 31 skips February", MonthlyDate("2026-01-01", MonthDayBit(31), TASK_ALL_MONTHS, 9, 15),
         "2026-01-31T10:00:00", "2026-03-31T09:15:00"},
        {"last Tuesday of February, to the leap year", MonthlyDOW("2026-01-01", 5, TASK_TUESDAY, 0x002, 12, 0),
         "2027-02-24T00:00:00", "2028-02-29T12:00:00"},
        {"begin date in the future", Daily("2027-03-01", 1, 7, 5), "2026-12-17T12:00:00", "2027-03-01T07:05:00"},
        {"weekly begin date in the future, a Wednesday", Weekly("2027-03-03", 2, TASK_MONDAY | TASK_THURSDAY),
         "2026-12-17T12:00:00", "2027-03-04T10:00:00"},
        // Berlin skips 02:00-03:00 on 29 March 2026; cron starts the job right after the jump.
        {"start time inside the daylight-saving gap", Daily("2026-03-27", 1, 2, 30), "2026-03-28T12:00:00",
         "2026-03-29T03:00:00"},
        {"the day after the gap", Daily("2026-03-27", 1, 2, 30), "2026-03-29T03:00:00", "2026-03-30T02:30:00"},
        {"day 30 of February never comes", MonthlyDate("2026-01-01", MonthDayBit(30), 0x002), "2026-01-01T00:00:00",
         nullptr},
    };
    for (const auto& c : kCases) {
        const std::optional<QDateTime> next = NextRunTime(c.trigger, At(c.now), Berlin());
        if (!c.next) {
            EXPECT_FALSE(next.has_value()) << c.what;
            continue;
        }
        // Fatal because the value is dereferenced below; this ends the test and leaves the later
        // rows unchecked.
        ASSERT_TRUE(next.has_value()) << c.what;
        // Compares instants, so the zone the result is expressed in does not matter.
        EXPECT_EQ(next->toMSecsSinceEpoch(), At(c.next).toMSecsSinceEpoch())
            << c.what << ": got " << next->toTimeZone(Berlin()).toString(Qt::ISODate).toStdString();
        // The date has to be taken in Berlin time: a run just after midnight there still falls on
        // the previous day in UTC.
        EXPECT_TRUE(FiresOn(c.trigger, next->toTimeZone(Berlin()).date())) << c.what;
    }
}

// Berlin goes from UTC+1 to UTC+2 at 01:00 UTC, so 02:30 does not exist that day and the run
// belongs at 03:00 local time. The expected value is written in UTC, independent of how Qt
// resolves Berlin clock times. Moving the start by the lost hour, to 03:30, would give 01:30 UTC
// and fail.
TEST(NextRunTime, GapRunIsTheJumpItself)
{
    const std::optional<QDateTime> next = NextRunTime(Daily("2026-03-27", 1, 2, 30), At("2026-03-28T12:00:00"), Berlin());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->toUTC(), QDateTime(D("2026-03-29"), QTime(1, 0), QTimeZone::utc()));
}

// The rule agrees with systemd's calendar for the schedules both can express, over several runs.
TEST(NextRunTime, AgreesWithSystemdCalendar)
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    // A missing tool fails the test instead of skipping it, so the comparison cannot drop out
    // unnoticed.
    ASSERT_FALSE(analyze.isEmpty()) << "systemd-analyze is missing (scripts/setup installs systemd)";
    // Daily and weekly rows use interval 1, as a calendar expression cannot count every nth week
    // from a begin date. Week n of a month covers days 7n-6 to 7n, hence 22..28 for the fourth;
    // "~07/1" covers the last seven days. The begin dates lie before the base time and so never
    // delay a run.
    const struct {
        TaskTrigger trigger;
        const char* calendar;
    } kCases[] = {
        {Daily("2025-06-01", 1, 10, 0), "*-*-* 10:00"},
        {Weekly("2025-06-01", 1, TASK_MONDAY | TASK_FRIDAY, 10, 0), "Mon,Fri *-*-* 10:00"},
        {Weekly("2025-06-01", 1, 0x7F, 0, 5), "*-*-* 00:05"},
        {MonthlyDate("2025-06-01", MonthDayBit(31), TASK_ALL_MONTHS, 9, 15), "*-*-31 09:15"},
        {MonthlyDate("2025-06-01", MonthDayBit(3) | MonthDayBit(31), 0x041, 8, 0), "*-01,07-03,31 08:00"},
        {MonthlyDate("2025-06-01", MonthDayBit(29), 0x002, 8, 0), "*-02-29 08:00"},
        {MonthlyDOW("2025-06-01", 1, TASK_SUNDAY, TASK_ALL_MONTHS, 6, 45), "Sun *-*-01..07 06:45"},
        {MonthlyDOW("2025-06-01", 4, TASK_WEDNESDAY, 0x00A, 12, 0), "Wed *-02,04-22..28 12:00"},
        {MonthlyDOW("2025-06-01", 5, TASK_FRIDAY, TASK_ALL_MONTHS, 23, 59), "Fri *-*~07/1 23:59"},
        {MonthlyDOW("2025-06-01", 5, TASK_TUESDAY, 0x002, 12, 0), "Tue *-02~07/1 12:00"},
    };
    // Enough runs to cross leap years: the 29 February row goes from 2028 to 2080, so the search
    // has to bridge four years at a time.
    constexpr int kRuns = 14;
    // Must be the same instant as the --base-time argument below. It is 01:00 in Berlin, so the
    // first 00:05 run falls on 2 January, not the 1st.
    const QDateTime base(D("2026-01-01"), QTime(0, 0), QTimeZone::utc());
    for (const auto& c : kCases) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The expressions name no zone, so systemd-analyze reads them in TZ, which has to match
        // Berlin(). A zone other than UTC also makes it print the extra "(in UTC)" lines that are
        // parsed below.
        env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
        // Keeps the output wording independent of the machine's language.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        p.setProcessEnvironment(env);
        p.start(analyze, {QStringLiteral("calendar"), QStringLiteral("--iterations=%1").arg(kRuns),
                          QStringLiteral("--base-time=2026-01-01 00:00:00 UTC"), QLatin1String(c.calendar)});
        // False after 30 seconds or if the program could not start.
        ASSERT_TRUE(p.waitForFinished(30000)) << c.calendar;
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        ASSERT_EQ(p.exitCode(), 0) << c.calendar << p.readAllStandardError().toStdString();

        QList<QDateTime> expected;
        // Takes the UTC line of each run and ignores the local one. 10:00 in Berlin on 1 January
        // appears as 2026-01-01 09:00:00.
        const QRegularExpression utcLine(QStringLiteral(R"(\(in UTC\): \w+ (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC)"));
        for (auto it = utcLine.globalMatch(out); it.hasNext();) {
            QDateTime t = QDateTime::fromString(it.next().captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            // The text was parsed as local time; this keeps the clock digits and declares them
            // UTC, without converting.
            t.setTimeZone(QTimeZone::utc());
            expected << t;
        }
        // Keeps the index into the list below within range, and catches output the pattern no
        // longer matches.
        ASSERT_EQ(expected.size(), kRuns) << c.calendar << "\n" << out.toStdString();

        QDateTime now = base;
        for (int i = 0; i < kRuns; ++i) {
            const std::optional<QDateTime> next = NextRunTime(c.trigger, now, Berlin());
            ASSERT_TRUE(next.has_value()) << c.calendar << " run " << i;
            EXPECT_EQ(next->toUTC(), expected[i]) << c.calendar << " run " << i;
            // Each run becomes the starting point for the next. This moves on only because
            // NextRunTime never returns the time it was given.
            now = *next;
        }
    }
}

// Cron has no field for "every 3 days" or "the last Sunday", so those parts are dropped: the last
// Sunday of January and July becomes every Sunday in both months. A start from these fields
// therefore still has to be checked against the rule. Fields run minute, hour, day, month,
// weekday, with Sunday as 0. A full mask becomes "*", and no row limits day and weekday together,
// which cron would treat as either one matching.
TEST(CronFields, FireOnASupersetOfTheRule)
{
    const struct {
        TaskTrigger trigger;
        const char* fields;
    } kCases[] = {
        {Daily("2026-01-01", 3, 7, 5), "5 7 * * *"},
        {Weekly("2026-01-01", 2, TASK_SUNDAY | TASK_MONDAY | TASK_FRIDAY, 23, 59), "59 23 * * 0,1,5"},
        {MonthlyDate("2026-01-01", MonthDayBit(3) | MonthDayBit(31), 0x041, 0, 0), "0 0 3,31 1,7 *"},
        {MonthlyDate("2026-01-01", 0x7FFFFFFF, TASK_ALL_MONTHS, 1, 2), "2 1 * * *"},
        {MonthlyDOW("2026-01-01", 5, TASK_SUNDAY, 0x041, 10, 30), "30 10 * 1,7 0"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(CronFields(c.trigger).toStdString(), c.fields);
}

// Full masks and an interval of 1 shorten to "every month" and "every day", week 5 reads as
// "last", and hours and minutes are padded to two digits.
TEST(TriggerText, NamesTheSchedule)
{
    EXPECT_EQ(TriggerText(Daily("2026-01-02", 1, 7, 5)), QStringLiteral("At 07:05 every day, starting 2026-01-02"));
    EXPECT_EQ(TriggerText(Weekly("2026-01-02", 3, 0x22, 23, 0)),
              QStringLiteral("At 23:00 every Mon, Fri of every 3 weeks, starting 2026-01-02"));
    EXPECT_EQ(TriggerText(MonthlyDate("2026-01-02", MonthDayBit(3), TASK_ALL_MONTHS)),
              QStringLiteral("At 10:00 on day 3 of every month, starting 2026-01-02"));
    EXPECT_EQ(TriggerText(MonthlyDOW("2026-01-02", 5, TASK_SUNDAY, 0x041)),
              QStringLiteral("At 10:00 on the last Sun of Jan, Jul, starting 2026-01-02"));
}
