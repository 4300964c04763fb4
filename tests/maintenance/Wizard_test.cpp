// The wizard window: the operations and how each connects, the page routing, cancelling and closing, the log
// page, the stored settings of the pages and the list selection helper.
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
#include "TNL_frmAboutU.h"
#include "TNL_frmDBLoginU.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Registry.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.UI.Listview.h"
#include "TcpRelay.h"
#include "ui_TNL_frmDBLoginU.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTextEdit>
#include <QTreeWidget>

using namespace tarnel;
using test::MorwickDialogRecorder;

namespace {

// Drives the wizard window through its own buttons and step methods and checks the page, labels
// and session state that follow. The fixture points the registry at a root of its own for the
// length of a test, so stored settings stay apart from the usual ones. Warnings collect in env,
// while dialogs records questions and database errors and supplies the answers, so a test fills in
// its answers before the click that asks. The usual path is to choose an operation, go Next, which
// connects where the operation needs it, and then compare the page and the connection label. The
// list selection test at the end needs none of this and runs without the fixture.
class MorwickWizard : public testing::Test {
protected:
    void SetUp() override { SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot)); }
    // Runs after the windows local to a test are destroyed, so anything they store on the way out
    // still goes to the test root.
    void TearDown() override { SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\")); }

    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
};

TEST_F(MorwickWizard, ElevenOperationsWithTheirConnectionRulesAndTexts)
{
    using C = TMorwickConnect;
    // One row for each operation, in the order of the tags. A null logTitle stands for an
    // operation without a title for the log page, as with tags 8 and 9.
    const struct {
        int tag;
        const char* caption;
        C connect;
        const char* logTitle;
        bool cancellable;
    } expected[] = {
        {1, "Backup database", C::Database, "Backing up database", false},
        {2, "Restore database", C::ServerOnly, "Restoring Database", false},
        {3, "View Firebird server logs", C::ServerOnly, "Server Log", true},
        {4, "View Firebird database statistics", C::Database, "Database Statistics", true},
        {5, "Sweep database", C::DatabaseAsSYSDBA, "Sweeping Database", true},
        {6, "Shutdown database", C::DatabaseAsSYSDBA, "Shutting down database", false},
        {7, "Restart database", C::DatabaseAsSYSDBA, "Restarting database", false},
        {8, "Connected users", C::Database, nullptr, false},
        {9, "Manage database aliases", C::None, nullptr, false},
        {10, "Recompute database index selectivity", C::Database, "Recalculating database indexes", false},
        {11, "Import FB1 users to FB2 server", C::None, "Importing Firebird 1.x security database", true},
    };
    // Fatal on purpose: with another number of operations the lookups by tag below would say
    // little.
    ASSERT_EQ(MorwickOperations().size(), std::size(expected));
    for (const auto& e : expected) {
        const TMorwickOperation& op = MorwickOperation(e.tag);
        EXPECT_STREQ(op.Caption, e.caption);
        EXPECT_EQ(op.Connect, e.connect) << e.caption;
        // Compared as QString because the title may be null: fromLatin1 makes a null string of it,
        // and that equals an empty one.
        EXPECT_EQ(QString::fromLatin1(op.LogTitle), QString::fromLatin1(e.logTitle)) << e.caption;
        EXPECT_EQ(op.Cancellable, e.cancellable) << e.caption;
        EXPECT_FALSE(OperationDescription(e.tag).isEmpty());
    }
    // The blank at the end belongs to the text and is checked with it.
    EXPECT_TRUE(OperationDescription(2).endsWith(QLatin1String("disappears. ")));
    // Tags start at 1, so 0 gets the text for no operation.
    EXPECT_EQ(OperationDescription(0), QStringLiteral("No operation"));

    TfrmMorwick window;
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Selvaran"));
    // At least 600 by 451, more where the layouts need it.
    EXPECT_EQ(window.minimumWidth(), 600);
    EXPECT_GE(window.minimumHeight(), 451);
    EXPECT_EQ(window.ActivePage(), TfrmMorwick::wtabWelcome);
    EXPECT_TRUE(window.rbOperations[0]->isChecked());
    EXPECT_EQ(window.lblDescriptionCaption->text(), QStringLiteral("Backup database"));
    EXPECT_EQ(window.lblConnection->text(), QStringLiteral("Not Connected"));
    EXPECT_FALSE(window.btnDisconnect->isEnabled());
    EXPECT_FALSE(window.btnBack->isEnabled());
    // The same button has another task on later pages, where it leads back to this first page.
    EXPECT_EQ(window.btnStart->text(), QStringLiteral("&About"));
    EXPECT_TRUE(window.urlOpenBackupScript->isEnabled());
    // Start on the welcome page is the about box.
    QString aboutText;
    // The answer is set up before the click, because a modal dialog holds the click until it is
    // closed. The title is copied out while the dialog still exists.
    test::AnswerNextModal<TfrmAbout>([&](TfrmAbout& about) {
        aboutText = about.windowTitle();
        about.reject();
    });
    window.btnStart->click();
    EXPECT_EQ(aboutText, QStringLiteral("About Selvaran")) << env.warnings.join(QLatin1Char(10)).toStdString();

    // Radio buttons count from 0 and operations from 1, so button 1 selects operation 2.
    window.rbOperations[1]->click();
    EXPECT_EQ(window.SelectedOperation(), 2);
    EXPECT_EQ(window.memDescription->toPlainText(), OperationDescription(2));
    EXPECT_FALSE(window.urlOpenBackupScript->isEnabled());
}

