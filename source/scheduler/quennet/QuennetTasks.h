// What a scheduled task of the wizard is made of: the argument list it hands to dastrel for each kind of
// script, the secrets that travel beside it in dastrel's environment, and its trigger from the schedule
// the user chose. No widgets here: the window reads its controls into these values.
#pragma once

#include "TaskScheduler/TaskStore.h"
#include "Tarnel.Database.Connection.h"
#include "TaskScheduler/TaskTrigger.h"

#include <QDate>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace tarnel::quennet {

enum class TTaskKind { Backup = 0, HostDiscovery = 1, QueryCollection = 2 };

// The items of the action chooser, in the order of TTaskKind; each is also the creator's suffix.
QStringList ActionTypes();
inline constexpr char kOwnTaskCreatorPrefix[] = "TNLV3TASK_";
QString CreatorOf(TTaskKind kind);

// The wizard's database session's login, as a task hands it to dastrel (an empty user name: -windowsauth).
using TDatabaseLogin = TDBConnectionSettings;

// The report or export of a query-collection task and where its output goes.
struct TReportChoice {
    bool Report = false; // else an export
    QString ItemName;
    bool Html = false; // else PDF
    bool SaveToFile = true;
    QString FileName;
    QString SmtpTo;
    QString SmtpFrom;
    QString SmtpServer;
    QString SmtpUser;
    QString SmtpPassword;
    QString SmtpPort;
    bool SendIfEmpty = false;
};

// dastrel's arguments, and the secrets the runner puts into its environment (scrambled with the
// command-line key, never in the arguments, so they stay out of the process list and the crontab).
struct TCommandLine {
    QStringList Arguments;
    QMap<QString, QString> Secrets;
};

TCommandLine DatabaseCommand(const TDatabaseLogin& login);
TCommandLine BackupCommand(const QString& script);
TCommandLine HostDiscoveryCommand(const QString& script, const QString& objectFile, const QString& section,
                                  const TDatabaseLogin& login);
TCommandLine QueryCollectionCommand(const QString& script, const TReportChoice& choice, const TDatabaseLogin& login);

// The object file beside a discovery script: the same name with ".sls".
QString ObjectFileFor(const QString& script);

// The schedule page's choice.
struct TScheduleChoice {
    int Frequency = 0; // 0 daily, 1 weekly, 2 monthly
    int StartHour = 0;
    int StartMinute = 0;
    int DailyDays = 1;
    int WeeklyWeeks = 1;
    std::uint16_t WeekDays = 0x7F; // TASK_SUNDAY ... TASK_SATURDAY
    bool MonthlyByDay = true;
    int MonthDay = 1;
    int WhichWeek = 0; // index of First .. Last
    int Weekday = 0;   // index of Monday .. Sunday
    std::uint16_t Months = platform::TASK_ALL_MONTHS;
};

// The limits the schedule controls keep: the trigger's fields are 16 bits and a month has 31 days.
inline constexpr int kMaxInterval = 65535;
inline constexpr int kMaxMonthDay = 31;

// The weekday bit of the "Monday" .. "Sunday" chooser.
std::uint16_t WeekdayBitOfIndex(int index);
// Empty when the schedule makes a trigger, else what is missing.
QString ScheduleProblem(const TScheduleChoice& choice);
// The trigger of a task created on `today`.
platform::TaskTrigger TriggerOf(const TScheduleChoice& choice, QDate today);
// The choice a trigger was made from, for editing a task.
TScheduleChoice ScheduleOf(const platform::TaskTrigger& trigger);

} // namespace tarnel::quennet
