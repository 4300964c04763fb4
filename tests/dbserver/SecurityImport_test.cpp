// The import of an old security database into the run's Firebird server: the server is stopped and started
// through the systemctl stand-in, its security database and firebird.conf replaced and, after a refusal or an
// error, put back. Every test leaves the server as it found it.
#include "SecurityImportSupport.h"
#include "ServiceControl/ServiceControl.h"
#include "Tarnel.Database.SecurityImport.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tarnel;

namespace {

// The names removed from a folder or moved away from it while the object lives.
class NamesGoneFrom {
public:
    // Non-blocking, so that names() can drain the queue and return at once instead of waiting for
    // the next event. Close-on-exec keeps the descriptor out of the programs a test starts.
    explicit NamesGoneFrom(const QString& folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(m_fd, 0);
        // A rename over an existing name raises neither event for the name it replaces; the file's
        // former name is the one reported as moved away. A name taken over in one rename thus
        // stays out of the list, while a delete followed by a new file shows up.
        EXPECT_GE(inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_DELETE | IN_MOVED_FROM), 0);
    }
    ~NamesGoneFrom() { ::close(m_fd); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    NamesGoneFrom(const NamesGoneFrom&) = delete;
    NamesGoneFrom& operator=(const NamesGoneFrom&) = delete;

    // Reads what has queued up since the last call and adds it to the names already held, so a
    // later call returns the earlier names as well. The loop ends when read() finds nothing more
    // and returns -1.
    QStringList names()
    {
        // Aligned because the events are read in place through a cast pointer. The kernel hands
        // over whole events, so the inner loop never meets half of one.
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                // An event about the watched folder itself, or a queue overflow, carries no name.
                if (event->len > 0)
                    m_names << QFile::decodeName(event->name);
                // Records differ in length: len counts the name with its padding, not the fixed
                // part. With 16 fixed bytes and a len of 16, the next record starts 32 bytes on.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return m_names;
    }

private:
    int m_fd;
    QStringList m_names;
};

TEST(SecurityImportConf, LegacyAuthenticationIsAddedToWhatTheFileSays)
{
    // Input lines and the lines expected back. Unrelated lines pass through unchanged and a
    // missing setting is appended at the end. The third case also fixes the spelling: "authserver"
    // is matched regardless of case, the semicolon becomes a comma and the trailing comment goes.
    // Its UserManager names the legacy plugin alone and does not gain Srp, whereas an empty file
    // gets Srp together with the legacy plugin.
    const struct {
        QStringList in;
        QStringList out;
    } kCases[] = {
        {{"RemoteServicePort = 3050", "AuthServer = Srp", "UserManager = Srp"},
         {"RemoteServicePort = 3050", "AuthServer = Srp, Legacy_Auth", "UserManager = Srp, Legacy_UserManager",
          "LegacyHash = 1"}},
        // Commented-out defaults are switched on in place.
        {{"#AuthServer = Srp", "# UserManager = Srp", "#LegacyHash = 0"},
         {"AuthServer = Srp, Legacy_Auth", "UserManager = Srp, Legacy_UserManager", "LegacyHash = 1"}},
        // Already there: nothing is added twice.
        {{"authserver = Srp;Legacy_Auth # both", "UserManager = Legacy_UserManager", "LegacyHash = 1"},
         {"AuthServer = Srp, Legacy_Auth", "UserManager = Legacy_UserManager", "LegacyHash = 1"}},
        {{}, {"AuthServer = Srp, Legacy_Auth", "UserManager = Srp, Legacy_UserManager", "LegacyHash = 1"}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(EnableLegacyAuthentication(c.in), c.out) << c.in.join(" | ").toStdString();
}

TEST(SecurityImportConf, TheDefaultFolderComesFromTheClientLibrary)
{
    // The folder depends on the installation, so the test settles for an absolute ending: the file
    // name after a slash.
    EXPECT_TRUE(DefaultFirebirdConf().endsWith("/firebird.conf"));
}

// Fixture for the tests that run against the real server. It records how the server's files look
// before the import, builds an old security database as the source and fills m_settings so that a
// test has to change just what it is about. Confirm is left for the tests to set.
class SecurityImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_IMPORT_SERVER(m_server, m_root);
        m_db = test::FbTestDatabase::createOnServer(*m_server);
        // Taken before a test can change anything. The configuration is compared by its bytes, the
        // security database by its inode: a copy with equal content would have another inode, so
        // the check tells the original file from a duplicate.
        m_confBefore = test::ReadAll(conf());
        m_secInode = test::Inode(securityDb());

        m_old = test::CreateOldSecurityDatabase();
        // Gives the old database a SYSDBA with a password of its own, so that a test can show that
        // the import leaves the server's SYSDBA alone.
        m_old->exec({QStringLiteral("insert into USERS (USER_NAME, PASSWD) values ('SYSDBA', '%1')")
                         .arg(QString::fromLatin1(test::OldPasswordHash("masterkey")))});

        m_settings.Password = m_server->password;
        m_settings.Server = m_server->host;
        m_settings.Port = m_server->port;
        m_settings.OldSecurityDatabase = m_old->path();
        m_settings.FirebirdDirectory = m_root;
        m_settings.ServiceControl = test::TestServerServiceControl();
        // Collects the messages in the order they come; the tests compare the whole list or its
        // tail to prove which steps ran and in what order.
        m_settings.Log = [this](const QString& l) { m_log << l; };
    }

    // Runs after a failed assertion too, and even when SetUp ended early, hence the checks on
    // m_server and m_root. The switch that makes stopping fail is cleared first, since the restore
    // works through the same service control.
    void TearDown() override
    {
        // Whatever happened, the server gets its own files back and runs.
        qunsetenv("TARNEL_TEST_FB_STOP_FAILS");
        if (m_server && !m_root.isEmpty() && geteuid() == 0)
            test::ServerSecurityFiles(m_root).restore(test::TestServerServiceControl());
    }

    // These paths are built from m_root at each call, so they mean something only once SetUp has
    // filled it.
    QString securityDb() const { return test::ServerSecurityFiles(m_root).securityDb(); }
    QString conf() const { return test::ServerSecurityFiles(m_root).conf(); }
    QStringList backups() const { return test::ServerSecurityFiles(m_root).backups(); }
    // Tries a login with the given name and password, taking the rest of the login from the test
    // database; m_db must exist.
    bool canLogIn(const QString& user, const QString& password)
    {
        return test::CanLogIn(m_db->login(), user, password);
    }

    std::optional<test::FbTestServer> m_server;
    QString m_root;
    // Declared after m_server, so both databases are destroyed before the server object they may
    // depend on.
    std::unique_ptr<test::FbTestDatabase> m_db, m_old;
    QByteArray m_confBefore;
    ino_t m_secInode = 0;
    TSecurityImportSettings m_settings;
    QStringList m_log;
};

TEST_F(SecurityImportTest, AnImportedUserLogsInWithTheOldPassword)
{
    // Without this check a user left by an earlier test would make the login below pass without
    // any import.
    ASSERT_FALSE(canLogIn("OLDUSER1", "oldpass1"));
    bool confirmed = false;
    m_settings.Confirm = [&] {
        confirmed = true;
        return true;
    };
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_FALSE(error) << error->toStdString() << "\n" << m_log.join('\n').toStdString();
    EXPECT_TRUE(confirmed);
    // The full list pins the order: the source is analysed and upgraded while the server still
    // runs, and the service is stopped just for the copy and the configuration change.
    EXPECT_EQ(m_log,
              (QStringList{"Backing up and restoring the FB1 database", "Connecting to the FB1 security database",
                           "Analysing source database", "Upgrading the FB1 security database",
                           "Stopping Firebird Service. Please wait...", "Copying security database to FB2 directory",
                           "Updating the Firebird configuration file (" + conf() + ")",
                           "Restarting Firebird Service. Please wait...", " ", "Done."}));
    EXPECT_TRUE(canLogIn("OLDUSER1", "oldpass1"));
    // A refused wrong password shows that the server really checks the imported hash.
    EXPECT_FALSE(canLogIn("OLDUSER1", "wrong"));
    // SYSDBA keeps this server's password; the old one does not open it.
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
    EXPECT_FALSE(canLogIn("SYSDBA", "masterkey"));
    // Backups of both files beside them; the work files are gone.
    EXPECT_EQ(backups().size(), 2) << backups().join(' ').toStdString();
    EXPECT_TRUE(QDir(m_root).entryList({"tnl-import-*"}, QDir::AllEntries).isEmpty());
    const QByteArray confNow = test::ReadAll(conf());
    // The line end is part of the match, so nothing may follow the two plugins on that line.
    EXPECT_TRUE(confNow.contains("AuthServer = Srp, Legacy_Auth\n")) << confNow.toStdString();
    EXPECT_TRUE(confNow.contains("LegacyHash = 1\n"));
    // The configuration is rewritten by the import, and must still belong to the same user as the
    // security database for the server to read it as before.
    EXPECT_EQ(QFileInfo(conf()).owner(), QFileInfo(securityDb()).owner());
}

TEST_F(SecurityImportTest, ACancelHalfWayPutsTheServersFilesBack)
{
    // Confirm is called with the new files in place and the server running on them. A successful
    // login at that point proves that the cancel has something to undo.
    bool legacyLoginMeanwhile = false;
    m_settings.Confirm = [&] {
        legacyLoginMeanwhile = canLogIn("OLDUSER1", "oldpass1");
        return false;
    };
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "The changes have been cancelled.");
    EXPECT_TRUE(legacyLoginMeanwhile);
    ASSERT_GE(m_log.size(), 6);
    // The roll-back mirrors the import: the service is stopped before either file goes back and
    // started after both have.
    EXPECT_EQ(
        m_log.mid(m_log.size() - 8),
        (QStringList{"*** Critical Error: The changes have been cancelled.",
                     "*** Critical Error: Restoring original settings. Please wait...",
                     "Stopping Firebird Service. Please wait...", "Restoring Security Database", "Restoring Config",
                     "Restarting Firebird Service. Please wait...", "Upgrade aborted", "Failed."}));
    // The very same security database file and the same configuration bytes; no backups left over.
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_FALSE(canLogIn("OLDUSER1", "oldpass1"));
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
}

