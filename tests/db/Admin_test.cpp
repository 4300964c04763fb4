// Server administration through the services manager: over TCP on the run's Firebird server, and through the
// embedded services manager.
#include "FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbService.h"
#include "Tarnel.Database.Admin.Firebird.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tarnel;

namespace {

// A user name no other run uses, removed again at the end.
QString TestUserName(const char* tag)
{
    // The process id keeps two runs on one machine apart: tag TCP in process 4321 gives
    // TNLT_TCP_4321. One process gets the same name for the same tag, so each test passes a tag of
    // its own.
    return QStringLiteral("TNLT_%1_%2").arg(QLatin1String(tag)).arg(getpid());
}

// Pairs an admin object with the list of status texts it reports. The OnStatus handler captures
// this, so an AdminSetup must stay where it was built: a copy's handler would still write to the
// first object's list.
struct AdminSetup {
    TFBDatabaseAdmin admin;
    QStringList statuses;

    AdminSetup(const QString& server, int port, const QString& password)
    {
        admin.Login.Server = server;
        admin.Login.Port = port;
        admin.Login.Username = QStringLiteral("SYSDBA");
        admin.Login.Password = password;
        admin.OnStatus = [this](TBaseDatabaseAdmin*, const QString& t) { statuses << t; };
    }

    // Deletes a user who is normally absent, so a failure is expected and dropped. The attempt
    // itself may still add to statuses, so a caller that compares them must clear the list
    // afterwards.
    void dropQuietly(const QString& user)
    {
        try {
            admin.DeleteUser(user);
        } catch (const std::exception&) {
        }
    }
};

// Add, get, update, list and delete one user, with the texts and refusals users see.
void RunUserLifecycle(AdminSetup& s, const QString& user, bool checkPassword,
                      const std::function<bool(const QString& password)>& canLogIn)
{
    TFBDatabaseAdmin& a = s.admin;
    s.dropQuietly(user);
    s.statuses.clear();
    // Taken as a baseline instead of assuming zero. The checks against it show that every hour
    // glass shown was also taken away, after calls that threw as well.
    const int hourGlass = HourGlassCount();

    a.UserInfo = TUserInfo{user, "Ann", "B", "Carter", "pw-one", 0};
    a.AddUser();
    EXPECT_EQ(s.statuses, (QStringList{"Creating User", "Opening Database Connection", ""}));
    EXPECT_EQ(HourGlassCount(), hourGlass);
    // The embedded run passes false together with an empty function. Calling canLogIn without this
    // guard would throw std::bad_function_call.
    if (checkPassword) {
        EXPECT_TRUE(canLogIn("pw-one"));
    }

    try {
        // UserInfo still names the user just added, so the same call now asks for a duplicate.
        a.AddUser();
        ADD_FAILURE() << "added twice";
    } catch (const ETarnelAdminError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The user \"%1\" already exists").arg(user));
    }
    // The closing empty text must come after a refusal too, or the last step would stay on
    // display.
    EXPECT_EQ(s.statuses.last(), "");

    // Emptied first, so the values checked below can only have come from GetUser.
    a.UserInfo = TUserInfo{};
    s.statuses.clear();
    a.GetUser(user);
    // No step of its own and no empty text at the end: only the opening of the service.
    EXPECT_EQ(s.statuses, QStringList{"Opening Database Connection"});
    EXPECT_EQ(a.UserInfo.UserName, user);
    EXPECT_EQ(a.UserInfo.FirstName, "Ann");
    EXPECT_EQ(a.UserInfo.MiddleName, "B");
    EXPECT_EQ(a.UserInfo.LastName, "Carter");

    // An update without a password keeps the user's password.
    a.UserInfo = TUserInfo{"IGNORED", "Ann", "", "Dunn", "", 0};
    // The argument decides which user is changed, not UserInfo.UserName: with "IGNORED" in the
    // record it is still the test's user whose last name becomes Dunn.
    a.UpdateUser(user);
    a.GetUser(user);
    EXPECT_EQ(a.UserInfo.LastName, "Dunn");
    // An empty name is stored as empty, so the earlier "B" is gone. Only the password treats empty
    // as "leave as it is".
    EXPECT_EQ(a.UserInfo.MiddleName, "");
    if (checkPassword) {
        EXPECT_TRUE(canLogIn("pw-one"));
    }

    a.RetrieveUsers();
    QStringList names;
    for (int i = 0; i < a.Users.Count(); ++i)
        names << a.Users.Items(i).UserName;
    EXPECT_TRUE(names.contains(user));
    EXPECT_TRUE(names.contains("SYSDBA"));

    s.statuses.clear();
    a.DeleteUser(user);
    EXPECT_EQ(s.statuses, (QStringList{"Deleting User", "Opening Database Connection", ""}));
    // The GetUser above had filled UserInfo; deleting the user must empty it again.
    EXPECT_TRUE(a.UserInfo.UserName.isEmpty());
    a.RetrieveUsers();
    for (int i = 0; i < a.Users.Count(); ++i)
        EXPECT_NE(a.Users.Items(i).UserName, user);
    EXPECT_EQ(HourGlassCount(), hourGlass);
}

