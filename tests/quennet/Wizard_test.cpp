// The wizard window offscreen: page routing, the Next rules, the close and replace questions, the e-mail
// settings, and the tasks it creates for the three kinds of script.
#include "EqcWriter.h"
#include "Process/SingleInstance.h"
#include "QuennetTestSupport.h"
#include "Registry/RegistryStore.h"
#include "TNL_frmAboutU.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.Registry.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "QuennetScheduleEditor.h"
#include "ui_frmScheduleMainU.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTreeView>
#include <sys/stat.h>

using namespace tarnel;
using namespace tarnel::quennet;
using namespace tarnel::platform;
using Page = TfrmScheduleMain::Page;

namespace {

// Builds a collection in the order its parts are stored: header, query, parameters, then the
// number of reports with the reports, then the number of exports. Each number must match the
// entries written after it; here they are 2 and 0, so nothing can be chosen under "Export:".
QByteArray TwoReportsNoExports()
{
    test::EqcWriter w;
    w.header(1).body("select 1 from RDB$DATABASE", "Addresses").noParams();
    w.integer(2).report("Summary", test::SmallTemplate("First")).report("Detail", test::SmallTemplate("Second"));
    w.integer(0);
    return w.bytes();
}

// With one report and one export, this collection satisfies either choice on the type page, so the
// tests of later pages can use it without caring which is set.
QByteArray OneOfEach()
{
    test::EqcWriter w;
    w.header(1).body("select 1 from RDB$DATABASE", "Addresses").noParams();
    w.integer(1).report("Summary", test::SmallTemplate("First"));
    w.integer(1).exportWithout("CSV Out");
    return w.bytes();
}

// Fixture for walking through the wizard without dialogs. Each test has its own window and
// scheduler folder, a hook answers the database login, and answers supplies the replies to
// questions and file choices. The helpers press Next as a user would, so the rules of each page
// apply on the way to the created task.
class WizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_window = std::make_unique<TfrmScheduleMain>(m_folder.settings());
        // This path becomes the program of the created tasks; the backup test compares it with the
        // stored definition.
        m_window->DastrelPath = test::BinDir() + QStringLiteral("/dastrel");
        // Takes the place of the login dialog and counts its calls. Without loginDatabase it
        // returns false, as a cancelled dialog does, so a test that needs the database must create
        // it before pressing Next.
        TTarnelDB::SetLoginDialogHook([this](TTarnelDB& session, const QString&) {
            ++logins;
            if (!loginDatabase)
                return false;
            // With no server name the session opens the database by its file path.
            session.Login.Server.clear();
            session.Login.Database = loginDatabase->path();
            session.Login.Username = QStringLiteral("SYSDBA");
            return true;
        });
        // For backup and discovery the page checks just that the file exists, so the content of
        // these two hardly matters. The .eqc files are really read and must be well formed.
        write("backup.ebs", "[Backup]\n");
        write("net.xhd", "<xml/>");
        write("two.eqc", TwoReportsNoExports());
        write("each.eqc", OneOfEach());
    }
    void TearDown() override
    {
        // The window is destroyed while the hook is still set. The hook is shared by the whole
        // process and holds this fixture, so it must not stay set after the test.
        m_window.reset();
        TTarnelDB::SetLoginDialogHook(nullptr);
    }

    // Returns the full path, so that a new file can be passed on directly.
    QString write(const char* name, const QByteArray& bytes)
    {
        test::WriteWholeFile(m_folder.path(name), bytes);
        return m_folder.path(name);
    }
    TfrmScheduleMain& w() { return *m_window; }
    // A failed ASSERT leaves this helper but not the test that called it. Tests that depend on the
    // page reached therefore check ActivePage() themselves.
    void next()
    {
        ASSERT_TRUE(w().ui().btnNext->isEnabled())
            << "Next is disabled on " << w().PageTitle(w().ActivePage()).toStdString();
        w().ui().btnNext->click();
    }
    // From the list to the When page for a backup.
    void toWhenPageForBackup()
    {
        // Kind 0 needs no login, so this path works without a database. It starts from any page,
        // since ShowPage() jumps directly.
        w().ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
        w().ui().cbActionType->setCurrentIndex(0);
        w().ui().edtBackupScript->setText(m_folder.path("backup.ebs"));
        next();
    }
    // From the When page on to the created task.
    void finish(const QString& name)
    {
        // The schedule must already be valid, or Next is disabled here. Both passwords must be
        // equal to leave the logon page. The last Next creates the task and may ask about
        // replacing one, so a test expecting that question fills answers.queue beforehand. The
        // page reached at the end is left to the caller.
        next();
        ASSERT_EQ(w().ActivePage(), TfrmScheduleMain::wtabLogon);
        w().ui().edtPassword->setText(QStringLiteral("not stored"));
        w().ui().edtConfirmPassword->setText(QStringLiteral("not stored"));
        next();
        w().ui().edtTaskName->setText(name);
        next();
    }

    test::UiTestEnvironment m_env;
    test::SchedulerFolder m_folder;
    test::Answers answers;
    std::unique_ptr<TfrmScheduleMain> m_window;
    // Counted by the hook from SetUp(); a test that sets its own hook does not change it.
    int logins = 0;
    // Declared after the window, so it would be destroyed before it. TearDown() resets the window
    // first, which keeps the database alive for as long as the window may use it.
    std::unique_ptr<test::FbTestDatabase> loginDatabase;
    // The user name for the login hook of the subnets test, which changes it between two visits to
    // the page.
    QString user;
};

} // namespace