TEST_F(SecurityImportTest, TheWorkFolderIsPrivateAndAKilledRunsFolderGoesAtTheNextRun)
{
    // Work folders are made beside the security database, so this is where a later run looks for
    // leftovers.
    const QDir securityDir = QFileInfo(securityDb()).absoluteDir();
    // One left by a run that was killed (no live mark), one of a run that still goes on (its mark held).
    const QString dead = securityDir.filePath("tnl-import-dead01");
    const QString live = securityDir.filePath("tnl-import-live01");
    // Both folders get the same content; what sets them apart is whether somebody holds the lock
    // on run.lock.
    for (const QString& folder : {dead, live}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        test::WriteWholeFile(folder + "/security.fdb", "old password hashes");
    }
    // The file alone is no sign of life. The kernel drops a flock when its holder ends, so a
    // killed run leaves run.lock behind unlocked.
    test::WriteWholeFile(dead + "/run.lock", {});
    test::WriteWholeFile(live + "/run.lock", {});
    // A flock belongs to the open file, not to the process, so the import meets this lock as a
    // foreign one although it runs in the same process. Close-on-exec stops child programs from
    // inheriting the descriptor and keeping the lock after it is closed here.
    const int held = ::open(QFile::encodeName(live + "/run.lock").constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0); // as a live run holds it

    QString workMode;
    // The work folder exists only while the run lasts, so its mode has to be read from inside
    // Confirm. The dead folder should be gone by now, which leaves the run's own as the one folder
    // besides the live one.
    m_settings.Confirm = [&] {
        for (const QFileInfo& f : securityDir.entryInfoList({"tnl-import-*"}, QDir::Dirs))
            if (f.absoluteFilePath() != live) {
                struct stat st {};
                ::stat(QFile::encodeName(f.absoluteFilePath()).constData(), &st);
                // The mask drops the file type and keeps the permission bits; printed in octal,
                // read, write and search for the owner alone give "700".
                workMode = QString::number(st.st_mode & 07777, 8);
            }
        // Refusing makes the run roll back, so the server has its own files again when the checks
        // below are made.
        return false;
    };
    ASSERT_TRUE(ImportOldSecurityUsers(m_settings));
    ::close(held);
    EXPECT_EQ(workMode, "700") << "the run's own folder is private";
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_TRUE(QFileInfo::exists(live + "/security.fdb"));
    // The message names the dead folder alone: had the live one been removed with it, the text
    // would differ and the count would be 0.
    EXPECT_EQ(m_log.count(QStringLiteral("Removed the work folders of imports that did not end: %1").arg(dead)), 1)
        << m_log.join('\n').toStdString();
    // The import rightly leaves this folder, so the test that made it has to remove it.
    QDir(live).removeRecursively();
}

