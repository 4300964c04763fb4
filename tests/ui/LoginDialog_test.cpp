/*
 * Fills in and closes the login dialog from code, then checks what it leaves in the session and in
 * the registry. A lambda is set up for the next modal dialog before that dialog opens; it works
 * the fields and has to close it, because the call that shows it returns only then. The values OK
 * writes under the login key are what the next dialog starts from, so several tests write them
 * first to play an earlier run. The later tests take the recent-entry combo box by itself and
 * compare its list with the numbered items it stores. The tests count on a registry that starts
 * out empty.
 */
#include "TNL_frmDBLoginU.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Registry.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.UI.RegistryComboBox.h"
#include "UiTestSupport.h"
#include "ui_TNL_frmDBLoginU.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

using namespace tarnel;

namespace {

// Relative to RegistryRoot(): the RegRead and RegWrite helpers take it as it is, while the store
// and the combo box need the root put in front.
const QString kLogin = QStringLiteral("Common\\Login");

class LoginDialogTest : public ::testing::Test {
protected:
    // A server is named by default, so tests of the operating-system user have to empty it first.
    LoginDialogTest()
    {
        session.Login.Server = QStringLiteral("dbhost");
        session.Login.Username = QStringLiteral("SYSDBA");
        session.OnStatus = [this](TTarnelDB*, const QString& text) { statuses << text; };
        // The hooks are static and outlast a test, and one test sets lambdas that refer to its own
        // locals. Clearing both here keeps a later test of this fixture from calling into
        // variables that are gone.
        TfrmTNLDBLogin::ChooseFileHook() = nullptr;
        TfrmTNLDBLogin::InformationHook() = nullptr;
    }

    // Shows the dialog for the session; act looks at it and closes it.
    bool Run(std::function<void(TfrmTNLDBLogin&)> act)
    {
        // The answer has to be in place first, as ShowLoginDialog does not return before the
        // dialog is closed. Run passes on its result: true after OK, false after Cancel.
        test::AnswerNextModal<TfrmTNLDBLogin>(std::move(act));
        return TfrmTNLDBLogin::ShowLoginDialog(session, QString());
    }

    static QStringList LoginValueNames()
    {
        // A key that does not exist gives an empty list, the same as a key without values. The
        // names come in the order they were written, which the test of OK relies on.
        return platform::RegistryStore::CurrentUser().valueNames(RegistryRoot() + kLogin).value_or(QStringList());
    }

