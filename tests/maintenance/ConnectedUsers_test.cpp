// The connected users page on the run's server: one row per user with its attachments, the selection kept
// across refreshes, the message dialog and the message and log-off requests sent from the page.
#include "FirebirdClient/FbDataSet.h"
#include "MaintenanceSupport.h"
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
#include "Tarnel.Database.ConnectedUsers.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Registry.h"
#include "frmUserMessageU.h"

#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QTreeWidget>

using namespace tarnel;
using test::MorwickDialogRecorder;

namespace {

// The list as rows of texts.
std::vector<QStringList> Rows(const QTreeWidget* list)
{
    std::vector<QStringList> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list->topLevelItem(i);
        rows.push_back({item->text(0), item->text(1), item->text(2)});
    }
    return rows;
}

// The names come in the order selectedItems() gives, so the tests compare the result with one-name
// lists and check just its size when two rows are selected.
QStringList SelectedNames(const QTreeWidget* list)
{
    QStringList names;
    for (const QTreeWidgetItem* item : list->selectedItems())
        names << item->text(0);
    return names;
}

// The limit is checked through insertions at the cursor, the way typing and pasting change the
// text, and the cases differ in where the cut has to fall.
TEST(UserMessageDialog, OkNeedsTextAndTheTextStopsAtTheSchemasLimit)
{
    test::UiTestEnvironment env;
    // Taken before the dialog is built, so the dialog's default expiry is computed from the same
    // moment or slightly later.
    const QDateTime before = QDateTime::currentDateTime();
    TfrmUserMessage dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Send message to users"));
    // At least 413 by 124, more where the layout needs it.
    const QSize least = dialog.minimumSizeHint();
    EXPECT_GE(least.width(), 413);
    EXPECT_GE(least.height(), 124);
    EXPECT_EQ(dialog.lblExpires->text(), QStringLiteral("Expires:"));
    // The message expires tomorrow at this time unless the user picks another.
    EXPECT_EQ(dialog.dtDate->date(), before.addDays(1).date());
    // Two seconds of slack cover the time between reading the clock here and the dialog reading it
    // for itself.
    EXPECT_LE(qAbs(dialog.dtTime->time().secsTo(before.time())), 2);
    // The OK button follows the text: off while it is empty, on with one character, off again once
    // it is cleared.
    EXPECT_FALSE(dialog.btnOK->isEnabled());
    dialog.memMessage->setPlainText(QStringLiteral("x"));
    EXPECT_TRUE(dialog.btnOK->isEnabled());
    dialog.memMessage->clear();
    EXPECT_FALSE(dialog.btnOK->isEnabled());

    // Head and tail together hold 10 + (limit - 11) characters, one short of the limit, so exactly
    // one more character fits.
    const QString head(10, QLatin1Char('a'));
    const QString tail(kMaxUserMessageLength - 11, QLatin1Char('z'));
    const struct {
        const char* what;
        QString start;
        int at; // where the cursor stands for the insertion
        QString inserted;
        QString expected;
    } kCases[] = {
        {"whole text too long", {}, 0, QString(kMaxUserMessageLength + 1, 'y'), QString(kMaxUserMessageLength, 'y')},
        {"at the limit", {}, 0, QString(kMaxUserMessageLength, 'y'), QString(kMaxUserMessageLength, 'y')},
        {"typed inside a nearly full text", head + tail, 10, QStringLiteral("bc"), head + 'b' + tail},
        {"pasted at the end of a full text", head + tail + 'q', kMaxUserMessageLength, QStringLiteral("more"),
         head + tail + 'q'},
    };
    // Too long an insertion loses its own end, not the text behind the cursor. With one place
    // free, "bc" inserted at position 10 leaves 'b' between head and tail and drops 'c'. In a text
    // already full, nothing of "more" gets in.
    for (const auto& c : kCases) {
        dialog.memMessage->setPlainText(c.start);
        QTextCursor cursor = dialog.memMessage->textCursor();
        cursor.setPosition(c.at);
        // textCursor() returns a copy, so a moved cursor has no effect on the editor until it is
        // set back.
        dialog.memMessage->setTextCursor(cursor);
        dialog.memMessage->insertPlainText(c.inserted);
        EXPECT_EQ(dialog.MessageText(), c.expected) << c.what;
    }

    dialog.memMessage->setPlainText(QStringLiteral("The server restarts at noon.\nPlease save your work."));
    dialog.dtDate->setDate(QDate(2030, 1, 2));
    dialog.dtTime->setTime(QTime(3, 4, 5));
    // Expiry() joins the two separate editors into one date and time, down to the seconds.
    EXPECT_EQ(dialog.Expiry(), QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5)));
    dialog.show();
    test::SaveShot(dialog, QStringLiteral("morwick-user-message-offscreen.png"), "user message");
}

