// Every page of the wizard rendered offscreen to a PNG in the build folder, and the real morwick on a real X
// server (Xvfb, started here as a peer): the agreement on a fresh store, then the wizard, taken from the screen.
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
#include "MorwickXvfb.h"
#include "frmLicenceAgreementU.h"

#include "Tarnel.Registry.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QThread>

using namespace tarnel;
using test::ShootWindow;
using test::WaitForWindow;
using test::XDoTool;
using test::Xvfb;

namespace {

// Turns the wizard into PNG pictures in two ways: from widgets driven inside the test process, and
// from the screen of the real program running on its own X server. The first test walks a single
// window from page to page, so each picture depends on the clicks and values that came before it.
// The second starts the program three times over one configuration folder, and what an earlier
// start stored decides whether the next one shows the agreement.
TEST(MorwickScreenshots, EveryPageRendersOffscreen)
{
    // Declared before the recorder and the windows, so it is destroyed after them.
    test::UiTestEnvironment env;
    test::MorwickDialogRecorder dialogs;
    SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
    auto db = test::FbTestDatabase::createEmbedded();
    {
        TfrmLicenceAgreement agreement;
        agreement.setWindowTitle(QStringLiteral("Selvaran - Licence Agreement"));
        agreement.show();
        test::SaveShot(agreement, QStringLiteral("morwick-agreement-offscreen.png"), "agreement");
    }
    auto window = test::LocalWindow(db->path());
    window->show();
    test::SaveShot(*window, QStringLiteral("morwick-welcome-offscreen.png"), "welcome");

    // No operation is clicked first: the one selected when the window opens leads to the backup
    // options.
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
    window->grdBackupFiles->AddRow(QStringLiteral("/var/backups/tarnel/ipam.fdb"), 2048);
    // One name for each tab, in tab order. The loop runs to the page's own tab count and indexes
    // this array, so a new tab needs a new name here.
    const char* tabs[] = {"post", "log", "mail", "advanced"};
    for (int tab = 0; tab < window->pcBackupOptions->count(); ++tab) {
        window->pcBackupOptions->setCurrentIndex(tab);
        test::SaveShot(*window, QStringLiteral("morwick-backup-options-%1-offscreen.png").arg(QLatin1String(tabs[tab])),
                       tabs[tab]);
    }
    window->chkSendMail->setChecked(false);
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackup);
    test::SaveShot(*window, QStringLiteral("morwick-backup-offscreen.png"), "backup");

    // Two steps back, from the backup page over its options to the welcome page. Entry 1 is then
    // the second operation, as the list counts from zero.
    window->CommonBackClick();
    window->CommonBackClick();
    window->rbOperations[1]->click();
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabRestoreOptions);
    window->edtRestoreCompressed->setText(QStringLiteral("/var/backups/tarnel/ipam-2026.12.17 02.00.00.000.fbkz"));
    window->grdRestoreDestFiles->AddRow(QStringLiteral("/var/lib/firebird/3.0/data/ipam.fdb"));
    test::SaveShot(*window, QStringLiteral("morwick-restore-options-offscreen.png"), "restore options");

    // The log page after a restore that failed.
    window->edtRestoreCompressed->setText(QStringLiteral("/nowhere/missing.fbkz"));
    // The source picked for this run exists but holds plain text, so the operation gets as far as
    // the log page and fails there.
    window->rbRestoreStandard->setChecked(true);
    QTemporaryDir dir;
    test::WriteWholeFile(dir.filePath("broken.fbk"), "not a backup");
    window->grdRestoreSrcFiles->AddRow(dir.filePath("broken.fbk"));
    // The error raised by the restore goes through RouteErrors, which keeps it from ending the
    // test before the log page is pictured.
    RouteErrors(nullptr, [&] { window->CommonNextClick(); });
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabLog);
    test::SaveShot(*window, QStringLiteral("morwick-log-offscreen.png"), "log");
    SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
}