// "Open backup script" looks like a link only while it is one: drawn in the link colour only then.
TEST_F(MorwickWizard, OpenBackupScriptLooksDisabledWhileItIs)
{
    TfrmMorwick window;
    window.show();
    // Counts the pixels of the label that have the link colour. Pending events run first, so that
    // a change of state has reached the widget before it is drawn.
    const auto linkPixels = [&] {
        QApplication::processEvents();
        const QImage shot = window.urlOpenBackupScript->grab().toImage();
        // Taken from the active group even while the label is disabled, so every count measures
        // against the link colour and not against a disabled shade.
        const QColor link = window.urlOpenBackupScript->palette().color(QPalette::Active, QPalette::Link);
        int count = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                // Two conditions, because antialiasing mixes the text with its background. Pure
                // blue (0, 0, 255) has a difference of 255 and hue 240; a grey such as (120, 120,
                // 120) has a difference of 0 and so fails the first condition.
                const QColor c = shot.pixelColor(x, y);
                // Bluish, as the link colour is; the greys of disabled text are not.
                if (c.blue() - c.red() > 60 && qAbs(c.hue() - link.hue()) < 30)
                    ++count;
            }
        return count;
    };
    EXPECT_GT(linkPixels(), 0) << "chosen backup: a link";
    window.rbOperations[1]->click();
    EXPECT_FALSE(window.urlOpenBackupScript->isEnabled());
    EXPECT_EQ(linkPixels(), 0) << "another operation: no link to see";
    // Back to backup: the link has to return, not only vanish.
    window.rbOperations[0]->click();
    EXPECT_GT(linkPixels(), 0);
}

