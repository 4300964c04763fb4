// The task list over the scheduler: its columns and texts, "Show all tasks", run now, delete and edit acting on
// the task chosen when the command started, the timer's pause while a dialog is open.
#include "QuennetTaskDialog.h"
#include "QuennetTestSupport.h"
#include "TaskScheduler/MsTaskUtils.h"
#include "ui_frmScheduleMainU.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimeEdit>
#include <QTreeView>

using namespace tarnel;
using namespace tarnel::quennet;
using namespace tarnel::platform;

namespace {

// The script writes each argument it gets on a line of its own into the file named by TASK_OUT. A
// name with a space, such as "Run me", must then appear as one line, which shows that arguments
// reach the program unsplit.
const char kRecordingProgram[] = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TASK_OUT\"\n";

// The begin date lies well in the past, so the trigger is already in force on whatever day the
// tests run and a next run time can be worked out. The minute keeps the default of TaskTrigger.
TaskTrigger Daily(int hour = 3)
{
    TaskTrigger t;
    t.type = TriggerType::Daily;
    t.beginDate = QDate(2020, 1, 1);
    t.startHour = hour;
    return t;
}

// Expected texts are looked up from the code, so the tests check which state a row shows and do
// not depend on the wording.
QString Status(HResult code)
{
    QString text;
    GetTaskStatusText(code, text);
    return text;
}

// Fixture with a scheduler folder and a window of its own for each test. Tests save tasks straight
// into the window's scheduler with add(), have the list rebuilt, then read the model through row()
// or pick a row in the view with focusRow() and trigger the window's actions.
class TaskListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_program = m_folder.writeScript(QStringLiteral("record.sh"), kRecordingProgram);
        qputenv("TASK_OUT", QFile::encodeName(m_folder.path("out")));
        m_window = std::make_unique<TfrmScheduleMain>(m_folder.settings());
        // With the timer stopped, the list changes when a test refreshes it, calls Timer1Timer()
        // or runs a command, and not at a moment set by the clock.
        m_window->Timer1().stop();
    }
    void TearDown() override
    {
        // The window goes first, while the variable and the folder it works on still exist.
        m_window.reset();
        qunsetenv("TASK_OUT");
    }

    // Saves a task without going through the wizard. The list does not show it until the next
    // refresh. The creator decides the Type column and whether the task is listed without "Show
    // all tasks"; the account is the scheduler's own, since it refuses another one.
    void add(const QString& name, const QString& creator, const QString& program, const QList<TaskTrigger>& triggers)
    {
        TaskDefinition t;
        t.name = name;
        t.applicationName = program;
        t.arguments = {QStringLiteral("-script"), name};
        t.workingDirectory = m_folder.path("");
        t.account = w().Scheduler().accountName();
        t.creator = creator;
        t.triggers = triggers;
        w().Scheduler().save(t);
    }
    TfrmScheduleMain& w() { return *m_window; }
    // The result points into the model's own row list, so it must not be kept across a refresh;
    // the tests look a row up again after each one. Null means that no row has the name, which is
    // also how a test checks that a task is left out.
    const TTaskNodeData* row(const QString& name)
    {
        for (const TTaskNodeData& r : w().TaskListModel().Rows())
            if (r.Name == name)
                return &r;
        return nullptr;
    }
    // Moves the current row in the view as a click would. With an unknown name the focus stays
    // where it was.
    void focusRow(const QString& name)
    {
        const QList<TTaskNodeData>& rows = w().TaskListModel().Rows();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].Name == name)
                w().ui().vtTasks->setCurrentIndex(w().TaskListModel().index(i, 0));
    }

    test::UiTestEnvironment m_env;
    test::SchedulerFolder m_folder;
    test::Answers answers;
    QString m_program;
    std::unique_ptr<TfrmScheduleMain> m_window;
};

} // namespace

