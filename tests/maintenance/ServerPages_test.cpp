// The server pages of the wizard against the Firebird server of the test run: the server log and its
// cancelling, the statistics of a chosen kind and those refused to an ordinary user, a sweep, a shutdown and
// the restart that undoes it, the SYSDBA rule, index selectivity, failures on the log page, and the pages
// as they render.
#include "FirebirdClient/FbDataSet.h"
#include "MaintenanceSupport.h"
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
#include "PrivateFbServer.h"
#include "TNL_frmDBLoginU.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Database.ServerMaintenance.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Registry.h"
#include "ui_TNL_frmDBLoginU.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <optional>

using namespace tarnel;
using test::MorwickDialogRecorder;

namespace {

// Runs the wizard's server operations from the welcome page to the finished log page. A test
// builds a window with serverWindow, goes to an operation's page with choose, starts it with run,
// and then reads the outcome through logTexts and expectFinished. Warnings and boxes collect in
// env and dialogs, which belong to the fixture and so start empty for each test. Tests that loop
// over several cases clear those lists themselves, and an answer to a question or a login dialog
// must be in place before the click that brings it up.
class MorwickServerPages : public testing::Test {
protected:
    void SetUp() override { SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot)); }
    // The registry root is shared by the whole process. Putting it back here rather than at the
    // end of a test also covers a test that a failed ASSERT cuts short.
    void TearDown() override { SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\")); }

    // A window whose session logs in to the run's server as SYSDBA without asking.
    static std::unique_ptr<TfrmMorwick> serverWindow(const test::FbTestServer& server, const QString& database)
    {
        auto window = std::make_unique<TfrmMorwick>();
        TTarnelDB& session = window->TarnelDB1();
        session.Login.Server = server.host;
        session.Login.Port = server.port;
        session.Login.Password = server.password;
        session.Login.Database = database;
        // The session takes its login from the fields above. A test that turns the prompt back on
        // must arm loginAs before the click that connects. The database may be empty, as it is for
        // the server log.
        session.LoginPrompt = false;
        return window;
    }

    // Chooses the operation on the welcome page and leaves it for the operation's page.
    static void choose(TfrmMorwick& window, int tag)
    {
        // From any other page, such as the log of an earlier operation, the start button leads
        // back to the welcome page; this lets a loop call choose again on the same window.
        if (window.ActivePage() != TfrmMorwick::wtabWelcome)
            window.btnStart->click();
        // Tags count from 1 and the list from 0: tag 6, the shutdown, is entry 5.
        window.rbOperations[static_cast<size_t>(tag - 1)]->click();
        window.CommonNextClick();
    }

    // Next on the operation's page: the operation runs on the log page; false when it raised.
    static bool run(TfrmMorwick& window)
    {
        // The click returns when the operation is over, so the log can be read straight
        // afterwards. Events are still handled meanwhile, and the tests use that to cancel, to
        // close the window or to let another user leave.
        return RouteErrors(nullptr, [&] { window.CommonNextClick(); });
    }

    // The log's texts without their time stamps.
    static QStringList logTexts(const TfrmMorwick& window)
    {
        QStringList texts;
        // Keeps all that follows the first tab, so "time, tab, Done" gives "Done" and later tabs
        // in the text survive. A line with nothing after its stamp gives an empty string, which is
        // how the blank line before "Done" appears in the expected lists.
        for (const QString& line : window.memOutput->toPlainText().split('\n'))
            texts << line.section('\t', 1);
        return texts;
    }

    // The log page in its finished state.
    static void expectFinished(TfrmMorwick& window)
    {
        EXPECT_EQ(window.ActivePage(), TfrmMorwick::wtabLog);
        EXPECT_FALSE(window.OperationRunning());
        // isVisibleTo asks whether the button would show if the window did. Most tests here do not
        // show the window, and isVisible would then be false for every button.
        EXPECT_TRUE(window.btnFinish->isVisibleTo(&window));
        EXPECT_FALSE(window.btnCancel->isVisibleTo(&window));
        EXPECT_TRUE(window.btnSaveOutput->isEnabled());
        EXPECT_TRUE(window.btnBack->isEnabled());
    }

    // Answers the login dialog with another user's name and password for the database on the server.
    static void loginAs(const test::FbTestServer& server, const QString& database, const QString& user,
                        const QString& password)
    {
        // Only arms the answer; the dialog opens later, from the click that connects. The lambda
        // therefore captures by copy, since it runs after this method has returned and its
        // reference parameters are gone.
        test::AnswerNextModal<TfrmTNLDBLogin>([=](TfrmTNLDBLogin& d) {
            auto& u = d.ui();
            u.edtUserName->setEditText(user);
            u.edtPassword->setText(password);
            u.edtDatabase->setEditText(database);
            u.edtServer->setEditText(server.host);
            u.edtPort->setValue(server.port);
            u.btnOk->click();
        });
    }

    // A new page's wrapped subtitle takes its height only on the second layout pass.
    static void settle()
    {
        for (int pass = 0; pass < 3; ++pass)
            QApplication::processEvents();
    }

    // The order matters: env is constructed before the recorder and destroyed after it, so the
    // recorder puts its hooks back while env still exists.
    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
};

