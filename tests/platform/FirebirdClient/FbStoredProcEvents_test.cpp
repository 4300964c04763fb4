/*
 * Exercises stored procedure calls, event alerts and service actions against Firebird databases
 * that the tests create for themselves. In the event tests one attachment listens while another
 * runs a procedure that executes post_event, and Firebird sends the event out only when the
 * poster's transaction commits. The handler is then called from the Qt event loop on the main
 * thread, so a test has to keep that loop running after the commit before it looks at what the
 * handler recorded. The parameterised tests repeat this against an embedded and a TCP database,
 * with registration and posting overlapping.
 */
#include "../../db/FbTestDatabase.h"
#include "FirebirdClient/FbEvents.h"
#include "FirebirdClient/FbService.h"
#include "FirebirdClient/FbStoredProc.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace tarnel::platform;
using tarnel::test::FbTestDatabase;

// Sum and product come out the same if A and B are swapped, so the declared order B, A is checked
// through inputNames() and not through the results 13 and 42.
TEST(FbStoredProc, InputsByNameOutputsByNameInTheProcedureOrder)
{
    auto tdb = FbTestDatabase::createEmbedded();
    tdb->exec({"create procedure P_SUM_PRODUCT (B integer, A integer) returns (S_UM integer, PRODUCT bigint) as "
               "begin S_UM = A + B; PRODUCT = A * B; end",
               "create procedure \"MixedCase\" returns (X varchar(5)) as begin X = 'mc'; end"});
    FbAttachment db;
    db.attach(tdb->login());
    FbTransaction tr(db);
    FbStoredProc sp(db);
    const FbValue a(6), b(7);
    // The unquoted lower-case name has to find P_SUM_PRODUCT. The callback is asked for each input
    // by name and returns a pointer, so the values must live until execute() returns; nullptr
    // means there is no value of that name.
    sp.execute(tr, "p_sum_product", [&](const QString& n) -> const FbValue* {
        return n == "A" ? &a : n == "B" ? &b : nullptr;
    });
    EXPECT_EQ(sp.inputNames(), QStringList({"B", "A"}));
    ASSERT_EQ(sp.outputs().size(), 2);
    EXPECT_EQ(sp.outputs()[0].name, "S_UM");
    EXPECT_EQ(sp.outputs()[0].value.toString(), "13");
    EXPECT_EQ(sp.output("product")->toInt64(), 42);

    // The quotes keep the case of the name. Running it on the same object also shows that the
    // outputs of the previous procedure are replaced.
    sp.execute(tr, "\"MixedCase\"");
    EXPECT_EQ(sp.output("X")->toString(), "mc");

    try {
        // Only A is supplied here, so the lookup of B yields nullptr and must end in an error that
        // names the parameter.
        sp.execute(tr, "P_SUM_PRODUCT", [&](const QString& n) { return n == "A" ? &a : nullptr; });
        FAIL() << "no error";
    } catch (const EFIBError& e) {
        EXPECT_EQ(e.message(), "Parameter 'B' not found");
    }
    try {
        sp.execute(tr, "P_NONE");
        FAIL() << "no error";
    } catch (const EFIBError& e) {
        EXPECT_EQ(e.message(), "Procedure 'P_NONE' not found");
    }
}

namespace {
// Runs the event loop until `done` holds or the deadline passes (a guard against hanging, not a timing).
template <typename F> bool ProcessUntil(F done, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) {
        // processEvents returns as soon as nothing is pending, so the short sleep after it keeps
        // the wait from spinning; 50 ms bounds one pass when events keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    // Asked once more, so that a condition met during the last pass before the deadline still
    // counts.
    return done();
}
} // namespace