TEST_F(SecurityImportTest, ASourceThatIsNoOldSecurityDatabaseChangesNothing)
{
    // A valid Firebird database with one unrelated table, so the refusal comes from what it
    // contains and not from a file that cannot be opened.
    auto plain = test::FbTestDatabase::createEmbedded();
    plain->exec({"create table T (A integer)"});
    m_settings.OldSecurityDatabase = plain->path();
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "The source database is not a Firebird 1.x security database");
    // No stop or restart stands between the two error lines and "Upgrade aborted": the refusal
    // comes before the service is touched.
    EXPECT_EQ(
        m_log.mid(m_log.size() - 4),
        (QStringList{"*** Critical Error: The source database is not a Firebird 1.x security database",
                     "*** Critical Error: Restoring original settings. Please wait...", "Upgrade aborted", "Failed."}));
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
}

} // namespace

namespace {

TEST_F(SecurityImportTest, AStoppedServerIsStartedForTheImportAndKeepsRunning)
{
    // Known to the stand-in, and to the import, under a name of its own.
    test::StandInUnitName named("tarnel-test-firebird");
    m_settings.ServiceControl = test::TestServerServiceControl("tarnel-test-firebird");
    // A second control with the same settings, used to stop the service before the import and to
    // ask for its state afterwards.
    platform::TServiceControl sc(m_settings.ServiceControl);
    ASSERT_TRUE(sc.StopService("tarnel-test-firebird"));
    // Makes sure that the server is really down, so that the start is the import's own doing.
    ASSERT_FALSE(canLogIn("SYSDBA", m_server->password));
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_FALSE(error) << error->toStdString() << "\n" << m_log.join('\n').toStdString();
    EXPECT_EQ(m_log.first(), "Starting Firebird Service. Please wait...");
    EXPECT_EQ(m_log.last(), "Done.");
    // The service was stopped before the import and is not stopped again after it.
    EXPECT_EQ(sc.GetServiceState("tarnel-test-firebird"), platform::TServiceState::Running);
    EXPECT_TRUE(canLogIn("OLDUSER1", "oldpass1"));
}

TEST_F(SecurityImportTest, AStoppedServiceOfAnotherServerIsRefusedBeforeItIsStarted)
{
    // The service names a stopped server B while server A answers at the page's port: B is never started.
    QTemporaryDir b;
    const QString calls = b.filePath("calls");
    const QString systemctl = b.filePath("systemctl");
    // The script writes the arguments of each call to a file and reports a loaded but inactive
    // unit. It exits with 0 whatever it is asked, so a start would seem to succeed and be found in
    // the file.
    test::WriteWholeFile(systemctl,
                         QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n"
                                        "[ \"$1\" = show ] && printf 'LoadState=loaded\\nActiveState=inactive\\n'\n"
                                        "exit 0\n")
                             .arg(calls)
                             .toUtf8());
    QFile::setPermissions(systemctl, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_settings.ServiceControl.command = systemctl;
    m_settings.ServiceControl.unit = QStringLiteral("server-b");
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_TRUE(error);
    const QString refusal = QStringLiteral("The Firebird service \"server-b\" is stopped, but a server answers at port "
                                           "%1: the service does not run the server of \"%2\".")
                                .arg(m_server->port)
                                .arg(m_root);
    EXPECT_EQ(*error, refusal);
    // One line per call: a start or stop would stand on a line of its own and fail the check on
    // "show ".
    const QList<QByteArray> asked = test::SplitLines(test::ReadWholeFile(calls));
    for (const QByteArray& call : asked)
        EXPECT_TRUE(call.startsWith("show ")) << call.toStdString();
    // With no recorded call the loop above would pass without having checked anything.
    EXPECT_FALSE(asked.isEmpty());
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
}

TEST_F(SecurityImportTest, AConfigurationReachedThroughALinkIsRestoredThroughIt)
{
    // As Debian installs it: the server's folder links to the file kept elsewhere.
    const QString etc = QDir(m_root).filePath("etc");
    const QString real = etc + "/firebird.conf";
    ASSERT_TRUE(QDir().mkpath(etc));
    // Moves the real file away and puts a link under its old name. Both places lie in the server's
    // folder, so a plain rename is enough.
    ASSERT_EQ(::rename(QFile::encodeName(conf()).constData(), QFile::encodeName(real).constData()), 0);
    ASSERT_TRUE(QFile::link(real, conf()));
    // Undoes the link when the test body is left, also through a failed assertion, and so before
    // TearDown looks for the server's files at their usual place.
    struct PutBack {
        QString conf, real, etc;
        QByteArray bytes;
        ~PutBack()
        {
            for (const QString& b : QDir(etc).entryList({"firebird_*.conf"}, QDir::Files))
                QFile::remove(etc + '/' + b);
            // The link goes first, then the real file takes its name back. The saved bytes are
            // written into that existing file, which keeps its owner and mode even if the import
            // left other content in it.
            QFile::remove(conf);
            ::rename(QFile::encodeName(real).constData(), QFile::encodeName(conf).constData());
            QFile f(conf);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write(bytes);
            QDir(etc).removeRecursively();
        }
    } putBack{conf(), real, etc, m_confBefore};

    m_settings.Confirm = [] { return false; };
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "The changes have been cancelled.") << m_log.join('\n').toStdString();
    // A restore that renamed a file onto the link's own path would turn the link into a plain
    // file.
    EXPECT_TRUE(QFileInfo(conf()).isSymLink());
    EXPECT_EQ(test::ReadAll(real), m_confBefore);
    // Backups are made beside the real file, so this folder is searched as well as the server's.
    EXPECT_TRUE(QDir(etc).entryList({"firebird_*.conf"}, QDir::Files).isEmpty());
    EXPECT_TRUE(backups().isEmpty()) << backups().join(' ').toStdString();
}

