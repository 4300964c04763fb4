// The database session against embedded Firebird databases with the product objects it reads.
#include "RecordingPool.h"
#include "SessionSchema.h"
#include "Tarnel.Database.BlockingCall.h"
#include "Tarnel.Database.Admin.Firebird.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.XML.Config.h"

#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbStatement.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QScopeGuard>
#include <atomic>
#include <thread>
#include <utility>
#include <pwd.h>
#include <unistd.h>

using namespace tarnel;
using tarnel::test::ProcessEventsUntil;

namespace {

// Takes TTarnelDB from connect to disconnect on embedded Firebird files: version check, stored
// settings, metadata, events, timers and lost connections. SetUp makes a new product database per
// test, and makeSession returns a session on it that reports its statuses to the fixture. The
// helpers rows, storeSettings and EventFixture::post use attachments of their own, so they and the
// session see each other's work just after a commit. Sessions are locals of the test bodies and so
// end before the database and the status list they refer to. Alerts, timeouts and the handling of
// a loss arrive through Qt's event loop, which tests must run with ProcessEventsUntil.
struct SessionFixture : ::testing::Test {
    void SetUp() override { db = test::CreateSessionDatabase(); }

    // A session on the test database, login prompt off, statuses recorded.
    std::unique_ptr<TTarnelDB> makeSession(const QString& user = QStringLiteral("SYSDBA"))
    {
        auto s = std::make_unique<TTarnelDB>();
        // An empty server name makes the session open the file with the embedded engine.
        s->Login.Server.clear();
        s->Login.Database = db->path();
        s->Login.Username = user;
        s->LoginPrompt = false;
        s->OnStatus = [this](TTarnelDB*, const QString& t) { statuses << t; };
        return s;
    }

    // Rows of a query run through a separate attachment, as SYSDBA.
    QList<QStringList> rows(const QString& sql)
    {
        // A new attachment and transaction per call, so the result shows what the session has
        // committed and nothing it still holds open.
        platform::FbAttachment a;
        a.attach(db->login());
        platform::FbTransaction tr(a);
        platform::FbDataSet ds(a);
        ds.open(tr, sql);
        QList<QStringList> out;
        for (; !ds.eof(); ds.next()) {
            QStringList r;
            for (int i = 0; i < ds.fieldCount(); ++i)
                r << ds.field(i).toString();
            out << r;
        }
        ds.close();
        tr.commit();
        return out;
    }

    // Stores a settings row directly (compressed or plain XML).
    void storeSettings(const QString& table, const QString& user, const QByteArray& data, bool compressed)
    {
        platform::FbAttachment a;
        a.attach(db->login());
        platform::FbTransaction tr(a);
        platform::FbStatement st(a);
        // The values are named locals because the binder below hands out their addresses; they
        // must live until execute has run.
        const platform::FbValue u(user), d(data), c(QString(compressed ? "T" : "F"));
        st.prepare(tr, QStringLiteral("insert into %1 (SETTING_NAME, USER_NAME, SETTING_DATA, COMPRESSED) values "
                                      "('DEFAULT', :U, :D, :C)")
                           .arg(table));
        // U and D are matched by name and whatever else is asked for gets the compressed flag. A
        // further parameter in the statement would silently be bound to "T" or "F" unless it is
        // added here.
        st.bind(tr, [&](const QString& n) -> const platform::FbValue* { return n == "U" ? &u : n == "D" ? &d : &c; });
        st.execute(tr);
        tr.commit();
    }

    static QByteArray documentWith(const QString& section, const QString& name, const QString& value)
    {
        TXMLConfig c;
        c.Clear();
        // The value goes into the sub-configuration "DEFAULT", the one a connected session reads
        // through GetUserSettings and GetSystemSettings.
        c.SubConfigs().AddSubConfig("DEFAULT", true)->WriteString(section, name, value);
        return c.XmlText();
    }

