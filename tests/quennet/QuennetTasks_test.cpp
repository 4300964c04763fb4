// The argument lists the wizard hands to dastrel, read back by dastrel's own switch reader, and the triggers
// made from the schedule controls.
#include "DastrelSession.h"
#include "DastrelSwitches.h"
#include "QuennetTasks.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Strings.Encryption.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::quennet;
using namespace tarnel::platform;
using dastrel::ReadSwitchValue;

namespace {

// Sets the task's secrets as the runner does for dastrel, for the life of the object.
class SecretEnvironment {
public:
    // Saves both variables before changing either, then sets those that have an entry in the map.
    // A name without an entry is removed, so a value inherited from the surrounding process cannot
    // be mistaken for one the command supplied.
    explicit SecretEnvironment(const QMap<QString, QString>& secrets)
    {
        for (const char* name : {kSecretEncPwd, kSecretSmtpPassword}) {
            m_saved << qgetenv(name);
            if (secrets.contains(QLatin1String(name)))
                qputenv(name, secrets.value(QLatin1String(name)).toUtf8());
            else
                qunsetenv(name);
        }
    }
    // Puts the saved values back when the scope ends. It walks the same names in the same order as
    // the constructor, because the saved values are matched by position alone.
    ~SecretEnvironment()
    {
        int i = 0;
        for (const char* name : {kSecretEncPwd, kSecretSmtpPassword}) {
            // qgetenv gives an empty array for an unset variable as well as for one set to
            // nothing, so both come back as unset.
            if (m_saved[i].isEmpty())
                qunsetenv(name);
            else
                qputenv(name, m_saved[i]);
            ++i;
        }
    }

private:
    QList<QByteArray> m_saved;
};

// The space in the server name and the space and quotes in the path make a value that was split or
// quoted along the way differ when it is read back.
TDatabaseLogin Login(const QString& user, const QString& password)
{
    return {QStringLiteral("db host"), QStringLiteral("/data/my \"tnl\".fdb"), user, password, 3051};
}

} // namespace

TEST(TaskCommands, BackupIsTheScriptAlone)
{
    const TCommandLine c = BackupCommand(QStringLiteral("/srv/backups/night ly.ebs"));
    // The whole list is compared, so an added login or database switch would fail here, as would a
    // path split at its space.
    EXPECT_EQ(c.Arguments, (QStringList{"-script", "/srv/backups/night ly.ebs"}));
    EXPECT_TRUE(c.Secrets.isEmpty());
    EXPECT_EQ(CreatorOf(TTaskKind::Backup), QStringLiteral("TNLV3TASK_Database Backup"));
}

