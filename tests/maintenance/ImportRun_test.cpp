// The import run from the wizard's page against the test run's Firebird server, which it stops and starts
// through the systemctl stand-in under the service name stored for the window: a Cancel in the success box
// puts the server's files back, an OK leaves the old users able to log in, and the window stays alive while
// the server copies the old database. A Cancel while the server holds the import up gives the window back with
// the server's own files. Every test leaves the server with its own files, running.
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
#include "SecurityImportSupport.h"
#include "ServiceControl/ServiceControl.h"
#include "Tarnel.Database.SecurityImport.h"
#include "Tarnel.Registry.h"
#include "Tarnel.UI.BusyCall.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <signal.h>
#include <thread>
#include <unistd.h>

using namespace tarnel;
using test::MorwickDialogRecorder;

namespace {

class MorwickImportRun : public testing::Test {
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_IMPORT_SERVER(m_server, m_root);
        m_unitName = std::make_unique<test::StandInUnitName>(kUnit);
        m_services = test::TestServerServiceControl(kUnit);
        SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
        RegWriteString(QStringLiteral("Firebird Service"), QStringLiteral("Name"), kUnit);
        m_db = test::FbTestDatabase::createOnServer(*m_server);
        m_confBefore = test::ReadAll(conf());
        m_secInode = test::Inode(securityDb());

        m_old = test::CreateOldSecurityDatabase();

        // The window as a user fills it in. The service's name comes from the stored setting; the stand-in's
        // command is set here, so no run of this test can reach this machine's own service.
        m_window = std::make_unique<TfrmMorwick>();
        m_window->ImportDefaults.ServiceControl.kind = m_services.kind;
        m_window->ImportDefaults.ServiceControl.command = m_services.command;
        m_window->ImportDefaults.ServiceControl.waitSeconds = m_services.waitSeconds;
        m_window->show();
        m_window->rbOperations[10]->click();
        m_window->CommonNextClick();
        ASSERT_EQ(m_window->ActivePage(), TfrmMorwick::wtabImportUsers);
        m_window->edtPassword->setText(m_server->password);
        m_window->edtPort->setValue(m_server->port);
        m_window->edtFB2Dir->setText(m_root);
        m_window->edtFB1SecurityDB->setText(m_old->path());
        ASSERT_TRUE(m_window->btnNext->isEnabled());
    }

    void TearDown() override
    {
        m_window.reset();
        if (!m_server || m_root.isEmpty() || geteuid() != 0)
            return;
        SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
        // Whatever happened, the server gets its own files back and runs.
        test::ServerSecurityFiles(m_root).restore(m_services);
    }

    QString securityDb() const { return test::ServerSecurityFiles(m_root).securityDb(); }
    QString conf() const { return test::ServerSecurityFiles(m_root).conf(); }
    QStringList backups() const { return test::ServerSecurityFiles(m_root).backups(); }

    QStringList logTexts() const
    {
        QStringList texts;
        for (const QString& line : m_window->memOutput->toPlainText().split('\n'))
            texts << line.section('\t', 1);
        return texts;
    }

    bool canLogIn(const QString& user, const QString& password)
    {
        return test::CanLogIn(m_db->login(), user, password);
    }

    void expectFinished()
    {
        EXPECT_EQ(m_window->ActivePage(), TfrmMorwick::wtabLog);
        EXPECT_FALSE(m_window->OperationRunning());
        EXPECT_TRUE(m_window->btnFinish->isVisibleTo(m_window.get()));
        EXPECT_TRUE(m_window->btnSaveOutput->isEnabled());
        for (const QString& text : logTexts())
            EXPECT_FALSE(text.startsWith("ERROR: ")) << text.toStdString();
        EXPECT_FALSE(m_window->memOutput->toPlainText().contains(m_server->password));
    }

    // The server's copy of the old database is being made: a work folder that was not there before holds it.
    bool serverCopying(const QStringList& before) const
    {
        for (const QString& work : QDir(m_root).entryList({"tnl-import-*"}, QDir::Dirs))
            if (!before.contains(work)
                && !QDir(QDir(m_root).filePath(work))
                        .entryList({"source.fdb", "*.fbk", "*.tmp"}, QDir::Files)
                        .isEmpty())
                return true;
        return false;
    }