// Needs no server: no operation is started, and the window is read as its constructor leaves it.
TEST_F(MorwickServerPages, PagesShowTheirTextsAndControls)
{
    TfrmMorwick window;
    const struct {
        const char* page;
        const char* text;
    } kTexts[] = {
        {"wtabServerLogs",
         "The server log can often become very large and therefore take a long time to retrieve from the server. If "
         "you would like to continue and display the server log, click on \"Next\". To perform a different function, "
         "click on \"Back\""},
        {"wtabSweep", "Performing a database sweep on a large database can take a long time and lower performance "
                      "for user. If you wish to continue with the sweep, click on the \"Next\" button."},
        {"wtabShutdown",
         "After shutting down the database, all connected users will be disconnected and no new users other than "
         "SYSDBA will be able to connect until the database is restarted. Click \"Next\" to continue shutting down "
         "the database."},
        {"wtabRestart", "If the database is currently active, all active users will disconnected. Click \"Next\" to "
                        "restart the database"},
        {"wtabRecalculateIndexes", "Click \"Next\" to begin recalculating the database indexes."},
    };
    for (const auto& c : kTexts) {
        auto* page = window.findChild<QWidget*>(QString::fromLatin1(c.page));
        ASSERT_NE(page, nullptr) << c.page;
        // Looked up inside the page, because each of these pages has a label of this name and a
        // search from the window could return another page's.
        auto* label = page->findChild<QLabel*>(QStringLiteral("lblText"));
        ASSERT_NE(label, nullptr) << c.page;
        EXPECT_EQ(label->text(), QString::fromLatin1(c.text)) << c.page;
        EXPECT_TRUE(label->wordWrap()) << c.page;
    }
    EXPECT_EQ(window.PageTitle(TfrmMorwick::wtabRecalculateIndexes), QStringLiteral("Recompute database indexes"));
    // 10 is the tag of the recompute operation, so the page repeats the description that belongs
    // to that operation.
    EXPECT_EQ(window.PageSubtitle(TfrmMorwick::wtabRecalculateIndexes), OperationDescription(10));

    auto* group = qobject_cast<QGroupBox*>(window.rgrpDatabaseStats);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), QStringLiteral("Please select the database statistics you would like to see:"));
    QStringList items;
    for (QRadioButton* item : window.rgrpDatabaseStatsItems)
        items << item->text();
    // Qt takes the letter after "&" as the item's Alt key, and text() returns the mark with it, so
    // a changed shortcut fails here too.
    EXPECT_EQ(items,
              (QStringList{"A&ll Statistics", "&Data pages", "H&eader page", "&Index pages", "&System relations"}));
    EXPECT_EQ(window.DatabaseStatsIndex(), 0);
    // One item at a time.
    window.rgrpDatabaseStatsItems[3]->click();
    EXPECT_EQ(window.DatabaseStatsIndex(), 3);
    EXPECT_FALSE(window.rgrpDatabaseStatsItems[0]->isChecked());

    QStringList modes;
    for (int i = 0; i < window.cbShutdownMode->count(); ++i)
        modes << window.cbShutdownMode->itemText(i);
    EXPECT_EQ(modes, (QStringList{"Forced", "DenyTransaction", "DenyAttachment"}));
    EXPECT_FALSE(window.cbShutdownMode->isEditable());
    // The box is compared with the enum's number. Other tests also select a mode by casting the
    // enum to an index, so the items must stay in the order of TShutdownMode.
    EXPECT_EQ(window.cbShutdownMode->currentIndex(), int(TShutdownMode::Forced));
    EXPECT_EQ(window.edtWaitTime->minimum(), 0);
    EXPECT_EQ(window.edtWaitTime->maximum(), 100);
    EXPECT_EQ(window.edtWaitTime->value(), 5);
}

