/*
 * Checks the database that createProductSchema() builds, by running SQL against it as different
 * Firebird users. One embedded database is made for the whole suite and shared, and each test
 * opens its own connections to it through As() and reads single columns back through Column(). The
 * first test compares Firebird's system tables with lists of expected names, the second runs
 * statements as an administrator and two ordinary users, and the third listens for database
 * events. Committed rows outlive the test that wrote them, so the tests keep to separate ids:
 * networks 1 and 2 with subnets 10, 11 and 20 in one, network 7 with subnet 70 in another.
 */
#include "FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "RecordingPool.h"
#include "Tarnel.Database.Connection.FIBPlus.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::platform;
using tarnel::test::FbTestDatabase;
using tarnel::test::ProcessEventsUntil;
using tarnel::test::RecordingPool;

namespace {

// Sets only the database path and the user name; no password is given. The user name decides what
// CURRENT_USER is on the connection, and so which rows the per-user views show.
TDBConnectionSettings As(const FbTestDatabase& db, const QString& user)
{
    TDBConnectionSettings s;
    s.Database = db.path();
    s.Username = user;
    return s;
}

// Runs the query and walks the connection's own dataset to its end, collecting one field as text.
// An empty result gives an empty list. Rows stay in the order they arrived, so a comparison with a
// list of several values depends on that order too.
QStringList Column(TFirebirdDBConnection& c, const QString& sql, const QString& field)
{
    QStringList out;
    c.OpenQuery(sql);
    for (FbDataSet& ds = c.GetDataSet(); !ds.eof(); ds.next())
        out << ds.fieldByName(field).toString();
    return out;
}

// Holds the one database that the tests of this suite share, made before the first test and
// deleted after the last.
class ProductSchemaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Ownership passes to the raw static pointer here, so TearDownTestSuite() has to delete
        // it.
        s_db = FbTestDatabase::createEmbedded().release();
        s_db->createProductSchema();
    }
    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
    }
    static FbTestDatabase* s_db;
};
FbTestDatabase* ProductSchemaTest::s_db = nullptr;

}  // namespace