TEST_F(WizardTest, StartsOnTheListWithTheTitlesAndButtonsOfEachPage)
{
    EXPECT_EQ(w().windowTitle(), QStringLiteral("Tarnel V3 Task Scheduler"));
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabScheduleList);
    EXPECT_EQ(w().ui().btnNext->text(), QStringLiteral("&Add Task >"));
    // The window is never shown in this test, so isVisible() would be false for every control.
    // isHidden() tells whether the page itself has hidden the button.
    EXPECT_TRUE(w().ui().btnBack->isHidden());
    EXPECT_EQ(w().ui().lblTitle->text(), QStringLiteral("Task Scheduler"));
    w().ui().btnNext->click();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectScheduleType);
    EXPECT_EQ(w().ui().btnNext->text(), QStringLiteral("&Next >"));
    EXPECT_FALSE(w().ui().btnBack->isHidden());
    EXPECT_TRUE(w().ui().btnStart->isHidden());
    EXPECT_EQ(w().ui().lblTitle->text(), QStringLiteral("Select the type of task you would like to schedule"));
    // Controls start as the page describes them.
    EXPECT_EQ(w().ui().cbActionType->currentText(), QStringLiteral("Database Backup"));
    EXPECT_TRUE(w().ui().rbExport->isChecked());
    EXPECT_EQ(w().ui().edtSMTPPort->value(), 25);
    EXPECT_EQ(w().ui().scheduleEditor->cbFrequency->currentText(), QStringLiteral("Daily"));
    for (QCheckBox* c : w().ui().scheduleEditor->chkMonths)
        EXPECT_TRUE(c->isChecked());
}

TEST_F(WizardTest, RoutingOfEachKindForwardAndBack)
{
    loginDatabase = test::CreateSubnetDatabase();
    const struct {
        // Each case names the page Next leads to from the type page and the page Back leads to
        // from the When page. Discovery alone passes through the subnets page, in both directions.
        int kind;
        QString script;
        Page afterType;
        Page backFromWhen;
    } kCases[] = {
        {0, m_folder.path("backup.ebs"), TfrmScheduleMain::wtabSelectWhen, TfrmScheduleMain::wtabSelectScheduleType},
        {1, m_folder.path("net.xhd"), TfrmScheduleMain::wtabSelectSubnets, TfrmScheduleMain::wtabSelectSubnets},
        {2, QString(), TfrmScheduleMain::wtabSelectWhen, TfrmScheduleMain::wtabSelectScheduleType},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.kind);
        w().ShowPage(TfrmScheduleMain::wtabScheduleList);
        next();
        w().ui().cbActionType->setCurrentIndex(c.kind);
        if (c.kind == 0)
            w().ui().edtBackupScript->setText(c.script);
        else if (c.kind == 1)
            w().ui().edtHostDiscoveryScript->setText(c.script);
        else
            w().OpenReportExportScript(m_folder.path("each.eqc"));
        // The counter runs on over all cases, so the test compares the difference made by one
        // Next.
        const int loginsBefore = logins;
        next();
        // Only the kinds that need the database log in, and they log in at every Next.
        EXPECT_EQ(logins - loginsBefore, c.kind == 0 ? 0 : 1);
        EXPECT_EQ(w().ActivePage(), c.afterType);
        if (c.afterType == TfrmScheduleMain::wtabSelectSubnets) {
            EXPECT_TRUE(w().ui().VST1->Active());
            next(); // activating the tree selects its first network
            EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectWhen);
        }
        // From whichever page, the When page starts on how often.
        EXPECT_EQ(w().focusWidget(), w().ui().scheduleEditor->cbFrequency);
        // Going back from the When page depends on the kind chosen earlier: 0 and 2 return
        // straight to the type page, while 1 needs a second Back.
        w().ui().btnBack->click();
        EXPECT_EQ(w().ActivePage(), c.backFromWhen);
        if (c.backFromWhen == TfrmScheduleMain::wtabSelectSubnets) {
            w().ui().btnBack->click();
            EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectScheduleType);
        }
    }
    // When, logon and name pages go forward and back by one.
    w().ShowPage(TfrmScheduleMain::wtabSelectWhen);
    // The default schedule is valid, and so are the user's own account and two empty passwords, so
    // each page can be left without typing anything.
    next();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabLogon);
    EXPECT_EQ(w().ui().edtAccount->text(), w().Scheduler().accountName());
    next();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabTaskName);
    w().ui().btnBack->click();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabLogon);
}