    std::unique_ptr<test::FbTestDatabase> db;
    QStringList statuses;
};

// --- connect sequence ---------------------------------------------------------------------------------------

TEST_F(SessionFixture, GoodConnectReportsEveryStepAndDisconnectEmptiesThePool)
{
    auto s = makeSession();
    // Needed for the totals checked below: a session that does not respond to events leaves them
    // unloaded on connect.
    s->AutoRespondToDBEvents = true;
    db->exec(test::NetworkRows(1, 2, 1));
    ASSERT_TRUE(s->Connect());
    EXPECT_TRUE(s->GetConnected());
    // The exact order matters: the version is checked before anything is loaded. "Connected" and
    // "Connected." are two different reports, the first before the database objects are opened and
    // the second as the very last step.
    EXPECT_EQ(statuses, (QStringList{
                            "Connecting to " + db->path(),
                            "Checking database version...",
                            "Loading table properties...",
                            "Loading field properties...",
                            "Loading user settings...",
                            "Loading system settings...",
                            "Loading function settings...",
                            "Setting initial properties...",
                            "Connected",
                            "Opening database objects...",
                            "Connected.",
                        }));
    // One address and two subnets were stored before the connect, so these numbers were read from
    // the tables and not gathered from events.
    EXPECT_EQ(s->TotalAddressCount(), 1);
    EXPECT_EQ(s->TotalSubnetCount(), 2);
    ASSERT_NE(s->GetUserSettings(), nullptr); // no row: an empty "DEFAULT"
    EXPECT_EQ(s->Admin().Login.Database, db->path());
    statuses.clear();
    s->Disconnect();
    EXPECT_FALSE(s->GetConnected());
    EXPECT_EQ(s->GetConnectionPool()->GetCount(), 0);
    EXPECT_TRUE(statuses.contains("Disconnected"));
}

struct FailureCase {
    const char* name;
    // A function, so that a case's database is made when its turn comes and is gone before the
    // next one.
    std::function<std::unique_ptr<test::FbTestDatabase>()> makeDb;
    // Null when the wording comes from elsewhere and is not compared; the case then checks just
    // that the connect fails and cleans up.
    const char* text;
};

TEST(SessionConnectFailures, EveryFailureLeavesAnEmptyPoolAndReportsCouldNotConnect)
{
    // The program stands at database version 2 and application version 2. The arguments of
    // CreateSessionDatabase move one of them at a time: (1, 2) is too old, (3, 2) too new, and (2,
    // 3) wants a newer application.
    const std::vector<FailureCase> cases = {
        {"no version-history table", [] { return test::FbTestDatabase::createEmbedded(); },
         "The database you are attempting to open is not a valid Tarnel V3 database. Note that it is not possible "
         "to open an Tarnel V2 database in Tarnel V3. Instead, use the Tarnel V3 Client application to import the "
         "data from your old database."},
        {"empty version history", [] { return test::CreateDatabaseWithoutVersionRows(); },
         "Your Tarnel database is out of date. Please create a new database using the Tarnel Database Administrator"},
        {"older database", [] { return test::CreateSessionDatabase(1, 2); },
         "The database could not be opened as it needs to be upgraded. To do this, use the Tarnel V3 Database "
         "Administrator."},
        {"newer database", [] { return test::CreateSessionDatabase(3, 2); },
         "The database you are attempting to open was created/updated with a later version of Tarnel V3."},
        {"newer application", [] { return test::CreateSessionDatabase(2, 3); },
         "The database could not be opened as your Tarnel application needs to be upgraded."},
        {"missing file",
         [] {
             // The file is made and then deleted, which gives a well-formed path with nothing
             // behind it, while d still stands for the database.
             auto d = test::FbTestDatabase::createEmbedded();
             QFile::remove(d->path());
             return d;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = c.makeDb();
        // Declared after d, so the session is destroyed before the database object it points to.
        TTarnelDB s;
        s.Login.Server.clear();
        s.Login.Database = d->path();
        s.LoginPrompt = false;
        QStringList statuses;
        s.OnStatus = [&](TTarnelDB*, const QString& t) { statuses << t; };
        try {
            s.Connect();
            ADD_FAILURE() << "connected";
        } catch (const Exception& e) {
            // An exception of a type outside Exception is not caught here and fails the test by
            // itself.
            if (c.text) {
                EXPECT_EQ(e.message(), QString::fromLatin1(c.text));
            }
        }
        EXPECT_FALSE(s.GetConnected());
        EXPECT_EQ(s.GetConnectionPool()->GetCount(), 0);
        ASSERT_FALSE(statuses.isEmpty());
        // Whatever step failed, this must be the closing status, so that a status display does not
        // stay on a half-finished step.
        EXPECT_EQ(statuses.last(), "Could not connect");
        EXPECT_FALSE(statuses.contains("Connected."));
    }
}

TEST_F(SessionFixture, UpgradeHandlerSeesVersionsAndMayLetTheConnectGoOn)
{
    auto older = test::CreateSessionDatabase(1, 2);
    auto s = makeSession();
    s->Login.Database = older->path();
    QList<int> seen;
    QString path;
    bool letThrough = false;
    // cancel arrives as true. A handler that leaves it alone makes Connect throw; setting it to
    // false lets the connect go on in spite of the version difference.
    s->OnUpgradeRequired = [&](TTarnelDB*, bool& cancel, int oldDB, int newDB, int oldApp, int newApp,
                               const QString& p) {
        seen = {oldDB, newDB, oldApp, newApp};
        path = p;
        if (letThrough)
            cancel = false;
    };
    EXPECT_THROW(s->Connect(), ETarnelDBError);
    // The stored database version is 1 where the program has 2; both application versions are 2.
    // The pairs come in the order old, then new.
    EXPECT_EQ(seen, (QList<int>{1, 2, 2, 2}));
    EXPECT_EQ(path, "http://updates.invalid/");
    letThrough = true;
    // The same session object is used again after the failed attempt, so a failure must leave
    // nothing behind that blocks the next connect.
    EXPECT_TRUE(s->Connect());
}

TEST_F(SessionFixture, ServerOnlyTakesNoConnection)
{
    auto s = makeSession();
    // In this mode Connect reports success although no database is opened. The statuses below
    // therefore lack the version check and the loading steps, and Disconnect has to cope with
    // having no connection.
    s->ConnectionType = TTNLConnectionType::tctServerOnly;
    EXPECT_TRUE(s->Connect());
    EXPECT_FALSE(s->GetConnected());
    EXPECT_EQ(s->GetConnectionPool()->GetCount(), 0);
    EXPECT_EQ(statuses,
              (QStringList{"Connecting to " + db->path(), "Connected", "Opening database objects...", "Connected."}));
    EXPECT_NO_THROW(s->Disconnect());
}

// The login travels as one object: every field set on the session, the role too, reaches the pool that makes
// the connections and the administration object.
TEST(SessionLogin, EveryFieldReachesThePoolAndTheAdministrationObject)
{
    TTarnelDB s;
    s.LoginPrompt = false;
    // Keeps Connect from contacting the host, which does not have to exist; just the passing on of
    // the login is checked.
    s.ConnectionType = TTNLConnectionType::tctServerOnly;
    s.Login = {.Server = QStringLiteral("dbhost"),
               .Database = QStringLiteral("/srv/db/tnl.fdb"),
               .Username = QStringLiteral("ADMIN"),
               .Password = QStringLiteral("s3cret"),
               .Port = 3055,
               .Role = QStringLiteral("AUDITOR"),
               .CharSet = QStringLiteral("WIN1252")};
    ASSERT_TRUE(s.Connect());
    // Called for both holders of the login; the trace tells which of them a failed field belongs
    // to.
    const auto expectLogin = [](const TDBConnectionSettings& got, const char* holder) {
        SCOPED_TRACE(holder);
        EXPECT_EQ(got.Server, QStringLiteral("dbhost"));
        EXPECT_EQ(got.Database, QStringLiteral("/srv/db/tnl.fdb"));
        EXPECT_EQ(got.Username, QStringLiteral("ADMIN"));
        EXPECT_EQ(got.Password, QStringLiteral("s3cret"));
        EXPECT_EQ(got.Port, 3055);
        EXPECT_EQ(got.Role, QStringLiteral("AUDITOR"));
        EXPECT_EQ(got.CharSet, QStringLiteral("WIN1252"));
    };
    expectLogin(s.GetConnectionPool()->Settings, "pool");
    expectLogin(s.Admin().Login, "administration object");
    // The published names are the login's own fields, not copies of them.
    s.Login.Server = QStringLiteral("other");
    EXPECT_EQ(s.Login.Server, QStringLiteral("other"));
}

TEST_F(SessionFixture, LoginPromptUsesTheInstalledDialogAndFailsClearlyWithoutOne)
{
    auto s = makeSession();
    s->LoginPrompt = true;
    // The hook is static and so shared by all sessions in the process. It is emptied here to get
    // the error and again at the end so that later tests do not inherit the dialog.
    TTarnelDB::SetLoginDialogHook(nullptr);
    try {
        s->Connect();
        ADD_FAILURE() << "connected without a login dialog";
    } catch (const ETarnelError& e) {
        EXPECT_TRUE(e.message().contains("no login dialog")) << e.message().toStdString();
    }
    EXPECT_EQ(statuses.last(), "Could not connect");

    statuses.clear();
    TTarnelDB::SetLoginDialogHook([](TTarnelDB& session, const QString& caption) {
        session.DoStatus("Authenticating...");
        session.DoStatus("Connection cancelled");
        // The return value decides: false ends Connect with false, true lets it continue with the
        // login.
        return caption == "go";
    });
    EXPECT_FALSE(s->Connect("stop"));
    // A cancelled login is not a failure: no exception is thrown and "Could not connect" does not
    // follow.
    EXPECT_EQ(statuses, (QStringList{"Connecting to " + db->path(), "Authenticating...", "Connection cancelled"}));
    EXPECT_TRUE(s->Connect("go"));
    TTarnelDB::SetLoginDialogHook(nullptr);
}

TEST_F(SessionFixture, EmptyUserOpensLocallyAsTheOperatingSystemUserAndIsRefusedForAServer)
{
    auto s = makeSession(QString());
    ASSERT_TRUE(s->Connect());
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // The expected name is worked out from the effective user id and put into upper case, as the
    // session reports it in that form.
    EXPECT_EQ(s->CurrentUser(), QString::fromLocal8Bit(pw->pw_name).toUpper());
    EXPECT_EQ(s->GetUserName(), s->CurrentUser());
    s->Disconnect();

    // The same empty user name, now with a server: the operating system's user counts just for a
    // local file, so this must be refused before a connection stays in the pool.
    s->Login.Server = "127.0.0.1";
    statuses.clear();
    try {
        s->Connect();
        ADD_FAILURE() << "connected";
    } catch (const ETarnelDBError& e) {
        EXPECT_TRUE(e.message().contains("Windows authentication is only possible")) << e.message().toStdString();
    }
    EXPECT_EQ(statuses.last(), "Could not connect");
    EXPECT_EQ(s->GetConnectionPool()->GetCount(), 0);
}

// --- settings documents -------------------------------------------------------------------------------------

TEST_F(SessionFixture, SharedRowLoadsThenFirstSaveInsertsUsersCompressedRowAndLaterSavesUpdateIt)
{
    // A row with an empty USER_NAME is the shared one. ALICE has no row of her own yet, so she
    // starts from this text.
    storeSettings("USER_SETTINGS", "", RawDeflate(documentWith("S", "Who", "shared")), true);
    auto s = makeSession("ALICE");
    ASSERT_TRUE(s->Connect());
    ASSERT_NE(s->GetUserSettings(), nullptr);
    EXPECT_EQ(s->GetUserSettings()->ReadString("S", "Who", ""), "shared");
    s->GetUserSettings()->WriteString("S", "Who", "alice 1");
    // Disconnect writes the settings back. The save goes into a new row for ALICE, and the shared
    // row keeps its empty name beside it.
    s->Disconnect();
    auto r = rows("select USER_NAME, COMPRESSED from USER_SETTINGS order by USER_NAME");
    EXPECT_EQ(r, (QList<QStringList>{{"", "T"}, {"ALICE", "T"}}));

    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(s->GetUserSettings()->ReadString("S", "Who", ""), "alice 1"); // the user's own row wins
    s->GetUserSettings()->WriteString("S", "Who", "alice 2");
    s->Disconnect();
    // Still two rows after the second save, so it updated ALICE's row and did not insert another.
    EXPECT_EQ(rows("select count(*) from USER_SETTINGS").first().first(), "2");
    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(s->GetUserSettings()->ReadString("S", "Who", ""), "alice 2");
}

TEST_F(SessionFixture, PlainRowIsReadAndRewrittenCompressed)
{
    storeSettings("USER_SETTINGS", "ALICE", documentWith("S", "V", "plain"), false);
    auto s = makeSession("ALICE");
    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(s->GetUserSettings()->ReadString("S", "V", ""), "plain");
    s->Disconnect();
    // Nothing was changed in the session: the save on disconnect rewrites the row anyway and turns
    // a plain document into a compressed one.
    EXPECT_EQ(rows("select COMPRESSED from USER_SETTINGS"), (QList<QStringList>{{"T"}}));
    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(s->GetUserSettings()->ReadString("S", "V", ""), "plain");
}

TEST_F(SessionFixture, UsersOwnRowWinsOverTheSharedOneWhateverTheOrder)
{
    // Own row inserted first, then the shared one, and the other way round for a second user.
    storeSettings("USER_SETTINGS", "ALICE", RawDeflate(documentWith("S", "Who", "alice")), true);
    storeSettings("USER_SETTINGS", "", RawDeflate(documentWith("S", "Who", "shared")), true);
    // Now the shared row was stored after ALICE's and before BOB's, so taking simply the first or
    // the last row found would give one of them the wrong document.
    storeSettings("USER_SETTINGS", "BOB", RawDeflate(documentWith("S", "Who", "bob")), true);
    for (const char* user : {"ALICE", "BOB"}) {
        auto s = makeSession(user);
        // Keeps the session from saving when it goes, so the rows stay as they were inserted.
        s->SaveSettings = false;
        ASSERT_TRUE(s->Connect());
        EXPECT_EQ(s->GetUserSettings()->ReadString("S", "Who", ""), QString(user).toLower());
    }
}

TEST_F(SessionFixture, CorruptSettingsGiveAnEmptyDefaultDocument)
{
    // The length of 20 is 2 control bytes and 18 characters of text. The row claims to be
    // compressed, but inflating it must fail.
    storeSettings("USER_SETTINGS", "ALICE", QByteArray("\x01\x02not deflate at all", 20), true);
    // Stored as plain text with its elements left open, which makes the XML parser fail where the
    // row above makes the decompression fail.
    storeSettings("SYSTEM_SETTINGS", "", QByteArray("<TNL-V3><DEFAULT>"), false);
    auto s = makeSession("ALICE");
    s->SaveSettings = false;
    ASSERT_TRUE(s->Connect());
    ASSERT_NE(s->GetUserSettings(), nullptr);
    ASSERT_NE(s->GetSystemSettings(), nullptr);
    QStringList names;
    s->GetUserSettings()->ReadValueNames("S", names);
    EXPECT_TRUE(names.isEmpty());
    // Just the empty "DEFAULT" remains, with nothing half-read left beside it.
    EXPECT_EQ(s->UserSettings().SubConfigs().Count(), 1);
}

TEST_F(SessionFixture, ALowerCaseLoginKeepsItsSettingsUnderTheNameTheServerKnows)
{
    auto s = makeSession("sysdba");
    ASSERT_TRUE(s->Connect());
    // The session goes by the name the server reports, not by the one typed in. Saving under
    // "sysdba" and loading under "SYSDBA" would lose the settings.
    EXPECT_EQ(s->GetUserName(), "SYSDBA");
    s->GetUserSettings()->WriteString("S", "V", "kept");
    s->Disconnect();
    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(s->GetUserSettings()->ReadString("S", "V", ""), "kept");
    s->GetUserSettings()->WriteString("S", "V", "kept again");
    EXPECT_NO_THROW(s->Disconnect()); // the second save updates the same row
    // One row in upper case after two saves: the second one found the first.
    EXPECT_EQ(rows("select USER_NAME from USER_SETTINGS"), (QList<QStringList>{{"SYSDBA"}}));
    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(s->GetUserSettings()->ReadString("S", "V", ""), "kept again");
}

TEST_F(SessionFixture, AStoredRowThatCannotBeReadIsNeverOverwritten)
{
    const QByteArray damaged("\x01\x02not deflate at all", 20);
    storeSettings("USER_SETTINGS", "ALICE", damaged, true);
    storeSettings("USER_SETTINGS", "", RawDeflate(documentWith("S", "Who", "shared")), true);
    auto s = makeSession("ALICE");
    ASSERT_TRUE(s->Connect());
    ASSERT_NE(s->GetUserSettings(), nullptr); // the session works on with an empty document
    // Empty and not "shared": a damaged row of the user's own is not replaced by the shared one,
    // as that would hide the damage.
    EXPECT_EQ(s->GetUserSettings()->ReadString("S", "Who", ""), "");
    s->GetUserSettings()->WriteString("S", "Who", "new");
    // From here on just the statuses of the disconnect are gathered, where the refusal to save
    // must be reported.
    statuses.clear();
    EXPECT_NO_THROW(s->Disconnect());
    EXPECT_TRUE(statuses.contains("The stored settings could not be read, so they are left as they are."));
    platform::FbAttachment a;
    a.attach(db->login());
    platform::FbTransaction tr(a);
    platform::FbDataSet ds(a);
    ds.open(tr, "select SETTING_DATA, COMPRESSED from USER_SETTINGS where USER_NAME = 'ALICE'");
    ASSERT_FALSE(ds.eof());
    // Read as bytes through a data set, since rows() turns its fields into text and could not show
    // that the damaged content is unchanged.
    EXPECT_EQ(ds.field(0).toBytes(), damaged);
    EXPECT_EQ(ds.field(1).toString(), "T");
    // A second row for ALICE would mean the new settings were stored beside the damaged ones.
    ds.next();
    EXPECT_TRUE(ds.eof());
}

TEST_F(SessionFixture, SystemSettingsSetTheInactivityAndSharedSystemRowIsInsertedOnce)
{
    auto s = makeSession();
    // With automatic saving off, the two explicit calls below are what writes the row.
    s->SaveSettings = false;
    ASSERT_TRUE(s->Connect());
    s->GetSystemSettings()->WriteInteger("Timeouts", "Inactivity", 7);
    s->SaveStoredSettings(s->SystemSettings(), true, "", true);
    // The first call inserts and the second must find that row by its empty USER_NAME and update
    // it. If it were missed, the query below would return two rows.
    s->SaveStoredSettings(s->SystemSettings(), true, "", true);
    EXPECT_EQ(rows("select USER_NAME, COMPRESSED, DEFAULT_SETTINGS from SYSTEM_SETTINGS"),
              (QList<QStringList>{{"", "T", "T"}}));
    // Connecting again reads the row just saved, and the 7 written into the document becomes the
    // session's inactivity limit.
    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(s->Inactivity(), 7);
}

// --- metadata -----------------------------------------------------------------------------------------------

TEST_F(SessionFixture, TableFieldAndLookupMetadata)
{
    // The rows that come with the schema are removed first, so the counts and positions below
    // depend on these inserts alone.
    db->exec({
        "delete from TNL_TABLES",
        "delete from TNL_FIELDS",
        "delete from FIELD_LOOKUPS",
        "insert into TNL_TABLES values ('IP_ADDRESSES', 'SUBNETS', 'v_addresses', '', 'T')",
        "insert into TNL_TABLES values ('SUBNETS', '', '', 'Networks', 'F')",
        "insert into TNL_FIELDS (TABLE_NAME, FIELD_NAME, DISPLAY_NAME, LOOKUP_TYPE, IS_SYSTEM_FIELD, "
        "IS_FIXED_IN_GRID, FONT_COLOUR, BOLD, SHOW_IN_WEB_GRID, EDIT_MASK, IS_URL) "
        "values ('ADDRESSES', 'HOST_NAME', '', 'f', 't', 'T', 255, 'T', 'F', '!aaa', 't')",
        "insert into FIELD_LOOKUPS (TABLE_NAME, FIELD_NAME, LOOKUP_VALUE, LOOKUP_DESCRIPTION, FONT_COLOUR, "
        "BACKGROUND_COLOUR, BOLD, ITALIC, UNDERLINE) values ('ADDRESSES', 'HOST_NAME', 'A', '', null, 16, 'T', 'F', "
        "'F')",
        "insert into FIELD_LOOKUPS (TABLE_NAME, FIELD_NAME, LOOKUP_VALUE, LOOKUP_DESCRIPTION, FONT_COLOUR, "
        "BACKGROUND_COLOUR, BOLD, ITALIC, UNDERLINE) values ('addresses', 'host_name', 'B', 'Bee', 3, null, 'F', 'T', "
        "'F')",
        "insert into FIELD_LOOKUPS (TABLE_NAME, FIELD_NAME, LOOKUP_VALUE, LOOKUP_DESCRIPTION, FONT_COLOUR, "
        "BACKGROUND_COLOUR, BOLD, ITALIC, UNDERLINE) values ('SUBNETS', 'STATUS', 'U', null, null, null, null, null, "
        "null)",
        "insert into USER_DENIED_FUNCTIONS (USER_NAME, DENIED_FUNCTION) values ('ALICE', 'DeleteSubnet')",
        "insert into USER_DENIED_FUNCTIONS (USER_NAME, DENIED_FUNCTION) values ('BOB', 'Other')",
    });
    auto s = makeSession("ALICE");
    s->SaveSettings = false;
    ASSERT_TRUE(s->Connect());

    ASSERT_EQ(s->Tables().Count(), 2);
    // The display name was stored empty, so it is made from the table name: underscores become
    // blanks, words get a capital, and IP keeps both of its letters in upper case.
    EXPECT_EQ(s->Tables().Items(0).DisplayName, "IP Addresses");
    EXPECT_TRUE(s->Tables().Items(0).UserEditable);
    EXPECT_EQ(s->Tables().Items(1).DisplayName, "Networks");
    // The lookup ignores case and returns the view in upper case. A table without a view gives its
    // own name, and an unknown one comes back as asked, in upper case.
    EXPECT_EQ(s->GetTableViewName("ip_addresses"), "V_ADDRESSES");
    EXPECT_EQ(s->GetTableViewName("subnets"), "SUBNETS");
    EXPECT_EQ(s->GetTableViewName("unknown"), "UNKNOWN");

    const auto& fp = s->FieldProperties();
    // Two items from one row in TNL_FIELDS: the second, SUBNETS.STATUS, exists because of its
    // lookup row. The lookup stored as 'addresses', 'host_name' joins the existing item and makes
    // no third.
    ASSERT_EQ(fp.Count(), 2);
    const TFieldPropertiesItem& host = fp.Items(fp.IndexOf("addresses", "HOST_NAME"));
    EXPECT_EQ(host.DisplayName, "Host Name");
    EXPECT_EQ(host.LookupType, 2);
    // IS_SYSTEM_FIELD was stored as a small "t" and counts here all the same, unlike IS_URL below.
    EXPECT_EQ(host.Flags, static_cast<unsigned>(TFieldPropertyFlag::IsSystemField)
                              | static_cast<unsigned>(TFieldPropertyFlag::IsFixedInGrid));
    EXPECT_EQ(host.FontColour, 255);
    EXPECT_EQ(host.BackgroundColour, -1);
    EXPECT_TRUE(host.Bold);
    EXPECT_FALSE(host.ShowInWebGrid);
    EXPECT_FALSE(host.IsURL); // "t" is not "T" for these columns
    EXPECT_EQ(host.EditMask, "!aaa");
    ASSERT_EQ(host.Lookups.Count(), 2);
    // An empty description is replaced by the lookup value, "A"; the null one of SUBNETS.STATUS
    // further down likewise becomes "U".
    EXPECT_EQ(host.Lookups.Items(0).Description, "A");
    // A null colour in a lookup row reads as 0, while a field without a colour has -1. Code that
    // looks for "no colour" has to tell the two apart.
    EXPECT_EQ(host.Lookups.Items(0).FontColour, 0);
    EXPECT_EQ(host.Lookups.Items(0).BackgroundColour, 16);
    EXPECT_EQ(host.Lookups.Items(1).Description, "Bee");
    EXPECT_TRUE(host.Lookups.Items(1).Italic);
    const TFieldPropertiesItem& status = fp.Items(fp.IndexOf("SUBNETS", "STATUS"));
    EXPECT_EQ(status.FontColour, -1); // not in TNL_FIELDS: the initial values
    EXPECT_TRUE(status.ShowInWebGrid);
    EXPECT_EQ(status.Lookups.Items(0).Description, "U");

    EXPECT_EQ(s->DeniedFunctions(), QStringList{"DeleteSubnet"});
}

TEST_F(SessionFixture, FieldTypeInfoForEveryCatalogueType)
{
    db->exec({"create table ALL_TYPES (C_VARCHAR varchar(40), C_CHAR char(10), C_INTEGER integer, "
              "C_SMALLINT smallint, C_FLOAT float, C_DECIMAL decimal(9,2), C_TIMESTAMP timestamp, C_DATE date, "
              "C_TIME time, C_MEMO blob sub_type 1, C_FMTMEMO blob sub_type -2, C_GRAPHIC blob sub_type -3, "
              "C_BIGINT bigint, C_NUMERIC18 numeric(18,2), C_DOUBLE double precision)"});
    auto s = makeSession();
    ASSERT_TRUE(s->Connect());
    struct Case {
        const char* column;
        int length;
        TFieldType type;
    };
    // For character columns the length counts characters, for the others the bytes stored: 4 for
    // DECIMAL(9,2), 8 for a blob. NUMERIC(18,2) and DOUBLE PRECISION give a length but no type of
    // their own.
    const Case cases[] = {
        {"C_VARCHAR", 40, TFieldType::ftString},     {"C_CHAR", 10, TFieldType::ftFixedChar},
        {"C_INTEGER", 4, TFieldType::ftInteger},     {"C_SMALLINT", 2, TFieldType::ftSmallint},
        {"C_FLOAT", 4, TFieldType::ftFloat},         {"C_DECIMAL", 4, TFieldType::ftCurrency},
        {"C_TIMESTAMP", 8, TFieldType::ftTimeStamp}, {"C_DATE", 4, TFieldType::ftDate},
        {"C_TIME", 4, TFieldType::ftTime},           {"C_MEMO", 8, TFieldType::ftMemo},
        {"C_FMTMEMO", 8, TFieldType::ftFmtMemo},     {"C_GRAPHIC", 8, TFieldType::ftGraphic},
        {"C_BIGINT", 8, TFieldType::ftLargeint},     {"C_NUMERIC18", 8, TFieldType::ftUnknown},
        {"C_DOUBLE", 8, TFieldType::ftUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        // Start values that no case expects, so an output the call leaves untouched shows up as a
        // failure.
        int length = 0;
        TFieldType type = TFieldType::ftBlob;
        // True means that the column exists, even where its type is reported as ftUnknown. A
        // missing column returns false and sets the length to -1.
        ASSERT_TRUE(s->GetFieldTypeInfo(c.column, "ALL_TYPES", length, type));
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(type, c.type);
    }
    int length = 0;
    TFieldType type = TFieldType::ftBlob;
    EXPECT_FALSE(s->GetFieldTypeInfo("NOPE", "ALL_TYPES", length, type));
    EXPECT_EQ(length, -1);
    EXPECT_EQ(type, TFieldType::ftUnknown);
}

TEST_F(SessionFixture, TotalsPassNullOrTheIdAndAre64Bit)
{
    QStringList rows17 = test::NetworkRows(17, 1, 2);
    // Network 5 gets one address, number 100, written as 010.000.000.100. With the two of network
    // 17 that makes three.
    rows17 << test::NetworkRows(5, 0, 0) << test::AddressRow(5, 100);
    db->exec(rows17);
    auto s = makeSession();
    ASSERT_TRUE(s->Connect());
    // An id of 0 counts over all networks. A null connection makes the session use its own, while
    // the subnet count below is given one.
    EXPECT_EQ(s->GetTotalAddressCount(nullptr, 0), 3);
    EXPECT_EQ(s->GetTotalAddressCount(nullptr, 17), 2);
    EXPECT_EQ(s->GetTotalSubnetCount(s->GetConnection(), 17), 1);
    // The totals move by event counts and are 64-bit.
    s->HandleDBEvent("address_added", 2147483647);
    // The event name is matched without regard to case. Two counts of 2147483647 make 4294967294,
    // more than 32 bits signed can hold. The three stored addresses are not in the sum, as this
    // session does not load its totals on connect.
    s->HandleDBEvent("ADDRESS_ADDED", 2147483647);
    EXPECT_EQ(s->TotalAddressCount(), int64_t{2} * 2147483647);
}

TEST_F(SessionFixture, CallsWhileDisconnectedRaiseTheNotConnectedError)
{
    auto s = makeSession("ALICE");
    TXMLConfig config;
    int length = 0;
    TFieldType type = TFieldType::ftUnknown;
    // The calls hold references to the session and the locals above, so they can be repeated in
    // both rounds on the same objects.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"LoadStoredSettings", [&] { s->LoadStoredSettings(config, false, {}); }},
        {"SaveStoredSettings", [&] { s->SaveStoredSettings(config, false, {}, true); }},
        {"LoadTableProperties", [&] { s->LoadTableProperties(); }},
        {"LoadFieldProperties", [&] { s->LoadFieldProperties(); }},
        {"LoadDeniedFunctions", [&] { s->LoadDeniedFunctions(); }},
        {"GetFieldTypeInfo", [&] { s->GetFieldTypeInfo("IP_ADDRESS", "ADDRESSES", length, type); }},
        {"GetTotalAddressCount", [&] { s->GetTotalAddressCount(nullptr, 0); }},
        {"GetTotalSubnetCount", [&] { s->GetTotalSubnetCount(nullptr, 0); }},
    };
    for (int round = 0; round < 2; ++round) { // never connected, then connected and disconnected again
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const ETarnelDBError& e) {
                EXPECT_EQ(e.message(), "Not connected to a database.");
            }
        }
        ASSERT_TRUE(s->Connect());
        // Prepares the second round: after a disconnect the calls must fail in the same way as
        // before the first connect, and not work on what the old connection left.
        s->Disconnect();
    }
}

TEST(SessionDescription, NamesArePutInAsTheyStand)
{
    TTarnelDB s;
    // "%2" is a place marker for QString::arg. If the description were filled in by one arg call
    // after another, the port or the database name could land inside the server name.
    s.Login.Server = QStringLiteral("db%2host");
    s.Login.Port = 3051;
    EXPECT_EQ(s.GetConnectionDescription(), "db%2host/3051");
    s.Login.Database = QStringLiteral("/data/x%1");
    // The extension .fdb is added because the name has none.
    EXPECT_EQ(s.GetConnectionDescription(), "db%2host/3051:/data/x%1.fdb");
    // A local file is opened by the embedded engine: the port of a server that takes no part is not named.
    s.Login.Server.clear();
    EXPECT_EQ(s.GetConnectionDescription(), "/data/x%1.fdb");
}

TEST_F(SessionFixture, TheHourGlassStaysUntilTheLastStepOfConnect)
{
    auto s = makeSession();
    s->AutoRespondToDBEvents = true;
    const int before = HourGlassCount();
    QList<int> during;
    TTarnelDBDataComponent component;
    // Records the counter in the middle of Connect, at a late step; the session's own event below
    // does so at the loading of the settings.
    component.OnTarnelDBEvent = [&](TTarnelDBDataComponent*, TTarnelDB*, TTarnelDBNotificationEvent e) {
        if (e == TTarnelDBNotificationEvent::tdeAfterConnection)
            during << HourGlassCount();
    };
    component.SetTarnelDB(s.get());
    s->OnDBConnectionEvent = [&](QObject*, TBaseDBConnection*, TDBConnectionEventType t) {
        if (t == TDBConnectionEventType::deAfterLoadedSettings)
            during << HourGlassCount();
    };
    ASSERT_TRUE(s->Connect());
    // One level above the starting value at both moments. A cursor released between the steps
    // would show as a plain "before" in one of them.
    EXPECT_EQ(during, (QList<int>{before + 1, before + 1}));
    EXPECT_EQ(HourGlassCount(), before);

    during.clear();
    s->AutoHourGlass = false;
    // Connects a session that is connected already. It runs through the same steps again, now
    // without touching the counter.
    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(during, (QList<int>{before, before}));
}

// --- data components ----------------------------------------------------------------------------------------

TEST_F(SessionFixture, DataComponentsHearNotificationsInRegistrationOrder)
{
    auto s = makeSession();
    QStringList heard;
    TTarnelDBDataComponent a, b;
    // On the heap so that it can be destroyed while the session is alive; a pointer left in the
    // session's list would be used by the next notification.
    auto* c = new TTarnelDBDataComponent;
    const auto listen = [&](const char* name) {
        // The inner lambda copies the name pointer, as listen's parameter is gone when the event
        // comes, and refers to the list, which outlives the calls.
        return [&heard, name](TTarnelDBDataComponent*, TTarnelDB*, TTarnelDBNotificationEvent e) {
            heard << QStringLiteral("%1%2").arg(QLatin1String(name)).arg(static_cast<int>(e));
        };
    };
    a.OnTarnelDBEvent = listen("A");
    b.OnTarnelDBEvent = listen("B");
    a.SetTarnelDB(s.get());
    b.SetTarnelDB(s.get());
    c->SetTarnelDB(s.get());
    s->RegisterDataComponent(&a); // already there: stays first
    delete c;                     // unregisters itself
    EXPECT_EQ(s->DataComponentCount(), 2);
    ASSERT_TRUE(s->Connect());
    s->Disconnect();
    // A letter for the component and the number of the event: each event reaches A before B.
    // Registering A a second time neither moved it back nor made it hear things twice.
    EXPECT_EQ(heard, (QStringList{"A0", "B0", "A1", "B1", "A2", "B2", "A3", "B3"}));
    // The session goes first here, against the usual order, and must clear the pointers its
    // components hold, or their destructors would reach into a dead object.
    s.reset();
    EXPECT_EQ(a.GetTarnelDB(), nullptr);
    EXPECT_EQ(b.GetTarnelDB(), nullptr);
}

// --- events and timers --------------------------------------------------------------------------------------

struct EventFixture : SessionFixture {
    // Runs the statements in one transaction of a separate attachment. Firebird delivers posted
    // events at commit and adds up equal ones, so the statements of one call arrive as a single
    // alert per event name.
    void post(const QStringList& statements)
    {
        platform::FbAttachment a;
        a.attach(db->login());
        platform::FbTransaction tr(a);
        for (const QString& sql : statements) {
            platform::FbStatement st(a);
            st.prepare(tr, sql);
            st.execute(tr);
        }
        tr.commit();
    }
};

TEST_F(EventFixture, ThreeAddressesInOneTransactionRaiseTheTotalByThreeWithOneNotification)
{
    auto s = makeSession();
    s->AutoRespondToDBEvents = true;
    int notifications = 0;
    QStringList alerts;
    s->OnDBObjectCountChanged = [&](TTarnelDB*) { ++notifications; };
    s->EventAlert = [&](TBaseDBConnection*, const QString& name, int count) {
        alerts << QStringLiteral("%1:%2").arg(name).arg(count);
    };
    ASSERT_TRUE(s->Connect());
    EXPECT_EQ(s->TotalAddressCount(), 0);
    // The network has to exist before its addresses. It is stored without one, so the total
    // remains 0 until the next line.
    db->exec(test::NetworkRows(1, 0, 0));
    post({test::AddressRow(1, 1), test::AddressRow(1, 2), test::AddressRow(1, 3)});
    ASSERT_TRUE(ProcessEventsUntil([&] { return notifications > 0; }));
    // One more pass, so that a second notification waiting in the queue would be counted before
    // the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(s->TotalAddressCount(), 3);
    EXPECT_EQ(notifications, 1);
    // One alert with a count of 3, not three alerts of 1: the total has to grow by the count and
    // not by one per alert.
    EXPECT_EQ(alerts, QStringList{"address_added:3"});
}

TEST_F(EventFixture, WithoutAutoRespondNoEventIsRegistered)
{
    auto s = makeSession();
    int alerts = 0;
    s->EventAlert = [&](TBaseDBConnection*, const QString&, int) { ++alerts; };
    ASSERT_TRUE(s->Connect());
    db->exec(test::NetworkRows(1, 0, 1));
    // Posts the event directly as well, so the test does not depend on the insert above raising
    // it.
    post({"execute procedure P_GENERATE_EVENT('address_added')"});
    ProcessEventsUntil([] { return false; }, 300); // give a stray alert the chance to arrive
    EXPECT_EQ(alerts, 0);
    EXPECT_FALSE(s->TotalsLoaded());
}

TEST_F(EventFixture, UserLogoffRowDisconnectsWithTheForcedText)
{
    auto s = makeSession("ALICE");
    s->AutoRespondToDBEvents = true;
    s->SaveSettings = false;
    QStringList messages;
    s->OnDBEventMessage = [&](TTarnelDB*, const QString& m) { messages << m; };
    ASSERT_TRUE(s->Connect());
    post({"insert into USER_LOGOFF values ('BOB')", "execute procedure P_GENERATE_EVENT('user_logoff')"});
    // The condition is never true, so this simply runs the event loop for half a second; its false
    // result is not looked at.
    ProcessEventsUntil([] { return false; }, 500);
    EXPECT_TRUE(s->GetConnected()); // the row is someone else's
    post({"insert into USER_LOGOFF values ('ALICE')", "execute procedure P_GENERATE_EVENT('user_logoff')"});
    ASSERT_TRUE(ProcessEventsUntil([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages, QStringList{"You have been forcibly disconnected by the database administrator. Please close "
                                    "any open windows and reconnect to the database."});
    EXPECT_FALSE(s->GetConnected());
    EXPECT_EQ(s->GetConnectionPool()->GetCount(), 0);
    // ALICE's row was removed when it took effect, or her next session would be thrown out as
    // well. BOB's is left for his own session.
    EXPECT_EQ(rows("select USER_NAME from USER_LOGOFF"), (QList<QStringList>{{"BOB"}}));
}

TEST_F(EventFixture, TwoUnreadUnexpiredMessagesAreShownAndMarkedRead)
{
    // Builds an insert whose expiry is counted from the current date, so the test does not age: 1
    // is tomorrow, -1 was yesterday.
    const auto message = [](const char* user, const char* text, int days, const char* read) {
        return QStringLiteral("insert into USER_MESSAGES (USER_NAME, MSG, EXPIRY_DATE, BEEN_READ) values "
                              "('%1', '%2', dateadd(%3 day to current_date), '%4')")
            .arg(QLatin1String(user), QLatin1String(text))
            .arg(days)
            .arg(QLatin1String(read));
    };
    // Five rows of which two qualify: the others have expired, have been read or belong to BOB.
    db->exec({message("ALICE", "first", 1, "F"), message("ALICE", "second", 2, "F"),
              message("ALICE", "expired", -1, "F"), message("ALICE", "old", 1, "T"),
              message("BOB", "not mine", 1, "F")});
    auto s = makeSession("ALICE");
    s->AutoRespondToDBEvents = true;
    s->SaveSettings = false;
    QStringList messages;
    s->OnDBEventMessage = [&](TTarnelDB*, const QString& m) { messages << m; };
    ASSERT_TRUE(s->Connect());
    post({"execute procedure P_GENERATE_EVENT('user_message')"});
    ASSERT_TRUE(ProcessEventsUntil([&] { return messages.size() >= 2; }));
    // The order in which the messages are shown is not part of what is checked.
    messages.sort();
    EXPECT_EQ(messages, (QStringList{"first", "second"}));
    // ALICE's expired message was stored as unread and was not shown, yet it is no longer listed
    // as unread either; just BOB's remains.
    EXPECT_EQ(rows("select MSG from USER_MESSAGES where BEEN_READ = 'F'"), (QList<QStringList>{{"not mine"}}));
    EXPECT_TRUE(s->GetConnected());
    EXPECT_EQ(s->GetConnectionPool()->GetActiveCount(), 1); // the borrowed connection went back
}

TEST_F(EventFixture, InactivityDisconnectsWithTheTimedOutTextButNeverForSysdba)
{
    {
        TXMLConfig c;
        c.Clear();
        c.SubConfigs().AddSubConfig("DEFAULT", true)->WriteInteger("Timeouts", "Inactivity", 1);
        storeSettings("SYSTEM_SETTINGS", "", c.XmlText(), false);
    }
    for (const char* user : {"SYSDBA", "ALICE"}) {
        SCOPED_TRACE(user);
        auto s = makeSession(user);
        s->SaveSettings = false;
        QStringList messages;
        s->OnDBEventMessage = [&](TTarnelDB*, const QString& m) { messages << m; };
        ASSERT_TRUE(s->Connect());
        EXPECT_EQ(s->Inactivity(), 1);
        s->GetConnection();
        const bool sysdba = QString(user) == "SYSDBA";
        // SYSDBA gets the same limit of 1 from the settings, but its timer is not running, so
        // there is no timeout to wait for and the loop moves on.
        EXPECT_EQ(s->InactivityTimer().isActive(), !sysdba);
        if (sysdba)
            continue;
        ASSERT_TRUE(ProcessEventsUntil([&] { return !messages.isEmpty(); }));
        EXPECT_EQ(messages, QStringList{"Your database connection has timed out. Please close any open windows and "
                                        "reconnect to the database."});
        EXPECT_FALSE(s->GetConnected());
    }
}

TEST_F(EventFixture, AnExceptionFromATimerHandlerEndsInTheStatusNotTheEventLoop)
{
    auto s = makeSession("ALICE");
    s->SaveSettings = false;
    ASSERT_TRUE(s->Connect());
    s->OnDBEventMessage = [](TTarnelDB*, const QString&) { throw ETarnelError("handler failed"); };
    // ALICE has no row in USER_LOGOFF, so the event is ignored and the throwing handler is not
    // reached.
    s->HandleDBEvent("user_logoff", 1); // no row: nothing
    EXPECT_TRUE(s->GetConnected());
    // Shortens the timer to one millisecond and starts it by hand, so the timeout comes at once
    // without a stored limit.
    s->InactivityTimer().setInterval(1);
    s->InactivityTimer().start();
    ASSERT_TRUE(ProcessEventsUntil([&] { return statuses.contains("handler failed"); }));
    // The session is disconnected although the message handler threw, so a faulty handler cannot
    // keep an idle connection open.
    EXPECT_FALSE(s->GetConnected());
}

TEST_F(EventFixture, AnExceptionFromAnAlertHandlerEndsInTheStatus)
{
    db->exec({"insert into USER_MESSAGES (USER_NAME, MSG, EXPIRY_DATE) values ('ALICE', 'hello', "
              "dateadd(1 day to current_date))"});
    auto s = makeSession("ALICE");
    s->AutoRespondToDBEvents = true;
    s->SaveSettings = false;
    s->OnDBEventMessage = [](TTarnelDB*, const QString&) { throw ETarnelError("message handler failed"); };
    ASSERT_TRUE(s->Connect());
    post({"execute procedure P_GENERATE_EVENT('user_message')"});
    ASSERT_TRUE(ProcessEventsUntil([&] { return statuses.contains("message handler failed"); }));
    // In contrast to the timeout, a message does not end the session, and a handler that throws
    // must not change that.
    EXPECT_TRUE(s->GetConnected());
    EXPECT_EQ(s->GetConnectionPool()->GetActiveCount(), 1); // the borrowed connection went back
}

TEST_F(EventFixture, LostConnectionIsLetGoOfFromTheEventLoop)
{
    auto s = makeSession();
    QStringList events;
    TTarnelDBDataComponent component;
    component.OnTarnelDBEvent = [&](TTarnelDBDataComponent*, TTarnelDB*, TTarnelDBNotificationEvent e) {
        events << QString::number(static_cast<int>(e));
    };
    component.SetTarnelDB(s.get());
    ASSERT_TRUE(s->Connect());
    events.clear();
    const int64_t id = s->GetConnection()->GetDatabase().attachmentId();
    // Deleting the row from the monitoring table makes the server end that attachment, which
    // stands in for a broken connection.
    post({QStringLiteral("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = %1").arg(id)});
    // The session learns of the loss from the next statement, which still throws to its caller.
    // Letting go of the connection follows later, from the event loop.
    EXPECT_THROW(s->GetConnection()->OpenQuery("select 1 from rdb$database"), platform::EFIBError);
    ASSERT_TRUE(ProcessEventsUntil([&] { return s->GetConnectionPool()->GetCount() == 0; }));
    EXPECT_FALSE(s->GetConnected());
    EXPECT_EQ(events, QStringList{"3"}); // after-disconnection, nothing saved
    EXPECT_TRUE(s->Connect());           // and the session connects again
}

TEST_F(EventFixture, ALossMetInsideACallIsLetGoOfOnceThatCallHasReturned)
{
    // The window programs' runner: the call on a thread of its own, the events running until it has ended, and
    // a little longer here, as the call's thread may take to finish after the loss was reported from it.
    auto s = makeSession();
    ASSERT_TRUE(s->Connect());
    TBaseDBConnection* connection = s->GetConnection();
    bool watching = false; // the query's own call, not those the let-go makes
    int callsChecked = 0;
    int freedUnderItsCall = 0;
    // The runner is global and holds references to locals of this test. It stands for the window
    // programs' way of working, where events run while a database call is still under way.
    SetBlockingCallRunner([&](const QString&, const std::function<void()>& call) {
        // Takes the mark and clears it in one step, so that calls made from within the event loop
        // below, while this one is open, are not checked as well.
        const bool check = std::exchange(watching, false);
        // Atomic because the worker thread writes it while this thread keeps reading it.
        std::atomic<bool> ended{false};
        std::exception_ptr error;
        std::thread t([&] {
            try {
                call();
            } catch (...) {
                // An exception that leaves a thread's function ends the program, so it is carried
                // over and thrown again on this thread after the join.
                error = std::current_exception();
            }
            // Set last, when the error has been stored, so the loop below does not stop waiting
            // before the call is through.
            ended = true;
        });
        ProcessEventsUntil([&] { return ended.load(); });
        // Gives the handling of the loss, queued by now, time to run under the open call; a let-go
        // at the wrong moment would happen here.
        ProcessEventsUntil([] { return false; }, 300);
        t.join();
        // This call has not returned yet, so its connection must still be there.
        if (check) {
            ++callsChecked;
            // An empty pool at this point means that the connection was destroyed while its own
            // OpenQuery was still on the stack.
            if (s->GetConnectionPool()->GetCount() == 0)
                ++freedUnderItsCall;
        }
        if (error)
            std::rethrow_exception(error);
    });
    // Declared after the session, so the runner is taken out before the session is destroyed, and
    // also when an ASSERT leaves the test early.
    const auto noRunner = qScopeGuard([] { SetBlockingCallRunner({}); });
    const int64_t attachment = connection->GetDatabase().attachmentId();
    post({QStringLiteral("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = %1").arg(attachment)});
    // Set directly before the query, after the calls that prepare the loss, so the mark goes to
    // the right one.
    watching = true;
    EXPECT_THROW(connection->OpenQuery("select 1 from rdb$database"), platform::EFIBError);
    EXPECT_EQ(callsChecked, 1);
    EXPECT_EQ(freedUnderItsCall, 0) << "the connection was let go of under the call that met the loss";
    // Now the call has returned and the connection may go. It must actually happen, or postponing
    // it would just keep a dead connection in the pool.
    ASSERT_TRUE(ProcessEventsUntil([&] { return s->GetConnectionPool()->GetCount() == 0; }));
    EXPECT_FALSE(s->GetConnected());
}

TEST_F(EventFixture, AReconnectBeforeTheLossIsHandledKeepsItsNewConnection)
{
    auto s = makeSession();
    QStringList events;
    TTarnelDBDataComponent component;
    component.OnTarnelDBEvent = [&](TTarnelDBDataComponent*, TTarnelDB*, TTarnelDBNotificationEvent e) {
        events << QString::number(static_cast<int>(e));
    };
    component.SetTarnelDB(s.get());
    ASSERT_TRUE(s->Connect());
    // The session's own number for the connection, kept to tell old from new; the attachment id on
    // the next line is the server's.
    const int64_t lostId = s->GetConnection()->GetID();
    const int64_t attachment = s->GetConnection()->GetDatabase().attachmentId();
    post({QStringLiteral("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = %1").arg(attachment)});
    EXPECT_THROW(s->GetConnection()->OpenQuery("select 1 from rdb$database"), platform::EFIBError);
    // The program connects again before its event loop runs the handling of the loss.
    events.clear();
    ASSERT_TRUE(s->Connect());
    EXPECT_NE(s->GetConnection()->GetID(), lostId);
    EXPECT_EQ(events, (QStringList{"0", "3", "1"})); // the lost one was let go of on the way, nothing saved
    // The handling of the old loss is still queued and runs now. It must see that its connection
    // has been replaced and leave the new one alone.
    ProcessEventsUntil([] { return false; }, 300);
    EXPECT_TRUE(s->GetConnected());
    EXPECT_EQ(s->GetConnectionPool()->GetCount(), 1);
    // An error here would fail the test: the remaining connection has to work and not merely be
    // counted.
    s->GetConnection()->OpenQuery("select 1 from rdb$database");
}

} // namespace
