// A server that stops answering (SIGSTOP; a server of the test's own) under a session the windows use: reading
// the subnet tree, further rows of an open query, event registration, a script run and letting go of the
// connection wait off the window's thread, the Working window shows with Cancel, and after Cancel the session
// counts itself not connected and lets go of nothing it still waits on.
#include "FirebirdClient/FbDataSet.h"
#include "PrivateFbServer.h"
#include "TNL_frmProgressU.h"
#include "Tarnel.Database.BlockingCall.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.UI.BusyCall.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "UiTestSupport.h"
#include "WindowChecks.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tarnel;

namespace {

// A session of the windows on the test's own server, without the login dialog.
void ConnectTo(TTarnelDB& session, const test::PrivateFbServer& own, const test::FbTestDatabase& db)
{
    session.Login.Server = own.server().host;
    session.Login.Port = own.server().port;
    session.Login.Database = db.path();
    session.Login.Username = QStringLiteral("SYSDBA");
    session.Login.Password = own.server().password;
    session.LoginPrompt = false;
    session.SaveSettings = false;
    ASSERT_TRUE(session.Connect());
}

// What the window's thread saw while a call waited on the held server.
struct HeldCall {
    bool seen = false; // the Working window showed, and its Cancel was clicked
    QString text;      // what it said it waits for
    int ticks = 0;     // the window's timer ran on meanwhile
    qint64 ms = 0;     // from the start of the call to its end
};

// Runs call on the window's thread with the server held (SIGSTOP, unless holdFirst is false: the call holds it
// itself). 1.5 s after the hold the Working window is looked for, saved as shot and cancelled. A wait made on the
// window's thread itself sees none of that; the server goes on after 20 s so that wait ends and the test fails
// rather than hangs.
HeldCall CallWithTheServerHeld(test::PrivateFbServer& own, const QString& shot, const char* what,
                               const std::function<void()>& call, bool holdFirst = true)
{
    HeldCall r;
    if (holdFirst) {
        EXPECT_TRUE(own.signal(SIGSTOP));
    }
    std::mutex lock;
    std::condition_variable over;
    bool done = false;
    std::thread guard([&, pid = own.pid()] {
        std::unique_lock l(lock);
        if (!over.wait_for(l, std::chrono::seconds(20), [&] { return done; }))
            ::kill(pid, SIGCONT);
    });
    // Counts the window's ticks; 1.5 s after the server was held, the Working window is looked at once.
    QElapsedTimer sinceHeld;
    bool looked = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++r.ticks;
        if (!sinceHeld.isValid() && own.held())
            sinceHeld.start();
        if (looked || !sinceHeld.isValid() || sinceHeld.elapsed() < 1500)
            return;
        looked = true;
        TfrmProgress* busy = test::ShownBusyWindow();
        if (!busy)
            return;
        r.text = busy->lblProgress1->text();
        test::SaveShot(*busy, shot, what);
        r.seen = true;
        busy->btnCancel->click();
    });
    timer.start(20);
    QElapsedTimer took;
    took.start();
    call();
    r.ms = took.elapsed();
    {
        std::lock_guard l(lock);
        done = true;
    }
    over.notify_all();
    guard.join();
    EXPECT_TRUE(r.seen) << "no Working window while the server was held: the call waited on the window's thread";
    EXPECT_LT(r.ms, 30000);
    EXPECT_GT(r.ticks, 20) << "the window's timers stopped while the server was held";
    return r;
}

// After Cancel: the session heard of the connection it gave up on, and letting go of it is at once.
void ExpectGivenUp(TTarnelDB& session, test::UiTestEnvironment& env)
{
    QApplication::processEvents();
    EXPECT_FALSE(session.GetConnected());
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    QElapsedTimer took;
    took.start();
    session.Disconnect();
    EXPECT_LT(took.elapsed(), 2000);
}