    static inline const QString kUnit = QStringLiteral("tarnel-morwick-firebird");
    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
    std::unique_ptr<test::StandInUnitName> m_unitName;
    std::optional<test::FbTestServer> m_server;
    QString m_root;
    platform::TServiceControlSettings m_services;
    std::unique_ptr<test::FbTestDatabase> m_db, m_old;
    QByteArray m_confBefore;
    ino_t m_secInode = 0;
    std::unique_ptr<TfrmMorwick> m_window;
};

TEST_F(MorwickImportRun, CancelInTheSuccessBoxPutsTheServersFilesBack)
{
    dialogs.confirmAnswers = {false};
    m_window->CommonNextClick();

    EXPECT_EQ(dialogs.confirmations, QStringList{QString::fromLatin1(kSecurityImportSuccessText)});
    EXPECT_EQ(dialogs.errorBoxes, QStringList{"The changes have been cancelled."});
    const QStringList log = logTexts();
    ASSERT_GE(log.size(), 8) << log.join('\n').toStdString();
    EXPECT_EQ(log.first(), "Backing up and restoring the FB1 database");
    EXPECT_EQ(
        log.mid(log.size() - 8),
        (QStringList{"*** Critical Error: The changes have been cancelled.",
                     "*** Critical Error: Restoring original settings. Please wait...",
                     "Stopping Firebird Service. Please wait...", "Restoring Security Database", "Restoring Config",
                     "Restarting Firebird Service. Please wait...", "Upgrade aborted", "Failed."}));
    expectFinished();
    test::SaveShot(*m_window, QStringLiteral("morwick-import-log-cancelled-offscreen.png"), "import log");

    // The very same security database file and configuration bytes, no backups left, the server running.
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
    EXPECT_TRUE(backups().isEmpty()) << backups().join(' ').toStdString();
    EXPECT_FALSE(canLogIn("OLDUSER1", "oldpass1"));
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
}

TEST_F(MorwickImportRun, OkInTheSuccessBoxKeepsTheImportedUsers)
{
    dialogs.confirmAnswers = {true};
    m_window->CommonNextClick();

    EXPECT_EQ(dialogs.confirmations.size(), 1);
    EXPECT_TRUE(dialogs.errorBoxes.isEmpty()) << dialogs.errorBoxes.join('\n').toStdString();
    const QStringList log = logTexts();
    EXPECT_EQ(log.mid(log.size() - 2), (QStringList{" ", "Done."})) << log.join('\n').toStdString();
    expectFinished();
    // The configuration in the folder the page names was the one changed, the security database the one the
    // server names; both originals kept beside.
    EXPECT_TRUE(log.contains("Updating the Firebird configuration file (" + conf() + ")"));
    EXPECT_EQ(m_window->lblSubtitle->text(), m_old->path() + " ---> " + securityDb());
    EXPECT_EQ(backups().size(), 2) << backups().join(' ').toStdString();
    EXPECT_TRUE(canLogIn("OLDUSER1", "oldpass1"));
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
}

TEST_F(MorwickImportRun, TheWindowStaysAliveWhileTheServerCopiesTheOldDatabase)
{
    // Enough rows that the server's backup and restore of the old database take a while.
    m_old->exec({"execute block as declare i integer = 0; begin while (i < 200000) do begin "
                 "insert into HOST_INFO values ('host-' || :i, :i); i = i + 1; end end"});
    // The server's copy of the old database exists only while it is backed up and restored.
    int ticksWhileCopying = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        for (const QString& work : QDir(m_root).entryList({"tnl-import-*"}, QDir::Dirs))
            if (QFileInfo::exists(QDir(m_root).filePath(work + "/source.fdb")))
                ++ticksWhileCopying;
    });
    ticks.start(20);
    dialogs.confirmAnswers = {false};
    m_window->CommonNextClick();
    ticks.stop();
    EXPECT_EQ(dialogs.errorBoxes, QStringList{"The changes have been cancelled."});
    EXPECT_GT(ticksWhileCopying, 0);
}

// The run's server held by SIGSTOP until release() (or the guard's end); a thread of its own lets it go after
// a time limit whatever the window's thread is doing, so a window that waits on the server ends at last.
class HeldServer {
public:
    HeldServer(const QString& root, std::chrono::seconds limit)
    {
        m_pid = pid_t(test::ReadAll(root + "/server.pid").trimmed().toInt());
        if (m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0)
            m_held = true;
        m_guard = std::thread([this, limit] {
            std::unique_lock lock(m_lock);
            m_released.wait_for(lock, limit, [this] { return m_done; });
            if (m_held)
                ::kill(m_pid, SIGCONT);
        });
    }
    ~HeldServer() { release(); }
    bool held() const { return m_held; }
    void release()
    {
        {
            const std::lock_guard lock(m_lock);
            m_done = true;
        }
        m_released.notify_all();
        if (m_guard.joinable())
            m_guard.join();
    }

private:
    pid_t m_pid = 0;
    bool m_held = false;
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_done = false;
    std::thread m_guard;
};

