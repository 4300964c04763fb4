/*
 * Works out whether a trigger is valid, whether it fires on a given date, when it runs next, and
 * how it reads in words and as cron time fields. TriggerProblem() is the gate: FiresOn() and
 * NextRunTime() give no run for a trigger it rejects. NextRunTime() proposes dates in ascending
 * order, lets FiresOn() confirm each one and has RunInstant() turn it into a moment in the zone.
 * CronFields() can carry only part of a trigger, so FiresOn() is still needed to tell which dates
 * belong to it.
 */
#include "TaskScheduler/TaskTrigger.h"

#include <QStringList>

namespace tarnel::platform {

namespace {

constexpr std::int64_t kMaxInterval = 65535;
constexpr std::uint32_t kAllDays = 0x7FFFFFFF;
// The Gregorian calendar repeats after 400 years; a monthly trigger that has not fired by then never will.
constexpr int kMonthsToSearch = 400 * 12 + 1;

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekNames[] = {"first", "second", "third", "fourth", "last"};

// Qt counts Monday as 1 up to Sunday as 7; the remainder makes Sunday 0, so a Wednesday gives 1 <<
// 3.
std::uint16_t WeekdayBit(QDate date) { return std::uint16_t(1u << (date.dayOfWeek() % 7)); }

bool HasMonth(const TaskTrigger& t, QDate date) { return (t.months >> (date.month() - 1)) & 1u; }

// Weeks are counted from Sunday, the first day of the platform's day mask.
QDate WeekStart(QDate date) { return date.addDays(-(date.dayOfWeek() % 7)); }

// Rounds up: CeilDiv(5, 3) = (5 + 2) / 3 = 2. A distance of 0 or less gives 0, so callers start no
// earlier than the first period.
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// firstValue shifts bit numbers to calendar numbers: mask 5 gives "1,3" when counting from 1, as
// for months, and "0,2" from 0, as for weekdays.
QString BitList(std::uint32_t mask, int count, int firstValue)
{
    QStringList parts;
    for (int i = 0; i < count; ++i)
        if ((mask >> i) & 1u)
            parts << QString::number(i + firstValue);
    return parts.join(QLatin1Char(','));
}

QString NameList(std::uint32_t mask, const char* const* names, int count)
{
    QStringList parts;
    for (int i = 0; i < count; ++i)
        if ((mask >> i) & 1u)
            parts << QLatin1String(names[i]);
    return parts.join(QStringLiteral(", "));
}

QString MonthsText(std::uint16_t months)
{
    return (months & TASK_ALL_MONTHS) == TASK_ALL_MONTHS ? QStringLiteral("every month")
                                                         : NameList(months, kMonthNames, 12);
}

QString MaskProblem(const TaskTrigger& t, bool needsDays, bool needsMonths)
{
    if (needsDays && (t.daysOfTheWeek == 0 || (t.daysOfTheWeek & ~0x7Fu) != 0))
        return QStringLiteral("the days of the week are empty or not valid");
    if (needsMonths && (t.months == 0 || (t.months & ~unsigned(TASK_ALL_MONTHS)) != 0))
        return QStringLiteral("the months are empty or not valid");
    return {};
}

}  // namespace

std::uint32_t MonthDayBit(std::int64_t day) { return day >= 1 && day <= 31 ? 1u << (day - 1) : 0u; }

// Checks only the fields the type uses; the months of a daily trigger may hold anything. For
// MonthlyDOW, interval is the week of the month and not a rhythm.
QString TriggerProblem(const TaskTrigger& t)
{
    if (!t.beginDate.isValid())
        return QStringLiteral("the begin date is not valid");
    if (t.startHour < 0 || t.startHour > 23 || t.startMinute < 0 || t.startMinute > 59)
        return QStringLiteral("the start time is not valid");
    switch (t.type) {
    case TriggerType::Daily:
        if (t.interval < 1 || t.interval > kMaxInterval)
            return QStringLiteral("the days interval is outside 1..65535");
        return {};
    case TriggerType::Weekly:
        if (t.interval < 1 || t.interval > kMaxInterval)
            return QStringLiteral("the weeks interval is outside 1..65535");
        return MaskProblem(t, true, false);
    case TriggerType::MonthlyDate:
        if (t.days == 0 || (t.days & ~kAllDays) != 0)
            return QStringLiteral("the days of the month are empty or not valid");
        return MaskProblem(t, false, true);
    case TriggerType::MonthlyDOW:
        if (t.interval < 1 || t.interval > TASK_LAST_WEEK)
            return QStringLiteral("the week of the month is outside 1..5");
        return MaskProblem(t, true, true);
    }
    return QStringLiteral("the trigger type is not valid");
}

bool FiresOn(const TaskTrigger& t, QDate date)
{
    if (!date.isValid() || !TriggerProblem(t).isEmpty() || date < t.beginDate)
        return false;
    switch (t.type) {
    case TriggerType::Daily:
        return t.beginDate.daysTo(date) % t.interval == 0;
    case TriggerType::Weekly: {
        if ((t.daysOfTheWeek & WeekdayBit(date)) == 0)
            return false;
        // Measuring from Sunday to Sunday gives whole weeks. With a begin date of Wednesday 3
        // January 2024 and interval 2, Monday 8 January is 1 week on and does not fire, while
        // Monday 15 January is 2 weeks on and does.
        const std::int64_t weeks = WeekStart(t.beginDate).daysTo(WeekStart(date)) / 7;
        return weeks % t.interval == 0;
    }
    case TriggerType::MonthlyDate:
        // Day 31 is skipped in shorter months, not moved to their last day.
        return HasMonth(t, date) && ((t.days >> (date.day() - 1)) & 1u);
    case TriggerType::MonthlyDOW: {
        if (!HasMonth(t, date) || (t.daysOfTheWeek & WeekdayBit(date)) == 0)
            return false;
        // The last week is the final seven days of the month: with 30 days, day 24 passes (31 >
        // 30) and day 23 does not.
        if (t.interval == TASK_LAST_WEEK)
            return date.day() + 7 > date.daysInMonth();
        // Weeks are counted from the 1st, not by calendar rows: day 7 gives 6 / 7 + 1 = 1 and day
        // 8 gives 7 / 7 + 1 = 2.
        return (date.day() - 1) / 7 + 1 == t.interval;
    }
    }
    return false;
}

QDateTime RunInstant(QDate date, int hour, int minute, const QTimeZone& zone)
{
    const QTime time(hour, minute);
    QDateTime at(date, time, zone);
    if (at.isValid() && at.date() == date && at.time() == time)
        return at;
    // The start time does not exist on that date: the clock jumps over it. The run happens at the jump.
    const QTimeZone::OffsetData jump =
        zone.nextTransition(QDateTime(date.addDays(-1), QTime(12, 0), QTimeZone::utc()));
    // When 02:30 is asked for and the clock goes from 02:00 to 03:00, the run is at 03:00. If the
    // change found falls on another date, Qt's own answer is returned.
    if (jump.atUtc.isValid() && jump.atUtc.toTimeZone(zone).date() == date)
        return jump.atUtc.toTimeZone(zone);
    return at;
}

std::optional<QDateTime> NextRunTime(const TaskTrigger& t, const QDateTime& now, const QTimeZone& zone)
{
    if (!TriggerProblem(t).isEmpty())
        return std::nullopt;
    const QDate from = std::max(now.toTimeZone(zone).date(), t.beginDate);
    auto runOn = [&](QDate date) -> std::optional<QDateTime> {
        if (date < from || !FiresOn(t, date))
            return std::nullopt;
        const QDateTime at = RunInstant(date, t.startHour, t.startMinute, zone);
        // Strictly later, so a run due at exactly `now` is not returned.
        return at > now ? std::optional<QDateTime>(at) : std::nullopt;
    };

    switch (t.type) {
    case TriggerType::Daily: {
        // The first date of the rhythm on or after `from`; today's run may be over, then the one after.
        QDate date = t.beginDate.addDays(CeilDiv(t.beginDate.daysTo(from), t.interval) * t.interval);
        // With a begin date of 1 March, interval 3 and `from` on 6 March, CeilDiv(5, 3) = 2 gives
        // 7 March. Two tries are enough, because the second date lies after today and its run is
        // still ahead.
        for (int i = 0; i < 2; ++i, date = date.addDays(t.interval))
            if (auto at = runOn(date))
                return at;
        return std::nullopt;
    }
    case TriggerType::Weekly: {
        const QDate firstWeek = WeekStart(t.beginDate);
        const std::int64_t step = t.interval * 7;
        QDate week = firstWeek.addDays(CeilDiv(firstWeek.daysTo(WeekStart(from)), step) * step);
        // The first week may be used up, its marked days before `from` or already run. With
        // interval 2 and `from` one week after the first week, CeilDiv(7, 14) = 1 starts the
        // search two weeks in.
        for (int i = 0; i < 3; ++i, week = week.addDays(step))
            for (int day = 0; day < 7; ++day)
                if (auto at = runOn(week.addDays(day)))
                    return at;
        return std::nullopt;
    }
    case TriggerType::MonthlyDate:
    case TriggerType::MonthlyDOW: {
        // Starting on the 1st keeps addMonths from clamping the day, as it would when going from
        // 31 January to February.
        QDate month(from.year(), from.month(), 1);
        for (int i = 0; i < kMonthsToSearch; ++i, month = month.addMonths(1)) {
            if (!HasMonth(t, month))
                continue;
            for (int day = 1; day <= month.daysInMonth(); ++day)
                if (auto at = runOn(QDate(month.year(), month.month(), day)))
                    return at;
        }
        // Reached by a trigger that passes TriggerProblem() but names no real date, such as day 30
        // of February alone.
        return std::nullopt;
    }
    }
    return std::nullopt;
}

QString TriggerText(const TaskTrigger& t)
{
    const QString at = QStringLiteral("At %1:%2 ")
                           .arg(t.startHour, 2, 10, QLatin1Char('0'))
                           .arg(t.startMinute, 2, 10, QLatin1Char('0'));
    const QString starting = QStringLiteral(", starting ") + t.beginDate.toString(Qt::ISODate);
    switch (t.type) {
    case TriggerType::Daily:
        return at + (t.interval == 1 ? QStringLiteral("every day")
                                     : QStringLiteral("every %1 days").arg(t.interval)) + starting;
    case TriggerType::Weekly:
        return at + QStringLiteral("every %1 of ").arg(NameList(t.daysOfTheWeek, kDayNames, 7))
               + (t.interval == 1 ? QStringLiteral("every week")
                                  : QStringLiteral("every %1 weeks").arg(t.interval)) + starting;
    case TriggerType::MonthlyDate:
        return at + QStringLiteral("on day %1 of %2").arg(BitList(t.days, 31, 1).replace(QLatin1Char(','),
                                                                                         QStringLiteral(", ")),
                                                          MonthsText(t.months)) + starting;
    case TriggerType::MonthlyDOW: {
        // No TriggerProblem() check comes before this, so the index is tested before it reaches
        // kWeekNames.
        const QString week = t.interval >= 1 && t.interval <= 5 ? QLatin1String(kWeekNames[t.interval - 1])
                                                                : QStringLiteral("?");
        return at + QStringLiteral("on the %1 %2 of %3")
                        .arg(week, NameList(t.daysOfTheWeek, kDayNames, 7), MonthsText(t.months)) + starting;
    }
    }
    return {};
}

// These fields have no place for the begin date, the interval or the week of the month, so they
// can match more dates than the trigger fires on: the second Tuesday of every month at 07:05
// becomes "5 7 * * 2", which is each Tuesday. The trigger should have passed TriggerProblem(), as
// an empty mask would leave a field blank.
QString CronFields(const TaskTrigger& t)
{
    const QString time = QStringLiteral("%1 %2").arg(t.startMinute).arg(t.startHour);
    const QString months = (t.months & TASK_ALL_MONTHS) == TASK_ALL_MONTHS ? QStringLiteral("*")
                                                                           : BitList(t.months, 12, 1);
    switch (t.type) {
    case TriggerType::Daily:
        return time + QStringLiteral(" * * *");
    case TriggerType::Weekly:
        return time + QStringLiteral(" * * ") + BitList(t.daysOfTheWeek, 7, 0);
    case TriggerType::MonthlyDate: {
        const QString days = (t.days & kAllDays) == kAllDays ? QStringLiteral("*") : BitList(t.days, 31, 1);
        return time + QLatin1Char(' ') + days + QLatin1Char(' ') + months + QStringLiteral(" *");
    }
    case TriggerType::MonthlyDOW:
        // The day-of-month field stays "*": with both fields set, cron fires on either.
        return time + QStringLiteral(" * ") + months + QLatin1Char(' ') + BitList(t.daysOfTheWeek, 7, 0);
    }
    return {};
}

}  // namespace tarnel::platform
