// Server log, statistics, sweep, shutdown and online against the Firebird server of the test run.
#include "MaintenanceSupport.h"
#include "PrivateFbServer.h"
#include "Tarnel.Database.ServerMaintenance.h"

#include <ibase.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <optional>

using namespace tarnel;

namespace {

// Runs the maintenance calls (server log, statistics, sweep, shutdown, online) against a live
// Firebird server and compares both the returned result and the text lines they log. The calls
// take connection settings and a TMaintenanceOutput; Recorder::out() makes one whose log callback
// appends to the Recorder's lines. That callback holds the Recorder's address, so the Recorder has
// to outlive the output and stay where it is. Tests about cancelling or waiting take such an
// output and replace or add callbacks before passing it on. Lines pile up over several calls until
// a test clears them.
struct Recorder {
    QStringList lines;
    TMaintenanceOutput out()
    {
        TMaintenanceOutput o;
        o.log = [this](const QString& l) { lines << l; };
        return o;
    }
};

TEST(ServerMaintenance, StatisticsOptionsOfEachKind)
{
    // The mask for AllStatistics has three flags and no header flag, yet StatisticsOfEachKind
    // expects the header page text from this kind too: the server lists it without being asked.
    EXPECT_EQ(StatisticsOptions(TStatisticsKind::AllStatistics),
              unsigned(isc_spb_sts_data_pages | isc_spb_sts_idx_pages | isc_spb_sts_sys_relations));
    EXPECT_EQ(StatisticsOptions(TStatisticsKind::AllStatistics) & isc_spb_sts_db_log, 0u);
    EXPECT_EQ(StatisticsOptions(TStatisticsKind::DataPages), unsigned(isc_spb_sts_data_pages));
    EXPECT_EQ(StatisticsOptions(TStatisticsKind::HeaderPage), unsigned(isc_spb_sts_hdr_pages));
    EXPECT_EQ(StatisticsOptions(TStatisticsKind::IndexPages), unsigned(isc_spb_sts_idx_pages));
    EXPECT_EQ(StatisticsOptions(TStatisticsKind::SystemRelations), unsigned(isc_spb_sts_sys_relations));
}

TEST(ServerMaintenance, ServerLogListsToTheEndOrUntilCancelled)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    const TDBConnectionSettings s = test::SettingsOf(db->login());

    Recorder all;
    EXPECT_EQ(ShowServerLog(s, all.out()), TMaintenanceResult::Done);
    // Has to be an ASSERT: with fewer than two lines, size() - 2 below would be negative and the
    // comparison would say nothing useful.
    ASSERT_GE(all.lines.size(), 2);
    EXPECT_EQ(all.lines.mid(all.lines.size() - 2), (QStringList{"", "Done"}));

    Recorder some;
    TMaintenanceOutput o = some.out();
    int seen = 0;
    // Replaces the callback that out() set, so it has to append to the Recorder itself besides
    // counting.
    o.log = [&](const QString& l) {
        some.lines << l;
        ++seen;
    };
    // False while nothing has been logged, true from the first line on. The closing blank line and
    // "Cancelled" must still come through log after that, so cancelling ends the reading but not
    // the reporting.
    o.cancelRequested = [&] { return seen >= 1; };
    EXPECT_EQ(ShowServerLog(s, o), TMaintenanceResult::Cancelled);
    EXPECT_EQ(some.lines.mid(some.lines.size() - 2), (QStringList{"", "Cancelled"}));
}

