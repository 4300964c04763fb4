// Connected users from the server's monitoring tables, and the message and log-off requests written through
// the product schema.
#include "FirebirdClient/FbDataSet.h"
#include "MaintenanceSupport.h"
#include "Tarnel.Database.ConnectedUsers.h"
#include "Tarnel.Database.Connection.FIBPlus.h"

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// With no user passed, the default QString is null and U stays unbound; an empty but non-null
// string would still be bound. The commit ends the transaction, so the next count starts in a new
// one and sees what others have committed since.
int64_t Count(TBaseDBConnection& c, const QString& sql, const QString& user = QString())
{
    c.GetParams().Clear();
    if (!user.isNull())
        c.SetParams({"U"}, {TFieldType::ftString}, {user});
    c.OpenQuery(sql);
    const int64_t n = c.GetDataSet().field(0).toInt64();
    c.GetDataSet().close();
    c.Commit();
    return n;
}

// Rows come out in the order in which a name first appears: "user1" stays ahead of "USER1", which
// sorting by character code would reverse.
TEST(ConnectedUsers, OneRowPerNameWithItsAttachmentCount)
{
    const struct {
        QStringList names;
        std::vector<TConnectedUser> rows;
    } kCases[] = {
        {{}, {}},
        {{"SYSDBA", "USER1", "SYSDBA", "SYSDBA"}, {{"SYSDBA", 3}, {"USER1", 1}}},
        {{"user1", "USER1"}, {{"user1", 1}, {"USER1", 1}}}, // exact comparison, as the list's caption search
    };
    for (const auto& c : kCases)
        EXPECT_EQ(CountConnectedUsers(c.names), c.rows) << c.names.join(',').toStdString();
    EXPECT_EQ(ConnectedUsersSubtitle(4), "There are currently 4 user(s) connected to the database");
    EXPECT_EQ(UserMessageExpiry(QDate(2026, 12, 24), QTime(18, 30)), QDateTime(QDate(2026, 12, 24), QTime(18, 30)));
}

class ConnectedUsersTcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server = test::FbTestServer::fromEnvironment();
        if (!m_server)
            GTEST_SKIP() << "No Firebird server for this run: TARNEL_TEST_FB_SERVER is not set";
        m_db = test::FbTestDatabase::createOnServer(*m_server);
        m_db->createProductSchema();
        m_conn = std::make_unique<TFirebirdDBConnection>(nullptr, test::SettingsOf(m_db->login()));
        m_conn->Connect();
    }

    std::optional<test::FbTestServer> m_server;
    std::unique_ptr<test::FbTestDatabase> m_db;
    std::unique_ptr<TFirebirdDBConnection> m_conn;
};

// The fixture's own connection counts as well: a1, a2 and m_conn make the three SYSDBA rows.
// Firebird keeps one snapshot of the monitoring tables per transaction, so the second call can
// show the detach only from a newer transaction than the first.
TEST_F(ConnectedUsersTcp, AttachmentsOfEachUserWithoutTheServersOwn)
{
    test::ServerTestUser user(*m_server, "CONN", QStringLiteral("conn-pw"));
    const platform::FbLoginParams other = user.login(*m_db);
    platform::FbAttachment a1, a2, u1;
    a1.attach(m_db->login());
    a2.attach(m_db->login());
    u1.attach(other);

    // A sweep thread or garbage collector would show as a system attachment; it is never listed.
    const QStringList names = ConnectedUserNames(*m_conn);
    EXPECT_EQ(CountConnectedUsers(names), (std::vector<TConnectedUser>{{"SYSDBA", 3}, {user.name(), 1}}));
    u1.detach();
    EXPECT_EQ(ConnectedUserNames(*m_conn), (QStringList{"SYSDBA", "SYSDBA", "SYSDBA"}));
}

TEST_F(ConnectedUsersTcp, AMessageIsStoredOncePerUserInOneTransaction)
{
    const QDateTime expiry(QDate(2030, 1, 2), QTime(3, 4, 5));
    const QStringList users{"SYSDBA", "O'BRIEN", "USER1"};
    // The apostrophe in O'BRIEN would end a quoted SQL literal, so this name shows that names
    // arrive as plain data. The call also ends its own transaction.
    SendUserMessage(*m_conn, users, expiry, QStringLiteral("Server restart at noon"));
    EXPECT_FALSE(m_conn->GetInTransaction());
    for (const QString& u : users)
        EXPECT_EQ(Count(*m_conn,
                        "select count(*) from USER_MESSAGES where USER_NAME = :U and "
                        "MSG = 'Server restart at noon' and EXPIRY_DATE = '2030-01-02 03:04:05'",
                        u),
                  1)
            << u.toStdString();

    // The user sees it through the product's own view.
    EXPECT_EQ(Count(*m_conn, "select count(*) from V_USER_MESSAGES"), 1);

    // The empty text and one character over the limit are refused, while exactly the limit passes.
    // The final count is 3 + 1 = 4, so the refused calls left no rows.
    EXPECT_THROW(SendUserMessage(*m_conn, users, expiry, QString()), ETarnelError);
    EXPECT_THROW(SendUserMessage(*m_conn, users, expiry, QString(kMaxUserMessageLength + 1, 'x')), ETarnelError);
    EXPECT_NO_THROW(SendUserMessage(*m_conn, {"USER1"}, expiry, QString(kMaxUserMessageLength, 'x')));
    EXPECT_EQ(Count(*m_conn, "select count(*) from USER_MESSAGES"), 4);
}

TEST_F(ConnectedUsersTcp, LogOffWritesEachUserOnceThenEmptiesTheTable)
{
    // This row is already there for USER1 and must not be doubled: two users still give two rows
    // during the pause.
    m_db->exec({"insert into USER_LOGOFF (USER_NAME) values ('USER1')"});
    int rowsDuringPause = -1, user1Rows = -1;
    // The callback runs between the writing and the emptying. It counts through a second
    // connection, which sees only committed rows, so the requests must be committed before the
    // pause. The start values of -1 fail the checks if the callback never runs.
    LogOffUsers(*m_conn, {"USER1", "O'BRIEN"}, [&] {
        TFirebirdDBConnection other(nullptr, test::SettingsOf(m_db->login()));
        other.Connect();
        rowsDuringPause = int(Count(other, "select count(*) from USER_LOGOFF"));
        user1Rows = int(Count(other, "select count(*) from USER_LOGOFF where USER_NAME = :U", "USER1"));
    });
    EXPECT_EQ(rowsDuringPause, 2);
    EXPECT_EQ(user1Rows, 1);
    EXPECT_EQ(Count(*m_conn, "select count(*) from USER_LOGOFF"), 0);
}

TEST(ConnectedUsersSchema, ADatabaseWithoutTheProductSchemaRaises)
{
    auto db = test::FbTestDatabase::createEmbedded();
    TFirebirdDBConnection conn(nullptr, test::SettingsOf(db->login()));
    conn.Connect();
    EXPECT_THROW(SendUserMessage(conn, {"SYSDBA"}, QDateTime::currentDateTime(), "hi"), platform::EFIBError);
    // Ends whatever transaction the failed call may have left open, so the second call starts
    // afresh.
    conn.Rollback();
    EXPECT_THROW(LogOffUsers(conn, {"SYSDBA"}, [] {}), platform::EFIBError);
}

} // namespace
