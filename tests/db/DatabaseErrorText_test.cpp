/*
 * Checks the wording shown for database errors from two sides. Hand-built errors pair a server
 * text and status codes with the sentence expected from TranslateDatabaseError, so each rule can
 * be tried without a server. Real failures are then provoked on an embedded database and on a port
 * where nobody answers, to show that the codes and texts Firebird delivers lead to the same
 * sentences. ServerError builds the first kind, Raised catches the second, and both are compared
 * with the shared constants as whole strings.
 */
#include "FbTestDatabase.h"
#include "FirebirdClient/FbService.h"
#include "FirebirdClient/FbStatement.h"
#include "Tarnel.Database.Connection.FIBPlus.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::platform;
using tarnel::test::FbTestDatabase;

namespace {

EFIBInterBaseError ServerError(int64_t code, const QString& text, int32_t sqlCode = -901,
                               std::vector<int64_t> more = {}, const QString& call = {})
{
    // The status vector is a run of tag and value pairs closed by isc_arg_end. The extra entries
    // go between the main code and that end mark, so they must come as whole pairs: {isc_arg_gds,
    // isc_io_create_err, isc_arg_unix, EEXIST} gives three pairs in all, the main code first.
    std::vector<int64_t> v{isc_arg_gds, code};
    v.insert(v.end(), more.begin(), more.end());
    v.push_back(isc_arg_end);
    return EFIBInterBaseError(text, sqlCode, code, text, v, call);
}

// The real error a callable raises; fails the test when it raises none.
template <typename F> EFIBInterBaseError Raised(F f)
{
    // Only Firebird server errors are caught; an exception of another type passes through and
    // fails the test by itself.
    try {
        f();
    } catch (const EFIBInterBaseError& e) {
        return e;
    }
    // ADD_FAILURE does not leave the function, so an error with code 0 and no text is returned to
    // let the caller carry on.
    ADD_FAILURE() << "no Firebird error";
    return ServerError(0, {});
}

const QString kNotFound = QStringLiteral(
    "The database could not be found on the server. Please check that you have entered the database path and name "
    "correctly. The path must be entered from the perspective of the server. For example, if the database file is "
    "on the servers \"c:\" drive in the directory \"\\databases\" and is named \"Tarnel.fdb\",the database path "
    "will be \"c:\\databases\\Tarnel.fdb\". Remember that Tarnel databases cannot be accessed via mapped drives.");
const QString kExists = QStringLiteral("The database alreadys exists. Please delete it or choose a different name.");
const QString kLocked = QStringLiteral("Cannot update this record as it is currently being updated by another "
                                       "user. Please try again in a few moments.");
const QString kNoServices = QStringLiteral(
    "Could not attach to the services manager. This is probably because you are trying to connect to a server on "
    "which the Firebird service is not running. Please make sure that Firebird is installed on the server and that "
    "the Firebird service has been started.");

} // namespace