// Every table, view and procedure the programs use, with the columns and parameters they name.
TEST_F(ProductSchemaTest, EveryObjectTheProgramsUseExists)
{
    // Shared by the SYSTEM_SETTINGS table and its two views, which must all offer the same
    // columns.
    const QStringList settings{"SETTING_NAME", "USER_NAME", "SETTING_DATA", "COMPRESSED", "DEFAULT_SETTINGS"};
    const QStringList addresses{"AUTONOMOUS_NETWORK_ID", "SUBNET", "CIDR_MASK", "IP_ADDRESS", "HOST_NAME",
                                "MAC_ADDRESS", "ALIVE", "ADDRESS_TYPE", "RESPONSE_TIME", "LAST_CONTACT_ATTEMPT",
                                "LAST_SUCCESSFUL_CONTACT"};
    // Names are in upper case because Firebird stores unquoted identifiers that way and the lookup
    // below is case-sensitive. Columns beyond those listed do no harm: the test only asks that the
    // listed ones are there.
    const struct {
        const char* name;
        QStringList columns;
    } kRelations[] = {
        {"TNL_DATABASE_VERSION_HISTORY", {"VERSION_ID", "DATABASE_VERSION", "APPLICATION_VERSION", "DOWNLOAD_PATH"}},
        {"TNL_TABLES", {"TABLE_NAME", "PARENT_TABLE_NAME", "ASSOCIATED_VIEW_NAME", "DISPLAY_NAME", "USER_EDITABLE"}},
        {"TNL_FIELDS",
         {"TABLE_NAME", "FIELD_NAME", "DISPLAY_NAME", "LOOKUP_TYPE", "IS_SYSTEM_FIELD", "IS_NOT_DELETABLE",
          "IS_NOT_EDITABLE", "PROPERTIES_NOT_EDITABLE", "IS_INVISIBLE_TO_USER", "IS_FIXED_IN_GRID",
          "IS_NOT_UPDATEABLE_IN_DISCOVERY", "FONT_COLOUR", "BACKGROUND_COLOUR", "BOLD", "ITALIC", "UNDERLINE",
          "EDIT_MASK", "IS_URL", "SHOW_IN_WEB_GRID", "IS_NON_LOG_FIELD", "MANDATORY_FIELD"}},
        {"FIELD_LOOKUPS",
         {"TABLE_NAME", "FIELD_NAME", "LOOKUP_VALUE", "LOOKUP_DESCRIPTION", "FONT_COLOUR", "BACKGROUND_COLOUR",
          "BOLD", "ITALIC", "UNDERLINE"}},
        {"SYSTEM_SETTINGS", settings},
        {"V_SYSTEM_SETTINGS", settings},
        {"V_USER_SETTINGS", settings},
        {"V_DENIED_USER_FUNCTIONS", {"DENIED_FUNCTION"}},
        {"V_USER_MESSAGES", {"MSG", "EXPIRY_DATE", "BEEN_READ"}},
        {"V_USER_LOGOFF", {"USER_NAME"}},
        {"USER_LOGOFF", {"USER_NAME"}},
        {"AUTONOMOUS_NETWORKS", {"AUTONOMOUS_NETWORK_ID", "AUTONOMOUS_NETWORK_NAME"}},
        {"SUBNETS",
         {"SUBNET_ID", "AUTONOMOUS_NETWORK_ID", "PARENT_ID", "SUBNET", "CIDR_MASK", "IP_VERSION", "LOW_ADDRESS",
          "HIGH_ADDRESS", "BROADCAST_ADDRESS", "ASSIGNED_ADDRESSES", "CHILD_SUBNET_COUNT", "COMMENT", "TREE_PATH",
          "CREATED", "UPDATED"}},
        {"V_SUBNETS_USER",
         {"SUBNET_ID", "AUTONOMOUS_NETWORK_ID", "PARENT_ID", "SUBNET", "CIDR_MASK", "TREE_PATH", "IP_VERSION",
          "CHILD_SUBNET_COUNT"}},
        {"ADDRESSES", addresses},
        {"V_ADDRESSES_USER", addresses},
        {"V_BATCH_OPERATIONS",
         {"OPERATION_ID", "STATUS", "STATUS_MESSAGE", "PROGRESS1", "MAXPROGRESS1", "PROGRESS2", "MAXPROGRESS2",
          "START_DATE", "END_DATE"}},
    };
    // The root and child subnet procedures must both return this row, so a caller can read either
    // result in the same way.
    const QStringList subnetRow{"SUBNET_ID", "SUBNET", "CIDR_MASK", "IP_VERSION", "LOW_ADDRESS", "HIGH_ADDRESS",
                                "BROADCAST_ADDRESS", "ASSIGNED_ADDRESSES", "CHILD_SUBNET_COUNT", "COMMENT",
                                "TREE_PATH", "CREATED", "UPDATED"};
    const struct {
        const char* name;
        // Compared exactly, unlike the outputs: an added or dropped input would break callers that
        // pass their arguments by position.
        int inputs;
        QStringList outputs;  // those the programs read; more may exist
    } kProcedures[] = {
        {"P_TOTAL_ADDRESS_COUNT", 1, {"ADDRESS_COUNT"}},
        {"P_TOTAL_SUBNET_COUNT", 1, {"SUBNET_COUNT"}},
        {"P_GENERATE_USER_MESSAGE", 3, {}},
        {"P_GENERATE_EVENT", 1, {}},
        {"P_GET_USER_AUTONOMOUS_NETWORKS", 0, {"AUTONOMOUS_NETWORK_ID", "AUTONOMOUS_NETWORK_NAME", "HAS_CHILDREN"}},
        {"P_GET_USER_ROOT_SUBNETS", 1, subnetRow},
        {"P_GET_CHILD_SUBNETS", 1, subnetRow},
        {"P_GET_PARENT_IDS", 1, {"ID"}},
        {"P_GET_DESCRIPTIVE_SUBNET_PATH", 1, {"DESCRIPTIVE_SUBNET_PATH"}},
        {"P_GET_FULL_SUBNET_PATH", 3, {"TREE_PATH"}},
        {"P_INSERT_ADDRESS_RECORD", 6, {}},
    };

    TFirebirdDBConnection c(nullptr, As(*s_db, "SYSDBA"));
    c.Connect();
    for (const auto& r : kRelations) {
        c.SetParams({"R"}, {TFieldType::ftString}, {FbValue(r.name)});
        // RDB$RELATION_FIELDS describes views as well as tables, so one query serves both. The
        // system tables pad names with blanks, and without trim the exact comparison in contains()
        // would fail.
        const QStringList columns =
            Column(c, "select trim(RDB$FIELD_NAME) F from RDB$RELATION_FIELDS where RDB$RELATION_NAME = :R", "F");
        // A missing relation shows up as an empty column list. EXPECT rather than ASSERT lets the
        // loop go on, so one run reports every gap.
        EXPECT_FALSE(columns.isEmpty()) << r.name << " is missing";
        for (const auto& col : r.columns)
            EXPECT_TRUE(columns.contains(col)) << r.name << "." << qPrintable(col) << " is missing";
    }
    for (const auto& p : kProcedures) {
        c.SetParams({"P"}, {TFieldType::ftString}, {FbValue(p.name)});
        c.OpenQuery("select count(*) from RDB$PROCEDURES where RDB$PROCEDURE_NAME = :P");
        // A count query gives exactly one row even when nothing matches, so the field can be read
        // without testing for eof.
        EXPECT_EQ(c.GetDataSet().field(0).toInt64(), 1) << p.name << " is missing";
        c.SetParams({"P"}, {TFieldType::ftString}, {FbValue(p.name)});
        // Parameter type 0 marks inputs; type 1, used further down, marks outputs.
        const QStringList inputs = Column(c, "select trim(RDB$PARAMETER_NAME) N from RDB$PROCEDURE_PARAMETERS "
                                             "where RDB$PROCEDURE_NAME = :P and RDB$PARAMETER_TYPE = 0", "N");
        EXPECT_EQ(inputs.size(), p.inputs) << p.name;
        c.SetParams({"P"}, {TFieldType::ftString}, {FbValue(p.name)});
        const QStringList outputs = Column(c, "select trim(RDB$PARAMETER_NAME) N from RDB$PROCEDURE_PARAMETERS "
                                              "where RDB$PROCEDURE_NAME = :P and RDB$PARAMETER_TYPE = 1", "N");
        for (const auto& o : p.outputs)
            EXPECT_TRUE(outputs.contains(o)) << p.name << " has no output " << qPrintable(o);
    }
    // The current version row: database and application version 2.
    c.OpenQuery("SELECT DATABASE_VERSION, APPLICATION_VERSION, DOWNLOAD_PATH FROM TNL_DATABASE_VERSION_HISTORY WHERE "
                "(VERSION_ID = (SELECT MAX(VERSION_ID) FROM TNL_DATABASE_VERSION_HISTORY))");
    EXPECT_EQ(c.GetDataSet().fieldByName("DATABASE_VERSION").toInt64(), 2);
    EXPECT_EQ(c.GetDataSet().fieldByName("APPLICATION_VERSION").toInt64(), 2);
    // The schema has to fill TNL_TABLES, not just create it: an empty table fails here.
    c.OpenQuery("SELECT * FROM TNL_TABLES");
    EXPECT_FALSE(c.GetDataSet().eof());
}