TEST(AdminRefusals, RefusedBeforeAnyServerWork)
{
    // No server is reachable here: each refusal must come before the services manager is asked.
    AdminSetup s(QStringLiteral("127.0.0.1"), 1, QStringLiteral("secret"));
    TFBDatabaseAdmin& a = s.admin;
    s.statuses.clear();
    try {
        // Written in lower case on purpose: the protection has to ignore case.
        a.DeleteUser("sysdba");
        ADD_FAILURE();
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), "You cannot delete the SYSDBA user");
    }
    // Opening the service would have left "Opening Database Connection" here, so an empty list
    // shows that the refusal came first.
    EXPECT_TRUE(s.statuses.isEmpty());
    // The first row fixes the order of the checks: with both passwords blank, the comparison with
    // the old one answers before the check for a blank one. Only a blank that differs from the old
    // password, as in the third row, gets the second text.
    const struct {
        QString password, newPassword, text;
    } cases[] = {
        {"", "", "The new password is the same as the old one."},
        {"secret", "secret", "The new password is the same as the old one."},
        {"secret", "", "The password cannot be blank."},
    };
    for (const auto& c : cases) {
        a.Login.Password = c.password;
        try {
            a.ChangePassword(c.newPassword);
            ADD_FAILURE();
        } catch (const ETarnelAdminError& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
    EXPECT_TRUE(s.statuses.isEmpty());
}

TEST(AdminRefusals, APasswordChangeThatCannotReadTheUserReportsWhy)
{
    // Nothing listens on port 1: reading the user fails, and that failure is what the caller hears.
    AdminSetup s(QStringLiteral("127.0.0.1"), 1, QStringLiteral("old-pw"));
    s.admin.Login.Username = QStringLiteral("ANN");
    const int hourGlass = HourGlassCount();
    try {
        s.admin.ChangePassword(QStringLiteral("new-pw"));
        ADD_FAILURE() << "changed";
    } catch (const ETarnelAdminError& e) {
        // This handler stands before the general one, so a network failure turned into an admin
        // error fails the test instead of passing as just another exception.
        ADD_FAILURE() << "the network failure became: " << e.what();
    } catch (const std::exception& e) {
        EXPECT_TRUE(s.admin.IsNetworkError(e)) << e.what();
    }
    // The new password must not linger in UserInfo after the change has failed.
    EXPECT_TRUE(s.admin.UserInfo.Password.isEmpty());
    EXPECT_EQ(HourGlassCount(), hourGlass);
}

TEST(AdminRequests, AUserRequestCarriesThePasswordOnlyWhenGivenAndIsThenWiped)
{
    const TUserInfo withPassword{"ANN", "A", "", "C", "s3cret", 5};
    const platform::FbParamBlock add = UserServiceRequest(isc_action_svc_add_user, withPassword);
    // The size is passed because the block holds zero bytes, at which a plain C string would end.
    const QByteArray bytes(add.data(), add.size());
    EXPECT_EQ(bytes.left(1), QByteArray(1, char(isc_action_svc_add_user)));
    // The password is stored as its tag, a two-byte length with the low byte first, then the text:
    // 06 00 and the six letters of s3cret, 8 bytes after the tag. The literal's length is given
    // because it contains a zero.
    EXPECT_TRUE(bytes.contains(QByteArray(1, char(isc_spb_sec_password)) + QByteArray("\x06\x00s3cret", 8)));
    EXPECT_TRUE(add.holdsSecret());

    TUserInfo noPassword = withPassword;
    noPassword.Password.clear();
    const platform::FbParamBlock modify = UserServiceRequest(isc_action_svc_modify_user, noPassword);
    // This looks for the tag's byte value anywhere in the block. Names, lengths and numbers in the
    // record must therefore not contain that value, or the check fails although no password is
    // there.
    EXPECT_FALSE(QByteArray(modify.data(), modify.size()).contains(char(isc_spb_sec_password)));
    EXPECT_FALSE(modify.holdsSecret());

    TUserInfo star = withPassword;
    star.UserName = "A*";
    EXPECT_THROW(UserServiceRequest(isc_action_svc_add_user, star), ETarnelError);
}

TEST(AdminTcp, UserLifecycleAndPasswordChange)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    AdminSetup s(server.host, server.port, server.password);
    const QString user = TestUserName("TCP");
    // Tries a real login to the test database, the only proof that a password was stored as given.
    const auto canLogIn = [&](const QString& password) { return test::CanLogIn(db->login(), user, password); };
    RunUserLifecycle(s, user, true, canLogIn);

    s.admin.UserInfo = TUserInfo{"BAD*NAME", "", "", "", "pw", 0};
    try {
        s.admin.AddUser();
        ADD_FAILURE();
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), "Usernames cannot contain the '*' character.");
    }

    // The user changes their own password; an empty one is never sent.
    s.admin.UserInfo = TUserInfo{user, "", "", "", "old-pw", 0};
    s.admin.AddUser();
    // A second admin logged in as the user, since ChangePassword works on the account in Login and
    // takes the old password from there.
    AdminSetup self(server.host, server.port, QStringLiteral("old-pw"));
    self.admin.Login.Username = user;
    self.admin.ChangePassword(QStringLiteral("new-pw"));
    EXPECT_TRUE(canLogIn("new-pw"));
    EXPECT_FALSE(canLogIn("old-pw"));
    EXPECT_EQ(self.admin.Login.Password, "old-pw"); // the caller stores the new one
    // Both passwords contain "pw", so this one search catches either of them in a status text.
    for (const QString& t : self.statuses)
        EXPECT_FALSE(t.contains("pw")) << t.toStdString();
    s.admin.DeleteUser(user);

    // With the protection off the request reaches the server, whose own error comes back as
    // EFIBError. The name belongs to nobody, so the real SYSDBA account is not touched.
    s.admin.ProtectSYSDBA = false;
    EXPECT_THROW(s.admin.DeleteUser("SYSDBA_NOT_THERE"), platform::EFIBError);
}