// The rows also fix how rules rank and how text is cut. Carriage return and line feed each become
// one blank, hence the double blanks. Two lines are joined, but of four only the third is kept,
// and "At trigger" cuts off what follows it. An isc_except text loses its first line if there is a
// line break. Closing full stops usually go, but the first row and the trigger row keep theirs.
TEST(DatabaseErrorText, FriendlyTextsByRule)
{
    const struct {
        EFIBInterBaseError error;
        QString expected;
    } kCases[] = {
        {ServerError(268785060, "kept\r\nas  is. "), "kept  as  is."},
        {ServerError(isc_io_error, "I/O error for file \"x\"\r\nDatabase or File Exists"), kExists},
        {ServerError(isc_io_error, "I/O error during \"open\"\r\nError while trying to open file"), kNotFound},
        // Firebird 3: the file exists only as the operating system's error
        {ServerError(isc_io_error,
                     "I/O error during \"open O_CREAT\"\r\nError while trying to create file\r\nFile exists", -902,
                     {isc_arg_gds, isc_io_create_err, isc_arg_unix, EEXIST}),
         kExists},
        {ServerError(isc_lock_conflict, "lock conflict on no wait transaction"), kLocked},
        {ServerError(isc_update_conflict, "update conflicts with concurrent update", -913), kLocked},
        {ServerError(isc_service_att_err, "cannot attach to services manager"), kNoServices},
        // a services manager that cannot be reached; a database attach that fails so keeps the server's text
        {ServerError(isc_network_error,
                     "Unable to complete network request to host \"x\".\r\nFailed to establish a "
                     "connection.",
                     -902, {isc_arg_gds, isc_net_connect_err}, "isc_service_attach"),
         kNoServices},
        {ServerError(isc_network_error,
                     "Unable to complete network request to host \"x\".\r\nFailed to establish a "
                     "connection.",
                     -902, {isc_arg_gds, isc_net_connect_err}, "isc_attach_database"),
         "Unable to complete network request to host \"x\".  Failed to establish a connection"},
        // a lost connection is no unreachable server
        {ServerError(isc_network_error, "Unable to complete network request\r\nError reading data", -902,
                     {isc_arg_gds, isc_net_read_err}),
         "Unable to complete network request  Error reading data"},
        {ServerError(335544321, "first\r\nsecond\r\n  third line  \r\nfourth"), "third line"},
        {ServerError(335544321, "only line.."), "only line"},
        {ServerError(isc_except, "exception 7\r\nThe message."), "The message"},
        {ServerError(isc_except, "exception 7"), "exception 7"}, // no carriage return: nothing dropped
        {ServerError(335544321, "a\r\nb\r\nTrigger said so. At trigger 'T_X' line 3"), "Trigger said so."},
        {ServerError(335544321, ""), ""},
    };
    // The untranslated server text is printed on a mismatch, as it is what identifies the failing
    // row.
    for (const auto& c : kCases)
        EXPECT_EQ(TranslateDatabaseError(c.error, false), c.expected) << c.error.what();
}

TEST(DatabaseErrorText, DetailedAndNonDatabaseErrors)
{
    // In the detailed form the line break inside the message survives, while the closing full stop
    // and blank are still cut. The plain form of the same error turns that break into two blanks.
    const auto e = ServerError(isc_unique_key_violation, "violation of key.\r\nProblematic key value. ", -803);
    EXPECT_EQ(TranslateDatabaseError(e, true),
              "SQL Code: -803\nIB Error Code: 335544665\nError Message:\nviolation of key.\r\nProblematic key value");
    // The numeric argument selects the form: 1 gives the detailed text, 0 the plain one.
    EXPECT_EQ(GetDatabaseErrorText(e, 1), TranslateDatabaseError(e, true));
    EXPECT_EQ(GetDatabaseErrorText(e, 0), "violation of key.  Problematic key value");

    // Without server codes there is nothing to detail, so both values of the flag must give the
    // same text.
    EXPECT_EQ(TranslateDatabaseError(ETarnelError("two\r\nwords "), false), "two  words");
    EXPECT_EQ(TranslateDatabaseError(ETarnelError("two\r\nwords"), true), "two  words");
    EXPECT_EQ(TranslateDatabaseError(std::runtime_error("plain"), false), "plain");
    // The client layer's own errors read like their message.
    EXPECT_EQ(TranslateDatabaseError(EFIBError("Parameter 'X' not found"), false), "Parameter 'X' not found");
}