TEST_F(MorwickServerPages, ServerLogListsToDoneAndACancelAsksOnce)
{
    // A server of the test's own with a log of some MB, so the listing lasts long enough to be cancelled:
    // the whole of it comes a full answer at a time, and the machine's own log may be tiny.
    if (geteuid() != 0)
        GTEST_SKIP() << "a server with a log of its own needs a mount namespace (root)";
    test::PrivateFbServer own(true);
    ASSERT_TRUE(own.started());
    ASSERT_TRUE(own.appendLogEntries(20000));
    const test::FbTestServer& server = own.server();
    // No database is named: the log belongs to the server as a whole.
    auto window = serverWindow(server, QString());
    choose(*window, 3);
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabServerLogs);
    ASSERT_TRUE(run(*window));
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Server Log"));
    EXPECT_EQ(window->lblSubtitle->text(), server.host);
    QStringList lines = logTexts(*window);
    // At least one line of the log, then the blank line and "Done".
    ASSERT_GE(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{"", "Done"}));
    expectFinished(*window);
    EXPECT_TRUE(dialogs.questions.isEmpty());

    // Back to the page, and again: Cancel is clicked twice once the first line is there; one question.
    window->btnBack->click();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabServerLogs);
    bool clicked = false;
    const auto hook = QObject::connect(window->memOutput, &QPlainTextEdit::textChanged, [&] {
        // The signal comes with every change to the log. The flag lets only one of them schedule
        // the clicks, and a change that leaves the log empty does not count as a first line.
        if (clicked || window->memOutput->toPlainText().isEmpty())
            return;
        clicked = true;
        // Put off to the event loop, so the clicks do not happen inside the append that raised the
        // signal. They are delivered while the listing runs because the window keeps handling
        // events.
        QTimer::singleShot(0, [&] {
            EXPECT_TRUE(window->btnCancel->isEnabled());
            window->btnCancel->click();
            // One answer is queued. If the second click asked again, the recorder would find the
            // queue empty and fail the test.
            window->btnCancel->click();
        });
    });
    dialogs.answers = {true};
    // A cancelled operation is not a failed one: nothing is raised, so run still gives true and
    // the log ends with "Cancelled".
    ASSERT_TRUE(run(*window));
    QObject::disconnect(hook);
    EXPECT_TRUE(clicked);
    EXPECT_EQ(dialogs.questions, (QStringList{"Are you sure you want to cancel the current operation?"}));
    lines = logTexts(*window);
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{"", "Cancelled"})) << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.contains("Done"));
    expectFinished(*window);
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();

    // Closing the window during the listing asks the same question, and the window goes once it has stopped.
    window->show();
    window->btnBack->click();
    bool closing = false;
    const auto closer = QObject::connect(window->memOutput, &QPlainTextEdit::textChanged, [&] {
        if (closing || window->memOutput->toPlainText().isEmpty())
            return;
        closing = true;
        QTimer::singleShot(0, [&] {
            // The close is refused while the listing runs, but the answer "yes" is kept as a
            // request to cancel, and the window goes when the operation has ended.
            EXPECT_FALSE(window->close());
            EXPECT_TRUE(window->CancelRequested());
        });
    });
    // The list still holds the question from the cancel above, and the comparison below expects
    // just one.
    dialogs.questions.clear();
    dialogs.answers = {true};
    ASSERT_TRUE(run(*window));
    QObject::disconnect(closer);
    EXPECT_EQ(dialogs.questions, (QStringList{"Are you sure you want to cancel the current operation?"}));
    EXPECT_EQ(logTexts(*window).last(), QStringLiteral("Cancelled"));
    // Gives a close that waits in the event loop its turn before the window is checked.
    QApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MorwickServerPages, StatisticsOfTheChosenKind)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    db->exec({"create table T (A integer)", "create index T_A on T (A)"});
    // In a call of its own after the table's: Firebird lets a table be used once the transaction
    // that created it is committed.
    db->exec({"insert into T values (1)"});
    auto window = serverWindow(server, db->path());
    // The item is the position in the radio list, counted from zero: 1 data pages, 3 index pages,
    // 4 system relations. The texts are compared as the start of a line, since the figures after
    // them vary.
    const struct {
        int item;
        const char* listed;    // a line only this kind lists
        const char* notListed; // a line of another kind, when there is one
    } kCases[] = {
        {1, "Data pages:", "Index T_A"},
        {3, "Index T_A", "RDB$RELATIONS"},
        // The system relations come with the user's tables.
        {4, "RDB$RELATIONS", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.item);
        // From the second case on, this leaves the finished log page through the start button and
        // reuses the connected window.
        choose(*window, 4);
        ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabDatabaseStatistics);
        window->rgrpDatabaseStatsItems[static_cast<size_t>(c.item)]->click();
        ASSERT_TRUE(run(*window));
        EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Database Statistics"));
        const QStringList lines = logTexts(*window);
        ASSERT_GE(lines.size(), 3);
        EXPECT_EQ(lines.first(), "Database Statistics - " + db->path());
        EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{"", "Done"}));
        const auto listed = [&](const char* text) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString& l) { return l.startsWith(QLatin1String(text)); });
        };
        EXPECT_TRUE(listed(c.listed)) << lines.join('\n').toStdString();
        if (c.notListed) {
            EXPECT_FALSE(listed(c.notListed)) << lines.join('\n').toStdString();
        }
        expectFinished(*window);
    }
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