// A server log of several MB (a server of the test's own, whose log is a file of its root; the machine's log
// is shared by every server and left alone): the page and the administration object read it whole, in order,
// without a trailing blank, and in a few seconds where a query a line took minutes.
TEST(ServerMaintenance, ALargeServerLogIsReadWholeAndQuickly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a server with a log of its own needs a mount namespace (root)";
    test::PrivateFbServer own(true);
    ASSERT_TRUE(own.started());
    constexpr int kEntries = 60000; // 3 lines each, about 6 MB
    // The text given here has no line end, which checks that the readers also hand over a last
    // line that is not terminated.
    ASSERT_TRUE(own.appendLogEntries(kEntries, "\tlast line without its end"));
    // Shared by both readers below. A failed ASSERT_EQ leaves just this lambda, which must
    // therefore return void; the calling block carries on.
    const auto check = [&](const QStringList& lines) {
        QStringList ours;
        // The server writes lines of its own into the same log, so entries are picked by their
        // prefix. One of the three lines of an entry matches, which makes 60000 hits for 60000
        // entries.
        for (const QString& l : lines)
            if (l.startsWith(QLatin1String("\tINET/inet_error")))
                ours << l;
        ASSERT_EQ(ours.size(), kEntries);
        // Samples entries 0, 1, 30000 and 59999. Entry i names the host "test" followed by i, so
        // with the count already checked, a match at index i also shows that the order was kept.
        for (int i : {0, 1, kEntries / 2, kEntries - 1})
            EXPECT_EQ(ours[i], QStringLiteral("\tINET/inet_error: read errno = 104, client host = test%1, address = "
                                              "127.0.0.1/4000, user = root")
                                   .arg(i));
        EXPECT_TRUE(lines.contains(QStringLiteral("\tlast line without its end")));
    };
    // Database stays unset, as the log belongs to the server and not to one database.
    TDBConnectionSettings s;
    s.Server = own.server().host;
    s.Port = own.server().port;
    s.Username = QStringLiteral("SYSDBA");
    s.Password = own.server().password;
    {
        SCOPED_TRACE("the server log page");
        Recorder r;
        QElapsedTimer took;
        took.start();
        EXPECT_EQ(ShowServerLog(s, r.out()), TMaintenanceResult::Done);
        // A hang guard: the whole log comes in a few seconds, a line a query took minutes.
        EXPECT_LT(took.elapsed(), 60000);
        ASSERT_GE(r.lines.size(), 2);
        EXPECT_EQ(r.lines.mid(r.lines.size() - 2), (QStringList{"", "Done"}));
        check(r.lines);
    }
    {
        SCOPED_TRACE("the administration object");
        TFBDatabaseAdmin admin;
        admin.Login = s;
        QStringList lines;
        QElapsedTimer took;
        took.start();
        admin.GetServerLog(&lines);
        EXPECT_LT(took.elapsed(), 60000);
        check(lines);
    }
}

TEST(ServerMaintenance, StatisticsOfEachKind)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    db->exec({"create table T (A integer)", "create index T_A on T (A)"});
    const TDBConnectionSettings s = test::SettingsOf(db->login());
    // A row passes when some line starts with its text. AllStatistics has three rows, one for each
    // part it must contain. "T (" includes the blank and the bracket so that a name which merely
    // begins with T, such as T_A, does not match.
    const struct {
        TStatisticsKind kind;
        const char* expected; // a text only that kind lists
    } kCases[] = {
        {TStatisticsKind::AllStatistics, "Index T_A"},
        {TStatisticsKind::AllStatistics, "Database header page information"},
        {TStatisticsKind::AllStatistics, "RDB$RELATIONS"},
        {TStatisticsKind::DataPages, "T ("},
        {TStatisticsKind::HeaderPage, "Database header page information"},
        {TStatisticsKind::IndexPages, "Index T_A"},
        {TStatisticsKind::SystemRelations, "RDB$RELATIONS"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.expected);
        Recorder r;
        EXPECT_EQ(ShowDatabaseStatistics(s, c.kind, r.out()), TMaintenanceResult::Done);
        // The title, the blank line and "Done" are the least a finished run can log.
        ASSERT_GE(r.lines.size(), 3);
        EXPECT_EQ(r.lines.first(), "Database Statistics - " + db->path());
        EXPECT_EQ(r.lines.mid(r.lines.size() - 2), (QStringList{"", "Done"}));
        EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(), [&](const QString& l) {
            return l.startsWith(QLatin1String(c.expected));
        })) << r.lines.join('\n').toStdString();
        for (const QString& l : r.lines)
            EXPECT_EQ(l, l.trimmed());
    }
}

TEST(ServerMaintenance, StatisticsRefusedToAnOrdinaryUserAreIncomplete)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    test::ServerTestUser user(server, "STATS", QStringLiteral("stats-pw"));
    TDBConnectionSettings s = test::SettingsOf(db->login());
    s.Username = user.name();
    s.Password = QStringLiteral("stats-pw");
    Recorder r;
    // The login itself works here; the server refuses the statistics afterwards. That is reported
    // as Incomplete without an exception, while the wrong password further down fails the login
    // and throws.
    EXPECT_EQ(ShowDatabaseStatistics(s, TStatisticsKind::AllStatistics, r.out()), TMaintenanceResult::Incomplete);
    EXPECT_FALSE(r.lines.contains("Done"));

    s.Password = QStringLiteral("wrong");
    EXPECT_THROW(ShowDatabaseStatistics(s, TStatisticsKind::AllStatistics, r.out()), std::exception);
}

TEST(ServerMaintenance, SweepEndsWithDoneRightAfterTheServiceLines)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    Recorder r;
    EXPECT_EQ(SweepDatabase(test::SettingsOf(db->login()), r.out()), TMaintenanceResult::Done);
    ASSERT_GE(r.lines.size(), 2);
    EXPECT_EQ(r.lines.first(), "Sweeping. Please wait...");
    EXPECT_EQ(r.lines.last(), "Done");
    // Unlike the log and the statistics, a sweep puts no blank line before "Done".
    EXPECT_NE(r.lines[r.lines.size() - 2], "");

    TDBConnectionSettings missing = test::SettingsOf(db->login());
    // Same server and login, but a file that does not exist, so the failure can come from the
    // database name alone.
    missing.Database = db->dir() + "/no-such.fdb";
    EXPECT_THROW(SweepDatabase(missing, r.out()), std::exception);
}

