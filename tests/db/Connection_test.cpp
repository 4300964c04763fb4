/*
 * Runs TFirebirdDBConnection against real Firebird databases and checks its transactions,
 * parameters, scripts, events, logging and handling of a lost attachment. The fixture builds an
 * embedded database with one table and two procedures, and attaches to it through a RecordingPool,
 * whose lists of hooks, statuses, logs and alerts the tests read back. Event tests register first,
 * then post and commit from a second connection, and run the Qt event loop until the alert
 * arrives. The ConnectionOverTcp tests build their own database on the run's server instead of
 * using the fixture.
 */
#include "FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbStatement.h"
#include "MaintenanceSupport.h"
#include "RecordingPool.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

using namespace tarnel;
using namespace tarnel::platform;
using tarnel::test::FbTestDatabase;
using tarnel::test::ProcessEventsUntil;
using tarnel::test::RecordingPool;
using E = TDBConnectionEventType;

namespace {

// Leaves the data set and the transaction open. It reads in the connection's current transaction,
// so it also counts rows that are not committed yet; a caller that needs the transaction ended
// must commit or roll back itself.
int64_t Count(TFirebirdDBConnection& c, const QString& sql)
{
    c.OpenQuery(sql);
    return c.GetDataSet().field(0).toInt64();
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_db = FbTestDatabase::createEmbedded();
        // P_TWO has two outputs of different types, for the test that reads results by name.
        // P_POST posts whatever event name it is given; Firebird delivers a posted event only when
        // the posting transaction commits.
        m_db->exec({"create table T (A integer not null primary key)",
                    "create procedure P_TWO (X integer) returns (DOUBLED integer, TEXT_OUT varchar(20)) as "
                    "begin DOUBLED = 2 * X; TEXT_OUT = 'got ' || X; end",
                    "create procedure P_POST (EVENT_NAME varchar(64)) as begin post_event :EVENT_NAME; end"});
        m_conn = std::make_unique<TFirebirdDBConnection>(&m_pool, test::SettingsOf(m_db->login()));
        m_conn->Connect();
    }

    // The pool is declared first so that it is destroyed last: the connection still reports its
    // disconnect hooks to it while being destroyed. The connection also goes before the database
    // it is attached to.
    RecordingPool m_pool;
    std::unique_ptr<FbTestDatabase> m_db;
    std::unique_ptr<TFirebirdDBConnection> m_conn;
};

} // namespace

TEST_F(ConnectionTest, ConnectReportsItsHooksOnceAndCloseDetaches)
{
    EXPECT_EQ(m_pool.events, (QList<E>{E::deBeforeConnect, E::deAfterConnect}));
    EXPECT_TRUE(m_conn->GetConnected());
    m_conn->Connect(); // attached: nothing
    EXPECT_EQ(m_pool.events.size(), 2);
    // Destroying the connection is enough to detach it, and both disconnect hooks still reach the
    // pool.
    m_conn.reset();
    EXPECT_EQ(m_pool.events,
              (QList<E>{E::deBeforeConnect, E::deAfterConnect, E::deBeforeDisconnect, E::deAfterDisconnect}));
}