TEST_F(MorwickWizard, BackupConnectsToTheDatabaseRestoreToTheServerOnly)
{
    auto db = test::FbTestDatabase::createEmbedded();
    auto window = test::LocalWindow(db->path());

    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
    EXPECT_TRUE(window->TarnelDB1().GetConnected());
    // Kept for the checks after the restore step, when the session no longer has a database name
    // to compare with.
    const QString description = window->TarnelDB1().GetConnectionDescription();
    EXPECT_EQ(description, db->path()) << "a local file names no server and no port";
    EXPECT_EQ(window->lblConnection->text(), QStringLiteral("Connected: %1").arg(description));
    EXPECT_TRUE(window->btnDisconnect->isEnabled());
    // The placeholder subtitle became the connection.
    EXPECT_EQ(window->lblSubtitle->text(), description);
    // The page's stored subtitle has to agree with the label, not just the text on show.
    EXPECT_EQ(window->PageSubtitle(TfrmMorwick::wtabBackupOptions), description);

    // Restore while connected: no new connection, the database name goes, the server stays.
    window->CommonBackClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabWelcome);
    window->rbOperations[1]->click();
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabRestoreOptions);
    // The database name is gone from the login, yet the label further down still shows the
    // description taken before: it is the same connection, used for the server only.
    EXPECT_TRUE(window->TarnelDB1().Login.Database.isEmpty());
    EXPECT_EQ(window->TarnelDB1().ConnectionType, TTNLConnectionType::tctServerOnly);
    EXPECT_EQ(window->lblConnection->text(), QStringLiteral("Connected: %1").arg(description));

    // Backup again: the database is asked for through the login dialog, with its database group shown.
    window->CommonBackClick();
    window->rbOperations[0]->click();
    // The restore step emptied the database name, so backup cannot go on with what the session
    // holds. With the prompt on, the missing name leads to the login dialog.
    window->TarnelDB1().LoginPrompt = true;
    // Stays false if no dialog opens, so the check below also proves that one did.
    bool databaseShown = false;
    test::AnswerNextModal<TfrmTNLDBLogin>([&](TfrmTNLDBLogin& d) {
        // isVisibleTo asks whether the group would show once the dialog does, so the answer does
        // not depend on the dialog being on screen already.
        databaseShown = d.ui().gbDatabase->isVisibleTo(&d);
        d.ui().btnCancel->click();
    });
    window->CommonNextClick();
    EXPECT_TRUE(databaseShown);
    // A cancelled login leaves the wizard on the page where Next was pressed.
    EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabWelcome);
    EXPECT_EQ(window->lblConnection->text(), QStringLiteral("Not Connected"));
    EXPECT_FALSE(window->btnDisconnect->isEnabled());
    // What the label says holds: the earlier connection is not kept where nothing shows it.
    EXPECT_FALSE(window->TarnelDB1().GetConnected());
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();

    // Called directly, since click() on a disabled button does nothing. Disconnecting with no
    // connection has to be harmless.
    window->btnDisconnectClick();
    EXPECT_FALSE(window->TarnelDB1().GetConnected());
    EXPECT_FALSE(window->btnDisconnect->isEnabled());
}

// The server goes away under a connection (the relay to it is cut): Disconnect lets go of it quietly.
TEST_F(MorwickWizard, DisconnectAfterTheServerWentAwayIsQuiet)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    // Declared before the window, so it outlives the window and its session.
    test::TcpRelay relay(server.port);
    // Port 0 would mean that the relay failed to listen, and the test would then cut nothing.
    ASSERT_GT(relay.port(), 0);
    TfrmMorwick window;
    TTarnelDB& session = window.TarnelDB1();
    session.Login.Server = QStringLiteral("127.0.0.1");
    // Only this session goes through the relay. The test database was created on the server
    // directly and is not touched by the cut.
    session.Login.Port = relay.port();
    session.Login.Password = server.password;
    session.Login.Database = db->path();
    session.LoginPrompt = false;
    window.CommonNextClick();
    ASSERT_EQ(window.ActivePage(), TfrmMorwick::wtabBackupOptions);
    window.CommonBackClick();
    // The click below would do nothing on a disabled button, and the test would then pass or fail
    // for the wrong reason.
    ASSERT_TRUE(window.btnDisconnect->isEnabled());

    relay.cut();
    window.btnDisconnect->click();
    // Quiet means both channels stay empty: neither a database error nor a warning. The window
    // must still end in the same state as after an ordinary disconnect.
    EXPECT_TRUE(dialogs.databaseErrors.isEmpty()) << dialogs.databaseErrors.join('\n').toStdString();
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_EQ(window.lblConnection->text(), QStringLiteral("Not Connected"));
    EXPECT_FALSE(window.btnDisconnect->isEnabled());
    EXPECT_FALSE(session.GetConnected());
}

