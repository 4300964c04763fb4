/*
 * Turns the wizard's choices into a program's command line and a task's trigger, and a trigger
 * back into a choice. The command builders stack: DatabaseCommand gives the login part, and the
 * others put their own switches in front of it with Joined. Passwords go into Secrets under a name
 * and stay out of Arguments. TriggerOf checks nothing, so a choice should have passed
 * ScheduleProblem first; ScheduleOf is its reverse for the editor.
 */
#include "QuennetTasks.h"

#include "Tarnel.Files.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Strings.Encryption.h"

namespace tarnel::quennet {

using namespace platform;

namespace {

// Week-day bits of the "Monday" .. "Sunday" items.
constexpr std::uint16_t kWeekdayBits[] = {TASK_MONDAY, TASK_TUESDAY,  TASK_WEDNESDAY, TASK_THURSDAY,
                                          TASK_FRIDAY, TASK_SATURDAY, TASK_SUNDAY};

// Stores the password encoded with CommandLineKey. An empty password adds no entry at all.
void AddSecret(TCommandLine& command, const char* name, const QString& password)
{
    if (!password.isEmpty())
        command.Secrets.insert(QLatin1String(name), HexXorEncode(password, CommandLineKey()));
}

// Only the arguments are extended; the secrets already in rest are carried through. Building a
// command without this step would lose the login's password.
TCommandLine Joined(const QStringList& before, TCommandLine rest)
{
    rest.Arguments = before + rest.Arguments;
    return rest;
}

} // namespace

// The order is that of TTaskKind, whose number is the index in CreatorOf, and it also sets the
// images of the task list. The texts end up in the creator of a task, so after a rewording, tasks
// that carry the old text no longer match their kind.
QStringList ActionTypes()
{
    return {QStringLiteral("Database Backup"), QStringLiteral("Host Discovery"), QStringLiteral("Query Collection")};
}

QString CreatorOf(TTaskKind kind)
{
    return QLatin1String(kOwnTaskCreatorPrefix) + ActionTypes().at(int(kind));
}

// An empty user name selects -windowsauth, and a password given with it is left out.
TCommandLine DatabaseCommand(const TDatabaseLogin& login)
{
    TCommandLine c;
    c.Arguments << QStringLiteral("-server") << login.Server << QStringLiteral("-database") << login.Database;
    if (login.Username.isEmpty()) {
        c.Arguments << QStringLiteral("-windowsauth");
    } else {
        c.Arguments << QStringLiteral("-username") << login.Username;
        AddSecret(c, kSecretEncPwd, login.Password);
    }
    c.Arguments << QStringLiteral("-port") << QString::number(login.Port);
    return c;
}

TCommandLine BackupCommand(const QString& script)
{
    return {{QStringLiteral("-script"), script}, {}};
}

// The result reads -script, -objectfile, -objectfileid, then the switches of the login from
// -server on.
TCommandLine HostDiscoveryCommand(const QString& script, const QString& objectFile, const QString& section,
                                  const TDatabaseLogin& login)
{
    return Joined({QStringLiteral("-script"), script, QStringLiteral("-objectfile"), objectFile,
                   QStringLiteral("-objectfileid"), section},
                  DatabaseCommand(login));
}

// The report is either saved to a file or mailed. Saving returns early, so neither mail switches
// nor the mail password get into that command. The delivery switches come first, before -script.
TCommandLine QueryCollectionCommand(const QString& script, const TReportChoice& choice, const TDatabaseLogin& login)
{
    TCommandLine c =
        Joined({QStringLiteral("-script"), script,
                choice.Report ? QStringLiteral("-report") : QStringLiteral("-export"), choice.ItemName,
                QStringLiteral("-reportformat"), choice.Html ? QStringLiteral("html") : QStringLiteral("pdf")},
               DatabaseCommand(login));
    if (choice.SaveToFile)
        return Joined({QStringLiteral("-reportfilename"), choice.FileName}, c);
    // Must come before Joined, which works on a copy of c and returns that copy.
    AddSecret(c, kSecretSmtpPassword, choice.SmtpPassword);
    return Joined({QStringLiteral("-smtpto"), choice.SmtpTo, QStringLiteral("-smtpfrom"), choice.SmtpFrom,
                   QStringLiteral("-smtpserver"), choice.SmtpServer, QStringLiteral("-smtpuser"), choice.SmtpUser,
                   QStringLiteral("-smtpport"), choice.SmtpPort, QStringLiteral("-sendifempty"),
                   choice.SendIfEmpty ? QStringLiteral("yes") : QStringLiteral("no")},
                  c);
}

QString ObjectFileFor(const QString& script)
{
    return ChangeFileExt(script, QStringLiteral(".sls"));
}

// An index outside 0 to 6, such as the -1 of a combo box with nothing chosen, gives 0, which
// ScheduleProblem reads as no day chosen.
std::uint16_t WeekdayBitOfIndex(int index)
{
    return index >= 0 && index < 7 ? kWeekdayBits[index] : 0;
}

// An empty text means the schedule can be used. Only the fields of the chosen frequency are looked
// at, so a week without days does not matter to a daily task.
QString ScheduleProblem(const TScheduleChoice& c)
{
    auto outside = [](int v, int max) { return v < 1 || v > max; };
    switch (c.Frequency) {
    case 0:
        return outside(c.DailyDays, kMaxInterval) ? QStringLiteral("The days interval must be 1 to 65535.") : QString();
    case 1:
        if (outside(c.WeeklyWeeks, kMaxInterval))
            return QStringLiteral("The weeks interval must be 1 to 65535.");
        // Bits above the seven days do not count as a chosen day.
        return (c.WeekDays & 0x7F) == 0 ? QStringLiteral("Choose at least one day of the week.") : QString();
    case 2:
        if (c.MonthlyByDay && outside(c.MonthDay, kMaxMonthDay))
            return QStringLiteral("The day of the month must be 1 to 31.");
        if (!c.MonthlyByDay && (c.WhichWeek < 0 || c.WhichWeek > 4 || WeekdayBitOfIndex(c.Weekday) == 0))
            return QStringLiteral("Choose the week and the day of the week.");
        return (c.Months & TASK_ALL_MONTHS) == 0 ? QStringLiteral("Choose at least one month.") : QString();
    default:
        return QStringLiteral("Choose how often the task runs.");
    }
}

// Any frequency other than 0 and 1 is taken as monthly, which is why ScheduleProblem has to turn
// down unknown values beforehand.
TaskTrigger TriggerOf(const TScheduleChoice& c, QDate today)
{
    TaskTrigger t;
    t.beginDate = today;
    t.startHour = c.StartHour;
    t.startMinute = c.StartMinute;
    switch (c.Frequency) {
    case 0:
        t.type = TriggerType::Daily;
        t.interval = c.DailyDays;
        break;
    case 1:
        t.type = TriggerType::Weekly;
        t.interval = c.WeeklyWeeks;
        t.daysOfTheWeek = c.WeekDays;
        break;
    default:
        t.months = c.Months;
        if (c.MonthlyByDay) {
            t.type = TriggerType::MonthlyDate;
            t.days = MonthDayBit(c.MonthDay);
        } else {
            t.type = TriggerType::MonthlyDOW;
            // The choice counts weeks from 0 and the trigger from 1: "First" (0) becomes 1 and
            // "Last" (4) becomes 5.
            t.interval = c.WhichWeek + 1;
            t.daysOfTheWeek = WeekdayBitOfIndex(c.Weekday);
        }
        break;
    }
    return t;
}

TScheduleChoice ScheduleOf(const TaskTrigger& t)
{
    TScheduleChoice c;
    c.StartHour = t.startHour;
    c.StartMinute = t.startMinute;
    // Brings a stored interval into the range of the spin boxes before it is narrowed to int: 0
    // becomes 1, and larger values stop at kMaxInterval.
    const int interval = int(std::clamp<std::int64_t>(t.interval, 1, kMaxInterval));
    switch (t.type) {
    case TriggerType::Daily:
        c.Frequency = 0;
        c.DailyDays = interval;
        break;
    case TriggerType::Weekly:
        c.Frequency = 1;
        c.WeeklyWeeks = interval;
        c.WeekDays = t.daysOfTheWeek;
        break;
    case TriggerType::MonthlyDate:
        c.Frequency = 2;
        c.Months = t.months;
        c.MonthlyByDay = true;
        c.MonthDay = 1;
        // The editor holds one day, so the lowest day set is taken: with days 5 and 20 set it is
        // 5. With none set, the 1 from above remains.
        for (int day = 1; day <= kMaxMonthDay; ++day)
            if (t.days & MonthDayBit(day)) {
                c.MonthDay = day;
                break;
            }
        break;
    case TriggerType::MonthlyDOW:
        c.Frequency = 2;
        c.Months = t.months;
        c.MonthlyByDay = false;
        // Undoes the + 1 of TriggerOf: 5 gives 4, "Last". Values outside 1 to 5 go to the nearer
        // end, so the index fits the list.
        c.WhichWeek = std::clamp(int(t.interval), 1, 5) - 1;
        // Takes the first day set, counting from Monday, as the list holds a single day; with none
        // set, Weekday keeps its default.
        for (int i = 0; i < 7; ++i)
            if (t.daysOfTheWeek & kWeekdayBits[i]) {
                c.Weekday = i;
                break;
            }
        break;
    }
    return c;
}

} // namespace tarnel::quennet