TEST_F(TaskListTest, ColumnsTextsAndShowAll)
{
    add(QStringLiteral("Scan"), QStringLiteral("TNLV3TASK_Host Discovery"), m_program, {Daily()});
    // The tag is written in small letters here: it must be recognised in either case, and the type
    // is the text after it, "Database Backup".
    add(QStringLiteral("Two times"), QStringLiteral("tnlv3task_Database Backup"), m_program, {Daily(1), Daily(2)});
    add(QStringLiteral("Never"), QStringLiteral("TNLV3TASK_Query Collection"), m_program, {});
    // Two cases in one task: a kind the program does not know, whose text is shown as it stands,
    // and a program file that does not exist, which decides the image.
    add(QStringLiteral("Odd kind"), QStringLiteral("TNLV3TASK_Mystery"), m_folder.path("gone"), {Daily()});
    add(QStringLiteral("Foreign"), QStringLiteral("Another program"), m_program, {Daily()});
    w().RefreshTaskList();

    EXPECT_EQ(TTaskListModel::ColumnCaptions(), (QStringList{"Name", "Type", "Application Path", "Status",
                                                             "Next Run Time", "Last Run Time", "Schedule"}));
    // Four of the five tasks carry the tag in their creator; "Foreign" does not and stays out
    // until the box is checked.
    EXPECT_EQ(w().TaskListModel().rowCount(), 4);
    EXPECT_EQ(row(QStringLiteral("Foreign")), nullptr);

    const TTaskNodeData* scan = row(QStringLiteral("Scan"));
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->TaskType, QStringLiteral("Host Discovery"));
    // Images of the known kinds follow one another from kFirstKindImage. Host Discovery is number
    // 1 counted from 0, as in the wizard's list of kinds, so its image is the first plus 1.
    EXPECT_EQ(scan->ImageIndex, kFirstKindImage + 1);
    // Despite its caption, the column shows the folder and not the full name of the program, which
    // would be m_program.
    EXPECT_EQ(scan->ApplicationPath, m_folder.path(""));
    EXPECT_EQ(scan->Status, Status(SCHED_S_TASK_HAS_NOT_RUN));
    EXPECT_EQ(scan->LastRunTime, QStringLiteral("The task has not yet run."));
    // The time depends on the clock and the locale, so the test looks just for the colon of a time
    // of day. The sentence shown for a task without triggers has none.
    EXPECT_TRUE(scan->NextRunTime.contains(QLatin1Char(':'))) << scan->NextRunTime.toStdString();
    EXPECT_FALSE(scan->Schedule.isEmpty());
    // Column 3, counted from 0, is Status. This ties what the view is given to the row data that
    // the other checks read.
    EXPECT_EQ(w().TaskListModel().data(w().TaskListModel().index(0, 3), Qt::DisplayRole).toString(),
              w().TaskListModel().Rows()[0].Status);

    // With more than one trigger the column shows a fixed text in place of a schedule; with none,
    // as in "Never", it is empty.
    EXPECT_EQ(row(QStringLiteral("Two times"))->Schedule, QStringLiteral("Multiple schedule times"));
    EXPECT_EQ(row(QStringLiteral("Two times"))->TaskType, QStringLiteral("Database Backup"));
    EXPECT_EQ(row(QStringLiteral("Never"))->NextRunTime,
              QStringLiteral("Either the task has no triggers or the existing triggers are disabled or not set."));
    EXPECT_EQ(row(QStringLiteral("Never"))->Schedule, QString());
    EXPECT_EQ(row(QStringLiteral("Odd kind"))->TaskType, QStringLiteral("Mystery"));
    EXPECT_EQ(row(QStringLiteral("Odd kind"))->ImageIndex, kImageMissingProgram);

    // The first row is focused and the commands are enabled.
    EXPECT_EQ(w().ui().vtTasks->currentIndex().row(), 0);
    EXPECT_TRUE(w().ui().actRunTask->isEnabled());

    // No refresh is called here: changing the box must rebuild the list by itself. The pointer in
    // scan is not used after this point.
    w().ui().chkAll->setChecked(true);
    ASSERT_NE(row(QStringLiteral("Foreign")), nullptr);
    EXPECT_EQ(row(QStringLiteral("Foreign"))->TaskType, QStringLiteral("Non Tarnel"));
    EXPECT_EQ(row(QStringLiteral("Foreign"))->ImageIndex, kImageOtherProgram);
    EXPECT_EQ(w().TaskListModel().rowCount(), 5);
}

