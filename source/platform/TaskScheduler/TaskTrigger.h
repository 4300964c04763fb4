// One trigger of a scheduled task, with the fields of the original platform's trigger record, and the
// rule that decides on which dates it fires. Cron runs the task on a superset of those dates; the runner
// asks FiresOn, and the next run time is searched with the same function, so the list and the runs agree.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <cstdint>
#include <optional>

namespace tarnel::platform {

enum class TriggerType : std::uint8_t {
    Daily = 1,        // every Interval days from the begin date
    Weekly = 2,       // on the days of DaysOfTheWeek, every Interval weeks from the begin date's week
    MonthlyDate = 3,  // on the days of Days in the months of Months
    MonthlyDOW = 4,   // on the WhichWeek-th (5: last) weekday of DaysOfTheWeek in the months of Months
};

// Day-of-week bits, Sunday first, and month bits, January first, as the platform publishes them.
inline constexpr std::uint16_t TASK_SUNDAY = 0x01, TASK_MONDAY = 0x02, TASK_TUESDAY = 0x04,
                               TASK_WEDNESDAY = 0x08, TASK_THURSDAY = 0x10, TASK_FRIDAY = 0x20,
                               TASK_SATURDAY = 0x40;
inline constexpr std::uint16_t TASK_ALL_MONTHS = 0x0FFF;
inline constexpr int TASK_LAST_WEEK = 5;

struct TaskTrigger {
    TriggerType type = TriggerType::Daily;
    QDate beginDate;
    int startHour = 0;
    int startMinute = 0;
    // Days interval (daily), weeks interval (weekly) or week of the month 1..5 (monthly by weekday);
    // wider than the platform's 16 bits so that an out-of-range value from a spin edit is refused, not wrapped.
    std::int64_t interval = 1;
    std::uint16_t daysOfTheWeek = 0;  // weekly and monthly by weekday
    std::uint32_t days = 0;           // monthly by date: bit 0 is day 1, bit 30 day 31
    std::uint16_t months = 0;         // both monthly kinds

    bool operator==(const TaskTrigger&) const = default;
};

// The bit of a day of the month; 0 for a day outside 1..31, which the trigger check then refuses.
std::uint32_t MonthDayBit(std::int64_t day);

// Empty when the trigger is valid, else what is wrong (the layer refuses it with E_INVALIDARG).
QString TriggerProblem(const TaskTrigger& trigger);

// True when the trigger fires on the date. An invalid trigger fires on no date.
bool FiresOn(const TaskTrigger& trigger, QDate date);

// The local date and time a run on `date` happens: the start time, or when the start time falls in a
// daylight-saving gap, the first moment after the gap (cron starts such jobs right after the change).
QDateTime RunInstant(QDate date, int hour, int minute, const QTimeZone& zone);

// The first run strictly after `now`, or nothing when the trigger never fires again.
std::optional<QDateTime> NextRunTime(const TaskTrigger& trigger, const QDateTime& now, const QTimeZone& zone);

// The schedule in words, for the task list.
QString TriggerText(const TaskTrigger& trigger);

// The five time fields of a crontab line that fires on every date the trigger may fire on (a superset).
QString CronFields(const TaskTrigger& trigger);

}  // namespace tarnel::platform