// Each test gets its own database, test user and window on a real server. The window is not
// connected in SetUp; the tests open the page through OpenPage() once they have made the
// attachments they want listed.
class MorwickConnectedUsers : public testing::Test {
protected:
    void SetUp() override
    {
        // Without a server the result is empty and the skip leaves SetUp at once, so the database,
        // the user and the window stay null.
        m_server = test::FbTestServer::fromEnvironment();
        if (!m_server)
            GTEST_SKIP() << "No Firebird server for this run: TARNEL_TEST_FB_SERVER is not set";
        // The registry root is set through a free function rather than on the window, so it comes
        // before the window is constructed, and TearDown sets another one for whatever runs next.
        SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
        m_db = test::FbTestDatabase::createOnServer(*m_server);
        m_db->createProductSchema();
        m_user = std::make_unique<test::ServerTestUser>(*m_server, "CU", QStringLiteral("cu-pw"));
        window = std::make_unique<TfrmMorwick>();
        // The login is filled in directly and the prompt turned off, so connecting does not wait
        // for input. No user name is set here; the lists the tests expect show the window's own
        // attachment under SYSDBA.
        TTarnelDB& session = window->TarnelDB1();
        session.Login.Server = m_server->host;
        session.Login.Port = m_server->port;
        session.Login.Database = m_db->path();
        session.Login.Password = m_server->password;
        session.LoginPrompt = false;
    }
    void TearDown() override
    {
        // The window has to go first. Members are destroyed in reverse order of declaration, which
        // would otherwise remove the test user and the database while the window still held its
        // session. After a skipped SetUp the pointer is null and this does nothing.
        window.reset();
        SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
    }

    // "Connected users" chosen on the welcome page, then Next.
    void OpenPage()
    {
        // The radio button only makes the choice; Next then acts on it and enters the page. An
        // ASSERT needs a function returning void, hence the check on the active page here instead
        // of a returned result.
        window->rbOperations[7]->click();
        window->CommonNextClick();
        ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabConnectedUsers) << env.warnings.join('\n').toStdString();
    }

    // An attachment of the test user to the database, detached with the object.
    std::unique_ptr<platform::FbAttachment> AttachUser()
    {
        // The caller owns the attachment and its lifetime is what the page counts: keeping the
        // pointer keeps the user listed, resetting it takes one connection away.
        auto a = std::make_unique<platform::FbAttachment>();
        a->attach(m_user->login(*m_db));
        return a;
    }

    // A count read on a connection of its own.
    int64_t Count(const QString& sql)
    {
        // A separate connection sees only what the window has committed, so a count also proves
        // that the window's transaction was finished. It is local to this call and must not
        // linger, as it would add to the attachments listed by a later refresh.
        TFirebirdDBConnection c(nullptr, test::SettingsOf(m_db->login()));
        c.Connect();
        c.OpenQuery(sql);
        // A count query always returns one row, so the first field can be read without checking
        // for an empty result. It is read before the data set is closed.
        const int64_t n = c.GetDataSet().field(0).toInt64();
        c.GetDataSet().close();
        c.Commit();
        return n;
    }

    const QString& User() const { return m_user->name(); }

    // Declared ahead of the window, so the environment and the dialog recorder exist before it and
    // are still there when it is destroyed.
    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
    std::unique_ptr<TfrmMorwick> window;