TEST_F(ConnectionTest, AFailingStatementRollsBackEarlierWorkUnlessToldNot)
{
    m_conn->ExecSQL("insert into T values (1)");
    EXPECT_TRUE(m_conn->GetInTransaction());
    // The failure undoes the whole transaction, not just the failing statement: the first insert
    // of 1 succeeded, yet the count afterwards is 0.
    EXPECT_THROW(m_conn->ExecSQL("insert into T values (1)"), EFIBInterBaseError); // duplicate key
    EXPECT_FALSE(m_conn->GetInTransaction());
    EXPECT_EQ(Count(*m_conn, "select count(*) from T"), 0);

    m_conn->ExecSQL("insert into T values (2)");
    // With true as the second argument the error is still raised, but the transaction stays open.
    // The first insert of 2 survives to be committed, which gives the count of 1.
    EXPECT_THROW(m_conn->ExecSQL("insert into T values (2)", true), EFIBInterBaseError);
    EXPECT_TRUE(m_conn->GetInTransaction());
    m_conn->Commit();
    EXPECT_FALSE(m_conn->GetInTransaction());
    EXPECT_EQ(Count(*m_conn, "select count(*) from T"), 1);

    // A failed select leaves the transaction and its work alone.
    m_conn->ExecSQL("insert into T values (3)");
    // The count of 2 is the committed row 2 plus the pending row 3, so the failed select took
    // nothing away. The rollback below then drops row 3.
    EXPECT_THROW(m_conn->OpenQuery("select NOPE from T"), EFIBInterBaseError);
    EXPECT_TRUE(m_conn->GetInTransaction());
    EXPECT_EQ(Count(*m_conn, "select count(*) from T"), 2);
    m_conn->Rollback();
    m_conn->Rollback(); // no transaction: nothing
    m_conn->Commit();
}

TEST_F(ConnectionTest, ParametersByNameAndTheProcedureOutputsByName)
{
    // Parameter names match without regard to case: "a" is set, and both :A and :a find it. The
    // list also outlives the insert, since the select uses it without setting it again.
    m_conn->SetParams({"a"}, {TFieldType::ftInteger}, {FbValue(7)});
    m_conn->ExecSQL("insert into T values (:A)");
    m_conn->OpenQuery("select A from T where A = :a");
    EXPECT_EQ(m_conn->GetDataSet().fieldByName("A").toInt64(), 7);

    m_conn->SetParams({"X"}, {TFieldType::ftInteger}, {FbValue(21)});
    m_conn->ExecProc("P_TWO");
    // ExecProc replaces the parameter list with the procedure's outputs: the input X is gone and
    // two entries remain. For X = 21 they are 2 * 21 = 42 and "got 21".
    TDBParams& out = m_conn->GetParams();
    ASSERT_EQ(out.Count(), 2);
    EXPECT_EQ(out[0].Name, "DOUBLED");
    EXPECT_EQ(out.ParamByName("DOUBLED").Value.toString(), "42");
    EXPECT_EQ(out.ParamByName("TEXT_OUT").Value.toString(), "got 21");
    EXPECT_EQ(out.ParamByName("TEXT_OUT").ParamType, TDBParamType::ptOutput);
}

TEST_F(ConnectionTest, AMissingParameterRaisesAndRunsNothing)
{
    m_conn->ExecSQL("insert into T values (10)");
    m_conn->SetParams({"A"}, {TFieldType::ftInteger}, {FbValue(5)});
    try {
        // A is set and B is not, so the error names B, the first one without a value. Row 10,
        // inserted before in the same transaction, is lost too, hence the count of 0.
        m_conn->ExecSQL("insert into T select :A + :B from RDB$DATABASE");
        FAIL() << "no error";
    } catch (const EFIBError& e) {
        EXPECT_EQ(e.message(), "Parameter 'B' not found");
    }
    // Nothing ran, and the failure rolled the transaction back as any failed statement does.
    EXPECT_EQ(Count(*m_conn, "select count(*) from T"), 0);

    // Two names and two values but only one type: lists of unequal length are refused, and the
    // parameter list ends up empty rather than half filled.
    EXPECT_THROW(m_conn->SetParams({"A", "B"}, {TFieldType::ftInteger}, {FbValue(1), FbValue(2)}), Exception);
    EXPECT_EQ(m_conn->GetParams().Count(), 0);
}