TEST_F(SecurityImportTest, AGiveUpAtAnyStepPutsTheOriginalsBackWithoutTheServer)
{
    // Another thread gives up on the run at each of its steps, the last one with the new files in place and
    // the server started on them: the originals are back at once (the same security database file, the same
    // configuration bytes), nothing of the run is left beside them, and the run changes no file after it.
    const QStringList stepLines{"Backing up and restoring the FB1 database", "Connecting to the FB1 security database",
                                "Stopping Firebird Service. Please wait...",
                                "Copying security database to FB2 directory"};
    // The five rounds share one server, so each must hand it on with its original files and
    // running on them; the restart at the end of the loop sees to that.
    for (const QString& at : stepLines + QStringList{"the success box"}) {
        SCOPED_TRACE(at.toStdString());
        m_log.clear();
        QStringList givenUpLog;
        // Set once the run exists: the callbacks need the run, but the run is built from the
        // settings that hold the callbacks.
        TSecurityImport* running = nullptr;
        bool checked = false;
        // Gives up and checks the files straight away, while the run is still held in its
        // callback. What is checked is therefore the work of GiveUp alone. Its messages go to a
        // list of their own, apart from those of the run.
        const auto giveUpHere = [&] {
            running->GiveUp(QStringLiteral("The changes have been cancelled."),
                            [&](const QString& line) { givenUpLog << line; });
            EXPECT_EQ(test::Inode(securityDb()), m_secInode);
            EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
            EXPECT_TRUE(backups().isEmpty()) << backups().join(' ').toStdString();
            EXPECT_TRUE(QDir(m_root).entryList({"tnl-import-*"}, QDir::AllEntries).isEmpty());
            checked = true;
        };
        TSecurityImportSettings settings = m_settings;
        settings.Log = [&](const QString& line) {
            m_log << line;
            if (line == at)
                std::thread(giveUpHere).join(); // from another thread, while the run waits at its step
        };
        // The answer is yes even after the give-up, so the run has to notice by itself that it may
        // not go on to success.
        settings.Confirm = [&] {
            if (at == "the success box")
                std::thread(giveUpHere).join();
            return true;
        };
        TSecurityImport run(settings);
        running = &run;
        const auto error = run.Run();
        // If a step's message were worded differently, the give-up would never happen; this tells
        // that case from a give-up that failed.
        ASSERT_TRUE(checked) << m_log.join('\n').toStdString();
        ASSERT_TRUE(error) << m_log.join('\n').toStdString();
        EXPECT_EQ(*error, "The changes have been cancelled.");
        EXPECT_EQ(givenUpLog.first(), "*** Critical Error: The changes have been cancelled.");
        EXPECT_EQ(givenUpLog.mid(givenUpLog.size() - 2), (QStringList{"Upgrade aborted", "Failed."}));
        // At this point both files have been swapped and the service started, so both must be put
        // back. GiveUp does so without stopping the service, hence the warning that it may still
        // run with the imported users.
        if (at == "the success box") {
            EXPECT_TRUE(givenUpLog.contains("Restoring Security Database")) << givenUpLog.join('\n').toStdString();
            EXPECT_TRUE(givenUpLog.contains("Restoring Config"));
            EXPECT_TRUE(givenUpLog.contains("*** Critical Error: The original files were put back while the Firebird "
                                            "service \"firebird3.0\" may still run with the imported users and "
                                            "settings: restart the service."))
                << givenUpLog.join('\n').toStdString();
        }
        // The run's own roll-back found nothing left to put back.
        EXPECT_FALSE(m_log.contains("Restoring Security Database")) << m_log.join('\n').toStdString();
        // The same checks once more now that the run has ended: what it did after being released
        // must not have changed the files.
        EXPECT_EQ(test::Inode(securityDb()), m_secInode);
        EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
        EXPECT_TRUE(backups().isEmpty()) << backups().join(' ').toStdString();
        EXPECT_TRUE(QDir(m_root).entryList({"tnl-import-*"}, QDir::AllEntries).isEmpty());
        // As the line says: once restarted, the server works from its own files.
        platform::TServiceControl sc(m_settings.ServiceControl);
        // A running server keeps the files it has open even when their names are given to others,
        // so the logins are tested after a restart.
        ASSERT_TRUE(sc.StopService("firebird3.0"));
        ASSERT_TRUE(sc.StartService("firebird3.0"));
        EXPECT_FALSE(canLogIn("OLDUSER1", "oldpass1"));
        EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
    }
}