TEST_F(WizardTest, TheSubnetsPageNeedsASelection)
{
    loginDatabase = test::CreateSubnetDatabase();
    // This hook replaces the fixture's so that the user can change between logins. It reads the
    // member at each call, so setting user before toSubnets() is enough.
    TTarnelDB::SetLoginDialogHook([this](TTarnelDB& session, const QString&) {
        session.Login.Server.clear();
        session.Login.Database = loginDatabase->path();
        session.Login.Username = user;
        return true;
    });
    // The ASSERT inside ends just the lambda and marks the test as failed.
    auto toSubnets = [&] {
        w().ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
        w().ui().cbActionType->setCurrentIndex(1);
        w().ui().edtHostDiscoveryScript->setText(m_folder.path("net.xhd"));
        next();
        ASSERT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectSubnets);
    };
    user = QStringLiteral("SYSDBA");
    toSubnets();
    TVirtualSubnetTree& tree = *w().ui().VST1;
    EXPECT_TRUE(w().ui().btnNext->isEnabled()) << "the first network is selected";
    tree.clearSelection();
    EXPECT_FALSE(w().ui().btnNext->isEnabled());
    // A click on a disabled button does nothing in Qt, so the page must stay the same.
    w().ui().btnNext->click();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectSubnets);
    // 12 is the id of a subnet in the test database; the discovery test finds the same number
    // again in the saved list.
    tree.SelectNode(tree.LocateNode(false, 12), true);
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
    w().ui().btnBack->click();
    // The tree is made inactive so that the next visit opens it again under the other user instead
    // of showing what it already holds.
    tree.SetActive(false);

    // A user without privileges is told so and the tree stays empty: nothing to go on with.
    user = QStringLiteral("TNL_NOBODY");
    // The login itself succeeds and the page is reached; the missing rights show in one warning
    // and an empty tree.
    toSubnets();
    ASSERT_EQ(m_env.warnings.size(), 1);
    EXPECT_TRUE(m_env.warnings[0].contains(QStringLiteral("does not have any privileges")))
        << m_env.warnings[0].toStdString();
    EXPECT_FALSE(w().ui().btnNext->isEnabled());
    w().ui().btnBack->click();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectScheduleType);
}

TEST_F(WizardTest, CancelledLoginStaysOnTheTypePage)
{
    w().ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
    w().ui().cbActionType->setCurrentIndex(1);
    w().ui().edtHostDiscoveryScript->setText(m_folder.path("net.xhd"));
    next();
    // The fixture's hook returned false, as no database was set. Cancelling is the user's choice
    // and not an error, so no warning may appear.
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectScheduleType);
    EXPECT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(WizardTest, NextRuleOfTheTypePage)
{
    w().ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
    // Backup and discovery: the script file must exist.
    for (int kind : {0, 1}) {
        w().ui().cbActionType->setCurrentIndex(kind);
        QLineEdit* edit = kind == 0 ? w().ui().edtBackupScript : w().ui().edtHostDiscoveryScript;
        edit->setText(m_folder.path("missing.ebs"));
        EXPECT_FALSE(w().ui().btnNext->isEnabled()) << kind;
        edit->setText(m_folder.path(kind == 0 ? "backup.ebs" : "net.xhd"));
        EXPECT_TRUE(w().ui().btnNext->isEnabled()) << kind;
        // The folder exists, so a test for existence alone would let it pass.
        edit->setText(m_folder.path(""));
        EXPECT_FALSE(w().ui().btnNext->isEnabled()) << "a folder is no script";
    }

    // A collection with two reports and no exports while "Export:" is checked.
    w().ui().cbActionType->setCurrentIndex(2);
    // The click opens the file dialog and waits for its result, so the answer must be set first.
    answers.chooseFile = m_folder.path("two.eqc");
    // The button is found by its object name and clicked through the meta-object system, so the
    // test needs no knowledge of its class.
    QMetaObject::invokeMethod(w().findChild<QObject*>(QStringLiteral("edtReportExportScriptButton")), "click");
    EXPECT_EQ(answers.fileTitles, QStringList{QStringLiteral("Open Report/Export")});
    EXPECT_EQ(w().ui().edtReportExportScript->text(), m_folder.path("two.eqc"));
    EXPECT_EQ(w().ui().cbReports->count(), 2);
    EXPECT_EQ(w().ui().cbReports->currentIndex(), 0);
    // The reports are listed even while "Export:" is checked, but cannot be chosen. Next stays
    // disabled because the choice in force, an export, has no entries.
    EXPECT_FALSE(w().ui().cbReports->isEnabled());
    EXPECT_EQ(w().ui().cbExports->count(), 0);
    EXPECT_FALSE(w().ui().btnNext->isEnabled());
    EXPECT_TRUE(w().ui().pnlReportProperties->isHidden());

    // Report with mail: all five fields are needed; port and "send if empty" take no part.
    w().ui().rbReport->setChecked(true);
    EXPECT_TRUE(w().ui().cbReports->isEnabled());
    EXPECT_FALSE(w().ui().pnlReportProperties->isHidden());
    w().ui().rbSendReport->setChecked(true);
    EXPECT_EQ(w().ui().pcReportSaveOptions->currentIndex(), 1);
    // The order of the array is the order of filling. Next is checked before each field is filled,
    // so it must be disabled with 0 to 4 of the five and enabled after the fifth.
    QLineEdit* mail[] = {w().ui().edtRecipients, w().ui().edtFrom, w().ui().edtSMTPServer, w().ui().edtSMTPUser,
                         w().ui().edtSMTPPwd};
    for (QLineEdit* e : mail) {
        EXPECT_FALSE(w().ui().btnNext->isEnabled()) << e->objectName().toStdString();
        e->setText(QStringLiteral("x"));
    }
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
    // Leaves the mail settings incomplete for the rest of the test, so that what enables Next
    // below can only be the file name.
    w().ui().edtSMTPPwd->clear();
    EXPECT_FALSE(w().ui().btnNext->isEnabled());

    // An HTML file name typed earlier enables Next even while the mail page shows.
    w().ui().cbExportType->setCurrentIndex(1);
    w().ui().edtHTMLExportFilename->setText(m_folder.path("out.html"));
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
    EXPECT_TRUE(w().ui().htmlFileRow->isVisibleTo(&w()) || w().ui().pcReportSaveOptions->currentIndex() == 1);
    // PDF needs the file page.
    w().ui().cbExportType->setCurrentIndex(0);
    // The PDF name is filled in but does not count while the mail page is chosen, and the mail
    // settings still lack a password. Switching to the file page is what enables Next.
    w().ui().edtPDFExportFilename->setText(m_folder.path("out.pdf"));
    EXPECT_FALSE(w().ui().btnNext->isEnabled());
    w().ui().rbSaveReportToFile->setChecked(true);
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
    w().ui().edtPDFExportFilename->clear();
    EXPECT_FALSE(w().ui().btnNext->isEnabled());
}