TEST_F(ConnectionTest, ScriptWithSetTermAndAProcedureBody)
{
    // The script starts with ^ as terminator, so the semicolons inside the procedure body do not
    // split it; SET TERM then switches to the semicolon for the rest. The commit inside the script
    // makes table S available to the insert, because Firebird wants new tables committed before
    // data statements use them.
    m_conn->ExecScript("create table S (A integer)^\n"
                       "create procedure P_S returns (N integer) as\n"
                       "begin\n"
                       "  select count(*) from S into :N;\n"
                       "  suspend;\n"
                       "end^\n"
                       "SET TERM ; ^\n"
                       "commit;\n"
                       "insert into S values (1);\n",
                       "^");
    m_conn->Commit();
    EXPECT_EQ(Count(*m_conn, "select N from P_S"), 1);
    // One status per statement, with SET TERM counted as one: create table is 0, create procedure
    // 1, SET TERM 2, commit 3 and insert 4.
    EXPECT_EQ(m_pool.statuses.size(), 5);
    EXPECT_EQ(m_pool.statuses[3], "commit");
    m_conn->Commit();

    // A failing third statement: reported with its line index, raised, and nothing kept after the rollback.
    m_pool.statuses.clear();
    const QString script = "insert into T values (100)^\n"
                           "insert into T values (101)^\n"
                           "insert into NO_TABLE values (102)^\n"
                           "insert into T values (103)^";
    try {
        m_conn->ExecScript(script, "^");
        FAIL() << "no error";
    } catch (const ETarnelError& e) {
        EXPECT_TRUE(e.message().startsWith("PARSE ERROR: ")) << qPrintable(e.message());
        EXPECT_TRUE(e.message().contains("NO_TABLE"));
        // The line index counts from zero, so the third line is reported as 2.
        EXPECT_TRUE(e.message().endsWith(" line 2 [insert into NO_TABLE values (102)]")) << qPrintable(e.message());
        // Two statements that ran and then the error text itself make three statuses; the insert
        // of 103 is never reached.
        ASSERT_EQ(m_pool.statuses.size(), 3);
        EXPECT_EQ(m_pool.statuses[2], e.message());
    }
    m_conn->Rollback();
    EXPECT_EQ(Count(*m_conn, "select count(*) from T"), 0);
}

TEST_F(ConnectionTest, EventsOfAnotherAttachmentArriveOnceWithTheirCount)
{
    // Registration has to come before the posts, because an event posted while nobody listens is
    // not delivered later.
    m_conn->RegisterEvents({"user_message", "user_logoff"});
    TFirebirdDBConnection poster(nullptr, test::SettingsOf(m_db->login()));
    poster.Connect();
    // The three posts share one transaction, and Firebird adds up equal events at commit, so a
    // single alert with a count of 3 is expected instead of three alerts.
    for (int i = 0; i < 3; ++i) {
        poster.SetParams({"EVENT_NAME"}, {TFieldType::ftString}, {FbValue("user_message")});
        poster.ExecProc("P_POST");
    }
    poster.Commit();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !m_pool.alerts.isEmpty(); }));
    // Another round proves the request was queued again; its alert must come after the first only.
    poster.SetParams({"EVENT_NAME"}, {TFieldType::ftString}, {FbValue("user_logoff")});
    poster.ExecProc("P_POST");
    poster.Commit();
    ASSERT_TRUE(ProcessEventsUntil([&] { return m_pool.alerts.size() >= 2; }));
    ASSERT_EQ(m_pool.alerts.size(), 2);
    EXPECT_EQ(m_pool.alerts[0].name, "user_message");
    EXPECT_EQ(m_pool.alerts[0].count, 3);
    EXPECT_TRUE(m_pool.alerts[0].onMainThread);
    EXPECT_EQ(m_pool.alerts[1].name, "user_logoff");
    EXPECT_EQ(m_pool.alerts[1].count, 1);
}