TEST_F(SecurityImportTest, ABackupOfTheOldDatabaseIsTakenAsWell)
{
    // gbak of the old database, made through the server like an administrator would.
    const QString backup = m_old->dir() + "/security.fbk";
    QProcess gbak;
    gbak.start("gbak", {"-b", "-user", "SYSDBA", m_old->path(), backup});
    ASSERT_TRUE(gbak.waitForFinished(60000));
    // Stops here if gbak failed, so that a missing or broken backup is not taken for a fault of
    // the import.
    ASSERT_EQ(gbak.exitCode(), 0) << gbak.readAllStandardError().toStdString();
    m_settings.OldSecurityDatabase = backup;
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_FALSE(error) << error->toStdString() << "\n" << m_log.join('\n').toStdString();
    EXPECT_TRUE(canLogIn("OLDUSER1", "oldpass1"));
}

} // namespace

namespace {

TEST_F(SecurityImportTest, TheSecurityDatabaseIsNeverMissingWhileItIsSwappedAndPutBack)
{
    // The watch has to be in place before the import starts, as earlier events are not reported.
    NamesGoneFrom gone(m_root);
    bool replacedMeanwhile = false;
    m_settings.Confirm = [&] {
        // Shows that the swap took place; otherwise a run that never touched the file would pass
        // the check on its name.
        replacedMeanwhile = test::Inode(securityDb()) != m_secInode;
        return false;
    };
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "The changes have been cancelled.") << m_log.join('\n').toStdString();
    EXPECT_TRUE(replacedMeanwhile);
    // The new file took the old one's name by one rename, and the old one took it back the same way.
    EXPECT_FALSE(gone.names().contains("security3.fdb")) << gone.names().join(' ').toStdString();
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_TRUE(backups().isEmpty()) << backups().join(' ').toStdString();
}