TEST_F(MorwickServerPages, StatisticsRefusedToAnOrdinaryUserShowTheSysdbaMessage)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    test::ServerTestUser user(server, "PGSTATS", QStringLiteral("stats-pw"));
    auto window = serverWindow(server, db->path());
    // serverWindow has filled in SYSDBA's password; with the prompt on, the login comes from the
    // dialog that loginAs answers instead.
    window->TarnelDB1().LoginPrompt = true;
    loginAs(server, db->path(), user.name(), QStringLiteral("stats-pw"));
    choose(*window, 4);
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabDatabaseStatistics);
    // Proves that the session took the dialog's user. Had it stayed SYSDBA, the statistics would
    // not be refused and the rest would test nothing.
    ASSERT_EQ(window->TarnelDB1().Login.Username, user.name());

    // The refusal does not count as an error: run gives true, and the user gets one message box.
    // The log carries neither an "ERROR: " line nor "Done", so it does not pass for a complete
    // listing.
    ASSERT_TRUE(run(*window));
    EXPECT_EQ(dialogs.messages, (QStringList{QString::fromLatin1(kStatisticsIncompleteText)}));
    const QStringList lines = logTexts(*window);
    EXPECT_TRUE(lines.filter(QStringLiteral("ERROR: ")).isEmpty()) << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.contains("Done"));
    expectFinished(*window);
    EXPECT_EQ(HourGlassCount(), 0);
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_TRUE(dialogs.databaseErrors.isEmpty());
}

TEST_F(MorwickServerPages, SweepEndsWithDone)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    auto window = serverWindow(server, db->path());
    choose(*window, 5);
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabSweep);
    // The operation finishes once: a hold on the hour-glass from outside is still there after it.
    THourGlassGuard outside;
    ASSERT_TRUE(run(*window));
    // The guard holds one, the operation adds one and releases one, which leaves 1. A second
    // release would give 0, a forgotten one 2.
    EXPECT_EQ(HourGlassCount(), 1);
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Sweeping Database"));
    const QStringList lines = logTexts(*window);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.first(), "Sweeping. Please wait...");
    EXPECT_EQ(lines.last(), "Done");
    expectFinished(*window);
    window->btnBack->click();
    EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabSweep);
}

