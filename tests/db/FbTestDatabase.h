// Test databases: fresh files opened through the embedded engine, or on the Firebird server the test run
// started (tests/harness/services.d/firebird.sh exports where it listens and its SYSDBA password).
#pragma once

#include "FirebirdClient/FbAttachment.h"
#include "FirebirdClient/FbScript.h"
#include "FirebirdClient/FbTransaction.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace tarnel::test {

// The server of this test run, when there is one.
struct FbTestServer {
    QString host;
    int port = 0;
    QString password; // SYSDBA's
    QString dataDir;  // a folder the server's user may write to

    static std::optional<FbTestServer> fromEnvironment()
    {
        const auto env = QProcessEnvironment::systemEnvironment();
        const QString target = env.value(QStringLiteral("TARNEL_TEST_FB_SERVER"));
        if (target.isEmpty())
            return std::nullopt;
        FbTestServer s;
        const qsizetype slash = target.indexOf(QLatin1Char('/'));
        s.host = slash < 0 ? target : target.left(slash);
        s.port = slash < 0 ? 3050 : target.mid(slash + 1).toInt();
        s.password = env.value(QStringLiteral("TARNEL_TEST_FB_PASSWORD"));
        s.dataDir = env.value(QStringLiteral("TARNEL_TEST_FB_DATADIR"));
        return s;
    }
};

// Skips the test (with the reason) when the run has no Firebird server; scripts/test always starts one.
#define TARNEL_REQUIRE_FB_SERVER(var)                                                                                  \
    auto var##Opt = ::tarnel::test::FbTestServer::fromEnvironment();                                                   \
    if (!var##Opt)                                                                                                     \
        GTEST_SKIP() << "No Firebird server for this run: TARNEL_TEST_FB_SERVER is not set (scripts/test "             \
                        "starts one through tests/harness/services.d/firebird.sh)";                                    \
    const ::tarnel::test::FbTestServer& var = *var##Opt

// A fresh database file in its own temporary folder, removed with the object.
class FbTestDatabase {
public:
    // Through the embedded engine: no server process, no password.
    static std::unique_ptr<FbTestDatabase> createEmbedded(const QString& fileName = QStringLiteral("test.fdb"))
    {
        auto db = std::unique_ptr<FbTestDatabase>(new FbTestDatabase(QDir::tempPath()));
        db->m_login.database = db->m_dir.filePath(fileName);
        db->m_login.user = QStringLiteral("SYSDBA");
        db->createFile();
        return db;
    }

    // On the run's server, over TCP, as SYSDBA.
    static std::unique_ptr<FbTestDatabase> createOnServer(const FbTestServer& server,
                                                          const QString& fileName = QStringLiteral("test.fdb"))
    {
        auto db = std::unique_ptr<FbTestDatabase>(
            new FbTestDatabase(server.dataDir.isEmpty() ? QDir::tempPath() : server.dataDir));
        db->handToServerUser();
        db->m_login.server = server.host;
        db->m_login.port = server.port;
        db->m_login.database = db->m_dir.filePath(fileName);
        db->m_login.user = QStringLiteral("SYSDBA");
        db->m_login.password = server.password;
        db->createFile();
        return db;
    }

    // The product schema of tests/fixtures/product_schema.sql, created on this database.
    void createProductSchema()
    {
        const QByteArray sql = ReadWholeFile(FixturesDir() + QStringLiteral("/product_schema.sql"));
        platform::FbAttachment db;
        db.attach(m_login);
        platform::FbTransaction tr(db);
        platform::FbScriptExecutor(db, tr).run(QString::fromUtf8(sql));
        tr.commit();
    }

    const platform::FbLoginParams& login() const { return m_login; }
    QString path() const { return m_login.database; }
    QString dir() const { return m_dir.path(); }

    // Runs statements in one transaction and commits (schema set-up for a test).
    void exec(const QStringList& statements)
    {
        platform::FbAttachment db;
        db.attach(m_login);
        platform::FbTransaction tr(db);
        for (const auto& sql : statements) {
            platform::FbStatus st;
            const QByteArray text = db.codec().encode(sql);
            isc_dsql_execute_immediate(st.vector(), db.handle(), tr.handle(), 0, text.constData(), 3, nullptr);
            db.check(st, "isc_dsql_execute_immediate");
        }
        tr.commit();
    }

private:
    explicit FbTestDatabase(const QString& parent) : m_dir(parent + QStringLiteral("/tarnel-fb-XXXXXX"))
    {
        if (!m_dir.isValid())
            throw std::runtime_error("cannot create a temporary folder for a test database");
    }

    void createFile()
    {
        platform::FbAttachment db;
        db.create(m_login);
        db.detach();
    }

    // Files handed to the server must be readable and writable by its user; the folder is ours (0700).
    void handToServerUser()
    {
        if (geteuid() != 0)
            return;
        if (const passwd* pw = getpwnam("firebird")) {
            if (chown(QFile::encodeName(m_dir.path()).constData(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot hand the test database folder to the firebird user");
        }
    }

    QTemporaryDir m_dir;
    platform::FbLoginParams m_login;
};

// Whether the user gets in with that password.
inline bool CanLogIn(platform::FbLoginParams login, const QString& user, const QString& password)
{
    login.user = user;
    login.password = password;
    try {
        platform::FbAttachment a;
        a.attach(login);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace tarnel::test