TEST(FbEventAlerter, EventsOfOneTransactionArriveOnceWithTheirCountOnTheMainThread)
{
    auto tdb = FbTestDatabase::createEmbedded();
    tdb->exec({"create procedure P_GENERATE_EVENT (EVENT_NAME varchar(64)) as begin post_event :EVENT_NAME; end"});
    FbAttachment listener;
    listener.attach(tdb->login());
    FbEventAlerter alerter(listener);
    QList<QPair<QString, int>> got;
    bool onMainThread = true;
    alerter.setOnAlert([&](const QString& name, int count) {
        onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        got.append({name, count});
    });
    alerter.eventNames() << "address_added"
                         << "subnet_added";
    alerter.registerEvents();
    ASSERT_TRUE(alerter.isRegistered());

    FbAttachment poster;
    poster.attach(tdb->login());
    {
        FbTransaction tr(poster);
        FbStoredProc sp(poster);
        const FbValue name("address_added");
        // Three posts of one name in one transaction must arrive as a single alert with count 3,
        // not as three alerts with count 1.
        for (int i = 0; i < 3; ++i)
            sp.execute(tr, "P_GENERATE_EVENT", [&](const QString&) { return &name; });
        tr.commit();
    }
    // Waiting for the first alert before posting again keeps the two commits from being answered
    // together by the same request.
    ASSERT_TRUE(ProcessUntil([&] { return !got.isEmpty(); }));
    // A second alert, to see the request was queued again.
    {
        FbTransaction tr(poster);
        FbStoredProc sp(poster);
        const FbValue name("subnet_added");
        sp.execute(tr, "P_GENERATE_EVENT", [&](const QString&) { return &name; });
        tr.commit();
    }
    ASSERT_TRUE(ProcessUntil([&] { return got.size() >= 2; }));
    // One more pass lets a surplus alert that is already queued show up in the comparison below.
    QCoreApplication::processEvents();
    EXPECT_EQ(got, (QList<QPair<QString, int>>{{"address_added", 3}, {"subnet_added", 1}}));
    EXPECT_TRUE(onMainThread);
    alerter.unregisterEvents();
    EXPECT_FALSE(alerter.isRegistered());
}

TEST(FbEventAlerter, AHandlerMayEndTheAlerterInTheMiddleOfADelivery)
{
    auto tdb = FbTestDatabase::createEmbedded();
    tdb->exec({"create procedure P_GENERATE_EVENT (EVENT_NAME varchar(64)) as begin post_event :EVENT_NAME; end"});
    FbAttachment listener;
    listener.attach(tdb->login());
    // Held by pointer so that the handler can destroy it while it is delivering.
    auto alerter = std::make_unique<FbEventAlerter>(listener);
    QStringList got;
    // Its connection was lost, say: the handler lets the alerter go while two events of one alert are pending.
    alerter->setOnAlert([&](const QString& name, int) {
        got << name;
        // This must stay the last statement of the handler, as the alerter that is calling it no
        // longer exists afterwards.
        alerter.reset();
    });
    alerter->eventNames() << "first_event"
                          << "second_event";
    alerter->registerEvents();

    FbAttachment poster;
    poster.attach(tdb->login());
    {
        FbTransaction tr(poster);
        FbStoredProc sp(poster);
        // Both events go into one transaction, so the second is still waiting to be delivered when
        // the handler runs for the first.
        for (const char* event : {"first_event", "second_event"}) {
            const FbValue name(event);
            sp.execute(tr, "P_GENERATE_EVENT", [&](const QString&) { return &name; });
        }
        tr.commit();
    }
    ASSERT_TRUE(ProcessUntil([&] { return !got.isEmpty(); }));
    // The condition never holds, so this simply runs the event loop for the full 300 ms, and its
    // result is of no interest.
    ProcessUntil([] { return false; }, 300); // a second call would come within this
    EXPECT_EQ(got, QStringList{"first_event"});
    EXPECT_FALSE(alerter);
}

namespace {
// Posts one event in a transaction of its own, so the event is on its way to listeners by the time
// this returns.
void PostEvent(FbAttachment& db, const char* event)
{
    FbTransaction tr(db);
    FbStoredProc sp(db);
    const FbValue name(event);
    sp.execute(tr, "P_GENERATE_EVENT", [&](const QString&) { return &name; });
    tr.commit();
}

// The client library answers events on a thread of its own in both places: the engine's in-process, the
// remote client's event connection over TCP.
class EventReRegistration : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam()) {
            TARNEL_REQUIRE_FB_SERVER(server);
            m_tdb = FbTestDatabase::createOnServer(server);
        } else {
            m_tdb = FbTestDatabase::createEmbedded();
        }
        m_tdb->exec(
            {"create procedure P_GENERATE_EVENT (EVENT_NAME varchar(64)) as begin post_event :EVENT_NAME; end"});
    }

    // Owned by the fixture, so the database outlives the attachments that are local to a test
    // body.
    std::unique_ptr<FbTestDatabase> m_tdb;
};
} // namespace