TEST_F(ConnectionTest, AConnectionLostInsideAnAlertHandlerEndsThatDeliveryCleanly)
{
    // The owner's alert handler works on the connection, whose attachment another user has just ended.
    struct WorkingPool : RecordingPool {
        // Runs inside the alert handler, after the base class has recorded the alert, so a test
        // can break the connection in the middle of a delivery.
        std::function<void(TBaseDBConnection*)> work;
        void DoDBEventAlert(TBaseDBConnection* c, const QString& name, int count) override
        {
            RecordingPool::DoDBEventAlert(c, name, count);
            if (work)
                work(c);
        }
    } pool;
    TFirebirdDBConnection conn(&pool, test::SettingsOf(m_db->login()));
    conn.Connect();
    conn.RegisterEvents({"first_event", "second_event"});
    TFirebirdDBConnection other(nullptr, test::SettingsOf(m_db->login()));
    other.Connect();
    bool ended = false;
    pool.work = [&](TBaseDBConnection* c) {
        // Only the first alert ends the attachment. Should a second one arrive, it returns here
        // but has already been recorded, so the size check below would notice it.
        if (std::exchange(ended, true))
            return;
        other.ExecSQL(QStringLiteral("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = %1")
                          .arg(conn.GetDatabase().attachmentId()));
        other.Commit();
        // The loss is found by this statement, while the alert for first_event is still being
        // handled. The connection must then drop the rest of the delivery, which is why
        // second_event never shows up.
        EXPECT_THROW(c->OpenQuery("select 1 from RDB$DATABASE"), EFIBError);
    };
    for (const char* event : {"first_event", "second_event"}) { // one transaction: one alert with both
        other.SetParams({"EVENT_NAME"}, {TFieldType::ftString}, {FbValue(event)});
        other.ExecProc("P_POST");
    }
    other.Commit();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !pool.alerts.isEmpty(); }));
    // The condition is never true, so this runs the event loop for the full 300 ms.
    ProcessEventsUntil([] { return false; }, 300); // a second alert of that delivery would come within this
    ASSERT_EQ(pool.alerts.size(), 1);
    EXPECT_EQ(pool.alerts[0].name, "first_event");
    EXPECT_TRUE(pool.events.contains(E::deLostConnection));
    EXPECT_FALSE(conn.GetConnected());
}

// A second registration of a name does not replace the first or merge with it: one post gives two
// alerts, each with a count of 1, not one alert with a count of 2.
TEST_F(ConnectionTest, RegisteringTheSameNamesTwiceAppendsThem)
{
    m_conn->RegisterEvents({"subnet_added"});
    m_conn->RegisterEvents({"subnet_added"});
    TFirebirdDBConnection poster(nullptr, test::SettingsOf(m_db->login()));
    poster.Connect();
    poster.SetParams({"EVENT_NAME"}, {TFieldType::ftString}, {FbValue("subnet_added")});
    poster.ExecProc("P_POST");
    poster.Commit();
    // Each registration of the name hears the event.
    ASSERT_TRUE(ProcessEventsUntil([&] { return m_pool.alerts.size() >= 2; }));
    for (const auto& a : m_pool.alerts) {
        EXPECT_EQ(a.name, "subnet_added");
        EXPECT_EQ(a.count, 1);
    }
}

TEST_F(ConnectionTest, AttachedUsersServerVersionAndBlobSize)
{
    TFirebirdDBConnection second(nullptr, test::SettingsOf(m_db->login()));
    second.Connect();
    // The old entry must disappear, so the list is replaced and not appended to. The two SYSDBA
    // entries are this connection and the second one, and a null list is accepted.
    QStringList users{"stale"};
    m_conn->GetAttachedUsers(&users);
    EXPECT_EQ(users, QStringList({"SYSDBA", "SYSDBA"}));
    m_conn->GetAttachedUsers(nullptr);

    int major = -1, minor = -1, release = -1, build = -1;
    ASSERT_TRUE(m_conn->GetServerVersion(major, minor, release, build));
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 0);
    EXPECT_GT(build, 0);
    TFirebirdDBConnection detached(nullptr, test::SettingsOf(m_db->login()));
    // One variable stands in for all four outputs, so a write to any of them would change the 99.
    // A connection that is not attached returns false and leaves its arguments alone.
    int untouched = 99;
    EXPECT_FALSE(detached.GetServerVersion(untouched, untouched, untouched, untouched));
    EXPECT_EQ(untouched, 99);

    // B holds the five bytes of '12345'. N is no blob, and its size is reported as 0 instead of as
    // an error.
    m_conn->OpenQuery("select cast('12345' as blob sub_type 0) as B, 1 as N from RDB$DATABASE");
    EXPECT_EQ(m_conn->GetBlobSize("B"), 5);
    EXPECT_EQ(m_conn->GetBlobSize("N"), 0);
}

