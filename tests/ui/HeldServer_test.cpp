// A server that stops answering (SIGSTOP; a server of the test's own) under a session the windows use: reading
// the subnet tree and letting go of the connection wait off the window's thread, the Working window shows with
// Cancel, and after Cancel the session counts itself not connected and lets go of nothing it still waits on.
#include "PrivateFbServer.h"
#include "TNL_frmProgressU.h"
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

using namespace tarnel;

namespace {

TEST(HeldServer, TheSubnetTreeAndTheDisconnectWaitOffTheWindowsThreadWithCancel)
{
    test::UiTestEnvironment env;
    InstallUIHooks(); // the blocking-call runner the programs install
    test::PrivateFbServer own;
    ASSERT_TRUE(own.started());
    auto db = test::FbTestDatabase::createOnServer(own.server());
    db->createProductSchema();
    db->exec({QStringLiteral("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                             "values (1, 'Head office')"),
              QStringLiteral("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                             "values (10, 1, 'Servers', 0, 0)")});

    // Disconnect ends the transaction, then detaches: the server is held in the one or the other.
    const struct {
        const char* what;
        bool expand;
    } kCases[] = {{"expanding a network of the subnet tree", true}, {"Disconnect", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TTarnelDB session;
        session.Login.Server = own.server().host;
        session.Login.Port = own.server().port;
        session.Login.Database = db->path();
        session.Login.Username = QStringLiteral("SYSDBA");
        session.Login.Password = own.server().password;
        session.LoginPrompt = false;
        session.SaveSettings = false;
        ASSERT_TRUE(session.Connect());
        TVirtualSubnetTree tree;
        tree.resize(600, 300);
        tree.SetTarnelDB(&session);
        tree.SetActive(true);
        tree.show();
        const QModelIndex network = tree.Model().IndexFromNode(tree.LocateNode(true, 1));
        ASSERT_TRUE(network.isValid());

        ASSERT_TRUE(own.signal(SIGSTOP));
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(20);
        bool seen = false;
        // Once the Working window is up: its text is checked, it is saved, then its Cancel is clicked.
        QTimer::singleShot(1500, [&] {
            TfrmProgress* busy = test::ShownBusyWindow();
            ASSERT_NE(busy, nullptr) << "no Working window while the server is held";
            const QString text = busy->lblProgress1->text();
            EXPECT_TRUE(text == QStringLiteral("Waiting for the server...")
                        || (!c.expand && text == QStringLiteral("Disconnecting from the server...")))
                << text.toStdString();
            test::SaveShot(*busy, QStringLiteral("busy-held-server-%1.png").arg(c.expand ? 1 : 2), c.what);
            seen = true;
            busy->btnCancel->click();
        });
        QElapsedTimer took;
        took.start();
        if (c.expand)
            tree.expand(network);
        else {
            // A wait given up on is the silent abort (the error router shows nothing), or nothing at all.
            const QString error = test::ErrorOf([&] { session.Disconnect(); });
            EXPECT_TRUE(error == QStringLiteral("no error") || error == QStringLiteral("Operation aborted"))
                << error.toStdString();
        }
        EXPECT_LT(took.elapsed(), 10000);
        EXPECT_TRUE(seen);
        EXPECT_GT(ticks, 20) << "the window's timers stopped while the server was held";
        QApplication::processEvents(); // the session hears of the connection it gave up on
        EXPECT_FALSE(session.GetConnected());
        EXPECT_FALSE(tree.Active()) << "the tree still shows a session that is gone";
        EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
        // Nothing waits on the held server any more: letting go of the session and the tree is at once.
        took.restart();
        session.Disconnect();
        EXPECT_LT(took.elapsed(), 2000);
        own.cont();
    }
}

} // namespace