TEST_F(MorwickWizard, PagesNameTheConnectionTheyAreShownWith)
{
    // Two databases with different file names, so that a subtitle left over from the first one can
    // be told from the right one.
    auto demo = test::FbTestDatabase::createEmbedded(QStringLiteral("demo.fdb"));
    auto big = test::FbTestDatabase::createEmbedded(QStringLiteral("big.fdb"));
    auto window = test::LocalWindow(demo->path());
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
    EXPECT_TRUE(window->lblSubtitle->text().endsWith(demo->path())) << window->lblSubtitle->text().toStdString();

    // Another database: each page shown afterwards names it, the ones seen before included.
    window->CommonBackClick();
    // Disconnected before the name changes, so that the following Next opens a connection to the
    // second database.
    window->btnDisconnect->click();
    window->TarnelDB1().Login.Database = big->path();
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
    // Read again after the new connection; the pages below are compared with this value and not
    // with the one for demo.fdb.
    const QString description = window->TarnelDB1().GetConnectionDescription();
    EXPECT_TRUE(description.endsWith(big->path())) << description.toStdString();
    EXPECT_EQ(window->lblSubtitle->text(), description);
    // Gives the options page a backup file before Next leaves it.
    window->grdBackupFiles->AddRow(QStringLiteral("/var/backups/big.fbk"));
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackup);
    EXPECT_EQ(window->lblSubtitle->text(), description);
    // Two steps back: from the backup page to its options, then to the welcome page where an
    // operation can be chosen.
    window->CommonBackClick();
    window->CommonBackClick();
    // Button 3 is operation 4, the statistics, which has a page not shown before in this test.
    window->rbOperations[3]->click();
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabDatabaseStatistics);
    EXPECT_EQ(window->lblSubtitle->text(), description);
}

TEST_F(MorwickWizard, CancelAndCloseAskWhereTheyShould)
{
    auto db = test::FbTestDatabase::createEmbedded();
    {
        // The welcome page closes without asking.
        auto window = test::LocalWindow(db->path());
        // Shown explicitly, because closing is judged by isVisible(), which is false for a window
        // that was never shown.
        window->show();
        window->btnCancel->click();
        EXPECT_FALSE(window->isVisible());
        // Holds only here, at the first close: dialogs belongs to the whole test and keeps the
        // questions of the second window too.
        EXPECT_TRUE(dialogs.questions.isEmpty());
    }
    auto window = test::LocalWindow(db->path());
    window->show();
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);

    // First Page asks on the backup pages; No stays.
    dialogs.answers = {false, true};
    window->btnStart->click();
    EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
    window->btnStart->click();
    EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabWelcome);
    // The last question is compared, because the list keeps growing through the test.
    EXPECT_EQ(dialogs.questions.last(),
              QStringLiteral("Are you sure you want to cancel the current operation and return to the start page?"));

    window->CommonNextClick();
    // Both earlier answers are spent, so closing gets its own pair: No keeps the window, Yes
    // closes it.
    dialogs.answers = {false, true};
    window->btnCancel->click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(dialogs.questions.last(), QStringLiteral("Are you sure you want to close the Selvaran?"));
    window->btnCancel->click();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MorwickWizard, LogLinesCarryDateTimeMillisecondsAndATab)
{
    // Single digits throughout, to show the padding: 8 milliseconds must appear as 008.
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7, 8));
    const QString line = TfrmMorwick::LogLineText(when, QStringLiteral("Done"));
    // The date depends on the system's locale, so the expected text is built from the same locale
    // instead of being written out.
    const QLocale locale = QLocale::system();
    EXPECT_TRUE(line.startsWith(locale.toString(when.date(), QLocale::ShortFormat) + ' ')) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QLatin1String(":008\tDone"))) << line.toStdString();
    // The hour may come with or without its leading zero, depending on the locale.
    EXPECT_TRUE(line.contains(QLatin1String("05:06:07")) || line.contains(QLatin1String("5:06:07")))
        << line.toStdString();
    // An empty message still gets the whole stamp and the tab.
    EXPECT_TRUE(TfrmMorwick::LogLineText(when, QString()).endsWith(QLatin1String(":008\t")));

    TfrmMorwick window;
    window.LogLine(QStringLiteral("one"));
    window.ShowProgress(40);
    // The window is not shown here, so isVisible() would be false in either case; isHidden() tells
    // what was set on the bar itself.
    EXPECT_FALSE(window.ProgressBar1->isHidden());
    EXPECT_EQ(window.ProgressBar1->value(), 40);
    // A value above 100 ends the display: the bar is hidden and goes back to 0, ready for the next
    // operation.
    window.ShowProgress(101);
    EXPECT_TRUE(window.ProgressBar1->isHidden());
    EXPECT_EQ(window.ProgressBar1->value(), 0);
}