TEST_F(ConnectionTest, EditDataSetsReadThroughTheConnection)
{
    m_conn->ExecSQL("insert into T values (4)");
    // The connection's list keeps every edit data set it creates, and the list leads back to the
    // connection. Closing one does not remove it: after the second call the count is 2.
    TEditDataSet* eds = m_conn->NewEditDataSet();
    EXPECT_EQ(eds->GetList(), &m_conn->GetEditDataSets());
    EXPECT_EQ(m_conn->GetEditDataSets().GetConnection(), m_conn.get());
    eds->SelectSQL = "select A from T";
    // The insert of 4 is not committed, so the row is visible only because true makes the data set
    // read in the connection's own transaction.
    eds->Open(true);
    EXPECT_EQ(eds->GetDataSet().field(0).toInt64(), 4); // the connection's own transaction
    eds->ApplyUpdates();
    eds->Close();
    m_conn->NewEditDataSet();
    EXPECT_EQ(m_conn->GetEditDataSets().Count(), 2);
    // The pool frees them when the connection is released (PoolFixture), the connection when it goes.
}

TEST_F(ConnectionTest, ScriptErrorsKeepTheServersTextAndRefuseANul)
{
    // The server's message quotes the unknown table "NO%1TABLE"; the line and statement must not be put into it.
    try {
        // The table name contains %1, the place marker of QString::arg. If the message were built
        // by calling arg on text that already holds the server's message, the line number or the
        // statement would land inside the table name, and the checks below would fail.
        m_conn->ExecScript("select * from \"NO%1TABLE\";", ";");
        FAIL() << "no error";
    } catch (const ETarnelError& e) {
        const QString tail = QStringLiteral(" line 0 [select * from \"NO%1TABLE\"]");
        EXPECT_TRUE(e.message().endsWith(tail)) << qPrintable(e.message());
        // Cutting off the known tail leaves only the prefix and the server's own words, so finding
        // the table name here cannot be due to the quoted statement.
        const QString serverText = e.message().chopped(tail.size());
        EXPECT_TRUE(serverText.startsWith("PARSE ERROR: ")) << qPrintable(e.message());
        EXPECT_TRUE(serverText.contains("Table unknown")) << qPrintable(e.message());
        EXPECT_TRUE(serverText.contains("NO%1TABLE")) << qPrintable(e.message());
    }
    m_conn->Rollback();

    // A NUL would cut the statement the server runs while the line shows all of it: nothing runs.
    m_conn->ExecSQL("insert into T values (1)");
    m_conn->ExecSQL("insert into T values (2)");
    m_conn->Commit();
    // "delete from T" has 13 characters, so the NUL sits at index 13. Cut there, the statement
    // would lose its where clause and delete both rows; the final count of 2 shows that it did not
    // run.
    const QString wipe = QStringLiteral("delete from T") + QChar(0) + QStringLiteral(" where A = 1");
    m_pool.statuses.clear();
    try {
        m_conn->ExecScript(wipe + ";", ";");
        FAIL() << "no error";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(),
                  "PARSE ERROR: The statement holds a NUL character (at position 13) line 0 [" + wipe + "]");
        // The error is the only status, so the refused statement was not reported as run.
        EXPECT_EQ(m_pool.statuses, QStringList{e.message()});
    }
    m_conn->Commit();
    EXPECT_EQ(Count(*m_conn, "select count(*) from T"), 2);
}