TEST_F(WizardTest, ACollectionThatCannotBeReadLeavesNoNamesAndHoldsNext)
{
    w().ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
    w().ui().cbActionType->setCurrentIndex(2);
    auto open = [&](const QString& file) {
        answers.chooseFile = file;
        QMetaObject::invokeMethod(w().findChild<QObject*>(QStringLiteral("edtReportExportScriptButton")), "click");
    };
    open(m_folder.path("each.eqc"));
    // The export is what enables Next at this point. The file name is entered for later, so that
    // the report choice is then held back by the missing report and not by a missing name.
    w().ui().edtPDFExportFilename->setText(m_folder.path("out.pdf"));
    EXPECT_TRUE(w().ui().btnNext->isEnabled());

    // Cut short, as a collection copied half way is: the error is shown and nothing of the last file stays.
    QByteArray cut = OneOfEach();
    // Removes half of the bytes from the end, so the start still looks like a collection and
    // reading fails on the way.
    cut.chop(cut.size() / 2);
    open(write("cut.eqc", cut));
    ASSERT_EQ(m_env.warnings.size(), 1);
    EXPECT_EQ(w().ui().edtReportExportScript->text(), QString());
    EXPECT_EQ(w().ui().cbReports->count(), 0);
    EXPECT_EQ(w().ui().cbExports->count(), 0);
    EXPECT_FALSE(w().ui().btnNext->isEnabled());
    // Exports and reports have separate rules, so names left over from the last file could slip
    // through under either choice. The loop ends with the report chosen.
    for (bool report : {false, true}) {
        (report ? w().ui().rbReport : w().ui().rbExport)->setChecked(true);
        EXPECT_FALSE(w().ui().btnNext->isEnabled()) << "report " << report;
    }

    // A collection that loads brings its names back and Next with them.
    open(m_folder.path("two.eqc"));
    EXPECT_EQ(w().ui().edtReportExportScript->text(), m_folder.path("two.eqc"));
    EXPECT_EQ(w().ui().cbReports->count(), 2);
    // Works because the report is still chosen from the loop and its PDF name is still there; with
    // "Export:" checked this file would hold Next.
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
    // Still the one warning from the damaged file: loading a good one adds none.
    EXPECT_EQ(m_env.warnings.size(), 1);
}

TEST_F(WizardTest, NextRulesOfTheWhenLogonAndNamePages)
{
    w().ShowPage(TfrmScheduleMain::wtabSelectWhen);
    TScheduleEditor& s = *w().ui().scheduleEditor;
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
    s.cbFrequency->setCurrentIndex(1);
    // The page with the details follows the chosen frequency: 0 daily, 1 weekly, 2 monthly.
    EXPECT_EQ(s.pcFrequencyProperties->currentIndex(), 1);
    for (QCheckBox* c : s.chkDays)
        c->setChecked(false);
    EXPECT_FALSE(w().ui().btnNext->isEnabled()) << "no weekday";
    // One checked day is enough, and so is one month further down.
    s.chkDays[0]->setChecked(true);
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
    s.cbFrequency->setCurrentIndex(2);
    for (QCheckBox* c : s.chkMonths)
        c->setChecked(false);
    EXPECT_FALSE(w().ui().btnNext->isEnabled()) << "no month";
    s.chkMonths[6]->setChecked(true);
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
    // The two monthly forms exclude each other: choosing "The" disables the day number and enables
    // the period list.
    s.rbMonthlyThe->setChecked(true);
    EXPECT_FALSE(s.edtMonthlyDays->isEnabled());
    EXPECT_TRUE(s.cbMonthlyPeriod->isEnabled());
    EXPECT_EQ(s.edtMonthlyDays->maximum(), 31);
    EXPECT_EQ(s.edtDailyDays->maximum(), 65535);

    w().ShowPage(TfrmScheduleMain::wtabLogon);
    const QString me = w().Scheduler().accountName();
    // Next needs a user name and two equal passwords. Empty passwords are accepted, "a" and "A"
    // differ, and a computer name with nothing after its backslash names no user.
    const struct {
        QString account;
        const char* password;
        const char* confirm;
        bool next;
    } kCases[] = {
        {me, "", "", true},
        {me, "a", "a", true},
        {me, "a", "A", false},
        {QString(), "a", "a", false},
        {w().Scheduler().targetComputer() + QLatin1Char('\\'), "a", "a", false},
        {QStringLiteral("somebody"), "b", "c", false}, // editing the account does not help while they differ
    };
    // The fields keep their text from the case before, so all three are set each time and Next is
    // checked after the last one.
    for (const auto& c : kCases) {
        w().ui().edtAccount->setText(c.account);
        w().ui().edtPassword->setText(QLatin1String(c.password));
        w().ui().edtConfirmPassword->setText(QLatin1String(c.confirm));
        EXPECT_EQ(w().ui().btnNext->isEnabled(), c.next)
            << c.account.toStdString() << " " << c.password << "/" << c.confirm;
    }

    w().ShowPage(TfrmScheduleMain::wtabTaskName);
    // The name is the one thing without a usable default, so this page starts with Next disabled.
    EXPECT_FALSE(w().ui().btnNext->isEnabled());
    w().ui().edtTaskName->setText(QStringLiteral("n"));
    EXPECT_TRUE(w().ui().btnNext->isEnabled());
}