// Registering again ends the requests of the first registration while the client library may be answering
// them; an event posted as soon as registering returns must still be heard, not taken as the baseline.
TEST_P(EventReRegistration, RegisteringAgainAndAgainHearsEveryEventPostedRightAfter)
{
    const auto& tdb = m_tdb;
    FbAttachment listener, poster;
    listener.attach(tdb->login());
    poster.attach(tdb->login());
    FbEventAlerter alerter(listener);
    int heard = 0;
    alerter.setOnAlert([&](const QString&, int count) { heard += count; });
    alerter.eventNames() << "tick";
    constexpr int kRounds = 40;
    for (int round = 1; round <= kRounds; ++round) {
        alerter.registerEvents();
        PostEvent(poster, "tick");
        // Each round must add its own event before the next registration. The exact comparison
        // after the loop catches the opposite error: one event reported twice would make 41 of the
        // 40.
        ASSERT_TRUE(ProcessUntil([&] { return heard >= round; })) << "round " << round;
    }
    EXPECT_EQ(heard, kRounds);
}

// Events posted all the while by another attachment: each registration ends requests the library is
// answering at that very moment. Nothing crashes, and the last registration still hears its event.
TEST_P(EventReRegistration, RegisteringWhileAnotherAttachmentPostsWithoutPause)
{
    const auto& tdb = m_tdb;
    FbAttachment listener;
    listener.attach(tdb->login());
    FbEventAlerter alerter(listener);
    alerter.setOnAlert([](const QString&, int) {});
    alerter.eventNames() << "storm"
                         << "last";

    std::atomic<bool> stop{false};
    std::thread storm([&] {
        // The thread opens an attachment of its own and shares nothing with the main thread except
        // the database and the stop flag.
        FbAttachment poster;
        poster.attach(tdb->login());
        while (!stop)
            PostEvent(poster, "storm");
    });
    for (int round = 0; round < 60; ++round) {
        alerter.registerEvents();
        // Lets alerts already queued for the main thread run between two registrations, so that
        // old deliveries meet new requests.
        QCoreApplication::processEvents();
    }
    stop = true;
    storm.join();

    int last = 0;
    // Only the handler changes here; the registration is still the last one made in the loop. Late
    // "storm" alerts may still arrive and add 0.
    alerter.setOnAlert([&](const QString& name, int count) { last += name == "last" ? count : 0; });
    FbAttachment poster;
    poster.attach(tdb->login());
    PostEvent(poster, "last");
    ASSERT_TRUE(ProcessUntil([&] { return last == 1; }));
    alerter.unregisterEvents();
}

INSTANTIATE_TEST_SUITE_P(EmbeddedAndTcp, EventReRegistration, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverTcp" : "Embedded"; });

TEST(FbService, EmbeddedServicesManagerRunsAnActionAndRaisesItsErrors)
{
    auto tdb = FbTestDatabase::createEmbedded();
    FbService svc;
    svc.attach({}, 0, "SYSDBA", {});
    EXPECT_TRUE(svc.serverVersion().contains("V3.0")) << qPrintable(svc.serverVersion());

    FbParamBlock stats(0);
    stats.addTag(isc_action_svc_db_stats).addServiceString(isc_spb_dbname, tdb->path());
    stats.addServiceInt(isc_spb_options, isc_spb_sts_hdr_pages);
    svc.start(stats);
    QStringList lines;
    // A poll may bring neither a line nor the end, in which case the loop just asks again.
    for (;;) {
        const FbService::Poll p = svc.pollLine(1);
        if (p.kind == FbService::Poll::Kind::End)
            break;
        if (p.kind == FbService::Poll::Kind::Line)
            lines << p.line;
    }
    EXPECT_TRUE(lines.join("\n").contains("Database header page information")) << qPrintable(lines.join("\n"));
    // Reading up to the end finishes the action, which leaves the same object free to start the
    // next one.
    EXPECT_FALSE(svc.isRunning());

    FbParamBlock bad(0);
    bad.addTag(isc_action_svc_db_stats).addServiceString(isc_spb_dbname, tdb->dir() + "/missing.fdb");
    bad.addServiceInt(isc_spb_options, isc_spb_sts_hdr_pages);
    // The error may surface when the action starts or when its output is read, so both calls are
    // inside the expectation.
    EXPECT_THROW(
        {
            svc.start(bad);
            svc.readToEnd();
        },
        EFIBInterBaseError);
}