TEST_F(TaskListTest, ShowAllListsTheUsersOwnCrontabJobsReadOnly)
{
    add(QStringLiteral("Scan"), QStringLiteral("TNLV3TASK_Host Discovery"), m_program, {Daily()});
    // The user's own lines around the scheduler's, as "crontab -e" leaves them.
    const QByteArray own = "MAILTO=\"\"\n# nightly clean-up\n15 3 * * 0 /bin/sh -c 'rm -f /tmp/x'\n"
                           "@reboot no-such-program --now\n";
    // The current table is read before the file is overwritten, so the scheduler's lines are kept
    // below the user's four.
    test::WriteWholeFile(m_folder.path("table"), own + m_folder.crontab());
    w().RefreshTaskList();
    EXPECT_EQ(w().TaskListModel().rowCount(), 1) << "only the wizard's tasks without \"Show all tasks\"";

    w().ui().chkAll->setChecked(true);
    // One task of the scheduler plus two jobs of the user. The variable assignment and the comment
    // line are no jobs and must give no row.
    ASSERT_EQ(w().TaskListModel().rowCount(), 3);
    // Such a job has no name of its own, so its command serves as one. In "15 3 * * 0 /bin/sh ..."
    // the first five fields become the schedule and the rest, quotes included, the name.
    const TTaskNodeData* clean = row(QStringLiteral("/bin/sh -c 'rm -f /tmp/x'"));
    ASSERT_NE(clean, nullptr);
    EXPECT_EQ(clean->TaskType, QStringLiteral("Non Tarnel"));
    EXPECT_EQ(clean->Schedule, QStringLiteral("15 3 * * 0"));
    EXPECT_EQ(clean->ImageIndex, kImageOtherProgram);
    // A word such as @reboot takes the place of all five time fields, so the command starts right
    // after it.
    const TTaskNodeData* reboot = row(QStringLiteral("no-such-program --now"));
    ASSERT_NE(reboot, nullptr);
    EXPECT_EQ(reboot->Schedule, QStringLiteral("@reboot"));
    EXPECT_EQ(reboot->ImageIndex, kImageMissingProgram);

    // Read only: no command acts on such a row, and the table stays as the user wrote it.
    const QByteArray table = m_folder.crontab();
    // The command cannot be started from here by accident: the row is focused, and each action
    // must be disabled because of it. Qt ignores trigger() on a disabled action, so no question is
    // asked either.
    focusRow(QStringLiteral("/bin/sh -c 'rm -f /tmp/x'"));
    for (QAction* a : {w().ui().actRunTask, w().ui().actEditTask, w().ui().actDeleteTask}) {
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
        a->trigger();
    }
    EXPECT_TRUE(answers.asked.isEmpty());
    EXPECT_EQ(m_folder.crontab(), table);
    // Back on a task of the scheduler the commands return, so their state follows the focused row
    // and not the list as a whole.
    focusRow(QStringLiteral("Scan"));
    EXPECT_TRUE(w().ui().actEditTask->isEnabled());
}

TEST_F(TaskListTest, EmptyListDisablesTheCommands)
{
    w().RefreshTaskList();
    EXPECT_EQ(w().TaskListModel().rowCount(), 0);
    for (QAction* a : {w().ui().actRunTask, w().ui().actEditTask, w().ui().actDeleteTask})
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
}