TEST_F(WizardTest, TheTaskNameIsSelectedOnArrivalAndRefusesWhatANameCannotHold)
{
    w().show();
    w().ui().edtTaskName->setText(QStringLiteral("Earlier task"));
    w().ShowPage(TfrmScheduleMain::wtabTaskName);
    EXPECT_EQ(w().focusWidget(), w().ui().edtTaskName);
    EXPECT_EQ(w().ui().edtTaskName->selectedText(), QStringLiteral("Earlier task")) << "typing replaces it";
    // The keys arrive one by one, so the quotes and angle brackets are dropped singly while the
    // letters around them stay. A text inserted in one piece is refused as a whole, as the next
    // step shows.
    QTest::keyClicks(w().ui().edtTaskName, QStringLiteral("Nightly \"full\" <backup>"));
    EXPECT_EQ(w().ui().edtTaskName->text(), QStringLiteral("Nightly full backup"));
    w().ui().edtTaskName->insert(QStringLiteral("a|b")); // a paste of a refused character changes nothing
    EXPECT_EQ(w().ui().edtTaskName->text(), QStringLiteral("Nightly full backup"));

    // A name from elsewhere (a task file) is refused naming the character.
    const struct {
        QString name;
        // An empty text means that the name can be used. A control character cannot be shown as it
        // is, so the message gives its code, U+0009 for a tab.
        QString problem;
    } kCases[] = {
        {QStringLiteral("a\"b"), QStringLiteral("the task name holds the character '\"', which a task name cannot hold")},
        {QStringLiteral("a/b"), QStringLiteral("the task name holds the character '/', which a task name cannot hold")},
        {QStringLiteral("a\tb"),
         QStringLiteral("the task name holds a control character (U+0009), which a task name cannot hold")},
        {QStringLiteral("fine name"), QString()},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(platform::TaskNameProblem(c.name), c.problem) << c.name.toStdString();
}

TEST_F(WizardTest, CloseAsksOnlyAwayFromTheList)
{
    w().show();
    // On the list there is no input to lose, so closing asks nothing. The window is then shown
    // again for the second half.
    EXPECT_TRUE(w().close());
    EXPECT_TRUE(answers.asked.isEmpty());

    w().show();
    w().ShowPage(TfrmScheduleMain::wtabSelectWhen);
    // The answers are taken in order: the first close is refused and leaves the window open, the
    // second goes through. Each attempt asks the question once.
    answers.queue = {QMessageBox::No, QMessageBox::Yes};
    EXPECT_FALSE(w().close());
    EXPECT_TRUE(w().isVisible());
    EXPECT_TRUE(w().close());
    EXPECT_EQ(answers.asked, QStringList(2, QStringLiteral("Are you sure you want to close the Task Scheduler?")));
}

TEST_F(WizardTest, EmailSettingsComeBackAndThePasswordIsNeverStoredInClear)
{
    w().ui().edtRecipients->setText(QStringLiteral("ops@example.org"));
    w().ui().edtFrom->setText(QStringLiteral("tnl@example.org"));
    w().ui().edtSMTPServer->setText(QStringLiteral("mail.example.org"));
    w().ui().edtSMTPUser->setText(QStringLiteral("mailer"));
    w().ui().edtSMTPPwd->setText(QStringLiteral("Sup3rSecret"));
    w().ui().edtSMTPPort->setValue(2525);
    w().ui().chkSendIfEmpty->setChecked(true);
    // The settings are written by the time the window is gone, so it is destroyed before the file
    // is read.
    m_window.reset();

    const QByteArray stored = test::ReadWholeFile(RegistryStore::CurrentUser().path());
    EXPECT_TRUE(stored.contains("mail.example.org"));
    EXPECT_FALSE(stored.contains("Sup3rSecret"));
    // The form used for a task's secrets must not appear either, since it can be turned back with
    // CommandLineKey(). The stored text is raised to capitals so that the case of the hex digits
    // cannot hide a match.
    EXPECT_FALSE(stored.toUpper().contains(HexXorEncode(QStringLiteral("Sup3rSecret"), CommandLineKey()).toUtf8()));
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(RegistryStore::CurrentUser().path()).constData(), &st), 0);
    // The mask 077 covers the rights of group and others. Mode 0600 gives 0 and passes; 0644 would
    // give 044 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);

    TfrmScheduleMain again(m_folder.settings());
    EXPECT_EQ(again.ui().edtRecipients->text(), QStringLiteral("ops@example.org"));
    EXPECT_EQ(again.ui().edtFrom->text(), QStringLiteral("tnl@example.org"));
    EXPECT_EQ(again.ui().edtSMTPServer->text(), QStringLiteral("mail.example.org"));
    EXPECT_EQ(again.ui().edtSMTPUser->text(), QStringLiteral("mailer"));
    // The password comes back readable, so what is stored is a reversible form and not a hash.
    EXPECT_EQ(again.ui().edtSMTPPwd->text(), QStringLiteral("Sup3rSecret"));
    EXPECT_EQ(again.ui().edtSMTPPort->value(), 2525);
    EXPECT_TRUE(again.ui().chkSendIfEmpty->isChecked());
}