TEST_F(SecurityImportTest, ARollBackNeverSwapsFilesUnderAServerThatCannotBeStopped)
{
    m_settings.Confirm = [] {
        // Set only now, after the import's own stop has succeeded, so that it is the roll-back's
        // stop that fails. Programs started from here on inherit the variable.
        qputenv("TARNEL_TEST_FB_STOP_FAILS", "1");
        return false;
    };
    const auto error = ImportOldSecurityUsers(m_settings);
    // Cleared at once, because the test itself has to stop the service further down.
    qunsetenv("TARNEL_TEST_FB_STOP_FAILS");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "The changes have been cancelled.");
    ASSERT_GE(m_log.size(), 6);
    // The log ends in six lines: these three, the long instruction matched below at size - 3, and
    // the closing two.
    EXPECT_EQ(m_log.mid(m_log.size() - 6, 3),
              (QStringList{"*** Critical Error: Restoring original settings. Please wait...",
                           "Stopping Firebird Service. Please wait...",
                           "*** Secondary Error: The Firebird service \"firebird3.0\" could not be stopped."}));
    EXPECT_EQ(m_log.mid(m_log.size() - 2), (QStringList{"Upgrade aborted", "Failed."}));
    // The line says what state the server is in and what to do, naming each file to put back.
    const QRegularExpression told(
        QStringLiteral("^\\*\\*\\* Critical Error: The Firebird service \"firebird3\\.0\" could not be stopped, so the "
                       "original files were not put back: the server still runs with the imported users and "
                       "settings\\. Stop the service, rename \"([^\"]+)\" back to \"%1\" and \"([^\"]+)\" back to "
                       "\"%2\", then start it again\\.$")
            .arg(QRegularExpression::escape(securityDb()), QRegularExpression::escape(conf())));
    // The first capture is the backup of the security database, the second that of the
    // configuration. The known paths were escaped, so their dots match only dots.
    const QRegularExpressionMatch match = told.match(m_log[m_log.size() - 3]);
    ASSERT_TRUE(match.hasMatch()) << m_log[m_log.size() - 3].toStdString();
    EXPECT_NE(test::Inode(securityDb()), m_secInode) << "nothing was swapped under the running server";
    EXPECT_TRUE(canLogIn("OLDUSER1", "oldpass1")) << "the running server keeps the imported users";

    // Done as the line says, the server works from its own files again.
    platform::TServiceControl sc(m_settings.ServiceControl);
    ASSERT_TRUE(sc.StopService("firebird3.0"));
    // Follows the instruction literally with the captured names. The rename brings back the
    // original file itself, which the inode check below relies on.
    ASSERT_EQ(::rename(QFile::encodeName(match.captured(1)).constData(), QFile::encodeName(securityDb()).constData()),
              0);
    ASSERT_EQ(::rename(QFile::encodeName(match.captured(2)).constData(), QFile::encodeName(conf()).constData()), 0);
    ASSERT_TRUE(sc.StartService("firebird3.0"));
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
    EXPECT_FALSE(canLogIn("OLDUSER1", "oldpass1"));
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
}