TEST_F(MorwickWizard, FailedOperationEndsWithAnErrorLineAndTheBox)
{
    auto db = test::FbTestDatabase::createEmbedded();
    auto window = test::LocalWindow(db->path());
    window->rbOperations[1]->click();
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabRestoreOptions);

    // The checks of the restore page, in their order.
    QTemporaryDir dir;
    window->edtRestoreCompressed->setText(dir.filePath("missing.fbkz"));
    // RouteErrors gives false when the step fails, and the message lands in env.warnings. The
    // three attempts each get one obstacle further, so the list compared below proves the order of
    // the checks.
    EXPECT_FALSE(RouteErrors(nullptr, [&] { window->CommonNextClick(); }));
    // With the standard format chosen, the missing compressed archive no longer matters and the
    // empty source list is the next obstacle.
    window->rbRestoreStandard->setChecked(true);
    EXPECT_FALSE(RouteErrors(nullptr, [&] { window->CommonNextClick(); }));
    // The file does not exist yet, but the next complaint is about the destination: a named source
    // is enough to pass this check.
    window->grdRestoreSrcFiles->AddRow(dir.filePath("not-a-backup.fbk"));
    EXPECT_FALSE(RouteErrors(nullptr, [&] { window->CommonNextClick(); }));
    EXPECT_EQ(env.warnings, (QStringList{QStringLiteral("Please select a valid compressed backup archive."),
                                         QStringLiteral("Please enter at least one valid source backup file."),
                                         QStringLiteral("Please enter at least one destination database file.")}));
    // Cleared so that the count after the run holds only what the operation itself reported.
    env.warnings.clear();

    // The file now exists with useless content, so the page's checks pass and the restore itself
    // fails.
    test::WriteWholeFile(dir.filePath("not-a-backup.fbk"), "this is no backup");
    window->grdRestoreDestFiles->AddRow(dir.filePath("new.fdb"));
    const int hourGlass = HourGlassCount();
    EXPECT_FALSE(RouteErrors(nullptr, [&] { window->CommonNextClick(); }));
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabLog);
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Restoring Database"));
    EXPECT_FALSE(window->OperationRunning());
    // The service's error goes to the database-error display, once.
    EXPECT_EQ(env.warnings.size() + dialogs.databaseErrors.size(), 1);
    const QStringList lines = window->memOutput->toPlainText().split('\n');
    // The error closes the log, and the filter below makes sure that it was not written twice.
    EXPECT_TRUE(lines.last().contains(QLatin1String("\tERROR: "))) << lines.last().toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("\tERROR: ")).size(), 1);
    EXPECT_TRUE(window->btnSaveOutput->isEnabled());
    EXPECT_TRUE(window->btnPrintOutput->isEnabled());
    // Asked relative to the window, so the result holds even if the window is not on screen.
    EXPECT_TRUE(window->btnFinish->isVisibleTo(window.get()));
    EXPECT_FALSE(window->btnCancel->isVisibleTo(window.get()));
    EXPECT_EQ(window->btnCancel->text(), QStringLiteral("&Close"));
    // The wait cursor has to be released on the failing path as well.
    EXPECT_EQ(HourGlassCount(), 0);
    (void)hourGlass;
    // A failed restore must not leave a database file behind.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("new.fdb")));

    // Save writes the lines; Back returns to the page the operation came from.
    dialogs.files = {{dir.filePath("log")}};
    // The dialog returns the name "log" without an extension; the file is then read as log.txt, so
    // saving has to add it.
    window->btnSaveOutput->click();
    EXPECT_EQ(test::ReadWholeFile(dir.filePath("log.txt")), (window->memOutput->toPlainText() + '\n').toUtf8());
    window->btnBack->click();
    EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabRestoreOptions);
}

