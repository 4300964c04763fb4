// What the suites that import an old security database into the run's Firebird server share: the old database
// with its old password hashes, the server's own files and putting them back, and a login check.
#pragma once

#include "FbTestDatabase.h"
#include "ServiceControl/ServiceControl.h"

#include <QDir>
#include <QFile>
#include <crypt.h>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::test {

// The old scheme: the client sent its DES crypt of the password (salt "9z", without the salt characters) and
// the server stored the DES crypt of that.
inline QByteArray OldPasswordHash(const char* password)
{
    const QByteArray once = QByteArray(crypt(password, "9z")).mid(2);
    return QByteArray(crypt(once.constData(), "9z")).mid(2);
}

// An old-style security database (USERS and HOST_INFO) holding OLDUSER1 with the password "oldpass1".
inline std::unique_ptr<FbTestDatabase> CreateOldSecurityDatabase()
{
    auto old = FbTestDatabase::createEmbedded(QStringLiteral("security.fdb"));
    old->exec({"create table USERS (USER_NAME varchar(128), SYS_USER_NAME varchar(128), GROUP_NAME "
               "varchar(128), UID integer, GID integer, PASSWD varchar(64), PRIVILEGE integer, COMMENT blob "
               "sub_type text, FIRST_NAME varchar(32), MIDDLE_NAME varchar(32), LAST_NAME varchar(32))",
               "create table HOST_INFO (HOSTNAME varchar(30), UID integer)"});
    old->exec({QStringLiteral("insert into USERS (USER_NAME, PASSWD, FIRST_NAME, LAST_NAME) values "
                              "('OLDUSER1', '%1', 'Old', 'User')")
                   .arg(QString::fromLatin1(OldPasswordHash("oldpass1")))});
    return old;
}

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline ino_t Inode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// In a fixture's SetUp: the run's server and its root folder into the two members, or the test is skipped
// (no server, or not root: the import replaces the server's files).
#define TARNEL_REQUIRE_IMPORT_SERVER(server, root)                                                                     \
    do {                                                                                                               \
        server = ::tarnel::test::FbTestServer::fromEnvironment();                                                      \
        root = qEnvironmentVariable("TARNEL_TEST_FB_ROOT");                                                            \
        if (!server || root.isEmpty())                                                                                 \
            GTEST_SKIP() << "No Firebird server for this run (scripts/test starts one)";                               \
        if (geteuid() != 0)                                                                                            \
            GTEST_SKIP() << "The import replaces the server's files and needs root";                                   \
    } while (false)

// The run's server is started and stopped through the systemctl stand-in, under the unit name given.
inline platform::TServiceControlSettings
TestServerServiceControl(const QString& unit = QString::fromLatin1(platform::kFirebirdServiceUnit))
{
    platform::TServiceControlSettings s;
    s.command = QStringLiteral(TARNEL_SOURCE_DIR "/tests/harness/firebird-systemctl.sh");
    s.unit = unit;
    s.waitSeconds = 20;
    return s;
}

// For its lifetime the stand-in knows the run's server under another unit name, and no longer under the
// default one.
class StandInUnitName {
public:
    explicit StandInUnitName(const QString& name) { qputenv("TARNEL_TEST_FB_UNIT", name.toUtf8()); }
    ~StandInUnitName() { qunsetenv("TARNEL_TEST_FB_UNIT"); }
    StandInUnitName(const StandInUnitName&) = delete;
    StandInUnitName& operator=(const StandInUnitName&) = delete;
};

// The server's own files in its root folder, and the time-stamped backups an import leaves beside them.
class ServerSecurityFiles {
public:
    explicit ServerSecurityFiles(QString root) : m_root(std::move(root)) {}

    QString securityDb() const { return QDir(m_root).filePath("security3.fdb"); }
    QString conf() const { return QDir(m_root).filePath("firebird.conf"); }
    QStringList backups() const { return QDir(m_root).entryList({"security3_*.fdb", "firebird_*.conf"}, QDir::Files); }

    // Whatever an import left: its backups go back over the server's files, and the server runs.
    void restore(const platform::TServiceControlSettings& services) const
    {
        platform::TServiceControl sc(services);
        const QStringList left = backups();
        if (!left.isEmpty()) {
            sc.StopService(services.unit);
            for (const QString& b : left) {
                const QString target = b.startsWith("security3_") ? securityDb() : conf();
                ::rename(QFile::encodeName(QDir(m_root).filePath(b)).constData(),
                         QFile::encodeName(target).constData());
            }
        }
        sc.StartService(services.unit);
    }

private:
    QString m_root;
};

} // namespace tarnel::test