TEST(TaskCommands, DiscoveryReadsBackThroughDastrelsSwitchesWithThePasswordOnlyInTheEnvironment)
{
    // The first password mixes a quote, a space, a word starting with a dash and a non-ASCII
    // letter. The second case has an empty user name, which selects operating-system
    // authentication and makes the given password irrelevant.
    const struct {
        const char* what;
        QString user;
        QString password;
    } kCases[] = {
        {"database user", QStringLiteral("SYSDBA"), QStringLiteral("pa\"ss -word é")},
        {"operating-system user", QString(), QStringLiteral("ignored")},
        {"user without a password", QStringLiteral("TNL_ALICE"), QString()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const TCommandLine cmd =
            HostDiscoveryCommand(QStringLiteral("/scripts/net.xhd"), QStringLiteral("/scripts/net.sls"),
                                 QStringLiteral("{GUID}"), Login(c.user, c.password));
        const QStringList& a = cmd.Arguments;
        EXPECT_EQ(ReadSwitchValue(a, QStringLiteral("script")), QStringLiteral("/scripts/net.xhd"));
        EXPECT_EQ(ReadSwitchValue(a, QStringLiteral("objectfile")), QStringLiteral("/scripts/net.sls"));
        EXPECT_EQ(ReadSwitchValue(a, QStringLiteral("objectfileid")), QStringLiteral("{GUID}"));
        EXPECT_FALSE(a.join(QLatin1Char(' ')).contains(QStringLiteral("pa\"ss"))) << "password on the command line";
        EXPECT_TRUE(ReadSwitchValue(a, QStringLiteral("encpwd")).isEmpty());

        // Must exist before the settings are read and stay until the checks are done: the
        // arguments hold no password, so the reader can only get it from the environment.
        const SecretEnvironment env(cmd.Secrets);
        const dastrel::SessionSettings s = dastrel::ReadSessionSettings(a);
        EXPECT_EQ(s.Servername, QStringLiteral("db host"));
        EXPECT_EQ(s.Databasename, QStringLiteral("/data/my \"tnl\".fdb"));
        EXPECT_EQ(s.Port, 3051);
        EXPECT_EQ(s.Username, c.user);
        // Without a user name the password is dropped: "ignored" went into the login, yet an empty
        // one is expected back.
        EXPECT_EQ(s.Password, c.user.isEmpty() ? QString() : c.password);
        EXPECT_EQ(dastrel::HasWindowsAuthSwitch(a), c.user.isEmpty());
        // The map holds an encoded form, while the settings above gave the plain password back, so
        // the reader undoes the encoding. Without a user or a password there is nothing to
        // compare.
        if (!c.password.isEmpty() && !c.user.isEmpty()) {
            EXPECT_NE(cmd.Secrets.value(QLatin1String(kSecretEncPwd)), c.password) << "secret kept scrambled";
        }
    }
}

TEST(TaskCommands, QueryCollectionToFileAndByMail)
{
    TReportChoice file;
    // Report decides which switch carries ItemName: false gives -export, true gives -report, and
    // the other one stays empty. Html likewise picks between "pdf" and "html".
    file.Report = false;
    file.ItemName = QStringLiteral("CSV Out");
    file.Html = false;
    file.SaveToFile = true;
    file.FileName = QStringLiteral("/tmp/out put.pdf");
    const TCommandLine toFile =
        QueryCollectionCommand(QStringLiteral("/q/a.eqc"), file, Login(QStringLiteral("SYSDBA"), QStringLiteral("pw")));
    const QStringList& f = toFile.Arguments;
    // An export saved to a file still carries the format and the file name; the file name comes first.
    EXPECT_EQ(f.mid(0, 4), (QStringList{"-reportfilename", "/tmp/out put.pdf", "-script", "/q/a.eqc"}));
    EXPECT_EQ(ReadSwitchValue(f, QStringLiteral("export")), QStringLiteral("CSV Out"));
    EXPECT_TRUE(ReadSwitchValue(f, QStringLiteral("report")).isEmpty());
    EXPECT_EQ(ReadSwitchValue(f, QStringLiteral("reportformat")), QStringLiteral("pdf"));
    EXPECT_EQ(ReadSwitchValue(f, QStringLiteral("reportfilename")), QStringLiteral("/tmp/out put.pdf"));
    EXPECT_TRUE(ReadSwitchValue(f, QStringLiteral("smtpto")).isEmpty());

    TReportChoice mail;
    mail.Report = true;
    mail.ItemName = QStringLiteral("Summary");
    mail.Html = true;
    mail.SaveToFile = false;
    mail.SmtpTo = QStringLiteral("ops@example.org");
    mail.SmtpFrom = QStringLiteral("tnl@example.org");
    mail.SmtpServer = QStringLiteral("127.0.0.1");
    mail.SmtpUser = QStringLiteral("mailer");
    mail.SmtpPassword = QStringLiteral("s3cret");
    mail.SmtpPort = QStringLiteral("2525");
    mail.SendIfEmpty = false;
    const TCommandLine byMail = QueryCollectionCommand(QStringLiteral("/q/a.eqc"), mail, Login(QString(), QString()));
    const QStringList& m = byMail.Arguments;
    EXPECT_EQ(m.first(), QStringLiteral("-smtpto"));
    // indexOf gives -1 for a missing entry, which would also pass here; the table below is what
    // proves that -sendifempty is present, with the value "no".
    EXPECT_LT(m.indexOf(QStringLiteral("-sendifempty")), m.indexOf(QStringLiteral("-script")));
    // An empty expected value means that the switch is absent or has no value: no file name
    // because the report is mailed, and no SMTP password because it travels in the environment.
    const struct {
        const char* name;
        const char* value;
    } kSwitches[] = {{"smtpto", "ops@example.org"}, {"smtpfrom", "tnl@example.org"},
                     {"smtpserver", "127.0.0.1"},   {"smtpuser", "mailer"},
                     {"smtpport", "2525"},          {"sendifempty", "no"},
                     {"report", "Summary"},         {"reportformat", "html"},
                     {"script", "/q/a.eqc"},        {"reportfilename", ""},
                     {"smtppassword", ""}};
    for (const auto& s : kSwitches)
        EXPECT_EQ(ReadSwitchValue(m, QLatin1String(s.name)), QString::fromUtf8(s.value)) << s.name;
    EXPECT_FALSE(m.contains(QStringLiteral("s3cret")));
    const SecretEnvironment env(byMail.Secrets);
    // ReadSecretSwitch hands back the value still encoded, so the test decodes it with the
    // command-line key before comparing.
    EXPECT_EQ(HexXorDecode(dastrel::ReadSecretSwitch(m, QStringLiteral("smtppassword"), kSecretSmtpPassword),
                           CommandLineKey()),
              QStringLiteral("s3cret"));
}

TEST(TaskCommands, ObjectFileSitsBesideTheScript)
{
    // Only a suffix of the file name is replaced. The dot in the folder b.c must survive, and a
    // name without a suffix gets .sls appended.
    EXPECT_EQ(ObjectFileFor(QStringLiteral("/a/b.c/net.xhd")), QStringLiteral("/a/b.c/net.sls"));
    EXPECT_EQ(ObjectFileFor(QStringLiteral("/a/b.c/net")), QStringLiteral("/a/b.c/net.sls"));
}

TEST(TaskTriggers, MasksAndFieldsOfEachFrequency)
{
    // A fixed date keeps the expected begin date independent of the clock.
    const QDate today(2026, 12, 17);
    auto weekly = [](std::uint16_t days) {
        TScheduleChoice c;
        c.Frequency = 1;
        c.WeeklyWeeks = 2;
        c.WeekDays = days;
        return c;
    };
    TScheduleChoice lastSunday;
    lastSunday.Frequency = 2;
    lastSunday.MonthlyByDay = false;
    // WhichWeek counts from 0, so 4 becomes interval 5, the last week. Weekday counts from Monday
    // as 0, so 6 is Sunday, which is bit 0 (0x01) in the trigger's mask. Months 0x041 has bits 0
    // and 6 set: January and July.
    lastSunday.WhichWeek = 4;
    lastSunday.Weekday = 6;
    lastSunday.Months = 0x041;
    TScheduleChoice day3;
    day3.Frequency = 2;
    // Months keeps its default, which the table expects as 0xFFF, all twelve.
    day3.MonthDay = 3;
    TScheduleChoice day31 = day3;
    day31.MonthDay = 31;
    TScheduleChoice daily;
    daily.DailyDays = 65535;
    daily.StartHour = 23;
    daily.StartMinute = 59;

    const struct {
        const char* what;
        TScheduleChoice choice;
        TriggerType type;
        // The meaning follows the type: days for Daily, weeks for Weekly, the week of the month
        // for MonthlyDOW. MonthlyDate expects 1.
        std::int64_t interval;
        // Sunday is bit 0, so Monday and Friday give 0x02 | 0x20 = 0x22. Masks that a frequency
        // does not use are expected to be 0.
        std::uint16_t weekDays;
        // Day n is bit n - 1: day 3 gives 0x4 and day 31 gives 0x40000000.
        std::uint32_t days;
        std::uint16_t months;
    } kCases[] = {
        {"daily at the limit", daily, TriggerType::Daily, 65535, 0, 0, 0},
        {"Monday and Friday", weekly(WeekdayBitOfIndex(0) | WeekdayBitOfIndex(4)), TriggerType::Weekly, 2, 0x22, 0, 0},
        {"all seven days", weekly(0x7F), TriggerType::Weekly, 2, 0x7F, 0, 0},
        {"last Sunday of January and July", lastSunday, TriggerType::MonthlyDOW, 5, 0x01, 0, 0x041},
        {"day 3 of every month", day3, TriggerType::MonthlyDate, 1, 0, 0x4, 0xFFF},
        {"day 31", day31, TriggerType::MonthlyDate, 1, 0, 0x40000000, 0xFFF},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ScheduleProblem(c.choice), QString());
        const TaskTrigger t = TriggerOf(c.choice, today);
        EXPECT_EQ(t.type, c.type);
        EXPECT_EQ(t.interval, c.interval);
        EXPECT_EQ(t.daysOfTheWeek, c.weekDays);
        EXPECT_EQ(t.days, c.days);
        EXPECT_EQ(t.months, c.months);
        EXPECT_EQ(t.beginDate, today);
        EXPECT_EQ(t.startHour, c.choice.StartHour);
        EXPECT_EQ(t.startMinute, c.choice.StartMinute);
        // The layer takes it, and editing the task starts from the same choice.
        EXPECT_EQ(TriggerProblem(t), QString());
        // Triggers are compared rather than choices, because a choice also holds values for the
        // other frequencies, which a trigger does not carry.
        EXPECT_EQ(TriggerOf(ScheduleOf(t), today), t);
    }
}

