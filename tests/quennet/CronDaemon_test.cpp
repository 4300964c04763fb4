// The whole way with Debian's cron daemon as the peer: the wizard schedules a backup for the next minute, cron
// starts tnl-taskrun, which runs dastrel on a real ".ebs", and the list then shows the run. The daemon runs in a
// mount namespace of its own whose spool, system tables and /run are private folders of the test, so neither
// the machine's cron jobs nor any real user's crontab take part.
#include "FbTestDatabase.h"
#include "QuennetTestSupport.h"
#include "Tarnel.Strings.h"
#include "TaskScheduler/MsTaskUtils.h"
#include "ui_frmScheduleMainU.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QTimeEdit>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::quennet;
using namespace tarnel::platform;

namespace {

// Mounts the private folders (/run first, so the mount table notes land there too), then becomes the daemon.
const char kCronPeer[] = R"(#!/bin/sh
set -e
dir=$(dirname "$0")
mount -n --bind "$dir/run" /run
mount -n --bind "$dir/spool" /var/spool/cron/crontabs
mount -n --bind "$dir/cron.d" /etc/cron.d
mount -n --bind "$dir/etc-crontab" /etc/crontab
mount -n --bind "$dir/pam-cron" /etc/pam.d/cron
exec /usr/sbin/cron -f -L 15
)";

class CronPeer {
public:
    explicit CronPeer(const test::SchedulerFolder& folder) : m_folder(folder)
    {
        for (const char* sub : {"run", "spool", "cron.d"})
            QDir().mkpath(folder.path(sub));
        // The daemon notices a new table by the spool folder's modification time in whole seconds. A table
        // installed within the second the daemon first read the folder would stay unseen for good, so the
        // folder starts an hour old and every install moves it on.
        const timespec hourAgo{time(nullptr) - 3600, 0};
        const timespec times[2] = {hourAgo, hourAgo};
        m_spoolAged = utimensat(AT_FDCWD, QFile::encodeName(folder.path("spool")).constData(), times, 0) == 0;
        test::WriteWholeFile(folder.path("etc-crontab"), "");
        // Without a login session the daemon's loginuid step fails; here it may.
        QByteArray pam = test::ReadWholeFile(QStringLiteral("/etc/pam.d/cron"));
        pam.replace("session    required     pam_loginuid.so", "session    optional     pam_loginuid.so");
        test::WriteWholeFile(folder.path("pam-cron"), pam);
        m_cron.setProgram(QStringLiteral("/usr/bin/unshare"));
        m_cron.setArguments({"--mount", "--propagation", "private", folder.writeScript("cron-peer.sh", kCronPeer)});
        m_cron.setProcessChannelMode(QProcess::MergedChannels);
        m_cron.start();
        if (!m_cron.waitForStarted(10000))
            return;
        const QDeadlineTimer deadline(10000);
        while (!QFile::exists(folder.path("run/crond.pid")) && !deadline.hasExpired())
            QThread::msleep(50);
        // The scheduler reaches the daemon's table through the real crontab program, inside the namespace.
        folder.writeScript(QStringLiteral("crontab-in-peer"), QByteArray("#!/bin/sh\nexec /usr/bin/nsenter -t ")
                                                                  + QByteArray::number(m_cron.processId())
                                                                  + " -m -- /usr/bin/crontab \"$@\"\n");
    }
    ~CronPeer()
    {
        m_cron.terminate();
        if (!m_cron.waitForFinished(10000))
            m_cron.kill();
    }
    bool running() const
    {
        return m_spoolAged && m_cron.state() == QProcess::Running && QFile::exists(m_folder.path("run/crond.pid"));
    }
    // The daemon logs only to syslog, which the test machine may lack: its output, and the table it was given.
    QByteArray output()
    {
        const QString table = m_folder.path("spool/root");
        return m_cron.readAll() + "\nthe table in its spool:\n"
               + (QFile::exists(table) ? test::ReadWholeFile(table) : QByteArray("(none)"));
    }

    TaskSchedulerSettings settings() const
    {
        TaskSchedulerSettings s = m_folder.settings();
        s.crontabProgram = m_folder.path("crontab-in-peer");
        s.cronPidFile = m_folder.path("run/crond.pid");
        s.cronSpool = m_folder.path("spool");
        return s;
    }

private:
    const test::SchedulerFolder& m_folder;
    QProcess m_cron;
    bool m_spoolAged = false;
};

} // namespace