TEST_F(ConnectionTest, CommitAndRollbackShowTheHourGlassOnlyWhenAsked)
{
    QList<bool> shown;
    // Records each change of the hourglass, true for shown and false for hidden. The hook holds a
    // reference to the local list, so it is removed before the test ends.
    SetHourGlassHook([&](bool busy) { shown << busy; });
    const int before = HourGlassCount();
    for (const bool autoHourGlass : {false, true}) {
        SCOPED_TRACE(autoHourGlass);
        shown.clear();
        m_conn->SetAutoHourGlass(autoHourGlass);
        m_conn->ExecSQL(QStringLiteral("insert into T values (%1)").arg(autoHourGlass ? 8 : 7));
        m_conn->Commit();
        m_conn->ExecSQL("delete from T");
        m_conn->Rollback();
        m_conn->Commit(); // no transaction: nothing at all
        // One pair comes from the commit and one from the rollback. The insert, the delete and the
        // last commit, which has no transaction to end, add nothing.
        EXPECT_EQ(shown, autoHourGlass ? (QList<bool>{true, false, true, false}) : QList<bool>{});
        EXPECT_EQ(HourGlassCount(), before);
    }
    SetHourGlassHook({});
    // The rollbacks undid both deletes, so the committed rows 7 and 8 remain.
    EXPECT_EQ(Count(*m_conn, "select count(*) from T"), 2);
}

TEST_F(ConnectionTest, LogLinesOnlyWhenLogSQLAndIdsFromACounter)
{
    m_conn->ExecSQL("insert into T values (1)");
    // Logging is off at first, so the insert of 1 leaves no line; only the three calls after
    // SetLogSQL are logged. A stored procedure is logged by its name instead of its SQL.
    EXPECT_TRUE(m_pool.logs.isEmpty());
    m_conn->SetLogSQL(true);
    m_conn->ExecSQL("insert into T values (2)");
    m_conn->OpenQuery("select 1 from RDB$DATABASE");
    m_conn->SetParams({"X"}, {TFieldType::ftInteger}, {FbValue(1)});
    m_conn->ExecProc("P_TWO");
    const QString id = QString::number(m_conn->GetID());
    EXPECT_EQ(m_pool.logs, QStringList({"DB Pool SQL Executed (ID: " + id + ") (SQL: \"insert into T values (2)\")",
                                        "DB Pool SQL Query (ID: " + id + ") (SQL: \"select 1 from RDB$DATABASE\")",
                                        "DB Pool Stored Procedure executed (ID: " + id + ") (Name: \"P_TWO\")"}));
    // A connection takes its ID when it is constructed, even with empty settings and no attach.
    // The difference of 1 holds only while no other connection is created in between.
    TFirebirdDBConnection other(nullptr, {});
    EXPECT_EQ(other.GetID(), m_conn->GetID() + 1);
}

TEST(ExtractVersionNumber, ConsumesOneNumberAtATime)
{
    const struct {
        const char* text;
        int numbers[4];
    } kCases[] = {
        {"WI-V2.0.3.12981 Firebird 2.0", {2, 0, 3, 12981}},
        {"WI-V1.5.4.4910 Firebird 1.5", {1, 5, 4, 4910}},
        {"LI-V3.0.11.33637 Firebird 3.0", {3, 0, 11, 33637}},
        {"", {0, 0, 0, 0}},
        {"V7", {7, 0, 0, 0}},
    };
    for (const auto& c : kCases) {
        // Kept outside the inner loop, because every call works on what the one before has left.
        QString t = QString::fromLatin1(c.text);
        for (int n : c.numbers)
            EXPECT_EQ(ExtractVersionNumber(t), n) << c.text;
    }
}

// --- over TCP, against the run's server ---------------------------------------------------------------------

