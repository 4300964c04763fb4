// The import page of the wizard: its controls, when Next may be clicked and how the inputs are painted, the
// choosers, the log page's subtitle, and a run that fails before it touches the server.
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
#include "Tarnel.Database.SecurityImport.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Registry.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <unistd.h>

using namespace tarnel;
using test::MorwickDialogRecorder;

namespace {

// Walks a real TfrmMorwick from the welcome page to the import page, types into its edits or
// clicks its buttons, then reads back widget state, log text and recorded dialogs. The tests share
// a fixture that supplies the registry root, a temporary folder with a file posing as the old
// database, and recorders for warnings and dialogs. Order matters throughout: a stored registry
// value is written before the window that should pick it up is built, and chooser answers are
// queued before the clicks that use them. The colour must equal the page's own exactly, as the
// tests compare it with ==.
const QColor kLightRed(255, 225, 225);

// Googletest builds a new fixture for each test, so the folder and the recorders start afresh. The
// windows are locals of the tests and so are destroyed before these members.
class MorwickImportPage : public testing::Test {
protected:
    void SetUp() override
    {
        // The root is set by a free function and outlives the fixture, so TearDown has to put the
        // usual one back or later tests in the same program would read the settings under this
        // one.
        SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
        // Plain text is enough: the page looks only for an existing file, and no run here gets as
        // far as opening it as a database.
        test::WriteWholeFile(oldDatabase(), "an old security database");
    }
    void TearDown() override { SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\")); }

    QString oldDatabase() const { return m_dir.filePath(QStringLiteral("security.fdb")); }

    // A window on the import page, reached from the welcome page as a user would.
    std::unique_ptr<TfrmMorwick> importWindow()
    {
        auto window = std::make_unique<TfrmMorwick>();
        // The buttons count from 0 and OperationDescription from 1, so button 10 belongs to
        // description 11.
        window->rbOperations[10]->click();
        window->CommonNextClick();
        // EXPECT, not ASSERT: a fatal assertion returns void and would not compile in a function
        // that returns a window.
        EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabImportUsers);
        return window;
    }

    static QColor background(const QLineEdit* edit) { return edit->palette().color(QPalette::Base); }
    // Asks the application for the palette of this kind of widget, not the edit for its own, so
    // the answer stays the normal colour even while the edit is painted red.
    static QColor windowColour(const QLineEdit* edit) { return QApplication::palette(edit).color(QPalette::Base); }