TEST_F(WizardTest, BackupTaskIsCreatedWithItsProgramArgumentsAccountAndTrigger)
{
    toWhenPageForBackup();
    TScheduleEditor& s = *w().ui().scheduleEditor;
    s.cbFrequency->setCurrentIndex(1);
    s.tmTaskTime->setTime(QTime(4, 30));
    s.edtWeeklyWeeks->setValue(3);
    // Checks boxes 0 and 4, Monday and Friday, and clears the others whatever their default.
    for (int i = 0; i < 7; ++i)
        s.chkDays[i]->setChecked(i == 0 || i == 4);
    finish(QStringLiteral("Nightly backup"));
    EXPECT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabScheduleList);

    // The name is given in another case on purpose: the scheduler must find the task all the same.
    const TaskInfo info = w().Scheduler().activate(QStringLiteral("nightly BACKUP"));
    const TaskDefinition& t = info.definition;
    EXPECT_EQ(t.applicationName, test::BinDir() + QStringLiteral("/dastrel"));
    EXPECT_EQ(t.arguments, (QStringList{"-script", m_folder.path("backup.ebs")}));
    EXPECT_EQ(t.account, w().Scheduler().accountName());
    EXPECT_EQ(t.creator, QStringLiteral("TNLV3TASK_Database Backup"));
    EXPECT_FALSE(t.workingDirectory.endsWith(QLatin1Char('/')));
    EXPECT_TRUE(t.secrets.isEmpty()) << "the account's password is not stored";
    ASSERT_EQ(t.triggers.size(), 1);
    EXPECT_EQ(t.triggers[0].type, TriggerType::Weekly);
    EXPECT_EQ(t.triggers[0].interval, 3);
    // Box i stands for bit i + 1, as Sunday has the lowest bit. Box 0 gives 0x02 and box 4 gives
    // 0x20, together 0x22.
    EXPECT_EQ(t.triggers[0].daysOfTheWeek, 0x22);
    // A new task starts today. This differs from an edit in the task list, which keeps the old
    // date.
    EXPECT_EQ(t.triggers[0].beginDate, QDate::currentDate());
    EXPECT_EQ(t.triggers[0].startHour, 4);
    EXPECT_EQ(t.triggers[0].startMinute, 30);
    // The crontab line carries the runner and the task's id, nothing of the command.
    const QByteArray table = m_folder.crontab();
    // The crontab line refers to the task by its id, so the command and its arguments are kept out
    // of the table.
    EXPECT_TRUE(table.contains(info.id.toUtf8()));
    EXPECT_FALSE(table.contains("backup.ebs"));
    // The list shows it.
    ASSERT_EQ(w().TaskListModel().rowCount(), 1);
    EXPECT_EQ(w().TaskListModel().Rows()[0].Name, QStringLiteral("Nightly backup"));
}