TEST(AdminTcp, ShutdownInEachModeRefusesOtherUsersUntilOnline)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    AdminSetup s(server.host, server.port, server.password);
    // Shutdown and online take no path argument; the database they act on is the one named in
    // Login.
    s.admin.Login.Database = db->path();
    const QString user = TestUserName("SHUT");
    s.dropQuietly(user);
    // An ordinary user is needed, because SYSDBA may still attach to a database in multi-user
    // shutdown and would prove nothing.
    s.admin.UserInfo = TUserInfo{user, "", "", "", "user-pw", 0};
    s.admin.AddUser();
    platform::FbLoginParams other = db->login();
    other.user = user;
    other.password = "user-pw";
    const auto attachOther = [&] {
        platform::FbAttachment a;
        a.attach(other);
    };
    // Shows that the login works beforehand, so a later refusal can be put down to the shutdown.
    EXPECT_NO_THROW(attachOther());
    for (int mode : {1, 2, 7}) {
        SCOPED_TRACE(mode);
        s.statuses.clear();
        s.admin.ShutdownDatabase(mode, 0);
        EXPECT_EQ(s.statuses, (QStringList{"Shutting Down Database", "Opening Database Connection", ""}));
        EXPECT_THROW(attachOther(), platform::EFIBError);
        s.statuses.clear();
        s.admin.BringDatabaseOnline();
        EXPECT_EQ(s.statuses, (QStringList{"Bringing Database Online", "Opening Database Connection", ""}));
        // Each round must end online, so that the next mode starts from the same state.
        EXPECT_NO_THROW(attachOther());
    }
    s.admin.DeleteUser(user);
}

TEST(AdminTcp, ServerLogAndNetworkError)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    AdminSetup s(server.host, server.port, server.password);
    QStringList lines;
    s.admin.GetServerLog(&lines);
    // Only the steps are compared, not the lines, since a server's log may be empty.
    EXPECT_EQ(s.statuses, (QStringList{"Retrieving Server Log", "Opening Database Connection", ""}));

    AdminSetup unreachable(QStringLiteral("127.0.0.1"), 1, server.password);
    try {
        unreachable.admin.RetrieveUsers();
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_TRUE(unreachable.admin.IsNetworkError(e)) << e.what();
    }
    EXPECT_EQ(unreachable.statuses.last(), "");
}