TEST_F(MorwickServerPages, ShutdownRefusesASecondUserUntilTheRestartPageBringsItOnline)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    test::ServerTestUser user(server, "PGSHUT", QStringLiteral("shut-pw"));
    const platform::FbLoginParams other = user.login(*db);
    // The attachment is local to the lambda, so a successful call detaches again on return and
    // leaves no user behind to disturb the shutdown.
    const auto attachOther = [&] {
        platform::FbAttachment a;
        a.attach(other);
    };
    // Shows that this user can get in beforehand; the refusal after the shutdown is then due to
    // the shutdown and not to a bad login.
    ASSERT_NO_THROW(attachOther());

    auto window = serverWindow(server, db->path());
    choose(*window, 6);
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabShutdown);
    window->cbShutdownMode->setCurrentIndex(int(TShutdownMode::Forced));
    // Forced waits for nobody, so no waiting time is needed.
    window->edtWaitTime->setValue(0);
    ASSERT_TRUE(run(*window));
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Shutting down database"));
    EXPECT_EQ(logTexts(*window), (QStringList{"Attaching to database.", "Shutting down database. Please wait...",
                                              "Database successfully shutdown. Only SYSDBA can now attach."}));
    expectFinished(*window);
    // The ordinary user is turned away while the database is shut, although the same login worked
    // above.
    EXPECT_THROW(attachOther(), platform::EFIBError);
    // The wizard let go of its own attachment rather than keep a dead one.
    EXPECT_FALSE(window->TarnelDB1().GetConnected());
    EXPECT_EQ(window->lblConnection->text(), QStringLiteral("Not Connected"));
    EXPECT_FALSE(window->btnDisconnect->isEnabled());

    // The restart page connects again (SYSDBA may), and the database takes everyone afterwards.
    choose(*window, 7);
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabRestart);
    EXPECT_TRUE(window->TarnelDB1().GetConnected());
    ASSERT_TRUE(run(*window));
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Restarting database"));
    EXPECT_EQ(logTexts(*window), (QStringList{"Attaching to database.", "Restarting database. Please wait...",
                                              "Database successfully restarted."}));
    expectFinished(*window);
    EXPECT_NO_THROW(attachOther());

    // The session's connection is a live one: an operation on it runs.
    choose(*window, 10);
    ASSERT_TRUE(run(*window));
    EXPECT_EQ(logTexts(*window).last(), "Finished.");
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_TRUE(dialogs.databaseErrors.isEmpty()) << dialogs.databaseErrors.join('\n').toStdString();
}

TEST_F(MorwickServerPages, EachShutdownModeAndTheWaitTimeReachTheServer)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    test::ServerTestUser user(server, "PGMODE", QStringLiteral("mode-pw"));
    const platform::FbLoginParams other = user.login(*db);
    // What the second user holds when the shutdown starts: nothing, an attachment, an attachment
    // with an open transaction, or an attachment given up after one second.
    enum Other { Nobody, Attached, InTransaction, LeavesAfterASecond };
    // The modes differ in what they wait for: Forced for nothing, DenyTransaction for transactions,
    // DenyAttachment for attachments; a wait of 0 gives up at once.
    const struct {
        TShutdownMode mode;
        Other other;
        int wait;
        bool done;
    } kCases[] = {
        {TShutdownMode::Forced, InTransaction, 0, true},
        {TShutdownMode::DenyTransaction, InTransaction, 0, false},
        {TShutdownMode::DenyTransaction, Attached, 0, true},
        {TShutdownMode::DenyAttachment, Attached, 0, false},
        {TShutdownMode::DenyAttachment, Nobody, 0, true},
        {TShutdownMode::DenyAttachment, LeavesAfterASecond, 30, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " other " << int(c.other) << " wait " << c.wait);
        // The fixture's lists outlive a turn of the loop, and the count of errors below is for one
        // case.
        env.warnings.clear();
        dialogs.databaseErrors.clear();
        // Optional, so that each can be absent, made when the case needs it and let go at a chosen
        // moment. The transaction is declared second because it works on the attachment and must
        // be destroyed first.
        std::optional<platform::FbAttachment> attachment;
        std::optional<platform::FbTransaction> transaction;
        if (c.other != Nobody) {
            attachment.emplace();
            attachment->attach(other);
        }
        if (c.other == InTransaction)
            transaction.emplace(*attachment);
        auto window = serverWindow(server, db->path());
        choose(*window, 6);
        ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabShutdown);
        window->cbShutdownMode->setCurrentIndex(int(c.mode));
        window->edtWaitTime->setValue(c.wait);
        // The window keeps processing its events while the server waits: a timer there lets the other
        // user go.
        if (c.other == LeavesAfterASecond)
            QTimer::singleShot(1000, [&] { attachment.reset(); });
        // Traced for DenyAttachment: with the other user attached and a wait of 0 it gives up at
        // once and run is false; with a wait of 30 the user leaves after one second, well inside
        // the limit, and run is true.
        EXPECT_EQ(run(*window), c.done);
        const QStringList lines = logTexts(*window);
        EXPECT_EQ(lines.last().startsWith(QLatin1String("Database successfully shutdown.")), c.done)
            << lines.join('\n').toStdString();
        EXPECT_EQ(lines.filter(QStringLiteral("ERROR: ")).size(), c.done ? 0 : 1);
        // The error may reach the user as an ordinary warning or through the database error hook,
        // so the two are added: one box for a failure, none for a success.
        EXPECT_EQ(env.warnings.size() + dialogs.databaseErrors.size(), c.done ? 0 : 1);
        expectFinished(*window);
        // The transaction goes before the attachment it uses, and both before the database is
        // brought back.
        transaction.reset();
        attachment.reset();
        // A case that succeeded leaves the database shut, and the second user of the next case
        // could not attach.
        BringDatabaseOnline(test::SettingsOf(db->login()), {});
    }
}