TEST_F(WizardTest, DiscoveryTaskWritesTheSelectedSubnetsIntoANewSectionOfTheObjectFile)
{
    loginDatabase = test::CreateSubnetDatabase();
    QStringList sections;
    // Both rounds use the same script and so the same object file. The second one shows that a new
    // task adds its section without harming the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        w().ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
        w().ui().cbActionType->setCurrentIndex(1);
        w().ui().edtHostDiscoveryScript->setText(m_folder.path("net.xhd"));
        next();
        ASSERT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectSubnets);
        TVirtualSubnetTree& tree = *w().ui().VST1;
        // Two sibling subnets in the first round, one in the second.
        tree.SelectNode(tree.LocateNode(false, 12), false);
        // The Select flag adds subnet 13 and leaves 12 selected. In the second round this is
        // skipped, so the saved list must hold 12 alone and nothing from the round before.
        if (round == 0)
            tree.selectionModel()->select(tree.Model().IndexFromNode(tree.LocateNode(false, 13)),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        next();
        finish(QStringLiteral("Scan %1").arg(round));
        ASSERT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();

        const TaskDefinition t = w().Scheduler().activate(QStringLiteral("Scan %1").arg(round)).definition;
        const QStringList& a = t.arguments;
        EXPECT_EQ(t.creator, QStringLiteral("TNLV3TASK_Host Discovery"));
        const qsizetype object = a.indexOf(QStringLiteral("-objectfile"));
        // The position is checked before it is used: indexOf() gives -1 for a missing option, and
        // -1 + 1 would read the first argument as its value.
        ASSERT_GE(object, 0);
        // The object file takes the script's name with another ending, so net.xhd leads to net.sls
        // in the same folder.
        EXPECT_EQ(a.value(object + 1), m_folder.path("net.sls"));
        // An option's value is the argument right after it. The section name is in braces and must
        // be new for each task, as it links the task to its own subnets.
        const QString section = a.value(a.indexOf(QStringLiteral("-objectfileid")) + 1);
        EXPECT_TRUE(section.startsWith(QLatin1Char('{')) && section.endsWith(QLatin1Char('}')))
            << section.toStdString();
        EXPECT_EQ(a.value(a.indexOf(QStringLiteral("-database")) + 1), loginDatabase->path());
        EXPECT_TRUE(a.contains(QStringLiteral("-username")));
        sections << section;

        TIPList list;
        list.LoadFromFile(m_folder.path("net.sls"), section);
        EXPECT_EQ(list.ListType(), 2);
        ASSERT_EQ(list.Count(), round == 0 ? 2 : 1);
        EXPECT_EQ(list.Items(0).SubnetID(), 12);
        EXPECT_EQ(list.Items(0).StoredAddress(), QStringLiteral("010.000.001.000"));
        EXPECT_EQ(list.Items(0).CIDR(), 24);
        if (round == 0) {
            EXPECT_EQ(list.Items(1).SubnetID(), 13);
        }
    }
    // The first task's section is still there.
    EXPECT_NE(sections[0], sections[1]);
    // Read again after the second task was written: the two subnets of the first round must still
    // be there.
    TIPList first;
    first.LoadFromFile(m_folder.path("net.sls"), sections[0]);
    EXPECT_EQ(first.Count(), 2);
}

TEST_F(WizardTest, QueryCollectionTaskByMailKeepsTheSmtpPasswordOutOfTheArguments)
{
    loginDatabase = test::CreateSubnetDatabase();
    w().ShowPage(TfrmScheduleMain::wtabSelectScheduleType);
    w().ui().cbActionType->setCurrentIndex(2);
    w().OpenReportExportScript(m_folder.path("each.eqc"));
    w().ui().rbReport->setChecked(true);
    // Entry 1 is HTML, which the arguments below show as "-reportformat html".
    w().ui().cbExportType->setCurrentIndex(1);
    w().ui().rbSendReport->setChecked(true);
    w().ui().edtRecipients->setText(QStringLiteral("ops@example.org"));
    w().ui().edtFrom->setText(QStringLiteral("tnl@example.org"));
    w().ui().edtSMTPServer->setText(QStringLiteral("127.0.0.1"));
    w().ui().edtSMTPUser->setText(QStringLiteral("mailer"));
    w().ui().edtSMTPPwd->setText(QStringLiteral("m@il pw"));
    w().ui().edtSMTPPort->setValue(2525);
    next();
    ASSERT_EQ(w().ActivePage(), TfrmScheduleMain::wtabSelectWhen);
    finish(QStringLiteral("Report mail"));
    ASSERT_TRUE(m_env.warnings.isEmpty()) << m_env.warnings.join(QLatin1Char('\n')).toStdString();
    const TaskDefinition t = w().Scheduler().activate(QStringLiteral("Report mail")).definition;
    EXPECT_EQ(t.creator, QStringLiteral("TNLV3TASK_Query Collection"));
    // The first 12 arguments are six pairs of option and value for the mail; the three pairs after
    // them name the script, the report and the format. The order is fixed, as the lists are
    // compared position by position.
    EXPECT_EQ(t.arguments.mid(0, 12),
              (QStringList{"-smtpto", "ops@example.org", "-smtpfrom", "tnl@example.org", "-smtpserver", "127.0.0.1",
                           "-smtpuser", "mailer", "-smtpport", "2525", "-sendifempty", "no"}));
    EXPECT_EQ(t.arguments.mid(12, 6),
              (QStringList{"-script", m_folder.path("each.eqc"), "-report", "Summary", "-reportformat", "html"}));
    EXPECT_FALSE(t.arguments.contains(QStringLiteral("m@il pw")));
    // The password is kept apart from the arguments, in the task's secrets, and must decode to the
    // exact text with its space and sign.
    EXPECT_EQ(HexXorDecode(t.secrets.value(QLatin1String(kSecretSmtpPassword)), CommandLineKey()),
              QStringLiteral("m@il pw"));
    // The task file holds the scrambled form only, readable by its owner alone.
    const QString taskFile = m_folder.path("tasks") + QLatin1Char('/')
                             + w().Scheduler().activate(QStringLiteral("Report mail")).id + QStringLiteral(".task");
    EXPECT_FALSE(test::ReadWholeFile(taskFile).contains("m@il pw"));
}