private:
    std::optional<test::FbTestServer> m_server;
    std::unique_ptr<test::FbTestDatabase> m_db;
    std::unique_ptr<test::ServerTestUser> m_user;

protected:
    // The tests are classes derived from this fixture and cannot reach its private members; this
    // lends them the database without letting them replace it. It is valid only once SetUp has got
    // past the server check.
    test::FbTestDatabase& Db() { return *m_db; }
};

TEST_F(MorwickConnectedUsers, OneRowPerUserCountingAttachmentsAndTheSelectionKept)
{
    // With the window's own, three attachments of SYSDBA and one of the test user.
    platform::FbAttachment a1, a2;
    a1.attach(Db().login());
    a2.attach(Db().login());
    auto u1 = AttachUser();
    // Opened after the attachments are made, since the list is read on entering the page.
    OpenPage();
    QTreeWidget* list = window->lstConnectedUsers;
    EXPECT_EQ(Rows(list), (std::vector<QStringList>{{"SYSDBA", "Connected", "3"}, {User(), "Connected", "1"}}));
    const QString four = QStringLiteral("There are currently 4 user(s) connected to the database");
    // The number in the subtitle is the sum of the attachments, not the number of rows: 3 + 1
    // gives 4 although two users are listed.
    EXPECT_EQ(window->lblSubtitle->text(), four);
    EXPECT_EQ(window->PageSubtitle(TfrmMorwick::wtabConnectedUsers), four);
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Connected Users"));

    // The list in place of the hidden button panel; the operation ends on this page.
    EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("User"));
    EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("Status"));
    EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("Connections"));
    EXPECT_EQ(list->columnWidth(0), 250);
    EXPECT_EQ(list->columnWidth(2), 100);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    // The window has not been shown yet, so isVisible() would be false for every child.
    // isVisibleTo() tells whether the child would appear if the window did.
    EXPECT_FALSE(window->pnlUserButtons->isVisibleTo(window.get()));
    EXPECT_EQ(window->btnSendMessage->text(), QStringLiteral("&Send Message to users"));
    EXPECT_EQ(window->btnLogoff->text(), QStringLiteral("&Disconnect users"));
    EXPECT_EQ(window->btnRefreshUsers->text(), QStringLiteral("&Refresh"));
    EXPECT_TRUE(window->btnFinish->isVisibleTo(window.get()));
    EXPECT_FALSE(window->btnNext->isEnabled());

    // Nothing was selected before: the first row is. The buttons follow the selection.
    EXPECT_EQ(SelectedNames(list), QStringList{"SYSDBA"});
    EXPECT_TRUE(window->btnSendMessage->isEnabled());
    list->clearSelection();
    EXPECT_FALSE(window->btnSendMessage->isEnabled());
    EXPECT_FALSE(window->btnLogoff->isEnabled());

    window->show();
    // Row 1 is the test user, so the refresh below starts from a selection other than the default
    // first row.
    list->setCurrentItem(list->topLevelItem(1));
    test::SaveShot(*window, QStringLiteral("morwick-connected-users-offscreen.png"), "connected users");

    // A user still listed stays selected; a user gone leaves the selection at its place (the last row).
    auto u2 = AttachUser();
    window->RefreshConnectedUsers();
    EXPECT_EQ(Rows(list), (std::vector<QStringList>{{"SYSDBA", "Connected", "3"}, {User(), "Connected", "2"}}));
    EXPECT_EQ(SelectedNames(list), QStringList{User()});
    EXPECT_EQ(window->lblSubtitle->text(), QStringLiteral("There are currently 5 user(s) connected to the database"));
    // Both attachments have to end before the user drops out of the list. The selected row 1 then
    // no longer exists, and the selection moves to row 0, the only one left.
    u1.reset();
    u2.reset();
    window->RefreshConnectedUsers();
    EXPECT_EQ(Rows(list), (std::vector<QStringList>{{"SYSDBA", "Connected", "3"}}));
    EXPECT_EQ(SelectedNames(list), QStringList{"SYSDBA"});
    EXPECT_EQ(window->lblSubtitle->text(), QStringLiteral("There are currently 3 user(s) connected to the database"));

    // Entering the page again lists afresh.
    a2.detach();
    // The operation chosen on the welcome page is still set, so Next alone leads back here. With
    // a2 detached, SYSDBA is down from three attachments to two: the window's and a1.
    window->CommonBackClick();
    window->CommonNextClick();
    EXPECT_EQ(Rows(list), (std::vector<QStringList>{{"SYSDBA", "Connected", "2"}}));
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_TRUE(dialogs.databaseErrors.isEmpty()) << dialogs.databaseErrors.join('\n').toStdString();
}