TEST_F(SecurityImportTest, AFolderAndAPortOfTwoServersAreRefusedBeforeAnythingChanges)
{
    // Another server's folder, with a firebird.conf the server at the port does not read.
    QTemporaryDir other;
    const QString otherConf = other.filePath("firebird.conf");
    // The content equals that of the server's own configuration, so the refusal cannot rest on a
    // difference in the text; it depends on which path the server reads.
    test::WriteWholeFile(otherConf, m_confBefore);
    m_settings.FirebirdDirectory = other.path();
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_TRUE(error);
    const QString refusal = QStringLiteral("The Firebird directory \"%1\" and the port %2 do not belong to one "
                                           "server: the server at port %2 reads \"%3\".")
                                .arg(other.path())
                                .arg(m_server->port)
                                .arg(conf());
    EXPECT_EQ(*error, refusal);
    // The refusal is the very first message: not one step of the import was announced before it.
    EXPECT_EQ(m_log, (QStringList{"*** Critical Error: " + refusal,
                                  "*** Critical Error: Restoring original settings. Please wait...", "Upgrade aborted",
                                  "Failed."}));
    EXPECT_EQ(test::ReadAll(otherConf), m_confBefore);
    EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_TRUE(QDir(m_root).entryList({"tnl-import-*"}, QDir::AllEntries).isEmpty());
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
}