TEST(ServerMaintenance, ShutdownInEachModeRefusesASecondUserUntilOnline)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    test::ServerTestUser user(server, "SHUT", QStringLiteral("shut-pw"));
    const platform::FbLoginParams other = user.login(*db);
    const auto attachOther = [&] {
        platform::FbAttachment a;
        a.attach(other);
    };
    const TDBConnectionSettings s = test::SettingsOf(db->login());
    // Shows that the second user can attach before the shutdown; otherwise the refusal expected in
    // the loop could have another cause, such as a bad login.
    ASSERT_NO_THROW(attachOther());
    for (TShutdownMode mode : {TShutdownMode::Forced, TShutdownMode::DenyTransaction, TShutdownMode::DenyAttachment}) {
        SCOPED_TRACE(int(mode));
        Recorder r;
        int idles = 0;
        TMaintenanceOutput o = r.out();
        o.idle = [&] { ++idles; };
        ShutdownDatabase(s, mode, 0, o);
        EXPECT_EQ(r.lines, (QStringList{"Attaching to database.", "Shutting down database. Please wait...",
                                        "Database successfully shutdown. Only SYSDBA can now attach."}));
        EXPECT_THROW(attachOther(), platform::EFIBError);
        // SYSDBA still gets in.
        platform::FbAttachment sysdba;
        EXPECT_NO_THROW(sysdba.attach(db->login()));
        sysdba.detach();

        // r.out() still writes to the same list, so the shutdown lines must go before the exact
        // comparison of the restart lines.
        r.lines.clear();
        BringDatabaseOnline(s, r.out());
        EXPECT_EQ(r.lines, (QStringList{"Attaching to database.", "Restarting database. Please wait...",
                                        "Database successfully restarted."}));
        EXPECT_NO_THROW(attachOther());
    }
    // Online again when already online is accepted.
    Recorder again;
    EXPECT_NO_THROW(BringDatabaseOnline(s, again.out()));
    EXPECT_EQ(again.lines.last(), "Database successfully restarted.");
}

TEST(ServerMaintenance, TheCallerIdlesWhileAShutdownWaitsForUsersToLeave)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    const TDBConnectionSettings s = test::SettingsOf(db->login());
    // The other user leaves only when the caller gets to idle, which it must while the server waits.
    std::optional<platform::FbAttachment> other;
    other.emplace();
    other->attach(db->login());
    Recorder r;
    TMaintenanceOutput o = r.out();
    int idles = 0;
    // May run many times: reset() on an optional that is already empty does nothing.
    o.idle = [&] {
        ++idles;
        other.reset();
    };
    // With a wait of 30 the server has time for the user to leave. If idle were not called during
    // it, the attachment would stay and hold the shutdown up.
    EXPECT_NO_THROW(ShutdownDatabase(s, TShutdownMode::DenyAttachment, 30, o));
    EXPECT_GT(idles, 0);
    EXPECT_EQ(r.lines.last(), "Database successfully shutdown. Only SYSDBA can now attach.");
    // An output with no callbacks set must be accepted.
    BringDatabaseOnline(s, {});
}

TEST(ServerMaintenance, AShutdownThatFailsIsNeverLoggedAsDone)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    const TDBConnectionSettings s = test::SettingsOf(db->login());
    // Another attachment with a running transaction: denying new attachments or transactions cannot finish
    // without waiting for it, and no wait is given.
    platform::FbAttachment busy;
    busy.attach(db->login());
    platform::FbTransaction tr(busy);
    // Forced is missing from the list because it does not wait for the busy attachment to finish.
    for (TShutdownMode mode : {TShutdownMode::DenyTransaction, TShutdownMode::DenyAttachment}) {
        SCOPED_TRACE(int(mode));
        Recorder r;
        EXPECT_THROW(ShutdownDatabase(s, mode, 0, r.out()), std::exception);
        EXPECT_EQ(r.lines, (QStringList{"Attaching to database.", "Shutting down database. Please wait..."}));
    }
    TDBConnectionSettings wrong = s;
    wrong.Password = QStringLiteral("not-the-password");
    Recorder r;
    EXPECT_THROW(ShutdownDatabase(wrong, TShutdownMode::Forced, 0, r.out()), std::exception);
    // The list stops after the first line, which places the failure in the attach, before the
    // shutdown is announced.
    EXPECT_EQ(r.lines, (QStringList{"Attaching to database."}));
    // A negative wait is refused as an ETarnelError, even with a valid login.
    EXPECT_THROW(ShutdownDatabase(s, TShutdownMode::Forced, -1, r.out()), ETarnelError);
}

} // namespace