TEST_F(MorwickServerPages, SweepShutdownAndRestartNeedSysdba)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    test::ServerTestUser user(server, "PGNOSYS", QStringLiteral("plain-pw"));
    for (int tag : {5, 6, 7}) {
        SCOPED_TRACE(tag);
        env.warnings.clear();
        // A new window for each tag, because the login happens when the session connects and this
        // test needs it every time.
        auto window = serverWindow(server, db->path());
        window->TarnelDB1().LoginPrompt = true;
        loginAs(server, db->path(), user.name(), QStringLiteral("plain-pw"));
        // choose is not used here: the refusal is raised by Next on the welcome page itself, so
        // that click has to go through RouteErrors.
        window->rbOperations[static_cast<size_t>(tag - 1)]->click();
        EXPECT_FALSE(RouteErrors(nullptr, [&] { window->CommonNextClick(); }));
        // Refused before the operation's page is reached, so nothing has run and another operation
        // can be picked.
        EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabWelcome);
        EXPECT_EQ(env.warnings, (QStringList{"You must log in as SYSDBA in order to carry out this operation."}));
        // The connection stays.
        EXPECT_TRUE(window->TarnelDB1().GetConnected());
        EXPECT_TRUE(window->btnDisconnect->isEnabled());
    }
}

TEST_F(MorwickServerPages, RecomputeLogsEveryIndexInOrderAndUpdatesItsStatistics)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    // Quotes keep the case of "Items_ByName", while the unquoted ITEMS_ID is stored in capitals.
    // One of each shows that the operation handles both kinds of name.
    db->exec({"create table ITEMS (ID integer, NAME varchar(20))", "create index \"Items_ByName\" on ITEMS (NAME)",
              "create index ITEMS_ID on ITEMS (ID)"});
    // Rows after the indexes: their stored selectivity is that of an empty table until recomputed.
    QStringList rows;
    // arg fills both places: 7 gives values (7, 'n7'). The 40 names are all different, which fixes
    // the selectivity expected at the end.
    for (int i = 0; i < 40; ++i)
        rows << QStringLiteral("insert into ITEMS values (%1, 'n%1')").arg(i);
    db->exec(rows);
    // Connects anew on each call, apart from the wizard's session, so it reads what is stored in
    // the database.
    const auto statisticsOf = [&](const QString& index) {
        TFirebirdDBConnection c(nullptr, test::SettingsOf(db->login()));
        c.Connect();
        return test::Selectivity(c, index);
    };
    // The starting point: without it, a value that was right from the beginning would pass for the
    // work of the operation.
    ASSERT_EQ(statisticsOf("Items_ByName"), 0.0);

    auto window = serverWindow(server, db->path());
    choose(*window, 10);
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabRecalculateIndexes);
    ASSERT_TRUE(run(*window));
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Recalculating database indexes"));
    const QStringList lines = logTexts(*window);
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines.first(), "Getting index names...");
    EXPECT_EQ(lines.last(), "Finished.");
    // Drops the first and the last line: of 6 lines it takes the 4 that start at position 1.
    const QStringList recomputed = lines.mid(1, lines.size() - 2);
    EXPECT_TRUE(recomputed.contains("Recomputing index \"Items_ByName\"")) << lines.join('\n').toStdString();
    EXPECT_TRUE(recomputed.contains("Recomputing index \"ITEMS_ID\""));
    // The system's own indexes are recomputed along with the user's.
    EXPECT_TRUE(recomputed.contains("Recomputing index \"RDB$INDEX_0\""));
    QStringList sorted = recomputed;
    // Sorted by character code, where capitals come before small letters: "ITEMS_ID" stands ahead
    // of "Items_ByName" since "T" is less than "t".
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(recomputed, sorted);
    expectFinished(*window);
    EXPECT_TRUE(dialogs.databaseErrors.isEmpty()) << dialogs.databaseErrors.join('\n').toStdString();
    // Selectivity is one over the number of different keys, here 1/40 or 0.025. The margin allows
    // for floating-point rounding.
    EXPECT_NEAR(statisticsOf("Items_ByName"), 1.0 / 40, 1e-6);
}