TEST(QuennetWithCron, ATaskForTheNextMinuteRunsDastrelAndTheListShowsTheRun)
{
    if (geteuid() != 0 || !QFile::exists(QStringLiteral("/usr/sbin/cron")))
        GTEST_SKIP() << "needs root (for a private mount namespace) and Debian's cron";
    test::UiTestEnvironment env;
    test::SchedulerFolder folder;
    CronPeer cron(folder);
    ASSERT_TRUE(cron.running()) << cron.output().toStdString();

    auto db = test::FbTestDatabase::createEmbedded();
    db->createProductSchema();
    QDir().mkpath(folder.path("backups"));
    const QString script = folder.path("nightly.ebs");
    test::WriteWholeFile(script, "[Settings]\nDatabasename=" + db->path().toUtf8()
                                     + "\nServername=\nZipBackup=0\nUseDateTimeAsFilename=0\nTestBackup=0\n"
                                       "[BackupFiles]\n0="
                                     + folder.path("backups/demo.fbk").toUtf8() + "\nCount=1\n");

    TfrmScheduleMain w(cron.settings());
    w.Timer1().stop();
    w.DastrelPath = test::BinDir() + QStringLiteral("/dastrel");
    w.ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
    w.ui().edtBackupScript->setText(script);
    w.ui().btnNext->click();
    ASSERT_EQ(w.ActivePage(), TfrmScheduleMain::wtabSelectWhen);
    // The next minute that cron will still see coming.
    QDateTime at = QDateTime::currentDateTime().addSecs(60);
    if (at.time().second() >= 50)
        at = at.addSecs(60);
    w.ui().scheduleEditor->tmTaskTime->setTime(QTime(at.time().hour(), at.time().minute()));
    w.ui().btnNext->click();
    w.ui().btnNext->click();
    w.ui().edtTaskName->setText(QStringLiteral("Cron backup"));
    w.ui().btnNext->click();
    ASSERT_TRUE(env.warnings.isEmpty()) << env.warnings.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(w.ActivePage(), TfrmScheduleMain::wtabScheduleList);
    ASSERT_EQ(w.TaskListModel().rowCount(), 1);
    EXPECT_EQ(w.TaskListModel().Rows()[0].NextRunTime,
              DefaultDateTimeText(QDateTime(at.date(), QTime(at.time().hour(), at.time().minute()))));

    QString notRun;
    GetTaskStatusText(SCHED_S_TASK_HAS_NOT_RUN, notRun);
    QString running;
    GetTaskStatusText(SCHED_S_TASK_RUNNING, running);
    const QDeadlineTimer deadline(200000);
    while (!deadline.hasExpired()) {
        w.RefreshTaskList();
        const TTaskNodeData& row = w.TaskListModel().Rows()[0];
        if (row.LastRunTime != notRun && row.Status != running)
            break;
        QThread::msleep(1000);
    }
    const TTaskNodeData row = w.TaskListModel().Rows()[0];
    ASSERT_NE(row.LastRunTime, notRun) << "cron did not run the task; the daemon said: " << cron.output().toStdString();
    EXPECT_TRUE(row.LastRunTime.contains(QLatin1Char(':'))) << row.LastRunTime.toStdString();
    const TaskInfo info = w.Scheduler().activate(QStringLiteral("Cron backup"));
    ASSERT_TRUE(info.lastRun.has_value());
    EXPECT_EQ(info.lastRun->exitCode, 0) << test::ReadWholeFile(folder.path("tasks") + QLatin1Char('/') + info.id
                                                                + QStringLiteral(".log"))
                                                .toStdString();
    EXPECT_EQ(info.lastRun->started.toLocalTime().time().minute(), at.time().minute());
    EXPECT_TRUE(QFile::exists(folder.path("backups/demo.fbk")));
    // The machine's own table was not touched.
    const auto own = test::RunProgram(QStringLiteral("/usr/bin/crontab"), {"-l"});
    EXPECT_FALSE(own.out.contains(info.id.toUtf8()));
}