TEST_F(MorwickWizard, PageSettingsAreRememberedAcrossStarts)
{
    {
        // The block ends this window before the registry is read and before the next window
        // starts.
        TfrmMorwick first;
        // A first run shows the design state.
        EXPECT_TRUE(first.chkZipBackup->isChecked());
        EXPECT_TRUE(first.chkTestBackup->isChecked());
        EXPECT_FALSE(first.chkSendMail->isChecked());
        EXPECT_EQ(first.edtSMTPPort->value(), 25);
        EXPECT_EQ(first.cbPageSize->currentText(), QStringLiteral("4096"));
        EXPECT_FALSE(first.chkOverwrite->isChecked());
        // Each value set from here on differs from its default, so that finding it again cannot be
        // chance.
        first.chkOverwrite->setChecked(true);
        first.chkZipBackup->setChecked(false);
        first.chkNonTransportable->setChecked(false);
        first.edtFrom->setText(QStringLiteral("backup@example.org"));
        first.edtSMTPPwd->setText(QStringLiteral("s3cret pass"));
        first.edtSMTPPort->setValue(2525);
        first.cbPageSize->setCurrentText(QStringLiteral("16384"));
    }
    const QString section = QStringLiteral("Database Maintenance Wizard");
    // Read straight from the registry to see the stored form, which the window would show already
    // decrypted.
    const QString stored = RegReadString(section, QStringLiteral("SMTPPwd"), QString());
    EXPECT_FALSE(stored.contains(QLatin1String("s3cret")));
    // The password has to be stored in a form that gives back the same text with the same key.
    EXPECT_EQ(DecryptString(stored, MaintenanceSMTPKey()), QStringLiteral("s3cret pass"));
    // The default given is false, so true can only come from the stored value.
    EXPECT_TRUE(RegReadBool(section, QStringLiteral("Overwrite"), false));
    {
        TfrmMorwick second;
        EXPECT_TRUE(second.chkOverwrite->isChecked());
        EXPECT_FALSE(second.chkZipBackup->isChecked());
        EXPECT_FALSE(second.chkNonTransportable->isChecked());
        EXPECT_EQ(second.edtFrom->text(), QStringLiteral("backup@example.org"));
        EXPECT_EQ(second.edtSMTPPwd->text(), QStringLiteral("s3cret pass"));
        EXPECT_EQ(second.edtSMTPPort->value(), 2525);
        EXPECT_EQ(second.cbPageSize->currentText(), QStringLiteral("16384"));
    }
    // A page size that is not on offer must fall back to 4096. It is written after the second
    // window is gone, so that window cannot store its own 16384 over it.
    RegWriteString(section, QStringLiteral("PageSize"), QStringLiteral("3000"));
    TfrmMorwick third;
    EXPECT_EQ(third.cbPageSize->currentText(), QStringLiteral("4096"));
}

TEST(ListViewSelection, RestoresByCaptionThenByPosition)
{
    QTreeWidget list;
    // clear() deletes the old items and new ones are made, so a restored selection cannot rest on
    // an item kept from before.
    auto fill = [&](const QStringList& captions) {
        list.clear();
        for (const QString& c : captions)
            list.addTopLevelItem(new QTreeWidgetItem(QStringList{c}));
    };
    // Reads the current item, with a marker for none that cannot be mistaken for one of the
    // captions.
    auto selected = [&]() -> QString {
        return list.currentItem() ? list.currentItem()->text(0) : QStringLiteral("<none>");
    };
    // Positions count from 0. In the third case position 2 does not exist in a list of one, so the
    // last item is taken. In the last case A was selected at position 0, but the given caption C
    // is found at position 1 and wins over B at the old position.
    const struct {
        QStringList before;
        int select; // -1: nothing
        QString caption;
        QStringList after;
        QString expected;
    } cases[] = {
        {{"A", "B", "C"}, 1, {}, {"C", "B", "A"}, "B"}, // found by its caption
        {{"A", "B", "C"}, 1, {}, {"X", "Y", "Z"}, "Y"}, // gone: the same position
        {{"A", "B", "C"}, 2, {}, {"X"}, "X"},           // shorter list: the last item
        {{"A", "B", "C"}, -1, {}, {"X", "Y"}, "X"},     // nothing selected: the first
        {{"A", "B", "C"}, 0, {}, {}, "<none>"},         // empty list: nothing
        {{"A", "B", "C"}, 0, "C", {"B", "C"}, "C"},     // a given caption wins
    };
    for (const auto& c : cases) {
        fill(c.before);
        // Both are reset, so that -1 really means that there is no current item when the selection
        // is saved.
        list.clearSelection();
        list.setCurrentItem(nullptr);
        if (c.select >= 0)
            list.setCurrentItem(list.topLevelItem(c.select));
        // Saved before the refill, because refilling drops the item the selection refers to.
        SaveListViewSelection(&list, c.caption);
        fill(c.after);
        RestoreListViewSelection(&list);
        EXPECT_EQ(selected(), c.expected)
            << c.before.join(',').toStdString() << " -> " << c.after.join(',').toStdString();
    }
}

} // namespace