TEST(ConnectionOverTcp, DeletingTheOwnAttachmentRaisesTheLostConnectionEvent)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto tdb = FbTestDatabase::createOnServer(server);
    RecordingPool pool;
    TFirebirdDBConnection victim(&pool, test::SettingsOf(tdb->login()));
    victim.Connect();
    // The ID has to be read while the victim is attached, since another connection will use it to
    // end that attachment.
    const int64_t id = victim.GetDatabase().attachmentId();
    victim.ExecSQL("create table T (A integer)"); // some work in flight

    TFirebirdDBConnection killer(nullptr, test::SettingsOf(tdb->login()));
    killer.Connect();
    killer.SetParams({"ID"}, {TFieldType::ftLargeint}, {FbValue(id)});
    killer.ExecSQL("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = :ID");
    killer.Commit();

    // The victim learns of the loss only from its next statement. That one call raises the error,
    // reports deLostConnection once and leaves the object disconnected, ready for Connect to be
    // called on it again.
    EXPECT_THROW(victim.OpenQuery("select 1 from RDB$DATABASE"), EFIBInterBaseError);
    EXPECT_TRUE(pool.events.contains(E::deLostConnection));
    EXPECT_EQ(pool.events.count(E::deLostConnection), 1);
    EXPECT_FALSE(victim.GetConnected());
    // A new connect attaches again.
    victim.Connect();
    EXPECT_TRUE(victim.GetConnected());
    EXPECT_EQ(Count(victim, "select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID = CURRENT_CONNECTION"), 1);
}

TEST(ConnectionOverTcp, RemoteAttachVersionUsersAndEvents)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto tdb = FbTestDatabase::createOnServer(server);
    // Firebird users belong to the server and outlast a dropped database, so "create or alter"
    // also works when the user exists from an earlier run.
    tdb->exec({"create procedure P_POST (EVENT_NAME varchar(64)) as begin post_event :EVENT_NAME; end",
               "create or alter user TNL_TEST_A password 'secret-a'"});

    RecordingPool pool;
    TFirebirdDBConnection conn(&pool, test::SettingsOf(tdb->login()));
    conn.Connect();
    int major = 0, minor = 0, release = 0, build = 0;
    ASSERT_TRUE(conn.GetServerVersion(major, minor, release, build));
    // Each call shortens the text, so the four comparisons must stay in the order major, minor,
    // release, build.
    QString text = conn.GetDatabase().firebirdVersion();
    EXPECT_EQ(major, ExtractVersionNumber(text));
    EXPECT_EQ(minor, ExtractVersionNumber(text));
    EXPECT_EQ(release, ExtractVersionNumber(text));
    EXPECT_EQ(build, ExtractVersionNumber(text));
    EXPECT_EQ(major, 3);
    EXPECT_GT(build, 0);

    // A second user with a password of its own; a wrong password is refused.
    TDBConnectionSettings userA = test::SettingsOf(tdb->login());
    userA.Username = "TNL_TEST_A";
    userA.Password = "secret-a";
    TFirebirdDBConnection asUser(nullptr, userA);
    asUser.Connect();
    QStringList users;
    conn.GetAttachedUsers(&users);
    // The order of attachments is not fixed, so the list is sorted before it is compared.
    users.sort();
    EXPECT_EQ(users, QStringList({"SYSDBA", "TNL_TEST_A"}));
    userA.Password = "wrong";
    TFirebirdDBConnection refused(nullptr, userA);
    EXPECT_THROW(refused.Connect(), EFIBInterBaseError);

    // Events over the wire.
    conn.RegisterEvents({"address_added", "address_deleted"});
    TFirebirdDBConnection poster(nullptr, test::SettingsOf(tdb->login()));
    poster.Connect();
    for (int i = 0; i < 3; ++i) {
        poster.SetParams({"EVENT_NAME"}, {TFieldType::ftString}, {FbValue("address_deleted")});
        poster.ExecProc("P_POST");
    }
    poster.Commit();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !pool.alerts.isEmpty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(pool.alerts.size(), 1);
    EXPECT_EQ(pool.alerts[0].name, "address_deleted");
    EXPECT_EQ(pool.alerts[0].count, 3);
    EXPECT_TRUE(pool.alerts[0].onMainThread);
}