TEST_F(MorwickImportRun, ACancelWhileTheServerHoldsTheImportUpGivesTheWindowBackWithTheServersOwnFiles)
{
    // The server stops answering (SIGSTOP) while it copies the old database: the window keeps answering, its
    // Cancel gives up on the import within a few seconds, and the server's files are the very originals, with
    // no backup and no work folder left beside them.
    m_old->exec({"execute block as declare i integer = 0; begin while (i < 200000) do begin "
                 "insert into HOST_INFO values ('host-' || :i, :i); i = i + 1; end end"});
    const QStringList workBefore = QDir(m_root).entryList({"tnl-import-*"}, QDir::Dirs);
    const auto newWorkFolders = [&] {
        QStringList left = QDir(m_root).entryList({"tnl-import-*"}, QDir::Dirs);
        for (const QString& work : workBefore)
            left.removeAll(work);
        return left;
    };
    std::unique_ptr<HeldServer> held;
    QByteArray securityWhileHeld;
    int ticksWhileHeld = 0;
    QElapsedTimer sinceCancel;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        if (!held) {
            if (serverCopying(workBefore)) {
                held = std::make_unique<HeldServer>(m_root, std::chrono::seconds(30));
                securityWhileHeld = test::ReadAll(securityDb());
            }
            return;
        }
        ++ticksWhileHeld;
        if (ticksWhileHeld == 40)
            test::SaveShot(*m_window, QStringLiteral("morwick-import-working-offscreen.png"), "import working");
        if (ticksWhileHeld == 50) {   // a second of the server held
            dialogs.answers = {true}; // "Are you sure you want to cancel the current operation?"
            sinceCancel.start();
            m_window->btnCancel->click();
        }
    });
    ticks.start(20);
    m_window->CommonNextClick();
    ticks.stop();
    const qint64 cancelToEnd = sinceCancel.isValid() ? sinceCancel.elapsed() : -1;
    ASSERT_TRUE(held && held->held()) << "the server was never held";

    EXPECT_GE(ticksWhileHeld, 50) << "the window did not answer while the server held the import";
    EXPECT_EQ(dialogs.questions, QStringList{"Are you sure you want to cancel the current operation?"});
    EXPECT_GE(cancelToEnd, 0);
    EXPECT_LT(cancelToEnd, 8000) << "Cancel did not give the window back";
    EXPECT_EQ(dialogs.errorBoxes, QStringList{"The changes have been cancelled."});
    EXPECT_TRUE(dialogs.confirmations.isEmpty());
    const QStringList log = logTexts();
    ASSERT_GE(log.size(), 4) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("*** Critical Error: The changes have been cancelled.")) << log.join('\n').toStdString();
    EXPECT_EQ(log.mid(log.size() - 2), (QStringList{"Upgrade aborted", "Failed."})) << log.join('\n').toStdString();
    expectFinished();
    test::SaveShot(*m_window, QStringLiteral("morwick-import-log-given-up-offscreen.png"), "import log given up");
    // Still held: nothing has written to the security database since the hold.
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_EQ(test::ReadAll(securityDb()), securityWhileHeld);
    EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
    EXPECT_TRUE(backups().isEmpty()) << backups().join(' ').toStdString();
    EXPECT_TRUE(newWorkFolders().isEmpty()) << newWorkFolders().join(' ').toStdString();

    // Let go of, the import given up on ends by itself and changes nothing.
    held->release();
    const QDeadlineTimer limit(60000);
    while (AbandonedCallsRunning() != 0 && !limit.hasExpired())
        QThread::msleep(50);
    EXPECT_EQ(AbandonedCallsRunning(), 0);
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
    EXPECT_TRUE(backups().isEmpty()) << backups().join(' ').toStdString();
    EXPECT_TRUE(newWorkFolders().isEmpty()) << newWorkFolders().join(' ').toStdString();
    EXPECT_FALSE(canLogIn("OLDUSER1", "oldpass1"));
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
}

} // namespace