    // Gives the log's messages without the column before the first tab; later tabs in a message
    // are kept. An empty log yields one empty string, not an empty list, and a line without a tab
    // becomes empty.
    static QStringList logTexts(const TfrmMorwick& window)
    {
        QStringList texts;
        for (const QString& line : window.memOutput->toPlainText().split('\n'))
            texts << line.section('\t', 1);
        return texts;
    }

    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
    QTemporaryDir m_dir;
};

TEST_F(MorwickImportPage, ThePageShowsItsFixedFieldsAndNeedsNoLogin)
{
    auto window = importWindow();
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Import Firbird v1.x security database"));
    EXPECT_EQ(window->lblSubtitle->text(), OperationDescription(11));
    // The import talks to the local server itself: the session stays unconnected.
    EXPECT_FALSE(window->TarnelDB1().GetConnected());
    EXPECT_EQ(window->lblConnection->text(), QStringLiteral("Not Connected"));

    QStringList labels;
    // Searches the current page only, so the window's title and subtitle labels are not among the
    // results. Further labels on the page would not fail the test.
    for (const QLabel* label : window->pages->currentWidget()->findChildren<QLabel*>())
        labels << label->text();
    for (const char* text :
         {"Username:", "Password:", "Server:", "Port:", "Firebird 2.x directory", "Firebird 1.x security database:"})
        EXPECT_TRUE(labels.contains(QString::fromLatin1(text))) << text;

    EXPECT_EQ(window->edtUsername->text(), QStringLiteral("SYSDBA"));
    EXPECT_FALSE(window->edtUsername->isEnabled());
    EXPECT_EQ(window->edtServer->text(), QStringLiteral("localhost"));
    EXPECT_FALSE(window->edtServer->isEnabled());
    EXPECT_EQ(window->edtPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(window->edtPassword->text().isEmpty());
    EXPECT_EQ(window->edtPort->value(), 3050);
    EXPECT_EQ(window->edtPort->minimum(), 0);
    // A QSpinBox stops at 99 unless given a wider range, and would then clamp 3050.
    EXPECT_EQ(window->edtPort->maximum(), 2147483647);
    // The default is the folder part of the default configuration path. Its colour is not checked
    // below, because whether that folder exists depends on the machine.
    EXPECT_EQ(window->edtFB2Dir->text(), QFileInfo(DefaultFirebirdConf()).absolutePath());
    EXPECT_TRUE(window->edtFB1SecurityDB->text().isEmpty());
    // Nothing typed yet: Next is off and the two empty inputs are red from the start.
    EXPECT_FALSE(window->btnNext->isEnabled());
    EXPECT_EQ(background(window->edtPassword), kLightRed);
    EXPECT_EQ(background(window->edtFB1SecurityDB), kLightRed);
}

TEST_F(MorwickImportPage, NextWaitsForAllThreeInputsAndEachInputShowsItsOwnState)
{
    // The values appear as numbers in failure labels: the first case reads "password 'pw' old 2
    // dir 3", meaning AFile and AFolder.
    enum Path { Missing, Empty, AFile, AFolder };
    const struct {
        const char* password;
        Path old;
        Path dir;
        bool next;
    } kCases[] = {
        {"pw", AFile, AFolder, true},    {"", AFile, AFolder, false},
        {"pw", Missing, AFolder, false}, {"pw", AFolder, AFolder, false}, // a folder is no database file
        {"pw", Empty, AFolder, false},   {"pw", AFile, Missing, false},
        {"pw", AFile, AFile, false}, // a file is no folder
        {"pw", AFile, Empty, false},     {"", Missing, Missing, false},
    };
    const auto pathOf = [&](Path p) {
        switch (p) {
        case Missing:
            return m_dir.filePath(QStringLiteral("missing"));
        case Empty:
            return QString();
        case AFile:
            return oldDatabase();
        case AFolder:
            return m_dir.path();
        }
        return QString();
    };
    auto window = importWindow();
    // One window serves all cases, so each case also tests the change from the one before: the
    // second must turn the password red again, the third must clear it.
    for (const auto& c : kCases) {
        const std::string label =
            std::string("password '") + c.password + "' old " + std::to_string(c.old) + " dir " + std::to_string(c.dir);
        window->edtPassword->setText(QString::fromLatin1(c.password));
        window->edtFB1SecurityDB->setText(pathOf(c.old));
        window->edtFB2Dir->setText(pathOf(c.dir));
        // The first check calls the rule directly, the second shows that the edits' change signals
        // carried its result to the button.
        EXPECT_EQ(window->ImportInputsValid(), c.next) << label;
        EXPECT_EQ(window->btnNext->isEnabled(), c.next) << label;
        const struct {
            QLineEdit* edit;
            // Taken from the input's own column alone, so a bad input must not colour its
            // neighbours: with "pw", AFolder, AFolder only the old database is red.
            bool valid;
        } inputs[] = {{window->edtPassword, *c.password != '\0'},
                      {window->edtFB1SecurityDB, c.old == AFile},
                      {window->edtFB2Dir, c.dir == AFolder}};
        for (const auto& in : inputs)
            EXPECT_EQ(background(in.edit), in.valid ? windowColour(in.edit) : kLightRed)
                << label << " " << in.edit->objectName().toStdString();
    }
    // The file disappearing is noticed at the next change of any input.
    window->edtPassword->setText(QStringLiteral("pw"));
    window->edtFB1SecurityDB->setText(oldDatabase());
    window->edtFB2Dir->setText(m_dir.path());
    // Next must be on here, or its being off after the removal would prove nothing.
    ASSERT_TRUE(window->btnNext->isEnabled());
    ASSERT_TRUE(QFile::remove(oldDatabase()));
    // The text has to differ from "pw": QLineEdit emits textChanged only on a real change, and
    // without it nothing would look at the files again.
    window->edtPassword->setText(QStringLiteral("pw2"));
    EXPECT_FALSE(window->btnNext->isEnabled());
    EXPECT_EQ(background(window->edtFB1SecurityDB), kLightRed);
}

TEST_F(MorwickImportPage, TheBrowseButtonsFillTheirEditsUnlessCancelled)
{
    auto window = importWindow();
    window->edtPassword->setText(QStringLiteral("pw"));
    // One answer per click, in click order. Cancelling comes in two forms, a list holding a null
    // name and an empty list, and both must leave the edit as it was.
    dialogs.files = {{oldDatabase()}, {QString()}, {m_dir.path()}, {}};
    window->btnFB1SecurityDBBrowse->click();
    EXPECT_EQ(window->edtFB1SecurityDB->text(), oldDatabase());
    window->btnFB1SecurityDBBrowse->click(); // cancelled
    EXPECT_EQ(window->edtFB1SecurityDB->text(), oldDatabase());
    window->btnFB2DirBrowse->click();
    EXPECT_EQ(window->edtFB2Dir->text(), m_dir.path());
    window->btnFB2DirBrowse->click(); // cancelled
    EXPECT_EQ(window->edtFB2Dir->text(), m_dir.path());
    // Cancelled choosers are recorded too, hence four entries for two accepted paths.
    EXPECT_EQ(dialogs.kinds, (std::vector<TMorwickFileDialog>{
                                 TMorwickFileDialog::OldSecurityDatabase, TMorwickFileDialog::OldSecurityDatabase,
                                 TMorwickFileDialog::FirebirdDirectory, TMorwickFileDialog::FirebirdDirectory}));
    EXPECT_TRUE(window->btnNext->isEnabled());
}

TEST_F(MorwickImportPage, TheLogSubtitleNamesTheOldDatabaseAndTheOneItReplaces)
{
    auto window = importWindow();
    window->edtFB1SecurityDB->setText(oldDatabase());
    // This folder need not exist: the subtitle is built from the text as typed, including the
    // closing slash.
    window->edtFB2Dir->setText(QStringLiteral("/srv/firebird/"));
    // The server's folder until the server has named its security database.
    EXPECT_EQ(window->ImportLogSubtitle(), oldDatabase() + " ---> /srv/firebird/");
    EXPECT_EQ(window->ImportLogSubtitle(QStringLiteral("/var/lib/fb/security3.fdb")),
              oldDatabase() + " ---> /var/lib/fb/security3.fdb");
}

TEST_F(MorwickImportPage, TheServiceIsTheStoredOne)
{
    // With no name stored yet the default unit applies. This window is gone by the end of the
    // statement, and the name written next is picked up by a new one.
    EXPECT_EQ(importWindow()->ImportDefaults.ServiceControl.unit, QStringLiteral("firebird3.0"));
    RegWriteString(QStringLiteral("Firebird Service"), QStringLiteral("Name"), QStringLiteral("firebird-second"));
    const auto window = importWindow();
    const platform::TServiceControlSettings& service = window->ImportDefaults.ServiceControl;
    EXPECT_EQ(service.unit, QStringLiteral("firebird-second"));
    // Compared with a freshly built setting, not a fixed string, since the command depends on the
    // machine the test runs on.
    EXPECT_EQ(service.command, platform::TServiceControlSettings::forThisMachine("firebird-second").command);
}

// A stored service name that is no plain unit name is never joined to /etc/init.d/ or handed to systemctl:
// the import refuses it before anything else, naming it.
TEST_F(MorwickImportPage, AStoredServiceNameThatIsNoPlainUnitNameRefusesTheImport)
{
    // Joined to /etc/init.d/ this would resolve to /tmp/evil, outside the folder of service
    // scripts.
    RegWriteString(QStringLiteral("Firebird Service"), QStringLiteral("Name"), QStringLiteral("../../tmp/evil"));
    auto window = importWindow();
    EXPECT_TRUE(env.warnings.isEmpty()) << "nothing is said before the import is asked for";
    window->edtPassword->setText(QStringLiteral("pw"));
    window->edtFB1SecurityDB->setText(oldDatabase());
    window->edtFB2Dir->setText(m_dir.path());
    window->btnNext->click();
    const QString error =
        QStringLiteral("The service name \"../../tmp/evil\" is not a plain unit name: it holds a \"/\".");
    EXPECT_EQ(logTexts(*window), QStringList{"ERROR: " + error});
    // This refusal arrives as a warning beside an "ERROR: " log line, whereas the failing run in
    // the next test shows an error box and logs "*** Critical Error: " lines.
    EXPECT_EQ(env.warnings, QStringList{error});
    EXPECT_FALSE(window->OperationRunning());
}

// The server's files are checked before anything else happens: a folder without firebird.conf ends the run
// at once, with the roll-back's lines, one error box and the log page finished.
TEST_F(MorwickImportPage, AnImportThatFailsIsReportedInTheLogAndOneErrorBox)
{
    auto window = importWindow();
    // The temporary folder holds only security.fdb, so it passes the page's check for a folder and
    // fails the run's check for the configuration.
    const QString missing = m_dir.filePath(QStringLiteral("firebird.conf"));
    window->ImportDefaults.ServiceControl.command = QStringLiteral("/bin/false"); // never reached
    const QString password = QStringLiteral("pw-not-in-the-log");
    window->edtPassword->setText(password);
    window->edtFB1SecurityDB->setText(oldDatabase());
    window->edtFB2Dir->setText(m_dir.path());
    // Read before the run starts, to show that a run failing this early leaves the folder in the
    // subtitle and no server-named database.
    const QString subtitle = window->ImportLogSubtitle();

    window->CommonNextClick();

    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabLog);
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Importing Firebird 1.x security database"));
    EXPECT_EQ(window->lblSubtitle->text(), subtitle);
    // The rights are checked before the files: without root the run ends on that message, although
    // firebird.conf is missing in both cases.
    const QString error = geteuid() == 0
                              ? QStringLiteral("The file \"%1\" does not exist.").arg(missing)
                              : QStringLiteral("Importing the users of an old security database needs root rights: it "
                                               "replaces the server's security database and configuration.");
    EXPECT_EQ(logTexts(*window), (QStringList{"*** Critical Error: " + error,
                                              "*** Critical Error: Restoring original settings. Please wait...",
                                              "Upgrade aborted", "Failed."}));
    EXPECT_EQ(dialogs.errorBoxes, QStringList{error});
    // The success box asks for a confirmation, so an empty list shows that the run never got that
    // far.
    EXPECT_TRUE(dialogs.confirmations.isEmpty());
    EXPECT_TRUE(env.warnings.isEmpty());
    EXPECT_FALSE(window->memOutput->toPlainText().contains(password));
    // Finished: Back and Save usable, Finish shown, the cursor back to normal.
    EXPECT_FALSE(window->OperationRunning());
    EXPECT_TRUE(window->btnFinish->isVisibleTo(window.get()));
    EXPECT_TRUE(window->btnBack->isEnabled());
    EXPECT_TRUE(window->btnSaveOutput->isEnabled());
    // Each hourglass set during the run must be released on the failure path as well; a count
    // above 0 would leave the busy cursor on.
    EXPECT_EQ(HourGlassCount(), 0);
    EXPECT_TRUE(QFileInfo::exists(oldDatabase()));

    window->CommonBackClick();
    EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabImportUsers);
    // Going back keeps what was typed, so the user can correct the folder and click Next again.
    EXPECT_EQ(window->edtPassword->text(), password);
    EXPECT_TRUE(window->btnNext->isEnabled());
}

TEST_F(MorwickImportPage, ThePageRendersWithInvalidAndValidInputs)
{
    auto window = importWindow();
    window->show();
    // A path that is not empty but names no file, beside a password still empty, gives the picture
    // two different kinds of red input.
    window->edtFB1SecurityDB->setText(m_dir.filePath(QStringLiteral("missing.fdb")));
    test::SaveShot(*window, QStringLiteral("morwick-import-invalid-offscreen.png"), "import, invalid");
    window->edtPassword->setText(QStringLiteral("masterkey"));
    window->edtFB1SecurityDB->setText(oldDatabase());
    window->edtFB2Dir->setText(m_dir.path());
    // The pictures are only saved here, not compared, so this is the check that the second one
    // really shows valid inputs.
    ASSERT_TRUE(window->btnNext->isEnabled());
    test::SaveShot(*window, QStringLiteral("morwick-import-valid-offscreen.png"), "import, valid");
}

} // namespace