    test::UiTestEnvironment env;
    TTarnelDB session;
    QStringList statuses;
};

TEST_F(LoginDialogTest, OkIsEnabledByTheGroupsAuthenticationAndTexts)
{
    // Only visible groups count. Without the database group an empty database is no obstacle, and
    // without the user group neither the name nor the password is asked for. One character of
    // password is enough. The operating-system user needs no name or password but still a
    // database.
    const struct {
        const char* name;
        unsigned groups;
        bool windows;
        const char* user;
        const char* password;
        const char* database;
        bool ok;
    } kCases[] = {
        {"user but no password", kAllLoginGroups, false, "SYSDBA", "", "/db/x.fdb", false},
        {"one password character", kAllLoginGroups, false, "SYSDBA", "m", "/db/x.fdb", true},
        {"no user name", kAllLoginGroups, false, "", "pw", "/db/x.fdb", false},
        {"no database", kAllLoginGroups, false, "SYSDBA", "pw", "", false},
        {"hidden database group", vlgUser | vlgServer, false, "SYSDBA", "pw", "", true},
        {"hidden user group", vlgDatabase | vlgServer, false, "", "", "/db/x.fdb", true},
        {"operating-system user", kAllLoginGroups, true, "", "", "/db/x.fdb", true},
        {"operating-system user needs a database", kAllLoginGroups, true, "", "", "", false},
    };
    for (const auto& c : kCases) {
        session.VisibleLoginGroups = c.groups;
        // The operating-system user can be chosen only while no server is named.
        session.Login.Server = c.windows ? QString() : QStringLiteral("dbhost");
        // Starts as the opposite of what is expected, so a case in which the lambda never reaches
        // the button fails instead of passing by chance.
        bool enabled = !c.ok;
        Run([&](TfrmTNLDBLogin& d) {
            auto& u = d.ui();
            if (c.windows) {
                ASSERT_TRUE(u.rbWindowsAuth->isEnabled()) << c.name;
                u.rbWindowsAuth->click();
            }
            u.edtUserName->setEditText(QString::fromLatin1(c.user));
            u.edtPassword->setText(QString::fromLatin1(c.password));
            u.edtDatabase->setEditText(QString::fromLatin1(c.database));
            enabled = u.btnOk->isEnabled();
            // Rejecting stores nothing, so no case finds the texts of the one before it.
            d.reject();
        });
        EXPECT_EQ(enabled, c.ok) << c.name;
    }
}

TEST_F(LoginDialogTest, OkSetsTheSessionAndWritesTheEightValuesInOrder)
{
    session.Login.Server = QStringLiteral("dbhost");
    const bool ok = Run([](TfrmTNLDBLogin& d) {
        auto& u = d.ui();
        u.edtUserName->setEditText("TNL_ALICE");
        u.edtPassword->setText("secret");
        u.edtDatabase->setEditText("/srv/db/tnl.fdb");
        u.cbCharSet->setCurrentText("WIN1252");
        u.edtServer->setEditText("db.local");
        u.edtPort->setValue(3055);
        u.chkSavePassword->setChecked(true);
        u.btnOk->click();
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(session.Login.Username, "TNL_ALICE");
    EXPECT_EQ(session.Login.Password, "secret");
    EXPECT_EQ(session.Login.Database, "/srv/db/tnl.fdb");
    EXPECT_EQ(session.Login.CharSet, "WIN1252");
    EXPECT_EQ(session.Login.Server, "db.local");
    EXPECT_EQ(session.Login.Port, 3055);
    EXPECT_TRUE(session.SavePassword);
    // One status only: the dialog collects the login, and connecting is left to the session.
    EXPECT_EQ(statuses, QStringList({"Authenticating..."}));

    // The order is part of the check. The password is kept under "CheckSum", and "Save" holds the
    // check box.
    EXPECT_EQ(LoginValueNames(), QStringList({"CheckSum", "Username", "Database Name", "lc_ctype", "Server Name",
                                              "Port", "WindowsAuth", "Save"}));
    EXPECT_EQ(RegReadString(kLogin, "Port", ""), "3055");
    // The default is the opposite of the value expected, so a missing value fails here too.
    EXPECT_FALSE(RegReadBool(kLogin, "WindowsAuth", true));
    const QString stored = RegReadString(kLogin, "CheckSum", "");
    EXPECT_NE(stored, "secret") << "the saved password is never stored in the clear";
    // Reading it back with LoginKey() shows that the stored text is the password encrypted, not
    // merely some other text.
    EXPECT_EQ(RegReadEncryptedString(kLogin, "CheckSum", LoginKey(), ""), "secret");

    // The next dialog offers what was remembered.
    Run([](TfrmTNLDBLogin& d) {
        auto& u = d.ui();
        EXPECT_EQ(u.edtUserName->currentText(), "TNL_ALICE");
        EXPECT_EQ(u.edtDatabase->currentText(), "/srv/db/tnl.fdb");
        EXPECT_EQ(u.edtServer->currentText(), "db.local");
        EXPECT_EQ(u.cbCharSet->currentText(), "WIN1252");
        EXPECT_EQ(u.edtPort->value(), 3055);
        // The password was saved, yet the dialog does not fill it in; the user's next step is to
        // type it, which is why the focus belongs there.
        EXPECT_TRUE(u.edtPassword->text().isEmpty());
        // Where the dialog did not become the active window no field can have the focus, so the
        // check counts only for an active one.
        EXPECT_TRUE(u.edtPassword->hasFocus() || !d.isActiveWindow());
        d.reject();
    });
}

TEST_F(LoginDialogTest, UncheckedSavePasswordStoresAnEmptyCheckSumEvenWhenHidden)
{
    // Taking the field out of the set hides the check box, but its state still decides whether the
    // password is stored.
    session.EnabledLoginFields = kAllLoginFields & ~elfSavePass;
    Run([](TfrmTNLDBLogin& d) {
        auto& u = d.ui();
        EXPECT_TRUE(u.chkSavePassword->isHidden());
        u.chkSavePassword->setChecked(false);
        u.edtUserName->setEditText("SYSDBA");
        u.edtPassword->setText("secret");
        u.edtDatabase->setEditText("/srv/db/tnl.fdb");
        u.btnOk->click();
    });
    EXPECT_TRUE(RegValueExists(kLogin, "CheckSum"));
    // With "x" as the default, an empty result means a stored empty text and not a missing value.
    EXPECT_EQ(RegReadString(kLogin, "CheckSum", "x"), "");
    EXPECT_FALSE(session.SavePassword);
}

TEST_F(LoginDialogTest, CancelWritesNothingAndSaysSo)
{
    const QString before = session.Login.Username;
    EXPECT_FALSE(Run([](TfrmTNLDBLogin& d) {
        // Gives Cancel a change to throw away; without it the comparison of the user name below
        // would prove nothing.
        d.ui().edtUserName->setEditText("SOMEONE");
        d.ui().btnCancel->click();
    }));
    EXPECT_EQ(session.Login.Username, before);
    EXPECT_EQ(statuses, QStringList({"Authenticating...", "Connection cancelled"}));
    EXPECT_TRUE(LoginValueNames().isEmpty());
}

TEST_F(LoginDialogTest, OperatingSystemUserIsOfferedOnlyForALocalDatabaseAndEmptiesTheLogin)
{
    // An empty server name stands for a database on this computer.
    session.Login.Server.clear();
    session.Login.Password = QStringLiteral("old");
    ASSERT_TRUE(Run([](TfrmTNLDBLogin& d) {
        auto& u = d.ui();
        ASSERT_TRUE(u.rbWindowsAuth->isEnabled());
        u.edtServer->setEditText("db.remote");
        EXPECT_FALSE(u.rbWindowsAuth->isEnabled()) << "a server needs a Firebird login";
        u.edtServer->setEditText("");
        u.rbWindowsAuth->click();
        EXPECT_FALSE(u.edtUserName->isEnabled());
        EXPECT_FALSE(u.edtPassword->isEnabled());
        EXPECT_FALSE(u.chkSavePassword->isEnabled());
        // Typing a server takes the choice back to a Firebird login.
        u.edtServer->setEditText("db.remote");
        EXPECT_TRUE(u.rbFirebirdAuth->isChecked());
        u.edtServer->setEditText("");
        // Clicked a second time because typing a server undid the first choice, and emptying the
        // server again does not bring it back.
        u.rbWindowsAuth->click();
        u.edtDatabase->setEditText("/srv/db/tnl.fdb");
        ASSERT_TRUE(u.btnOk->isEnabled());
        u.btnOk->click();
    }));
    // The session came in with SYSDBA and "old"; choosing the operating-system user clears both
    // rather than leaving a login that is not used.
    EXPECT_TRUE(session.Login.Username.isEmpty());
    EXPECT_TRUE(session.Login.Password.isEmpty());
    EXPECT_TRUE(RegReadBool(kLogin, "WindowsAuth", false));

    // Remembered, but not offered once the remembered server is a remote one.
    RegWriteString(kLogin, "Server Name", "db.remote");
    Run([](TfrmTNLDBLogin& d) {
        EXPECT_FALSE(d.ui().rbWindowsAuth->isEnabled());
        EXPECT_TRUE(d.ui().rbFirebirdAuth->isChecked());
        d.reject();
    });
    // The server is emptied again as well, which leaves the missing field flag as the only reason
    // for the choice to be disabled.
    session.EnabledLoginFields = kAllLoginFields & ~elfWindowsAuth;
    RegWriteString(kLogin, "Server Name", "");
    Run([](TfrmTNLDBLogin& d) {
        EXPECT_FALSE(d.ui().rbWindowsAuth->isEnabled());
        d.reject();
    });
}

TEST_F(LoginDialogTest, HiddenUserGroupKeepsTheSessionPassword)
{
    session.VisibleLoginGroups = vlgDatabase | vlgServer;
    // The dialog's hidden password box is not filled in by the test, so OK must not copy its text
    // over the password the session already has.
    session.Login.Password = QStringLiteral("kept");
    ASSERT_TRUE(Run([](TfrmTNLDBLogin& d) {
        EXPECT_TRUE(d.ui().gbUser->isHidden());
        d.ui().edtDatabase->setEditText("/srv/db/tnl.fdb");
        d.ui().btnOk->click();
    }));
    EXPECT_EQ(session.Login.Password, "kept");
}

TEST_F(LoginDialogTest, FieldsFollowTheSessionsSets)
{
    RegWriteString(kLogin, "lc_ctype", "KLINGON");
    // Fields outside the set react differently: the character set is hidden, while the server and
    // the user name stay visible but disabled.
    session.EnabledLoginFields = kAllLoginFields & ~(elfCharSet | elfServer | elfUsername);
    RegWriteString(kLogin, "Username", "FROM_REGISTRY");
    // Decides for each field whether the registry or the session supplies its text. The two user
    // names differ to show which one won: without rlfUsername it is the session's. No database
    // name is stored here, so that field falls back to the default.
    session.RegistryLoginFields = kAllLoginFields & ~rlfUsername;
    session.Login.Username = QStringLiteral("FROM_SESSION");
    Run([](TfrmTNLDBLogin& d) {
        auto& u = d.ui();
        EXPECT_EQ(u.cbCharSet->currentText(), "NONE") << "a stored set not in the list selects NONE";
        EXPECT_TRUE(u.cbCharSet->isHidden());
        EXPECT_FALSE(u.edtServer->isEnabled());
        EXPECT_FALSE(u.edtUserName->isEnabled());
        EXPECT_EQ(u.edtUserName->currentText(), "FROM_SESSION");
        EXPECT_EQ(u.edtDatabase->currentText(), DefaultLoginDatabase());
        d.reject();
    });
}

TEST_F(LoginDialogTest, TypedUserNamesBecomeUpperCase)
{
    Run([](TfrmTNLDBLogin& d) {
        auto* edit = d.ui().edtUserName->lineEdit();
        edit->clear();
        // Real key events are needed, sent to the combo box's inner line edit, since it is typing
        // that is converted. The digit and the underscore come through unchanged.
        QTest::keyClicks(edit, "tnl_alice9");
        EXPECT_EQ(d.ui().edtUserName->currentText(), "TNL_ALICE9");
        d.reject();
    });
}

TEST_F(LoginDialogTest, DatabaseFileIsChosenOnlyForALocalServer)
{
    QStringList informed;
    QStringList asked;
    // The two hooks take the place of the message and of the file dialog and record how each was
    // called. The file name is returned without an extension on purpose.
    TfrmTNLDBLogin::InformationHook() = [&](QWidget*, const QString& t) { informed << t; };
    TfrmTNLDBLogin::ChooseFileHook() = [&](QWidget*, const QString& start) {
        asked << start;
        return QStringLiteral("/srv/db/chosen");
    };
    const struct {
        const char* server;
        bool chooses;
    } kCases[] = {{"LOCALHOST", true}, {"127.0.0.2", true}, {"", true}, {"db.remote", false}};
    for (const auto& c : kCases) {
        informed.clear();
        asked.clear();
        QString database;
        Run([&](TfrmTNLDBLogin& d) {
            d.ui().edtServer->setEditText(QString::fromLatin1(c.server));
            d.ui().edtDatabase->setEditText("/start.fdb");
            d.ui().btnDatabase->click();
            database = d.ui().edtDatabase->currentText();
            d.reject();
        });
        EXPECT_EQ(asked.size(), c.chooses ? 1 : 0) << c.server;
        if (c.chooses) {
            // The choice starts from the text already in the field.
            EXPECT_EQ(asked.value(0), "/start.fdb");
            EXPECT_EQ(database, "/srv/db/chosen.fdb") << "the default extension is added";
        } else {
            ASSERT_EQ(informed.size(), 1);
            EXPECT_TRUE(informed[0].startsWith("You can only select a database file if you are connecting to the "
                                               "server locally(i.e. the server is running on this PC)."));
        }
    }
}

TEST_F(LoginDialogTest, TheSessionConnectsThroughTheInstalledDialog)
{
    auto db = test::FbTestDatabase::createEmbedded();
    db->createProductSchema();
    // Makes the session ask through this dialog. Connect opens it below, so the answer is set up
    // directly instead of through Run.
    InstallUIHooks();
    session.LoginPrompt = true;
    session.Login.Server.clear();
    test::AnswerNextModal<TfrmTNLDBLogin>([&](TfrmTNLDBLogin& d) {
        auto& u = d.ui();
        u.edtServer->setEditText("");
        u.edtDatabase->setEditText(db->path());
        u.rbWindowsAuth->click();
        u.btnOk->click();
    });
    ASSERT_TRUE(session.Connect());
    EXPECT_TRUE(session.GetConnected());
    EXPECT_FALSE(session.GetUserName().isEmpty()) << "the operating-system user";
    // The session belongs to the fixture and outlives db, which goes at the end of this body, so
    // the connection has to be closed by hand first.
    session.Disconnect();
    // The hook would otherwise stay set for the tests that run after this one.
    SetHourGlassHook(nullptr);
}

TEST_F(LoginDialogTest, ALongRememberedDatabaseKeepsTheDialogOnTheScreen)
{
    // 14 characters, then 7 times 31, then 8 make 239, which the assertion below keeps from
    // shrinking to a path that would fit anyway.
    const QString longPath =
        QStringLiteral("/srv/firebird/") + QStringLiteral("departments/network-operations/").repeated(7) + "ipam.fdb";
    ASSERT_GE(longPath.size(), 230);
    session.RegistryLoginFields = kAllLoginFields;
    // Stores the database as remembered, opens the dialog on it, makes every check and returns the
    // dialog's width. The short path goes through the same checks as the long one, so the two
    // widths can be compared.
    auto widthWith = [&](const QString& database) {
        // As an earlier run leaves it: the entry newest in the list and the value of "Database Name".
        RegWriteString(kLogin, QStringLiteral("Database Name"), database);
        TRegCombo remembered;
        // A combo box stores its list under its registry key followed by its object name. With
        // this name the entry lands in the list that the dialog's own database box reads.
        remembered.setObjectName(QStringLiteral("edtDatabase"));
        remembered.SetRegistryKey(RegistryRoot() + kLogin + QStringLiteral("\\Databases"));
        remembered.setEditText(database);
        remembered.SaveItems();

        // Built and shown directly, not through ShowLoginDialog: show() returns at once, so the
        // dialog can be measured here without a lambda.
        TfrmTNLDBLogin d;
        d.LoadFromSession(session);
        d.show();
        QApplication::processEvents();
        const QRect screen = d.screen()->availableGeometry();
        EXPECT_LE(d.frameGeometry().width(), screen.width());
        // mapTo turns each button's corner into dialog coordinates, and the whole rectangle has to
        // lie inside, not just the corner.
        for (QWidget* button : {static_cast<QWidget*>(d.ui().btnOk), static_cast<QWidget*>(d.ui().btnCancel)})
            EXPECT_TRUE(d.rect().contains(QRect(button->mapTo(&d, QPoint(0, 0)), button->size())))
                << button->objectName().toStdString();
        test::ExpectWholeTexts(d, "login");
        // The whole text where the field cannot show it: its tooltip, and the list's entry with its own.
        TRegCombo& box = *d.ui().edtDatabase;
        EXPECT_EQ(box.currentText(), database);
        EXPECT_EQ(box.toolTip(), database);
        EXPECT_EQ(box.itemText(0), database);
        EXPECT_EQ(box.itemData(0, Qt::ToolTipRole).toString(), database);
        box.showPopup();
        EXPECT_LE(box.view()->width(), screen.width());
        // Cutting in the middle keeps both the start of the path and the file name readable.
        EXPECT_EQ(box.view()->textElideMode(), Qt::ElideMiddle);
        box.hidePopup();
        if (database == longPath)
            test::SaveScreenshot(d, QStringLiteral("login-long-database.png"));
        return d.width();
    };
    const int shortWidth = widthWith(QStringLiteral("/srv/firebird/ipam.fdb"));
    // The short path ran first and is now the second entry, so the long one is the newest, which
    // the checks of item 0 require.
    EXPECT_EQ(widthWith(longPath), shortWidth) << "a long entry widens the dialog";
}

// --- the recent-entry combo box ------------------------------------------------------------------------------

class RegComboTest : public ::testing::Test {
protected:
    RegComboTest()
    {
        // The name is set before the key because the two together make the place the entries are
        // stored in.
        box.setObjectName("edtUserName");
        box.SetRegistryKey(QStringLiteral("\\Software\\Tarnel\\V3\\Common\\Login\\Users"));
    }
    void Enter(const QString& text)
    {
        box.setEditText(text);
        box.SaveItems();
    }
    // Reads the registry rather than the box, so the tests can tell what is stored from what is
    // merely shown. Entries run from Item(0), the newest, to one below Count; without a Count the
    // list is empty.
    QStringList Stored() const
    {
        auto& store = platform::RegistryStore::CurrentUser();
        QStringList items;
        const auto count = store.readValue(box.FullKey(), "Count");
        for (uint32_t i = 0; count && i < count->dword; ++i)
            items << store.readValue(box.FullKey(), QStringLiteral("Item(%1)").arg(i))->text;
        return items;
    }

    test::UiTestEnvironment env;
    TRegCombo box;
};

TEST_F(RegComboTest, KeepsTenEntriesNewestFirstWithoutDuplicates)
{
    EXPECT_EQ(box.FullKey(), "\\Software\\Tarnel\\V3\\Common\\Login\\Users\\edtUserName");
    // U0 to U9 fill the list exactly, so the next new entry has to push out the oldest, U0.
    for (int i = 0; i < 10; ++i)
        Enter(QStringLiteral("U%1").arg(i));
    EXPECT_EQ(Stored().size(), 10);
    Enter("NEW");
    QStringList expected{"NEW", "U9", "U8", "U7", "U6", "U5", "U4", "U3", "U2", "U1"};
    EXPECT_EQ(box.Items(), expected);
    EXPECT_EQ(Stored(), expected);

    // An entry already in the list moves to the front, and nothing is pushed out.
    Enter("U5");
    expected = QStringList{"U5", "NEW", "U9", "U8", "U7", "U6", "U4", "U3", "U2", "U1"};
    EXPECT_EQ(Stored(), expected);
    // "u5" differs from "U5" and so counts as new: both stay, and U1 at the end drops out to keep
    // the list at ten.
    Enter("u5"); // letter case counts
    EXPECT_EQ(Stored().first(), "u5");
    EXPECT_EQ(Stored().size(), 10);

    // A new box under the same key shows the newest entry.
    TRegCombo other;
    other.setObjectName("edtUserName");
    other.SetRegistryKey(box.RegistryKey());
    EXPECT_EQ(other.currentText(), "u5");
    EXPECT_EQ(other.count(), 10);
}

TEST_F(RegComboTest, F11EmptiesTheListAndTheRegistryFollowsOnlyWhenSaved)
{
    Enter("A");
    Enter("B");
    box.setEditText("C");
    // F11 empties the list in the box but keeps the text being edited. The stored B and A stay
    // until the next save, which writes the list as it then is: the current text alone.
    QTest::keyClick(&box, Qt::Key_F11);
    EXPECT_EQ(box.count(), 0);
    EXPECT_EQ(box.currentText(), "C");
    EXPECT_EQ(Stored(), QStringList({"B", "A"}));
    box.SaveItems();
    EXPECT_EQ(Stored(), QStringList({"C"}));
}

TEST_F(RegComboTest, LeavingTheBoxRemembersItsText)
{
    QWidget window;
    // The box becomes a child before the window is shown, so it is shown along with it and can
    // take the focus.
    box.setParent(&window);
    QLineEdit other(&window);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    box.setFocus();
    box.setEditText("TYPED");
    // Moving the focus away is what saves here; SaveItems is not called.
    other.setFocus();
    EXPECT_EQ(Stored(), QStringList({"TYPED"}));
    // A window deletes its children when it is destroyed, and box is a member of the fixture, not
    // a heap object. It has to leave the window before the window goes.
    box.setParent(nullptr);
}

TEST_F(RegComboTest, MaxItemsTrimsTheOldest)
{
    for (const char* t : {"A", "B", "C", "D"})
        Enter(t);
    // The list is D, C, B, A at this point. Lowering the limit cuts it at once, from the old end.
    box.SetMaxItems(2);
    EXPECT_EQ(box.Items(), QStringList({"D", "C"}));
}

TEST_F(RegComboTest, AnUnwritableRegistryIsReportedWithItsReason)
{
    // A folder where the registry file should be: nothing can be written there.
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("registry.reg");
    platform::RegistryStore::SetCurrentUserPath(dir.filePath("registry.reg"));
    box.setEditText("X");
    // Caught by hand because the text matters as well as the type: the reason has to follow in the
    // brackets.
    try {
        box.SaveItems();
        FAIL() << "the write must fail";
    } catch (const ETarnelError& e) {
        EXPECT_TRUE(e.message().startsWith("Unable to write to registry (")) << e.message().toStdString();
    }
}

} // namespace
