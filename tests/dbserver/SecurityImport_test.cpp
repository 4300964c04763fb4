// The import of an old security database into the run's Firebird server: the server is stopped and started
// through the systemctl stand-in, its security database and firebird.conf replaced and, after a refusal or an
// error, put back. Every test leaves the server as it found it.
#include "SecurityImportSupport.h"
#include "ServiceControl/ServiceControl.h"
#include "Tarnel.Database.SecurityImport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using namespace tarnel;

namespace {

TEST(SecurityImportConf, LegacyAuthenticationIsAddedToWhatTheFileSays)
{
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

TEST(SecurityImportConf, DefaultLocationsComeFromTheClientLibrary)
{
    EXPECT_TRUE(DefaultSecurityDatabase().endsWith("/security3.fdb"));
    EXPECT_TRUE(DefaultFirebirdConf().endsWith("/firebird.conf"));
}

class SecurityImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_IMPORT_SERVER(m_server, m_root);
        m_db = test::FbTestDatabase::createOnServer(*m_server);
        m_confBefore = test::ReadAll(conf());
        m_secInode = test::Inode(securityDb());

        m_old = test::CreateOldSecurityDatabase();
        m_old->exec({QStringLiteral("insert into USERS (USER_NAME, PASSWD) values ('SYSDBA', '%1')")
                         .arg(QString::fromLatin1(test::OldPasswordHash("masterkey")))});

        m_settings.Password = m_server->password;
        m_settings.Server = m_server->host;
        m_settings.Port = m_server->port;
        m_settings.OldSecurityDatabase = m_old->path();
        m_settings.SecurityDatabase = securityDb();
        m_settings.FirebirdConf = conf();
        m_settings.ServiceControl = test::TestServerServiceControl();
        m_settings.Log = [this](const QString& l) { m_log << l; };
    }

    void TearDown() override
    {
        // Whatever happened, the server gets its own files back and runs.
        if (m_server && !m_root.isEmpty() && geteuid() == 0)
            test::ServerSecurityFiles(m_root).restore(m_settings.ServiceControl);
    }

    QString securityDb() const { return test::ServerSecurityFiles(m_root).securityDb(); }
    QString conf() const { return test::ServerSecurityFiles(m_root).conf(); }
    QStringList backups() const { return test::ServerSecurityFiles(m_root).backups(); }
    bool canLogIn(const QString& user, const QString& password)
    {
        return test::CanLogIn(m_db->login(), user, password);
    }

    std::optional<test::FbTestServer> m_server;
    QString m_root;
    std::unique_ptr<test::FbTestDatabase> m_db, m_old;
    QByteArray m_confBefore;
    ino_t m_secInode = 0;
    TSecurityImportSettings m_settings;
    QStringList m_log;
};

TEST_F(SecurityImportTest, AnImportedUserLogsInWithTheOldPassword)
{
    ASSERT_FALSE(canLogIn("OLDUSER1", "oldpass1"));
    bool confirmed = false;
    m_settings.Confirm = [&] {
        confirmed = true;
        return true;
    };
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_FALSE(error) << error->toStdString() << "\n" << m_log.join('\n').toStdString();
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(m_log,
              (QStringList{"Backing up and restoring the FB1 database", "Connecting to the FB1 security database",
                           "Analysing source database", "Upgrading the FB1 security database",
                           "Stopping Firebird Service. Please wait...", "Copying security database to FB2 directory",
                           "Updating the Firebird configuration file (" + conf() + ")",
                           "Restarting Firebird Service. Please wait...", " ", "Done."}));
    EXPECT_TRUE(canLogIn("OLDUSER1", "oldpass1"));
    EXPECT_FALSE(canLogIn("OLDUSER1", "wrong"));
    // SYSDBA keeps this server's password; the old one does not open it.
    EXPECT_TRUE(canLogIn("SYSDBA", m_server->password));
    EXPECT_FALSE(canLogIn("SYSDBA", "masterkey"));
    // Backups of both files beside them; the work files are gone.
    EXPECT_EQ(backups().size(), 2) << backups().join(' ').toStdString();
    EXPECT_TRUE(QDir(m_root).entryList({"tnl-import-*"}, QDir::AllEntries).isEmpty());
    const QByteArray confNow = test::ReadAll(conf());
    EXPECT_TRUE(confNow.contains("AuthServer = Srp, Legacy_Auth\n")) << confNow.toStdString();
    EXPECT_TRUE(confNow.contains("LegacyHash = 1\n"));
    EXPECT_EQ(QFileInfo(conf()).owner(), QFileInfo(securityDb()).owner());
}

