// Every page of the wizard rendered offscreen to a PNG in the build folder, and the real morwick on a real X
// server (Xvfb, started here as a peer): the agreement on a fresh store, then the wizard, taken from the screen.
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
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

namespace {

TEST(MorwickScreenshots, EveryPageRendersOffscreen)
{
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

    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
    window->grdBackupFiles->AddRow(QStringLiteral("/var/backups/tarnel/ipam.fdb"), 2048);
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
    window->rbRestoreStandard->setChecked(true);
    QTemporaryDir dir;
    test::WriteWholeFile(dir.filePath("broken.fbk"), "not a backup");
    window->grdRestoreSrcFiles->AddRow(dir.filePath("broken.fbk"));
    RouteErrors(nullptr, [&] { window->CommonNextClick(); });
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabLog);
    test::SaveShot(*window, QStringLiteral("morwick-log-offscreen.png"), "log");
    SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
}

// An X server of our own for one test.
class Xvfb {
public:
    Xvfb()
    {
        m_process.setProgram(QStringLiteral("Xvfb"));
        // -displayfd picks a free display and tells us its number; no TCP listener.
        m_process.setArguments({"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return;
        QByteArray out;
        while (!out.contains('\n') && m_process.waitForReadyRead(10000))
            out += m_process.readAllStandardOutput();
        if (out.contains('\n'))
            m_display = ':' + QString::fromLatin1(out.trimmed());
    }
    ~Xvfb()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    const QString& display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

// xdotool on the test's display; its output.
QString XDoTool(const QString& display, const QStringList& args)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display);
    const auto r = test::RunProgram(QStringLiteral("/usr/bin/xdotool"), args, env, 30000);
    return QString::fromLatin1(r.out).trimmed();
}

// The id of the first window whose name matches, waiting for it to be mapped.
QString WaitForWindow(const QString& display, const QString& name)
{
    // Generous: a loaded machine can take long to start the program.
    for (int i = 0; i < 600; ++i) {
        const QString id = XDoTool(display, {"search", "--onlyvisible", "--name", name}).section('\n', 0, 0);
        if (!id.isEmpty())
            return id;
        QThread::msleep(100);
    }
    return {};
}

void ShootWindow(const QString& display, const QString& id, const QString& path)
{
    QThread::msleep(500); // painted
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display);
    QFile::remove(path);
    const auto r = test::RunProgram(QStringLiteral(TARNEL_XSHOT), {path, id}, env, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QImage shot(path);
    ASSERT_FALSE(shot.isNull()) << path.toStdString();
    EXPECT_GT(shot.width(), 300);
    EXPECT_GT(test::Colours(shot), 8) << path.toStdString();
}

TEST(MorwickScreenshots, RealProgramUnderXvfbAsksOnceThenShowsTheWizard)
{
    Xvfb x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb (Debian package xvfb) must be installed";
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x.display());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_CONFIG_HOME", config.path());
    const QString registry = config.filePath("tarnel/registry.reg");

    // A program left running by a failed step is ended with its test.
    struct Ender {
        QProcess& p;
        ~Ender()
        {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    };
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
        for (int i = 0; i < 20 && !left && !HasFailure(); ++i) { // a loaded machine may paint late
            ShootWindow(x.display(), wizard, test::ShotDir() + "/morwick-aliases-xvfb.png");
            left = QImage(test::ShotDir() + "/morwick-aliases-xvfb.png") != welcome;
        }
        EXPECT_TRUE(left) << "Next did not leave the welcome page";
        morwick.terminate();
        morwick.waitForFinished(10000);
    }
    {
        QProcess morwick;
        Ender ender{morwick};
        ASSERT_TRUE(start(morwick));
        const QString wizard = WaitForWindow(x.display(), "^Selvaran$");
        EXPECT_FALSE(wizard.isEmpty()) << "the wizard did not show";
        EXPECT_TRUE(XDoTool(x.display(), {"search", "--onlyvisible", "--name", "Licence Agreement"}).isEmpty());
        morwick.terminate();
        morwick.waitForFinished(10000);
    }
}

} // namespace