// The statements the Parts quote, against the fixture, and the per-user views through CURRENT_USER.
TEST_F(ProductSchemaTest, TheQuotedStatementsWorkAndEachUserSeesItsOwnRows)
{
    TFirebirdDBConnection admin(nullptr, As(*s_db, "SYSDBA"));
    admin.Connect();
    admin.ExecSQL("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                  "values (1, 'Head office')");
    admin.ExecSQL("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                  "values (2, 'Branch')");
    // Gives Alice network 1 only. Bob gets no network at all, which the checks at the end of this
    // test rely on. The values go in by position, so they follow the table's column order.
    admin.ExecSQL("insert into USER_AUTONOMOUS_NETWORKS values ('TNL_ALICE', 1)");
    // A group: no mask, and IP version 0. It is the parent of subnet 11 below.
    admin.ExecSQL("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, IP_VERSION) values (10, 1, 'Group', 0)");
    admin.ExecSQL("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                  "values (11, 1, 10, '010.000.000.000', 24, 4)");
    // Lies in network 2, so none of Alice's queries may return it.
    admin.ExecSQL("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                  "values (20, 2, '192.168.000.000', 24, 4)");
    admin.ExecSQL("insert into USER_MESSAGES (USER_NAME, MSG, EXPIRY_DATE) values ('TNL_BOB', 'for bob', "
                  "dateadd(day, 1, current_timestamp))");
    // Other connections see these rows only once they are committed.
    admin.Commit();

    TFirebirdDBConnection alice(nullptr, As(*s_db, "TNL_ALICE"));
    alice.Connect();
    EXPECT_EQ(Column(alice, "SELECT * FROM P_GET_USER_AUTONOMOUS_NETWORKS", "AUTONOMOUS_NETWORK_NAME"),
              QStringList({"Head office"}));
    EXPECT_EQ(Column(alice, "SELECT * FROM P_GET_USER_ROOT_SUBNETS(1)", "SUBNET"), QStringList({"Group"}));
    // The insert gave no TREE_PATH; the database works it out. It is the network id and a colon,
    // then the subnet ids from the top down, each followed by a backslash: network 1, group 10,
    // subnet 11.
    EXPECT_EQ(Column(alice, "SELECT * FROM P_GET_CHILD_SUBNETS(10)", "TREE_PATH"), QStringList({"1:\\10\\11\\"}));
    // Only the ancestors are returned, not subnet 11 itself.
    EXPECT_EQ(Column(alice, "SELECT * FROM P_GET_PARENT_IDS(11)", "ID"), QStringList({"10"}));
    EXPECT_EQ(Column(alice, "SELECT DESCRIPTIVE_SUBNET_PATH FROM P_GET_DESCRIPTIVE_SUBNET_PATH(11)",
                     "DESCRIPTIVE_SUBNET_PATH"),
              QStringList({"Head office:\\Group\\10.0.0.0/24\\"}));  // the short form, as people write it
    EXPECT_EQ(Column(alice, "SELECT SUBNET_ID FROM V_SUBNETS_USER", "SUBNET_ID"), QStringList({"10", "11"}));
    // The one message is addressed to Bob, so Alice's view must be empty.
    EXPECT_TRUE(Column(alice, "SELECT * FROM V_USER_MESSAGES", "MSG").isEmpty());

    alice.SetParams({"AUTONOMOUS_NETWORK_ID", "SUBNET_ID", "FULL_SCAN"},
                    {TFieldType::ftLargeint, TFieldType::ftLargeint, TFieldType::ftString},
                    {FbValue(), FbValue(int64_t(11)), FbValue("Y")});
    alice.ExecProc("P_GET_FULL_SUBNET_PATH");
    // The procedure's result is read back from the first parameter, which went in as null.
    EXPECT_EQ(alice.GetParams()[0].Value.toString(), "1:\\10\\11\\");

    // Subnet and address are passed in the zero-padded form that the tables hold; the update below
    // finds the row by 010.000.000.005.
    alice.ExecSQL("EXECUTE PROCEDURE P_INSERT_ADDRESS_RECORD(1, '010.000.000.000', '010.000.000.005', '10.0.0.5', 24, 4)");
    alice.ExecSQL("UPDATE V_ADDRESSES_USER SET ALIVE='Y', RESPONSE_TIME=15, LAST_CONTACT_ATTEMPT='now' "
                  "WHERE AUTONOMOUS_NETWORK_ID=1 AND IP_ADDRESS='010.000.000.005'");
    alice.OpenQuery("SELECT * FROM P_TOTAL_ADDRESS_COUNT(NULL)");
    EXPECT_EQ(alice.GetDataSet().fieldByName("ADDRESS_COUNT").toInt64(), 1);
    alice.OpenQuery("SELECT * FROM P_TOTAL_SUBNET_COUNT(NULL)");
    // Of subnets 10, 11 and 20 only 11 counts: 10 is a group, and 20 is in a network Alice was not
    // given.
    EXPECT_EQ(alice.GetDataSet().fieldByName("SUBNET_COUNT").toInt64(), 1);  // groups do not count
    // No statement here writes this counter; inserting the address above must have raised it to 1.
    EXPECT_EQ(Column(alice, "SELECT ASSIGNED_ADDRESSES FROM V_SUBNETS_USER WHERE SUBNET_ID=11", "ASSIGNED_ADDRESSES"),
              QStringList({"1"}));

    // Moving a subnet through the view carries its tree path along.
    alice.ExecSQL("UPDATE V_SUBNETS_USER SET PARENT_ID=NULL WHERE SUBNET_ID=11", true);
    EXPECT_EQ(Column(alice, "SELECT TREE_PATH FROM V_SUBNETS_USER WHERE SUBNET_ID=11", "TREE_PATH"),
              QStringList({"1:\\11\\"}));

    // Settings: written and read through the user's view; the batch-operation view is updatable.
    alice.SetParams({"BLOBDATA", "USER_NAME"}, {TFieldType::ftMemo, TFieldType::ftString},
                    {FbValue(QByteArray("\x78\x9c\x00\xff", 4)), FbValue("TNL_ALICE")});
    alice.ExecSQL("INSERT INTO V_USER_SETTINGS (SETTING_NAME, USER_NAME, SETTING_DATA, COMPRESSED) "
                  "VALUES ('DEFAULT', :USER_NAME, :BLOBDATA, 'T')");
    alice.SetParams({"USER_NAME"}, {TFieldType::ftString}, {FbValue("TNL_ALICE")});
    alice.OpenQuery("SELECT * FROM V_USER_SETTINGS WHERE SETTING_NAME='DEFAULT' AND (USER_NAME=:USER_NAME OR "
                    "USER_NAME='')");
    // The data has a zero byte in third place, so its length of 4 is given explicitly on both
    // sides. A value cut short at that byte on its way in or out would fail here.
    EXPECT_EQ(alice.GetDataSet().fieldByName("SETTING_DATA").toBytes(), QByteArray("\x78\x9c\x00\xff", 4));
    alice.ExecSQL("INSERT INTO V_BATCH_OPERATIONS (OPERATION_ID, STATUS) VALUES (5, 'RUNNING')");
    alice.ExecSQL("UPDATE V_BATCH_OPERATIONS SET STATUS='CANCELLING',PROGRESS1=3,START_DATE=current_timestamp "
                  "WHERE OPERATION_ID=5");
    EXPECT_EQ(Column(alice, "SELECT STATUS FROM V_BATCH_OPERATIONS WHERE OPERATION_ID=5", "STATUS"),
              QStringList({"CANCELLING"}));
    // Alice's uncommitted changes are dropped, not left for later connections to the shared
    // database.
    alice.Rollback();

    TFirebirdDBConnection bob(nullptr, As(*s_db, "TNL_BOB"));
    bob.Connect();
    EXPECT_TRUE(Column(bob, "SELECT * FROM P_GET_USER_AUTONOMOUS_NETWORKS", "AUTONOMOUS_NETWORK_ID").isEmpty());
    // The message was inserted without BEEN_READ, so this also checks that a new message starts
    // out as 'F'. Its expiry is a day ahead, which keeps it past CURRENT_DATE.
    EXPECT_EQ(Column(bob, "SELECT DISTINCT MSG FROM V_USER_MESSAGES WHERE EXPIRY_DATE>CURRENT_DATE AND BEEN_READ='F'",
                     "MSG"),
              QStringList({"for bob"}));
    bob.ExecSQL("UPDATE V_USER_MESSAGES SET BEEN_READ='T'");
    bob.ExecSQL("INSERT INTO USER_LOGOFF (USER_NAME) VALUES ('TNL_BOB')");
    // The row went into the table USER_LOGOFF and is read through the view, which must show users
    // their own entry; the delete that follows goes through the view as well.
    EXPECT_EQ(Column(bob, "SELECT * FROM V_USER_LOGOFF", "USER_NAME"), QStringList({"TNL_BOB"}));
    bob.ExecSQL("DELETE FROM V_USER_LOGOFF");
    bob.Rollback();
}

// One connection listens while another makes the changes, and the counts that arrive are compared
// with what those changes should post.
TEST_F(ProductSchemaTest, TheSevenEventsArePostedByTheSchema)
{
    // Declared before the listener that points to it, so it is destroyed after it.
    RecordingPool pool;
    TFirebirdDBConnection listener(&pool, As(*s_db, "SYSDBA"));
    listener.Connect();
    // Registered before any change is made, since Firebird notifies only those already waiting for
    // an event.
    listener.RegisterEvents({"user_message", "user_logoff", "address_added", "address_deleted", "firewall_event",
                             "subnet_added", "subnet_deleted"});

    TFirebirdDBConnection c(nullptr, As(*s_db, "SYSDBA"));
    c.Connect();
    c.ExecSQL("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (7, 'Ev')");
    c.ExecSQL("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
              "values (70, 7, '172.016.000.000', 16, 4)");
    c.ExecSQL("EXECUTE PROCEDURE P_INSERT_ADDRESS_RECORD(7, '172.016.000.000', '172.016.000.001', '172.16.0.1', 16, 4)");
    c.ExecSQL("EXECUTE PROCEDURE P_INSERT_ADDRESS_RECORD(7, '172.016.000.000', '172.016.000.002', '172.16.0.2', 16, 4)");
    // One statement deletes two rows and is expected to give address_deleted a count of 2, so the
    // event must be posted per row, not per statement.
    c.ExecSQL("delete from ADDRESSES where AUTONOMOUS_NETWORK_ID = 7");
    c.ExecSQL("delete from SUBNETS where SUBNET_ID = 70");
    c.SetParams({"USER_NAME", "EXPIRY", "MSG"}, {TFieldType::ftString, TFieldType::ftDateTime, TFieldType::ftString},
                {FbValue("SYSDBA"), FbValue(QDateTime::currentDateTime().addDays(1)), FbValue("hello")});
    c.ExecProc("P_GENERATE_USER_MESSAGE");
    c.ExecSQL("EXECUTE PROCEDURE P_GENERATE_EVENT('user_logoff')");
    c.ExecSQL("EXECUTE PROCEDURE P_GENERATE_EVENT('firewall_event')");
    // Firebird delivers posted events when the transaction commits, so nothing reaches the
    // listener before this line.
    c.Commit();

    // Adds up the counts by event name, so two address_added events give 2 whether they arrive as
    // one alert or as two.
    auto total = [&] {
        QMap<QString, int> counts;
        for (const auto& a : pool.alerts)
            counts[a.name] += a.count;
        return counts;
    };
    // Waits until each of the seven names has been seen at least once; the exact counts are
    // checked afterwards. ASSERT ends the test if they do not all arrive.
    ASSERT_TRUE(ProcessEventsUntil([&] { return total().size() == 7; }));
    const QMap<QString, int> expected{{"user_message", 1},  {"user_logoff", 1},  {"address_added", 2},
                                      {"address_deleted", 2}, {"firewall_event", 1}, {"subnet_added", 1},
                                      {"subnet_deleted", 1}};
    // Comparing whole maps also catches an event posted too often, not just one that is missing.
    EXPECT_EQ(total(), expected);
}