TEST_F(WizardTest, ReplaceQuestionAndAFailedReplaceKeepsTheOldTask)
{
    toWhenPageForBackup();
    finish(QStringLiteral("Nightly"));
    // A full copy of the definition, used below to show that a failed replacement changed nothing
    // at all.
    const TaskDefinition original = w().Scheduler().activate(QStringLiteral("Nightly")).definition;

    // No and Cancel keep the wizard on the name page with the name, and the task as it was.
    for (const auto answer : {QMessageBox::No, QMessageBox::Cancel}) {
        toWhenPageForBackup();
        // The question comes during the last Next of finish(), so the answer is queued before it.
        // "NIGHTLY" counts as the existing "Nightly", because names are compared without regard to
        // case.
        answers.queue = {answer};
        finish(QStringLiteral("NIGHTLY"));
        EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabTaskName);
        EXPECT_EQ(w().ui().edtTaskName->text(), QStringLiteral("NIGHTLY"));
    }
    EXPECT_EQ(answers.asked.last(),
              QStringLiteral("The task \"NIGHTLY\" already exists. Would you like to replace it?"));
    EXPECT_EQ(answers.icons.last(), QMessageBox::Warning);

    // A replacement the scheduler refuses (another account) is reported, and the old task stays.
    w().ShowPage(TfrmScheduleMain::wtabLogon);
    // The two passwords from the last finish() are still equal, so the changed account does not
    // hold Next. The logon page accepts the name; the refusal comes from the scheduler when the
    // task is saved.
    w().ui().edtAccount->setText(QStringLiteral("root-or-not-me"));
    w().ui().btnNext->click();
    answers.queue = {QMessageBox::Yes};
    next();
    ASSERT_EQ(m_env.warnings.size(), 1);
    EXPECT_TRUE(m_env.warnings[0].startsWith(QStringLiteral("Unable to create the task. Error: ")))
        << m_env.warnings[0].toStdString();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabTaskName);
    // The whole definition is compared, so neither the name in capitals nor the other account may
    // have reached the stored task.
    EXPECT_EQ(w().Scheduler().activate(QStringLiteral("Nightly")).definition, original);

    // Yes with a good account replaces it.
    w().ui().edtAccount->setText(w().Scheduler().accountName());
    // The fields of earlier pages are changed while the name page is showing; they are read when
    // the task is created. Entry 2 is monthly, and with the choice by day number it gives
    // MonthlyDate.
    w().ui().scheduleEditor->cbFrequency->setCurrentIndex(2);
    answers.queue = {QMessageBox::Yes};
    next();
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabScheduleList);
    const QList<TaskInfo> all = w().Scheduler().tasks();
    // One task remains, under the new spelling: the old one was replaced and not kept beside it.
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0].definition.name, QStringLiteral("NIGHTLY"));
    EXPECT_EQ(all[0].definition.triggers[0].type, TriggerType::MonthlyDate);
}

TEST_F(WizardTest, ASecondStartRestoresTheMinimisedWindow)
{
    // The lock folder lives in the user's configuration folder: a private one for the test.
    QTemporaryDir config;
    // The old value is kept and put back at the end, since the variable belongs to the whole
    // process. The inner block makes both instances go away while it still points to the private
    // folder.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    {
        // Both instances use the same id, which is what makes the second one find the first.
        SingleInstance first(QStringLiteral("{76BE4A92-618D-4483-8F4F-0FB537D8D4D1}"));
        w().AttachOneInstance(first);
        w().showMinimized();
        QApplication::processEvents();
        // Checked first, because otherwise the window could pass the test without ever having been
        // restored.
        ASSERT_TRUE(w().isMinimized());
        SingleInstance second(QStringLiteral("{76BE4A92-618D-4483-8F4F-0FB537D8D4D1}"));
        ASSERT_FALSE(second.isFirst());
        ASSERT_TRUE(second.sendRestore());
        // The request reaches the window through the event loop of this same process, so the test
        // must keep handling events. It gives up after 5 seconds and then fails instead of
        // hanging.
        const QDeadlineTimer deadline(5000);
        while (w().isMinimized() && !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_FALSE(w().isMinimized());
        EXPECT_TRUE(w().isVisible());
    }
    qputenv("XDG_CONFIG_HOME", saved);
}

TEST_F(WizardTest, AboutBoxFromTheListAndTheTitleFromTheProductStrings)
{
    ASSERT_TRUE(w().ui().btnStart->isEnabled());
    QString aboutTitle;
    // Set up before the click, which returns only after the box is closed. The title is copied
    // out, as the dialog is gone by the time it is checked.
    test::AnswerNextModal<TfrmAbout>([&](TfrmAbout& about) {
        aboutTitle = about.windowTitle();
        about.reject();
    });
    w().ui().btnStart->click();
    EXPECT_EQ(aboutTitle, QStringLiteral("About Task Scheduler"));
    // On the list the button opens the box and leads nowhere else, so the page stays the same.
    EXPECT_EQ(w().ActivePage(), TfrmScheduleMain::wtabScheduleList);

    // A branded installation names the product itself.
    RegWriteString(QStringLiteral("UserStrings"), QStringLiteral("AppName"), QStringLiteral("Acme IPAM"));
    // A new window is needed after the name is stored: the fixture's window was built before it
    // and already has its title.
    TfrmScheduleMain branded(m_folder.settings());
    EXPECT_EQ(branded.windowTitle(), QStringLiteral("Acme IPAM Task Scheduler"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Acme IPAM Task Scheduler"));
    // The display name belongs to the whole application and not to the window, so it is cleared
    // here to keep it out of the tests that follow.
    QGuiApplication::setApplicationDisplayName(QString());
}
