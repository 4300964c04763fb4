// What the server-maintenance suites share: connection settings of a test database, and a throw-away user
// on the run's server.
#pragma once

#include "FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Database.Admin.Firebird.h"
#include "Tarnel.Database.Connection.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <unistd.h>

namespace tarnel::test {

inline TDBConnectionSettings SettingsOf(const platform::FbLoginParams& login)
{
    TDBConnectionSettings s;
    s.Server = login.server;
    s.Port = login.port;
    s.Database = login.database;
    s.Username = login.user;
    s.Password = login.password;
    s.CharSet = login.charSet;
    return s;
}

// The selectivity the database holds for an index.
inline double Selectivity(TBaseDBConnection& c, const QString& index)
{
    c.SetParams({"N"}, {TFieldType::ftString}, {index});
    c.OpenQuery("select RDB$STATISTICS from RDB$INDICES where RDB$INDEX_NAME = :N");
    const double v = c.GetDataSet().field(0).toDouble();
    c.GetDataSet().close();
    c.Commit();
    return v;
}

// A user created on the server for one test and dropped with the object.
class ServerTestUser {
public:
    ServerTestUser(const FbTestServer& server, const char* tag, const QString& password)
        : m_name(QStringLiteral("TNLM_%1_%2").arg(QLatin1String(tag)).arg(getpid())), m_password(password)
    {
        m_admin.Login.Server = server.host;
        m_admin.Login.Port = server.port;
        m_admin.Login.Username = QStringLiteral("SYSDBA");
        m_admin.Login.Password = server.password;
        dropQuietly();
        m_admin.UserInfo = TUserInfo{m_name, "", "", "", password, 0};
        m_admin.AddUser();
    }
    ~ServerTestUser() { dropQuietly(); }
    ServerTestUser(const ServerTestUser&) = delete;
    ServerTestUser& operator=(const ServerTestUser&) = delete;
    const QString& name() const { return m_name; }
    // The database's login as this user.
    platform::FbLoginParams login(const FbTestDatabase& db) const
    {
        platform::FbLoginParams l = db.login();
        l.user = m_name;
        l.password = m_password;
        return l;
    }

private:
    void dropQuietly()
    {
        try {
            m_admin.DeleteUser(m_name);
        } catch (const std::exception&) {
        }
    }
    TFBDatabaseAdmin m_admin;
    QString m_name;
    QString m_password;
};

// The run's server reads one databases.conf, in its root folder (the parent of its data folder). Tests of
// several programs change it at the same time; each holds this lock for its read-change-write turns.
class ServerAliasesLock {
public:
    explicit ServerAliasesLock(const FbTestServer& server)
        : m_lock(QFileInfo(server.dataDir).dir().filePath(QStringLiteral("databases.conf.test-lock")))
    {
        m_lock.lock();
    }
    static QString ConfPath(const FbTestServer& server)
    {
        return QFileInfo(server.dataDir).dir().filePath(QStringLiteral("databases.conf"));
    }

private:
    QLockFile m_lock;
};

} // namespace tarnel::test
