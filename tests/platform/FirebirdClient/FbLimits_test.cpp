// What the client layer sends is what its caller gave: a NUL never cuts a statement, and a length that does not
// fit its field of the client API is refused before anything is sent.
#include "../../db/FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbScript.h"
#include "FirebirdClient/FbService.h"
#include "FirebirdClient/FbStatement.h"

#include <gtest/gtest.h>

using namespace tarnel::platform;
using tarnel::test::FbTestDatabase;

namespace {

class FbLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_tdb = FbTestDatabase::createEmbedded();
        m_tdb->exec({"create table T (ID integer, C varchar(20))"});
        m_tdb->exec({"insert into T values (1, 'one')", "insert into T values (2, 'two')"});
        m_db.attach(m_tdb->login());
    }

    QStringList comments()
    {
        FbTransaction tr(m_db);
        FbDataSet ds(m_db);
        ds.open(tr, "select C from T order by ID");
        QStringList out;
        for (; !ds.eof(); ds.next())
            out << ds.field(0).toString();
        return out;
    }

    std::unique_ptr<FbTestDatabase> m_tdb;
    FbAttachment m_db;
};

const QString kWipeAll = QStringLiteral("update T set C='wiped'") + QChar(0) + QStringLiteral(" where ID = 1");
const QString kNulRefused = QStringLiteral("The statement holds a NUL character (at position 22)");

} // namespace

TEST_F(FbLimits, AStatementWithANulIsRefusedAndChangesNothing)
{
    {
        FbTransaction tr(m_db);
        FbStatement st(m_db);
        try {
            st.prepare(tr, kWipeAll);
            st.execute(tr);
            tr.commit();
            ADD_FAILURE() << "the statement ran";
        } catch (const EFIBError& e) {
            EXPECT_EQ(e.message(), kNulRefused);
        }
    }
    EXPECT_EQ(comments(), (QStringList{"one", "two"}));

    // The script shows its statement with the NUL in it, and the parse error says why it did not run.
    FbTransaction tr(m_db);
    FbScriptExecutor script(m_db, tr);
    QString parseError;
    FbScriptStatement refused;
    FbScriptHooks hooks;
    hooks.parseError = [&](const QString& message, const FbScriptStatement& s) {
        parseError = message;
        refused = s;
    };
    EXPECT_THROW(script.run(QStringLiteral("update T set C='first' where ID = 2;\n") + kWipeAll + ";\n", hooks),
                 FbScriptParseError);
    EXPECT_EQ(parseError, kNulRefused);
    EXPECT_EQ(refused.text, kWipeAll);
    EXPECT_EQ(refused.line, 1);
    tr.commit();
    EXPECT_EQ(comments(), (QStringList{"one", "first"}));
}

TEST_F(FbLimits, AStatementLongerThanTheLengthFieldRunsWhole)
{
    // 70,000 bytes: more than the prepare call's 16-bit length can say.
    const QString sql = QStringLiteral("select count(*) from T /* %1 */ where ID = 2").arg(QString(70000, 'x'));
    FbTransaction tr(m_db);
    FbDataSet ds(m_db);
    ds.open(tr, sql);
    EXPECT_EQ(ds.field(0).toInt64(), 1); // the condition after the comment was part of it
}

TEST_F(FbLimits, LengthsBeyondTheirFieldsAreRefusedBeforeAnythingIsSent)
{
    // A database name longer than the attach call's signed 16-bit length.
    FbLoginParams longPath = m_tdb->login();
    longPath.database = m_tdb->dir() + QLatin1Char('/') + QString(40000, 'p') + QStringLiteral(".fdb");
    FbAttachment other;
    bool hookRan = false;
    other.setHooks({.beforeConnect = [&] { hookRan = true; }});
    try {
        other.attach(longPath);
        ADD_FAILURE() << "attached";
    } catch (const EFIBError& e) {
        EXPECT_TRUE(
            e.message().startsWith(QStringLiteral("The database name is %1 bytes long").arg(longPath.database.size())))
            << e.what();
    }
    EXPECT_FALSE(hookRan);
    EXPECT_FALSE(other.isAttached());

    // A service request longer than the start call's 16-bit length: nothing of it runs.
    FbService svc;
    svc.attach({}, 0, "SYSDBA", {});
    FbParamBlock request(0);
    request.addTag(isc_action_svc_db_stats).addServiceString(isc_spb_dbname, m_tdb->path());
    request.addServiceInt(isc_spb_options, isc_spb_sts_hdr_pages);
    request.addServiceString(isc_spb_command_line, QString(40000, 'c'));
    request.addServiceString(isc_spb_command_line, QString(40000, 'c'));
    ASSERT_GT(request.size(), 65535);
    try {
        svc.start(request);
        ADD_FAILURE() << "started";
    } catch (const EFIBError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The service request is %1 bytes long; the Firebird client takes at "
                                              "most 65535 bytes")
                                   .arg(request.size()));
    }
    EXPECT_FALSE(svc.isRunning());
}

TEST_F(FbLimits, AttachedUsersThatNeedTheLargestInformationBufferAreAllListed)
{
    // Enough attachments with long user names that the answer outgrows 16 KB (the last buffer before the largest).
    const QString name = QStringLiteral("U%1").arg(QString(30, 'N'));
    std::vector<std::unique_ptr<FbAttachment>> others;
    FbLoginParams login = m_tdb->login();
    login.user = name;
    for (int i = 0; i < 500; ++i) {
        others.push_back(std::make_unique<FbAttachment>());
        others.back()->attach(login);
    }
    const QStringList users = m_db.attachedUsers();
    EXPECT_EQ(users.count(name), 500);
    EXPECT_EQ(users.size(), 501);
}

TEST(FbTargetName, NamesArePutInAsTheyStand)
{
    // A "%2" in the server name must not take the port: every part is put in at once.
    EXPECT_EQ(FbTargetName("db%2host", 3051, "/data/x%1.fdb"), "db%2host/3051:/data/x%1.fdb");
    EXPECT_EQ(FbTargetName("db%2host", 0, "/x.fdb"), "db%2host/3050:/x.fdb");
    EXPECT_EQ(FbTargetName("", 3051, "/data/x%1.fdb"), "/data/x%1.fdb");
}