TEST_F(MorwickConnectedUsers, AMessageGoesToEveryListedUserWithTheExpiryPicked)
{
    auto u1 = AttachUser();
    OpenPage();
    // Only one row selected: the message still goes to every listed user.
    window->lstConnectedUsers->setCurrentItem(window->lstConnectedUsers->topLevelItem(1));

    // Each queued answer serves one dialog, in order. It receives the open dialog, fills it in as
    // a user would and returns the result the dialog closes with.
    dialogs.dialogAnswers.push_back([](QDialog* d) {
        auto* dialog = qobject_cast<TfrmUserMessage*>(d);
        EXPECT_NE(dialog, nullptr);
        dialog->memMessage->setPlainText(QStringLiteral("not sent"));
        return int(QDialog::Rejected);
    });
    // Called directly here and through the button further down, which also shows that the button
    // is connected to this method.
    window->btnSendMessageClick();
    EXPECT_EQ(Count("select count(*) from USER_MESSAGES"), 0);

    dialogs.dialogAnswers.push_back([](QDialog* d) {
        auto* dialog = qobject_cast<TfrmUserMessage*>(d);
        // The apostrophe would end an SQL string literal early if the text were pasted into the
        // statement as it is. The query below doubles it for that reason.
        dialog->memMessage->setPlainText(QStringLiteral("Restart at noon, O'Brien"));
        dialog->dtDate->setDate(QDate(2030, 1, 2));
        dialog->dtTime->setTime(QTime(3, 4, 5));
        return int(QDialog::Accepted);
    });
    window->btnSendMessage->click();
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_TRUE(dialogs.databaseErrors.isEmpty()) << dialogs.databaseErrors.join('\n').toStdString();
    EXPECT_EQ(dialogs.dialogTitles, (QStringList{"Send message to users", "Send message to users"}));
    // Two rows in total and one for each name below: together they rule out a user left out, one
    // served twice and a row for anyone else.
    EXPECT_EQ(Count("select count(*) from USER_MESSAGES"), 2);
    for (const QString& user : {QStringLiteral("SYSDBA"), User()})
        EXPECT_EQ(Count(QStringLiteral("select count(*) from USER_MESSAGES where USER_NAME = '%1' and "
                                       "MSG = 'Restart at noon, O''Brien' and EXPIRY_DATE = '2030-01-02 03:04:05'")
                            .arg(user)),
                  1)
            << user.toStdString();
}