TEST_F(SecurityImportTest, ACancelHalfWayPutsTheServersFilesBack)
{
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

TEST_F(SecurityImportTest, ASourceThatIsNoOldSecurityDatabaseChangesNothing)
{
    auto plain = test::FbTestDatabase::createEmbedded();
    plain->exec({"create table T (A integer)"});
    m_settings.OldSecurityDatabase = plain->path();
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "The source database is not a Firebird 1.x security database");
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
    platform::TServiceControl sc(m_settings.ServiceControl);
    ASSERT_TRUE(sc.StopService("firebird3.0"));
    ASSERT_FALSE(canLogIn("SYSDBA", m_server->password));
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_FALSE(error) << error->toStdString() << "\n" << m_log.join('\n').toStdString();
    EXPECT_EQ(m_log.first(), "Starting Firebird Service. Please wait...");
    EXPECT_EQ(m_log.last(), "Done.");
    EXPECT_EQ(sc.GetServiceState("firebird3.0"), platform::TServiceState::Running);
    EXPECT_TRUE(canLogIn("OLDUSER1", "oldpass1"));
}

TEST_F(SecurityImportTest, AConfigurationReachedThroughALinkIsRestoredThroughIt)
{
    // As Debian installs it: the server's folder links to the file kept elsewhere.
    const QString etc = QDir(m_root).filePath("etc");
    const QString real = etc + "/firebird.conf";
    ASSERT_TRUE(QDir().mkpath(etc));
    ASSERT_EQ(::rename(QFile::encodeName(conf()).constData(), QFile::encodeName(real).constData()), 0);
    ASSERT_TRUE(QFile::link(real, conf()));
    struct PutBack {
        QString conf, real, etc;
        QByteArray bytes;
        ~PutBack()
        {
            for (const QString& b : QDir(etc).entryList({"firebird_*.conf"}, QDir::Files))
                QFile::remove(etc + '/' + b);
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
    EXPECT_TRUE(QFileInfo(conf()).isSymLink());
    EXPECT_EQ(test::ReadAll(real), m_confBefore);
    EXPECT_TRUE(QDir(etc).entryList({"firebird_*.conf"}, QDir::Files).isEmpty());
    EXPECT_TRUE(backups().isEmpty()) << backups().join(' ').toStdString();
}

TEST_F(SecurityImportTest, ABackupOfTheOldDatabaseIsTakenAsWell)
{
    // gbak of the old database, made through the server like an administrator would.
    const QString backup = m_old->dir() + "/security.fbk";
    QProcess gbak;
    gbak.start("gbak", {"-b", "-user", "SYSDBA", m_old->path(), backup});
    ASSERT_TRUE(gbak.waitForFinished(60000));
    ASSERT_EQ(gbak.exitCode(), 0) << gbak.readAllStandardError().toStdString();
    m_settings.OldSecurityDatabase = backup;
    const auto error = ImportOldSecurityUsers(m_settings);
    ASSERT_FALSE(error) << error->toStdString() << "\n" << m_log.join('\n').toStdString();
    EXPECT_TRUE(canLogIn("OLDUSER1", "oldpass1"));
}

} // namespace