TEST_F(TaskListTest, ATaskThatCannotBeReadShowsItsErrorInItsRow)
{
    add(QStringLiteral("Good"), QStringLiteral("TNLV3TASK_Database Backup"), m_program, {Daily()});
    add(QStringLiteral("Broken"), QStringLiteral("TNLV3TASK_Database Backup"), m_program, {Daily()});
    // The task's file is named after its id and not its name, so the id is fetched while the file
    // can still be read.
    const QString id = w().Scheduler().activate(QStringLiteral("Broken")).id;
    test::WriteWholeFile(m_folder.path("tasks") + QLatin1Char('/') + id + QStringLiteral(".task"), "garbage\n");
    w().ui().chkAll->setChecked(true);
    // The ticks are made by hand on the list page. A damaged file must not raise a message box at
    // each of them; its error belongs in the Status column, and the other task's row must be
    // unaffected.
    w().ShowPage(TfrmScheduleMain::wtabScheduleList);
    for (int tick = 0; tick < 3; ++tick)
        w().Timer1Timer();
    EXPECT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();
    ASSERT_NE(row(QStringLiteral("Broken")), nullptr);
    EXPECT_FALSE(row(QStringLiteral("Broken"))->Status.isEmpty());
    EXPECT_NE(row(QStringLiteral("Broken"))->Status, row(QStringLiteral("Good"))->Status);
    EXPECT_EQ(row(QStringLiteral("Good"))->Status, Status(SCHED_S_TASK_HAS_NOT_RUN));
}

TEST_F(TaskListTest, ALastingRefreshFailureIsShownOnce)
{
    auto settings = m_folder.settings();
    settings.crontabProgram =
        m_folder.writeScript(QStringLiteral("broken-crontab"), "#!/bin/sh\necho refused >&2\nexit 3\n");
    // The settings are passed in at construction, so the test needs a window of its own instead of
    // the fixture's.
    TfrmScheduleMain window(settings);
    window.Timer1().stop();
    for (int tick = 0; tick < 3; ++tick)
        window.Timer1Timer();
    // One warning for the construction and the three ticks together: the same failure is not
    // reported again while it lasts.
    EXPECT_EQ(m_env.warnings.size(), 1) << m_env.warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(TaskListTest, RunNowStartsTheTaskAndTheListThenShowsItsLastRun)
{
    add(QStringLiteral("Run me"), QStringLiteral("TNLV3TASK_Database Backup"), m_program, {Daily()});
    w().RefreshTaskList();
    // No row is picked first, because a refresh already focuses the first row and this is the only
    // task.
    w().ui().actRunTask->trigger();
    EXPECT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();
    // The task runs in another process, so the test polls every 50 ms for up to 30 seconds. It
    // waits for both a recorded last run and the end of the running state; stopping at the first
    // alone could read the output file too early.
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        w().RefreshTaskList();
        if (row(QStringLiteral("Run me"))->LastRunTime != Status(SCHED_S_TASK_HAS_NOT_RUN)
            && row(QStringLiteral("Run me"))->Status != Status(SCHED_S_TASK_RUNNING))
            break;
        QThread::msleep(50);
    }
    EXPECT_TRUE(row(QStringLiteral("Run me"))->LastRunTime.contains(QLatin1Char(':')))
        << row(QStringLiteral("Run me"))->LastRunTime.toStdString();
    EXPECT_EQ(test::ReadWholeFile(m_folder.path("out")), "-script\nRun me\n");
}