TEST_F(MorwickConnectedUsers, LogOffAsksThenRequestsTheSelectedUsersOnceAndClearsTheTable)
{
    auto u1 = AttachUser();
    OpenPage();
    QTreeWidget* list = window->lstConnectedUsers;
    // Checked first because first() must not be called on an empty list.
    ASSERT_EQ(list->findItems(User(), Qt::MatchExactly).size(), 1);
    list->setCurrentItem(list->findItems(User(), Qt::MatchExactly).first());
    ASSERT_EQ(SelectedNames(list), QStringList{User()});
    // A request for this user is already in the table, so the log-off must cope with it and still
    // leave a single row for the name.
    Db().exec({QStringLiteral("insert into USER_LOGOFF (USER_NAME) values ('%1')").arg(User())});

    // The user's client sees the request while the window waits, and leaves.
    int64_t rows = -1, userRows = -1;
    // Runs where the window would wait for clients to leave. The counts use another connection, so
    // the request must already be committed by then; dropping u1 afterwards plays the client that
    // obeys it.
    window->LogOffPause = [&] {
        rows = Count("select count(*) from USER_LOGOFF");
        userRows = Count(QStringLiteral("select count(*) from USER_LOGOFF where USER_NAME = '%1'").arg(User()));
        u1.reset();
    };
    // One answer per question: the first click is refused, the second confirmed.
    dialogs.answers = {false, true};
    window->btnLogoffClick();
    EXPECT_EQ(rows, -1);
    // The refusal changed nothing: the row inserted above is still the only one.
    EXPECT_EQ(Count("select count(*) from USER_LOGOFF"), 1);
    window->btnLogoff->click();
    EXPECT_EQ(dialogs.questions, (QStringList(2, "Are you sure you want to logoff the selected users?")));
    // Still one row during the wait, so the existing request was not doubled.
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(userRows, 1);
    EXPECT_EQ(Count("select count(*) from USER_LOGOFF"), 0);
    // No refresh is called here; the log-off itself lists the users again after the pause, and
    // only the window's own attachment remains.
    EXPECT_EQ(Rows(list), (std::vector<QStringList>{{"SYSDBA", "Connected", "1"}}));
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_TRUE(dialogs.databaseErrors.isEmpty()) << dialogs.databaseErrors.join('\n').toStdString();
}

// A request refused half way shows the database's error and leaves nothing behind, not even after the next
// refresh commits.
TEST_F(MorwickConnectedUsers, ARefusedRequestShowsTheErrorAndLeavesNothingBehind)
{
    auto u1 = AttachUser();
    // The second user's rows are refused; SYSDBA's, written first, would be half of the request.
    Db().exec(
        {QStringLiteral("alter table USER_MESSAGES add constraint TNL_NO_MSG check (USER_NAME <> '%1')").arg(User()),
         QStringLiteral("alter table USER_LOGOFF add constraint TNL_NO_LOGOFF check (USER_NAME <> '%1')").arg(User())});
    OpenPage();
    // Log-off applies to the selected users only, so SYSDBA must be selected too for one row to be
    // accepted before the other is refused.
    window->lstConnectedUsers->selectAll();
    ASSERT_EQ(SelectedNames(window->lstConnectedUsers).size(), 2);

    dialogs.dialogAnswers.push_back([](QDialog* d) {
        qobject_cast<TfrmUserMessage*>(d)->memMessage->setPlainText(QStringLiteral("half"));
        return int(QDialog::Accepted);
    });
    window->btnSendMessage->click();
    ASSERT_EQ(dialogs.databaseErrors.size(), 1);
    // The constraint's name in the error text shows which of the two requests was refused and that
    // the server's own message reached the user.
    EXPECT_TRUE(dialogs.databaseErrors[0].contains("TNL_NO_MSG")) << dialogs.databaseErrors[0].toStdString();

    // An empty pause keeps the test from waiting should the log-off get that far.
    window->LogOffPause = [] {};
    dialogs.answers = {true};
    window->btnLogoff->click();
    // The recorder keeps the earlier error, so the second one is at index 1.
    ASSERT_EQ(dialogs.databaseErrors.size(), 2);
    EXPECT_TRUE(dialogs.databaseErrors[1].contains("TNL_NO_LOGOFF")) << dialogs.databaseErrors[1].toStdString();

    // This must come before the counts. A row left pending in the window's transaction would be
    // invisible to the counting connection; the refresh commits it, and the count would then be 1
    // instead of 0.
    window->RefreshConnectedUsers();
    EXPECT_EQ(Count("select count(*) from USER_MESSAGES"), 0);
    EXPECT_EQ(Count("select count(*) from USER_LOGOFF"), 0);
}

} // namespace