TEST(MorwickScreenshots, RealProgramUnderXvfbAsksOnceThenShowsTheWizard)
{
    Xvfb x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb (Debian package xvfb) must be installed";
    // All three starts share this folder. It begins empty, so the first start finds no stored
    // version, and the third finds what the second wrote.
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x.display());
    // Set over whatever the test run inherited: an offscreen platform would put no window on the
    // display for xdotool to find.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_CONFIG_HOME", config.path());
    const QString registry = config.filePath("tarnel/registry.reg");

    // A program left running by a failed step is ended with its test.
    struct Ender {
        QProcess& p;
        // Each Ender is declared after its process and so is destroyed before it, also when a
        // failed ASSERT leaves the block early. A process that has already ended is left alone.
        ~Ender()
        {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    };
    // True means that the process exists, not that it has drawn anything; WaitForWindow covers the
    // time until a window is mapped.
    auto start = [&](QProcess& morwick) {
        morwick.setProcessEnvironment(env);
        morwick.setProgram(QStringLiteral(TARNEL_MORWICK));
        morwick.start();
        return morwick.waitForStarted(10000);
    };

    // Declined: the program ends and nothing is stored.
    {
        QProcess morwick;
        Ender ender{morwick};
        ASSERT_TRUE(start(morwick));
        const QString dialog = WaitForWindow(x.display(), "Selvaran - Licence Agreement");
        ASSERT_FALSE(dialog.isEmpty()) << "the agreement did not show";
        // The key goes to whichever window has the focus, so the dialog is given it first.
        XDoTool(x.display(), {"windowfocus", dialog});
        XDoTool(x.display(), {"key", "Escape"});
        ASSERT_TRUE(morwick.waitForFinished(20000));
        EXPECT_EQ(morwick.exitCode(), 0);
        EXPECT_FALSE(test::ReadWholeFile(registry).contains("\"version\"")) << "declining stores no version";
    }

    // Accepted: the version is stored, the wizard shows, and the next start asks nothing.
    {
        QProcess morwick;
        Ender ender{morwick};
        ASSERT_TRUE(start(morwick));
        const QString dialog = WaitForWindow(x.display(), "Selvaran - Licence Agreement");
        ASSERT_FALSE(dialog.isEmpty()) << "the agreement did not show";
        // The title as it stands, nothing added by the window system.
        EXPECT_EQ(XDoTool(x.display(), {"getwindowname", dialog}), QStringLiteral("Selvaran - Licence Agreement"));
        ShootWindow(x.display(), dialog, test::ShotDir() + "/morwick-agreement-xvfb.png");
        XDoTool(x.display(), {"windowfocus", dialog});
        XDoTool(x.display(), {"key", "Return"});
        // The name is a regular expression. Without the anchors, "Selvaran" would also match
        // "Selvaran - Licence Agreement", and the dialog could be taken for the wizard.
        const QString wizard = WaitForWindow(x.display(), "^Selvaran$");
        ASSERT_FALSE(wizard.isEmpty()) << "the wizard did not show";
        EXPECT_TRUE(test::ReadWholeFile(registry).contains("\"version\"="));
        ShootWindow(x.display(), wizard, test::ShotDir() + "/morwick-welcome-xvfb.png");
        // As a person would: the arrow keys move to "Manage database aliases", Alt+N is "Next >". The page
        // lists this machine's databases.conf, read only.
        XDoTool(x.display(), {"windowfocus", wizard});
        XDoTool(x.display(), {"key", "Down", "Down"});
        XDoTool(x.display(), {"key", "alt+n"});
        const QImage welcome(test::ShotDir() + "/morwick-welcome-xvfb.png");
        bool left = false;
        // Up to 20 pictures, each taken after ShootWindow's half second, so a slow repaint has
        // about ten seconds or more. A failed ASSERT inside ShootWindow returns from that helper
        // alone, which is why HasFailure is tested here as well.
        for (int i = 0; i < 20 && !left && !HasFailure(); ++i) { // a loaded machine may paint late
            ShootWindow(x.display(), wizard, test::ShotDir() + "/morwick-aliases-xvfb.png");
            left = QImage(test::ShotDir() + "/morwick-aliases-xvfb.png") != welcome;
        }
        EXPECT_TRUE(left) << "Next did not leave the welcome page";
        morwick.terminate();
        // The program is given time to end before the next start uses the same folder; if it is
        // still running after ten seconds, the Ender kills it.
        morwick.waitForFinished(10000);
    }
    {
        QProcess morwick;
        Ender ender{morwick};
        ASSERT_TRUE(start(morwick));
        const QString wizard = WaitForWindow(x.display(), "^Selvaran$");
        EXPECT_FALSE(wizard.isEmpty()) << "the wizard did not show";
        // Searched after the wizard has appeared, so an empty answer does not merely mean that the
        // program was still starting.
        EXPECT_TRUE(XDoTool(x.display(), {"search", "--onlyvisible", "--name", "Licence Agreement"}).isEmpty());
        morwick.terminate();
        morwick.waitForFinished(10000);
    }
}

} // namespace