TEST_F(SecurityImportTest, AServiceThatLeavesTheServerAtThePortRunningIsRefused)
{
    // A unit of this machine that runs some other server: stopping it leaves the one at the port running.
    QTemporaryDir units;
    const QString script = units.filePath("systemctl");
    {
        // A unit that exists only as a word in a file beside the script: start and stop rewrite
        // the word and show reports it, while the server at the port goes on undisturbed. The
        // block closes the file before the import runs it, since QFile buffers what is written and
        // Linux refuses to execute a file open for writing.
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n"
                "state=\"$(dirname \"$0\")/state\"\n"
                "case \"$1\" in\n"
                "  start) echo active >\"$state\" ;;\n"
                "  stop) echo inactive >\"$state\" ;;\n"
                "  show) echo LoadState=loaded; echo \"ActiveState=$(cat \"$state\")\" ;;\n"
                "esac\n");
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The unit has to look active at first, or the import would take the path for a stopped
    // service and refuse with the other message.
    test::WriteWholeFile(units.filePath("state"), "active\n");
    m_settings.ServiceControl.command = script;
    m_settings.ServiceControl.unit = "other-firebird";
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, QStringLiteral("The Firebird service \"other-firebird\" has stopped, but a server still "
                                     "answers at port %1: the service does not run the server of \"%2\".")
                          .arg(m_server->port)
                          .arg(m_root));
    // The stop wrote "inactive" here, so "active" proves that the import started the unit again
    // after refusing.
    EXPECT_EQ(test::ReadAll(units.filePath("state")), "active\n") << "the unit it stopped runs again";
    EXPECT_EQ(test::ReadAll(conf()), m_confBefore);
    EXPECT_EQ(test::Inode(securityDb()), m_secInode);
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_FALSE(canLogIn("OLDUSER1", "oldpass1"));
}

} // namespace