TEST(TaskTriggers, OutOfRangeAndEmptySelectionsAreRefused)
{
    // Each case starts from the default choice and changes just the fields its name is about, so
    // the refusal can be traced to them.
    auto with = [](auto change) {
        TScheduleChoice c;
        change(c);
        return c;
    };
    const struct {
        const char* what;
        TScheduleChoice choice;
    } kCases[] = {
        {"days interval 0", with([](TScheduleChoice& c) { c.DailyDays = 0; })},
        {"days interval 65536", with([](TScheduleChoice& c) { c.DailyDays = 65536; })},
        {"weeks interval 65536", with([](TScheduleChoice& c) {
             c.Frequency = 1;
             c.WeeklyWeeks = 65536;
         })},
        {"no weekday", with([](TScheduleChoice& c) {
             c.Frequency = 1;
             c.WeekDays = 0;
         })},
        {"day 32", with([](TScheduleChoice& c) {
             c.Frequency = 2;
             c.MonthDay = 32;
         })},
        {"no month", with([](TScheduleChoice& c) {
             c.Frequency = 2;
             c.Months = 0;
         })},
        {"no month, by weekday", with([](TScheduleChoice& c) {
             c.Frequency = 2;
             // The month check has to hold on the by-weekday branch as well as on the by-day one.
             c.MonthlyByDay = false;
             c.Months = 0;
         })},
    };
    // Any non-empty text counts as a refusal; the wording is left open.
    for (const auto& c : kCases)
        EXPECT_NE(ScheduleProblem(c.choice), QString()) << c.what;
}