// Blanks and full stops at the end are removed in whatever order they are mixed. For "text . . "
// one pass over blanks and then one over full stops would leave "text . ", so trimming has to go
// on until neither is left. A full stop between letters stays.
TEST(DatabaseErrorText, TrimErrorText)
{
    const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        {"text.. ", "text"}, {"\r\n text . . \t", "text"}, {"...", ""}, {". . .", ""}, {"", ""}, {"a.b", "a.b"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(TrimErrorText(c.in), c.out) << c.in;
}

TEST(DatabaseErrorText, RealFirebirdErrorsGetThePartsTexts)
{
    auto tdb = FbTestDatabase::createEmbedded();
    tdb->exec({"create table T (ID integer not null primary key, V varchar(10))",
               "create exception E_TEST 'Something was refused.'",
               "create procedure P_RAISE as begin exception E_TEST; end"});
    // A separate exec call, because exec commits once at its end and Firebird lets rows go into a
    // new table only after its creation is committed.
    tdb->exec({"insert into T values (1, 'a')"});

    // missing database
    FbLoginParams missing = tdb->login();
    // The folder exists and only the file is absent, so the failure is about the database and not
    // its path.
    missing.database = tdb->dir() + "/missing.fdb";
    const auto notFound = Raised([&] { FbAttachment().attach(missing); });
    EXPECT_EQ(TranslateDatabaseError(notFound, false), kNotFound);
    // an existing file created again
    const auto exists = Raised([&] { FbAttachment().create(tdb->login()); });
    EXPECT_EQ(TranslateDatabaseError(exists, false), kExists) << exists.what();

    // Two attachments to one database: the first serves all three blocks below, the second is
    // needed to collide with a row the first one holds.
    FbAttachment a;
    a.attach(tdb->login());
    FbAttachment b;
    b.attach(tdb->login());
    // unique key violation
    {
        FbTransaction tr(a);
        FbStatement st(a);
        // Prepare and execute both sit inside the callable, so the error is caught whichever of
        // them raises it.
        const auto dup = Raised([&] {
            st.prepare(tr, "insert into T values (1, 'b')");
            st.execute(tr);
        });
        EXPECT_EQ(dup.sqlCode(), -803);
        // INTEG_2 is a name Firebird generates: the NOT NULL on ID takes INTEG_1 and the primary
        // key the next number. Adding a constraint ahead of the key in table T changes this text.
        EXPECT_EQ(TranslateDatabaseError(dup, false),
                  "violation of PRIMARY or UNIQUE KEY constraint \"INTEG_2\" on table \"T\"  Problematic key value "
                  "is (\"ID\" = 1)")
            << dup.what();
    }
    // an exception raised in a procedure
    {
        FbTransaction tr(a);
        FbStatement st(a);
        const auto raised = Raised([&] {
            st.prepare(tr, "execute procedure P_RAISE");
            st.execute(tr);
        });
        EXPECT_EQ(raised.ibErrorCode(), isc_except);
        // The full stop stays here, unlike in the two-line isc_except row of the table above.
        EXPECT_EQ(TranslateDatabaseError(raised, false), "Something was refused.") << raised.what();
    }
    // a row held by another attachment
    {
        // This transaction stays open until the block ends, so its uncommitted update keeps the
        // row locked while the other attachment tries. Both run on one thread, so the second
        // update has to fail at once; if it waited for the holder, the test would hang.
        FbTransaction holder(a);
        FbStatement hold(a);
        hold.prepare(holder, "update T set V = 'held' where ID = 1");
        hold.execute(holder);
        FbTransaction other(b);
        FbStatement st(b);
        const auto locked = Raised([&] {
            st.prepare(other, "update T set V = 'mine' where ID = 1");
            st.execute(other);
        });
        // The error code is printed because a lock conflict and an update conflict both lead to
        // this sentence.
        EXPECT_EQ(TranslateDatabaseError(locked, false), kLocked) << locked.ibErrorCode() << " " << locked.what();
    }
}

TEST(DatabaseErrorText, AnUnreachableServerIsTheServicesSentenceOnlyForServices)
{
    // Nothing listens on port 1 of the loopback address.
    FbLoginParams login;
    login.server = QStringLiteral("127.0.0.1");
    login.port = 1;
    login.database = QStringLiteral("/nowhere.fdb");
    login.user = QStringLiteral("SYSDBA");
    // No connection is made, so the password is never checked.
    login.password = QStringLiteral("unused");
    // The database attach and the service attach below fail for the same reason on the same port.
    // Only the kind of call differs, and it decides whether the server's text or the services
    // sentence is shown.
    const auto attach = Raised([&] { FbAttachment().attach(login); });
    const QString attachText = TranslateDatabaseError(attach, false);
    EXPECT_EQ(attachText,
              "Unable to complete network request to host \"127.0.0.1\".  Failed to establish a connection");

    const auto service = Raised([&] { FbService().attach(login.server, login.port, login.user, login.password); });
    EXPECT_EQ(TranslateDatabaseError(service, false), kNoServices) << service.what();
}