TEST_F(TaskListTest, DeleteActsOnTheTaskChosenWhenAskedAndTheTimerWaitsMeanwhile)
{
    add(QStringLiteral("A"), QStringLiteral("TNLV3TASK_Database Backup"), m_program, {Daily()});
    add(QStringLiteral("B"), QStringLiteral("TNLV3TASK_Database Backup"), m_program, {Daily()});
    w().RefreshTaskList();
    focusRow(QStringLiteral("A"));

    // While the question is open, the focus moves and a new task appears; neither changes what is deleted, and
    // the list is not rebuilt behind the box.
    int rowsDuringQuestion = -1;
    // The hook is called in place of the message box, inside trigger(), so what it does happens
    // while the question is open. The order matters: the new task and the moved focus must be
    // there before the tick that could rebuild the list.
    TfrmScheduleMain::AskHook() = [&](QWidget*, QMessageBox::Icon icon, const QString& text,
                                      QMessageBox::StandardButtons) {
        EXPECT_EQ(icon, QMessageBox::Information);
        EXPECT_EQ(text, QStringLiteral("Are you sure you want to delete the selected task?"));
        add(QStringLiteral("C"), QStringLiteral("TNLV3TASK_Database Backup"), m_program, {Daily()});
        focusRow(QStringLiteral("B"));
        w().Timer1Timer();
        rowsDuringQuestion = w().TaskListModel().rowCount();
        return QMessageBox::Yes;
    };
    w().ui().actDeleteTask->trigger();
    // The scheduler already holds A, B and C at that moment, but the list must still show A and B.
    EXPECT_EQ(rowsDuringQuestion, 2);
    EXPECT_FALSE(w().Scheduler().exists(QStringLiteral("A")));
    EXPECT_TRUE(w().Scheduler().exists(QStringLiteral("B")));
    // Two rows again, but other ones: after the deletion the list is rebuilt and holds B and C.
    EXPECT_EQ(w().TaskListModel().rowCount(), 2);

    // No leaves the task.
    TfrmScheduleMain::AskHook() = [](QWidget*, QMessageBox::Icon, const QString&, QMessageBox::StandardButtons) {
        return QMessageBox::No;
    };
    w().ui().actDeleteTask->trigger();
    EXPECT_EQ(w().Scheduler().tasks().size(), 2);
    EXPECT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(TaskListTest, EditChangesProgramArgumentsEnabledAndScheduleAndKeepsTheRest)
{
    add(QStringLiteral("Edit me"), QStringLiteral("TNLV3TASK_Database Backup"), m_program, {Daily(5)});
    TaskDefinition before = w().Scheduler().activate(QStringLiteral("Edit me")).definition;
    // A secret is added to the saved task so that the edit can be shown to carry over a value the
    // test never enters in the dialog.
    before.secrets.insert(QLatin1String(kSecretEncPwd), QStringLiteral("0A0B"));
    w().Scheduler().save(before);
    w().RefreshTaskList();
    focusRow(QStringLiteral("Edit me"));

    // The answer has to be set up before the action is triggered, because trigger() does not
    // return until the modal dialog is closed.
    test::AnswerNextModal<TfrmTaskEdit>([&](TfrmTaskEdit& d) {
        EXPECT_EQ(d.memArguments->toPlainText(), QStringLiteral("-script\nEdit me"));
        EXPECT_EQ(d.scheduleEditor->tmTaskTime->time(), QTime(5, 0));
        // The box holds one argument per line, so a space needs no quotes. The line break at the
        // end starts one more line, which gives three arguments, the last of them empty.
        d.memArguments->setPlainText(QStringLiteral("-script\n/new path/x.ebs\n"));
        d.chkEnabled->setChecked(false);
        d.scheduleEditor->cbFrequency->setCurrentIndex(1);
        for (int i = 0; i < 7; ++i)
            d.scheduleEditor->chkDays[i]->setChecked(false);
        EXPECT_FALSE(d.buttons->button(QDialogButtonBox::Ok)->isEnabled()) << "no weekday";
        // Box 0 is Monday, so box 2 is Wednesday. One checked day is enough to enable OK again,
        // which the click needs.
        d.scheduleEditor->chkDays[2]->setChecked(true);
        d.buttons->button(QDialogButtonBox::Ok)->click();
    });
    w().ui().actEditTask->trigger();
    EXPECT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();
    const TaskDefinition after = w().Scheduler().activate(QStringLiteral("Edit me")).definition;
    EXPECT_EQ(after.arguments, (QStringList{"-script", "/new path/x.ebs", ""}));
    EXPECT_FALSE(after.enabled);
    ASSERT_EQ(after.triggers.size(), 1);
    EXPECT_EQ(after.triggers[0].type, TriggerType::Weekly);
    EXPECT_EQ(after.triggers[0].daysOfTheWeek, TASK_WEDNESDAY);
    // The new schedule is weekly, but it keeps the start date of the old daily one and does not
    // begin again today.
    EXPECT_EQ(after.triggers[0].beginDate, before.triggers[0].beginDate);
    EXPECT_EQ(after.secrets, before.secrets);
    EXPECT_EQ(after.creator, before.creator);
    EXPECT_EQ(after.account, before.account);
    // No refresh is called by the test: the edit command must update the list itself.
    EXPECT_EQ(row(QStringLiteral("Edit me"))->Status, Status(SCHED_S_TASK_DISABLED));
}

TEST_F(TaskListTest, EditingARunningTaskKeepsItsIdLockRunRecordAndLog)
{
    // Runs until the test lets it end (bounded, so a failed test leaves nothing behind).
    const QString program = m_folder.writeScript(
        QStringLiteral("wait.sh"),
        "#!/bin/sh\necho started\ni=0\nwhile [ ! -e \"$RELEASE\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
        "echo released\n");
    // The script waits until the file named here exists. Its 600 waits of 0.1 seconds last about a
    // minute, longer than the 30 seconds the test allows for the start.
    qputenv("RELEASE", QFile::encodeName(m_folder.path("release")));
    add(QStringLiteral("Long run"), QStringLiteral("TNLV3TASK_Database Backup"), program, {Daily(5)});
    const TaskInfo before = w().Scheduler().activate(QStringLiteral("Long run"));
    w().RefreshTaskList();
    focusRow(QStringLiteral("Long run"));
    w().ui().actRunTask->trigger();
    auto status = [&] { return w().Scheduler().activate(QStringLiteral("Long run")).status; };
    for (const QDeadlineTimer started(30000); status() != SCHED_S_TASK_RUNNING && !started.hasExpired();)
        QThread::msleep(50);
    // Without a task that is really running the edit below would prove nothing, so the test stops
    // here if the start took too long.
    ASSERT_EQ(status(), SCHED_S_TASK_RUNNING);

    test::AnswerNextModal<TfrmTaskEdit>([](TfrmTaskEdit& d) {
        d.scheduleEditor->tmTaskTime->setTime(QTime(6, 45));
        d.buttons->button(QDialogButtonBox::Ok)->click();
    });
    w().ui().actEditTask->trigger();
    EXPECT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();

    const TaskInfo edited = w().Scheduler().activate(QStringLiteral("Long run"));
    EXPECT_EQ(edited.id, before.id);
    EXPECT_EQ(edited.definition.triggers.value(0).startHour, 6);
    EXPECT_EQ(edited.status, SCHED_S_TASK_RUNNING) << "the runner's lock was taken from it";
    EXPECT_EQ(row(QStringLiteral("Long run"))->Status, Status(SCHED_S_TASK_RUNNING));
    const QList<QByteArray> lines = test::SplitLines(m_folder.crontab());
    // One marker line and one job line. More lines would mean that the edited task was added
    // beside the old one instead of taking its place.
    ASSERT_EQ(lines.size(), 2) << m_folder.crontab().toStdString();
    EXPECT_EQ(lines[0], "# tnl-task " + before.id.toLatin1() + " 0");
    // A crontab line gives the minute before the hour, so 6:45 becomes "45 6 ".
    EXPECT_TRUE(lines[1].startsWith("45 6 ")) << lines[1].toStdString();

    // An empty file is enough, as the script tests only for its existence.
    test::WriteWholeFile(m_folder.path("release"), {});
    for (const QDeadlineTimer ended(30000); status() == SCHED_S_TASK_RUNNING && !ended.hasExpired();)
        QThread::msleep(50);
    w().RefreshTaskList();
    const TaskInfo done = w().Scheduler().activate(QStringLiteral("Long run"));
    ASSERT_TRUE(done.lastRun.has_value()) << "the run's record went with the old id";
    EXPECT_TRUE(done.lastRun->ended.isValid());
    EXPECT_NE(row(QStringLiteral("Long run"))->LastRunTime, Status(SCHED_S_TASK_HAS_NOT_RUN));
    // The log is named after the id too. Both lines in it show that the run kept writing to the
    // same file and that the edit did not empty it.
    EXPECT_EQ(test::ReadWholeFile(m_folder.path("tasks/") + before.id + QStringLiteral(".log")), "started\nreleased\n");
    qunsetenv("RELEASE");
}