// After every alert each request's thread queues its request on the attachment again. A lost attachment stops
// those threads before its handle is released, and a new attach hears events again.
TEST(ConnectionOverTcp, ALostConnectionStopsItsEventThreadsBeforeReleasingTheAttachment)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto tdb = FbTestDatabase::createOnServer(server);
    tdb->exec({"create procedure P_POST (EVENT_NAME varchar(64)) as begin post_event :EVENT_NAME; end"});
    // Qt takes the message handler as a plain function pointer, so the lambda cannot capture
    // anything and the list must be static. The mutex is needed because messages can come from the
    // event threads as well as from the main thread.
    static std::mutex warningsLock;
    static QStringList warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        std::lock_guard lock(warningsLock);
        warnings << m;
    });
    RecordingPool pool;
    TFirebirdDBConnection victim(&pool, test::SettingsOf(tdb->login()));
    TFirebirdDBConnection other(nullptr, test::SettingsOf(tdb->login()));
    other.Connect();
    // Commits after every post, so the events go out one transaction at a time and are not added
    // up into one alert.
    const auto post = [&other](int times) {
        for (int i = 0; i < times; ++i) {
            other.SetParams({"EVENT_NAME"}, {TFieldType::ftString}, {FbValue("address_added")});
            other.ExecProc("P_POST");
            other.Commit();
        }
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        pool.alerts.clear();
        victim.Connect();
        victim.RegisterEvents({"address_added", "subnet_added"});
        post(1);
        ASSERT_TRUE(ProcessEventsUntil([&] { return !pool.alerts.isEmpty(); }));
        // Alerts keep coming while the attachment is ended and the loss found.
        std::atomic<bool> posting{true};
        // The thread opens a connection of its own, because the main thread uses the other one at
        // the same time to end the victim's attachment.
        std::thread poster([&] {
            TFirebirdDBConnection p(nullptr, test::SettingsOf(tdb->login()));
            p.Connect();
            while (posting) {
                p.SetParams({"EVENT_NAME"}, {TFieldType::ftString}, {FbValue("address_added")});
                p.ExecProc("P_POST");
                p.Commit();
            }
        });
        other.SetParams({"ID"}, {TFieldType::ftLargeint}, {FbValue(victim.GetDatabase().attachmentId())});
        other.ExecSQL("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = :ID");
        other.Commit();
        EXPECT_THROW(victim.OpenQuery("select 1 from RDB$DATABASE"), EFIBInterBaseError);
        // The thread must be joined before the round ends: it uses the local flag, and destroying
        // a std::thread that is still joinable terminates the process. Hence only EXPECT stands
        // between its start and the join, as a failing ASSERT would return early.
        posting = false;
        poster.join();
        EXPECT_FALSE(victim.GetConnected());
        // Only the alerts are cleared in each round. The hook events pile up, so round 0 expects
        // one loss, round 1 two and round 2 three.
        EXPECT_EQ(pool.events.count(E::deLostConnection), round + 1);
        ProcessEventsUntil([] { return false; }, 200); // the old alerter goes from the event loop
    }
    // A new attach registers again and hears the next event.
    victim.Connect();
    victim.RegisterEvents({"address_added"});
    pool.alerts.clear();
    post(2);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !pool.alerts.isEmpty(); }));
    // The earlier handler goes back before the list is read, so the checks add nothing to it. The
    // lock still guards against a thread that is inside the old handler.
    qInstallMessageHandler(previous);
    std::lock_guard lock(warningsLock);
    const QRegularExpression eventThreads(QStringLiteral("event request|database events"));
    EXPECT_TRUE(warnings.filter(eventThreads).isEmpty()) << warnings.join('\n').toStdString();
}