std::unique_ptr<test::FbTestDatabase> SubnetDatabase(const test::PrivateFbServer& own, int subnets)
{
    auto db = test::FbTestDatabase::createOnServer(own.server());
    db->createProductSchema();
    db->exec({QStringLiteral("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                             "values (1, 'Head office')"),
              QStringLiteral("execute block as declare i integer = 0; begin while (i < %1) do begin "
                             "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                             "values (10 + :i, 1, 'Servers ' || :i, 0, 0); i = i + 1; end end")
                  .arg(subnets)});
    return db;
}

TEST(HeldServer, TheSubnetTreeAndTheDisconnectWaitOffTheWindowsThreadWithCancel)
{
    test::UiTestEnvironment env;
    InstallUIHooks(); // the blocking-call runner the programs install
    test::PrivateFbServer own;
    ASSERT_TRUE(own.started());
    auto db = SubnetDatabase(own, 1);

    // Disconnect ends the transaction, then detaches: the server is held in the one or the other.
    const struct {
        const char* what;
        bool expand;
    } kCases[] = {{"expanding a network of the subnet tree", true}, {"Disconnect", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TTarnelDB session;
        ConnectTo(session, own, *db);
        TVirtualSubnetTree tree;
        tree.resize(600, 300);
        tree.SetTarnelDB(&session);
        tree.SetActive(true);
        tree.show();
        const QModelIndex network = tree.Model().IndexFromNode(tree.LocateNode(true, 1));
        ASSERT_TRUE(network.isValid());

        const HeldCall held = CallWithTheServerHeld(own, QStringLiteral("busy-held-server-%1.png").arg(c.expand ? 1 : 2),
                                                    c.what, [&] {
                                                        if (c.expand)
                                                            tree.expand(network);
                                                        else {
                                                            // A wait given up on is the silent abort (the error
                                                            // router shows nothing), or nothing at all.
                                                            const QString error =
                                                                test::ErrorOf([&] { session.Disconnect(); });
                                                            EXPECT_TRUE(error == QStringLiteral("no error")
                                                                        || error == QStringLiteral("Operation aborted"))
                                                                << error.toStdString();
                                                        }
                                                    });
        EXPECT_TRUE(held.text == QStringLiteral("Waiting for the server...")
                    || (!c.expand && held.text == QStringLiteral("Disconnecting from the server...")))
            << held.text.toStdString();
        QApplication::processEvents();
        EXPECT_FALSE(tree.Active()) << "the tree still shows a session that is gone";
        ExpectGivenUp(session, env);
        own.cont();
    }
}

TEST(HeldServer, FurtherRowsEventsAndScriptsWaitOffTheWindowsThreadWithCancel)
{
    test::UiTestEnvironment env;
    InstallUIHooks();
    test::PrivateFbServer own;
    ASSERT_TRUE(own.started());
    // More rows than the client library and a data set read at a time, so reading them goes back to the server.
    constexpr int kSubnets = 20000;
    auto db = SubnetDatabase(own, kSubnets);

    enum class Call { TreeRows, QueryRows, Events, Script };
    const struct {
        const char* what;
        Call call;
    } kCases[] = {{"further rows of a network's subnets in the tree", Call::TreeRows},
                  {"further rows of an open query", Call::QueryRows},
                  {"registering for events", Call::Events},
                  {"a script run", Call::Script}};
    int shot = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TTarnelDB session;
        ConnectTo(session, own, *db);
        TBaseDBConnection* connection = session.GetConnection();
        ASSERT_NE(connection, nullptr);
        platform::FbDataSet& ds = connection->GetDataSet();
        const QString name = QStringLiteral("busy-held-server-%1.png").arg(3 + shot++);

        if (c.call == Call::TreeRows) {
            TVirtualSubnetTree tree;
            tree.resize(600, 300);
            tree.SetTarnelDB(&session);
            tree.SetActive(true);
            tree.show();
            const QModelIndex network = tree.Model().IndexFromNode(tree.LocateNode(true, 1));
            ASSERT_TRUE(network.isValid());
            // The server is held once the network's first rows have come with the open: before the call that
            // reads further rows (the window's thread looks at its own data set, no call runs).
            SetBlockingCallRunner([&](const QString& what, const std::function<void()>& call) {
                if (QThread::currentThread() == qApp->thread() && ds.isOpen()
                    && ds.recordCount() >= platform::FbDataSet::kFetchBatch && !own.held())
                    own.signal(SIGSTOP);
                RunWithBusyWindow(QApplication::activeWindow(), what, call);
            });
            const HeldCall held = CallWithTheServerHeld(own, name, c.what, [&] { tree.expand(network); }, false);
            InstallUIHooks();
            EXPECT_TRUE(own.held()) << "the rows came without going back to the server";
            EXPECT_EQ(held.text, QStringLiteral("Waiting for the server..."));
            // The rows read before Cancel are not shown: the tree lets go of the session that is gone.
            QApplication::processEvents();
            EXPECT_TRUE(test::SaveScreenshot(tree, QStringLiteral("subnet-tree-after-cancelled-rows.png")));
            EXPECT_FALSE(tree.Active());
            EXPECT_EQ(tree.Model().rowCount(QModelIndex()), 0);
        } else if (c.call == Call::QueryRows) {
            connection->OpenQuery(QStringLiteral("select SUBNET_ID from SUBNETS order by SUBNET_ID"));
            ASSERT_FALSE(ds.eof());
            int rows = 0;
            bool aborted = false;
            const HeldCall held = CallWithTheServerHeld(own, name, c.what, [&] {
                try {
                    for (; !ds.eof(); ds.next())
                        ++rows;
                } catch (const EAbort&) {
                    aborted = true;
                }
            });
            EXPECT_EQ(held.text, QStringLiteral("Waiting for the server..."));
            EXPECT_TRUE(aborted) << rows << " rows read";
            // What was read stays counted; no row is current.
            EXPECT_GT(rows, 0);
            EXPECT_LT(rows, kSubnets);
            EXPECT_EQ(ds.recordCount(), rows);
            EXPECT_TRUE(ds.eof());
            EXPECT_TRUE(ds.field(0).isNull());
        } else {
            // The transaction is under way already, so the call goes to the server at once.
            connection->OpenQuery(QStringLiteral("select 1 from RDB$DATABASE"));
            QString error;
            const HeldCall held = CallWithTheServerHeld(own, name, c.what, [&] {
                error = test::ErrorOf([&] {
                    if (c.call == Call::Events)
                        connection->RegisterEvents({QStringLiteral("tnl_held_event")});
                    else
                        connection->ExecScript(QStringLiteral("create table T_HELD (A integer)^"), QStringLiteral("^"));
                });
            });
            EXPECT_EQ(held.text, QStringLiteral("Waiting for the server..."));
            EXPECT_EQ(error, QStringLiteral("Operation aborted"));
        }
        ExpectGivenUp(session, env);
        own.cont();
    }
}

} // namespace