TEST_F(MorwickServerPages, AFailedOperationEndsWithOneErrorLineAndTheBox)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    // The service is refused: the session's password no longer holds when Next is clicked.
    for (int tag : {3, 4, 5, 6, 7}) {
        SCOPED_TRACE(tag);
        env.warnings.clear();
        dialogs.databaseErrors.clear();
        auto window = serverWindow(server, db->path());
        choose(*window, tag);
        ASSERT_NE(window->ActivePage(), TfrmMorwick::wtabWelcome);
        // Changed after choose, which needs the right password to log in and reach the page. The
        // operation then presents the wrong one.
        window->TarnelDB1().Login.Password = QStringLiteral("not-the-password");
        EXPECT_FALSE(run(*window));
        const QStringList lines = logTexts(*window);
        EXPECT_EQ(lines.filter(QStringLiteral("ERROR: ")).size(), 1) << lines.join('\n').toStdString();
        // The error is also the last line, so nothing is logged after it that could be read as
        // success.
        EXPECT_TRUE(lines.last().startsWith(QLatin1String("ERROR: "))) << lines.join('\n').toStdString();
        EXPECT_FALSE(lines.contains("Done"));
        EXPECT_EQ(env.warnings.size() + dialogs.databaseErrors.size(), 1);
        EXPECT_TRUE(dialogs.messages.isEmpty());
        expectFinished(*window);
        // A failed operation gives its hour-glass back too.
        EXPECT_EQ(HourGlassCount(), 0);
    }
}

TEST_F(MorwickServerPages, EveryServerPageRendersOffscreen)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server, QStringLiteral("ipam.fdb"));
    db->exec({"create table T (A integer)", "create index T_A on T (A)"});
    db->exec({"insert into T values (1)"});
    const struct {
        int tag;
        TfrmMorwick::TPage page;
        const char* name;
    } kPages[] = {
        {3, TfrmMorwick::wtabServerLogs, "server-logs"},
        {4, TfrmMorwick::wtabDatabaseStatistics, "statistics"},
        {5, TfrmMorwick::wtabSweep, "sweep"},
        {6, TfrmMorwick::wtabShutdown, "shutdown"},
        {7, TfrmMorwick::wtabRestart, "restart"},
        {10, TfrmMorwick::wtabRecalculateIndexes, "recompute"},
    };
    auto window = serverWindow(server, db->path());
    // Shown, unlike the windows of most other tests, because the pages are laid out for a picture.
    window->show();
    for (const auto& p : kPages) {
        SCOPED_TRACE(p.name);
        // The server log's page leaves the session without a database; the login dialog would ask for it.
        window->TarnelDB1().Login.Database = db->path();
        // The page is only visited, not run: the shutdown and restart pages are pictured without
        // touching the database's state.
        choose(*window, p.tag);
        ASSERT_EQ(window->ActivePage(), p.page);
        // Done before the picture, or the subtitle could still have the height of the first layout
        // pass.
        settle();
        test::SaveShot(*window, QStringLiteral("morwick-%1-offscreen.png").arg(QLatin1String(p.name)), p.name);
    }

    // The log page after the statistics of the index pages.
    window->TarnelDB1().Login.Database = db->path();
    choose(*window, 4);
    // Item 3, the index pages: the database has the index T_A, so the log has something to list.
    window->rgrpDatabaseStatsItems[3]->click();
    ASSERT_TRUE(run(*window));
    settle();
    test::SaveShot(*window, QStringLiteral("morwick-statistics-log-offscreen.png"), "statistics log");
}

} // namespace