TEST(AdminEmbedded, UserLifecycleThroughTheEmbeddedServicesManager)
{
    // An empty server name selects the embedded services manager, so port and password are left
    // blank.
    AdminSetup s(QString(), 0, QString());
    RunUserLifecycle(s, TestUserName("EMB"), false, {});
}

TEST(AdminEmbedded, ShutdownAndOnlineOfALocalDatabase)
{
    auto db = test::FbTestDatabase::createEmbedded();
    AdminSetup s(QString(), 0, QString());
    s.admin.Login.Database = db->path();
    platform::FbLoginParams other = db->login();
    // No such user is created: an embedded attachment does not check the login, yet the shutdown
    // still tells this name from SYSDBA.
    other.user = "SOMEONE_ELSE";
    const auto attachOther = [&] {
        platform::FbAttachment a;
        a.attach(other);
    };
    EXPECT_NO_THROW(attachOther());
    for (int mode : {1, 2, 7}) {
        SCOPED_TRACE(mode);
        s.admin.ShutdownDatabase(mode, 0);
        EXPECT_THROW(attachOther(), platform::EFIBError);
        s.admin.BringDatabaseOnline();
        EXPECT_NO_THROW(attachOther());
    }
}

TEST(AdminTcp, ServerLogLineHandlerMayCancel)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    // A validation writes its start and end into the server's log, so the log has lines to read.
    {
        platform::FbService svc;
        svc.attach(server.host, server.port, "SYSDBA", server.password);
        platform::FbParamBlock validate(0);
        validate.addTag(isc_action_svc_repair).addServiceString(isc_spb_dbname, db->path());
        validate.addServiceInt(isc_spb_options, isc_spb_rpr_validate_db);
        svc.start(validate);
        // Reading to the end waits for the validation to finish, so its closing line is in the log
        // before the log is read.
        svc.readToEnd();
    }
    AdminSetup s(server.host, server.port, server.password);
    QStringList all;
    s.admin.GetServerLog(&all);
    // With a single line, a cancelled read would look the same as a complete one.
    ASSERT_GE(all.size(), 2) << qPrintable(all.join("\n"));
    QStringList lines;
    int calls = 0;
    s.admin.OnServerLogLine = [&](TBaseDatabaseAdmin*, const QString&, bool& cancel) {
        ++calls;
        cancel = true;
    };
    s.statuses.clear();
    s.admin.GetServerLog(&lines);
    // The line at which the handler cancels is still delivered; the second and later ones are not.
    EXPECT_EQ(lines, QStringList{all.first()});
    EXPECT_EQ(calls, 1);
    // Cancelling is a normal end: no exception, and the same closing status as a full read.
    EXPECT_EQ(s.statuses, (QStringList{"Retrieving Server Log", "Opening Database Connection", ""}));
}

TEST(AdminEmbedded, CreateDatabaseWithPageSize)
{
    auto db = test::FbTestDatabase::createEmbedded();
    for (const int pageSize : {4096, 16384}) { // neither is the engine's default
        SCOPED_TRACE(pageSize);
        const QString path = db->dir() + QStringLiteral("/created-%1.fdb").arg(pageSize);
        TFBDatabaseAdmin a;
        // Login is left unset, as everything the creation needs comes in the arguments.
        a.CreateDatabase(path, "SYSDBA", "", "UTF8", pageSize);
        platform::FbLoginParams login = db->login();
        login.database = path;
        platform::FbAttachment att;
        att.attach(login);
        // Declared in this order so that destruction runs backwards: data set, transaction, then
        // the attachment both depend on.
        platform::FbTransaction tr(att);
        platform::FbDataSet ds(att);
        // The trim turns the dialect number into text, which is why it is compared with "3" and
        // the page size with a number. The dialect was not passed to CreateDatabase, so this
        // checks what it chooses itself.
        ds.open(tr, "select MON$PAGE_SIZE, trim(MON$SQL_DIALECT) from MON$DATABASE");
        EXPECT_EQ(ds.field(0).toInt64(), pageSize);
        EXPECT_EQ(ds.field(1).toString(), "3");
    }
}

} // namespace
