// Moving subnets: the edit actions with their progress window and cancel, the tree's drag and drop (synthetic
// drop events carrying the tree's own data), and the database's guards that keep the tree's paths sound.
#include "FirebirdClient/FbDataSet.h"
#include "TNL_frmProgressU.h"
#include "Tarnel.Database.Edit.h"
#include "Tarnel.UI.ProgressIndicator.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "UiTestSupport.h"

#include <QDeadlineTimer>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace tarnel;

namespace {

// Each test gets a database of its own, because these tests move rows and would otherwise see each
// other's changes. The edit component is declared after the session it works on and the session
// after its database, so they are destroyed in the safe order: edit, session, database.
class SubnetMoveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = test::CreateSubnetDatabase();
        session = test::ConnectSession(*db);
        edit.SetTarnelDB(session.get());
    }
    TBaseDBConnection& Connection() { return *session->GetConnection(); }
    // The parent and path of a subnet, as the given connection sees them.
    QString Row(TBaseDBConnection& c, int64_t id)
    {
        c.OpenQuery(QStringLiteral("SELECT PARENT_ID, TREE_PATH, AUTONOMOUS_NETWORK_ID FROM SUBNETS WHERE SUBNET_ID=%1")
                        .arg(id));
        auto& ds = c.GetDataSet();
        // An id without a row gives "none", which differs from any real row, so a vanished subnet
        // cannot pass for one at the top of its network.
        if (ds.eof())
            return QStringLiteral("none");
        // The three values go into a single arg call, which fills all the places in one pass.
        // Chained calls would look for place markers in text already put in.
        return QStringLiteral("%1 %2 %3")
            .arg(ds.field(0).isNull() ? QStringLiteral("null") : ds.field(0).toString(), ds.field(1).toString(),
                 ds.field(2).toString());
    }
    // Reads through the session's own connection, so work that the session has not committed yet
    // is seen too.
    QString Row(int64_t id) { return Row(Connection(), id); }
    static TInt64List Ids(std::initializer_list<int64_t> ids)
    {
        TInt64List list;
        for (int64_t id : ids)
            list.Add(id);
        return list;
    }

    test::UiTestEnvironment env;
    std::unique_ptr<test::FbTestDatabase> db;
    std::unique_ptr<TTarnelDB> session;
    TTarnelDBEdit edit;
};

// 12 lies below 10 by way of 11, so the first statement would close a loop; the second makes 11
// its own parent. The last two try to cross between network 1, which holds 10 and 20, and network
// 2, which holds 30, once in each direction.
TEST_F(SubnetMoveTest, TheDatabaseRefusesAMoveBelowItselfOrIntoAnotherNetwork)
{
    const struct {
        const char* sql;
        const char* message;
    } kRefused[] = {
        {"UPDATE V_SUBNETS_USER SET PARENT_ID=12 WHERE SUBNET_ID=10", "moved below itself or one of its own"},
        {"UPDATE V_SUBNETS_USER SET PARENT_ID=11 WHERE SUBNET_ID=11", "moved below itself or one of its own"},
        {"UPDATE V_SUBNETS_USER SET PARENT_ID=30 WHERE SUBNET_ID=20", "another autonomous network"},
        {"UPDATE V_SUBNETS_USER SET PARENT_ID=10 WHERE SUBNET_ID=30", "another autonomous network"},
    };
    for (const auto& c : kRefused) {
        try {
            Connection().ExecSQL(QString::fromLatin1(c.sql), true);
            // Reached when the statement did not throw. The loop then goes on, so one gap in the
            // guards does not hide the others.
            ADD_FAILURE() << c.sql << " was let through";
        } catch (const std::exception& e) {
            EXPECT_TRUE(ExceptionMessage(e).contains(QLatin1String(c.message))) << ExceptionMessage(e).toStdString();
        }
    }
    // The refused rows have to be unchanged in parent, path and network. A path is the network id
    // and a colon, then the ids from the top down to the row itself, each closed by a backslash.
    EXPECT_EQ(Row(10), "null 1:\\10\\ 1");
    EXPECT_EQ(Row(12), "11 1:\\10\\11\\12\\ 1");
    EXPECT_EQ(Row(20), "null 1:\\20\\ 1");
    EXPECT_EQ(Row(30), "null 2:\\30\\ 2");

    // A move within the network carries the whole branch's paths along.
    Connection().ExecSQL("UPDATE V_SUBNETS_USER SET PARENT_ID=20 WHERE SUBNET_ID=11");
    EXPECT_EQ(Row(13), "11 1:\\20\\11\\13\\ 1");
}

TEST_F(SubnetMoveTest, ASessionCountingSubnetEventsKeepsTheTotalOfTheProcedure)
{
    // A second session that does none of the writing. Its total can follow the changes below just
    // through the database events it answers.
    TTarnelDB listener;
    listener.Login.Server.clear();
    listener.Login.Database = db->path();
    listener.Login.Username = QStringLiteral("SYSDBA");
    listener.LoginPrompt = false;
    listener.AutoRespondToDBEvents = true;
    ASSERT_TRUE(listener.Connect());
    auto settle = [&](int64_t expected) {
        // Until the expected total arrives, then a while longer for any event still on its way.
        QDeadlineTimer deadline(15000);
        // qWait keeps the event loop running while it waits. The deadline turns an event that does
        // not arrive into a failed comparison in the caller instead of a test that hangs.
        while (listener.TotalSubnetCount() != expected && !deadline.hasExpired())
            QTest::qWait(20);
        // Without this wait a total that is right for a moment and then counted once too often
        // would pass.
        QTest::qWait(500);
    };
    // Asks on the writing connection for the procedure's own count, the figure which the
    // listener's running total has to match.
    auto procedure = [&] { return session->GetTotalSubnetCount(&Connection(), 0); };
    const int64_t start = listener.TotalSubnetCount();
    ASSERT_EQ(start, procedure());

    // A group is no subnet: adding or removing one moves neither the procedure's total nor the events'.
    Connection().ExecSQL("INSERT INTO SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET) VALUES (90, 3, 'Lab')");
    // Row 90 has no mask and no IP version, which makes it a group; 91 below it is a real subnet.
    // Two rows are added, but the expected total rises by one.
    Connection().ExecSQL("INSERT INTO SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, "
                         "IP_VERSION) VALUES (91, 3, 90, '010.009.000.000', 16, 4)");
    // Firebird delivers posted events when the transaction commits, so the listener cannot learn
    // of the rows before this.
    Connection().Commit();
    settle(start + 1);
    EXPECT_EQ(procedure(), start + 1);
    EXPECT_EQ(listener.TotalSubnetCount(), procedure());

    // The child goes before the group it refers to.
    Connection().ExecSQL("DELETE FROM SUBNETS WHERE SUBNET_ID = 91");
    Connection().ExecSQL("DELETE FROM SUBNETS WHERE SUBNET_ID = 90");
    Connection().Commit();
    settle(start);
    EXPECT_EQ(listener.TotalSubnetCount(), start);
    EXPECT_EQ(procedure(), start);
    listener.Disconnect();
}

TEST_F(SubnetMoveTest, MoveItemsWritesTheNewParentInsideOneActionWithItsWindow)
{
    TProgressIndicator indicator;
    edit.SetProgressIndicator(&indicator);
    QStringList events;
    // The events are written into one list, so that the comparison further down checks their order
    // as well as their content.
    edit.OnBeginAction = [&](TTarnelDBEdit*, const QString& what, TProgressDisplayType, bool allowCancel, bool) {
        events << "begin " + what + (allowCancel ? " cancel" : "");
    };
    edit.OnEndAction = [&](TTarnelDBEdit*, bool cancelled) { events << QStringLiteral("end %1").arg(cancelled); };
    bool windowSeen = false;
    // MoveItems does not return until the work is over, so the window can be observed just from
    // inside a report. Ordinary steps set the flag and are left out of the list; resets are
    // recorded.
    edit.OnProgress = [&](TTarnelDBEdit*, int, int, const QString& status, TProgressType type, bool&) {
        if (type == ptPrimary && indicator.GetForm()->isVisible())
            windowSeen = true;
        if (type == ptPrimaryReset)
            events << "reset " + status;
    };

    // False is the answer for nothing to do, and no begin or end is reported, so a host need not
    // expect a pair for each call.
    EXPECT_FALSE(edit.MoveItems(TInt64List(), 5));
    EXPECT_TRUE(events.isEmpty()) << "an empty list is no action";

    ASSERT_TRUE(edit.MoveItems(Ids({20, 21}), 10));
    EXPECT_EQ(Row(20), "10 1:\\10\\20\\ 1");
    EXPECT_EQ(Row(21), "10 1:\\10\\21\\ 1");
    EXPECT_TRUE(windowSeen);
    EXPECT_FALSE(indicator.GetForm()->isVisible());
    // The first reset carries a single blank as its status, hence the two spaces after the word.
    // The final 0 is the cancelled flag, false.
    EXPECT_EQ(events, QStringList({"begin Move Items cancel", "reset  ", "reset Done", "end 0"}));

    // A new parent of 0 means the top of the network and is stored as NULL, not as the number 0.
    ASSERT_TRUE(edit.MoveItems(Ids({20}), 0));
    EXPECT_EQ(Row(20), "null 1:\\20\\ 1");
}

TEST_F(SubnetMoveTest, ACancelLeavesTheDatabaseAsItWas)
{
    TProgressIndicator indicator;
    edit.SetProgressIndicator(&indicator);
    bool cancelled = false;
    edit.OnEndAction = [&](TTarnelDBEdit*, bool c) { cancelled = c; };
    int reports = 0;
    // Counts the primary steps alone. At the second one 20 has already been moved and 21 has not,
    // so the cancel falls where there is something to undo.
    edit.OnProgress = [&](TTarnelDBEdit*, int, int, const QString&, TProgressType type, bool&) {
        // The user presses Cancel in the window while the second subnet is about to move.
        if (type == ptPrimary && ++reports == 2)
            indicator.GetForm()->btnCancel->click();
    };
    Connection().ExecSQL("UPDATE SUBNETS SET COMMENT='kept' WHERE SUBNET_ID=30"); // earlier work of the session
    // A cancel leaves MoveItems as EAbort, not as a return value of false, so a caller has to
    // expect the exception.
    EXPECT_THROW(edit.MoveItems(Ids({20, 21, 22}), 10), EAbort);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(indicator.GetForm()->isVisible());
    EXPECT_EQ(Row(20), "null 1:\\20\\ 1") << "the first subnet went back";
    EXPECT_EQ(Row(21), "null 1:\\21\\ 1");
    // The comment was written in the same open transaction before the action began. That it is
    // still there shows that the cancel took back the action's own changes and not the whole
    // transaction.
    Connection().OpenQuery("SELECT COMMENT FROM SUBNETS WHERE SUBNET_ID=30");
    EXPECT_EQ(Connection().GetDataSet().field(0).toString(), "kept") << "the rest of the transaction stays";

    // A host that cancels during the reset reports stops the action before anything runs: no end report.
    int ends = 0;
    edit.OnEndAction = [&](TTarnelDBEdit*, bool) { ++ends; };
    // Here the host cancels through the reference argument of the very first report, without the
    // window's button.
    edit.OnProgress = [](TTarnelDBEdit*, int, int, const QString&, TProgressType, bool& cancel) { cancel = true; };
    EXPECT_THROW(edit.MoveItems(Ids({20}), 10), EAbort);
    EXPECT_EQ(ends, 0);
    EXPECT_EQ(Row(20), "null 1:\\20\\ 1");
}

TEST_F(SubnetMoveTest, AFailedMoveUndoesTheRowsAlreadyMovedAndReportsAnUncancelledEnd)
{
    // Starts as true, so the check for false below also proves that the end was reported at all.
    bool cancelled = true;
    edit.OnEndAction = [&](TTarnelDBEdit*, bool c) { cancelled = c; };
    // 20 goes below 12 first and succeeds. Then 10 fails, as 12 lies below it, and the move of 20
    // has to be undone with it.
    EXPECT_THROW(edit.MoveItems(Ids({20, 10}), 12), std::exception); // 10 would go below its own subnet 12
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(Row(20), "null 1:\\20\\ 1");
    EXPECT_EQ(Row(10), "null 1:\\10\\ 1");
    ASSERT_TRUE(edit.MoveItems(Ids({20}), 12)) << "the session goes on working";
    EXPECT_EQ(Row(20), "12 1:\\10\\11\\12\\20\\ 1");
}

// Adds a visible tree to the database, session and edit component of the base fixture. The tree is
// a member of the derived class, so it is destroyed before the session and the edit component it
// was given.
class SubnetDragTest : public SubnetMoveTest {
protected:
    void SetUp() override
    {
        SubnetMoveTest::SetUp();
        tree.resize(900, 500);
        tree.SetTarnelDB(session.get());
        tree.SetTarnelDBEdit(&edit);
        // Without a handler that agrees, the tree starts no drag at all.
        tree.OnDragAllowed = [](PVirtualNode) { return true; };
        tree.SetActive(true);
        tree.show();
        // Opens the branches of networks 1 and 2, so that the rows used as targets exist and have
        // a place on the screen once the events are processed.
        tree.LocateNode(false, 12);
        tree.LocateNode(false, 30);
        QApplication::processEvents();
    }
    // A drag of the selection over target and, when drop, its drop; true when the tree accepted.
    bool Drop(PVirtualNode target, bool drop = true)
    {
        QMimeData data;
        // The bytes stay "20" even in tests that select another node. What is being moved is
        // decided by the tree's selection, so the node has to be selected before this is called.
        data.setData(QString::fromLatin1(kSubnetNodesMimeType), QByteArray("20"));
        // The middle of the row means onto the node, not between two rows. The rectangle is in
        // viewport coordinates, and the viewport is also where the events are sent.
        const QPoint at = tree.visualRect(tree.Model().IndexFromNode(target)).center();
        // As a real drag does: entering makes the viewport the drag's target, which then gets the moves.
        QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &enter);
        QDragMoveEvent move(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &move);
        // A refused drag, or one that was just asking, ends by leaving, so no half finished drag
        // is carried into the next call.
        if (!move.isAccepted() || !drop) {
            QDragLeaveEvent leave;
            QApplication::sendEvent(tree.viewport(), &leave);
            return move.isAccepted();
        }
        QDropEvent dropEvent(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &dropEvent);
        return dropEvent.isAccepted();
    }
    // Negative ids stand for networks: Node(-2) finds network 2, Node(20) finds subnet 20.
    PVirtualNode Node(int64_t id) { return tree.LocateNode(id < 0, id < 0 ? -id : id); }

    TVirtualSubnetTree tree;
};

TEST_F(SubnetDragTest, OnlyRootSubnetsAndGroupsStartADrag)
{
    EXPECT_TRUE(tree.DoBeforeDrag(Node(20), Qt::LeftButton));
    EXPECT_TRUE(tree.DoBeforeDrag(Node(10), Qt::LeftButton));
    EXPECT_TRUE(tree.DoBeforeDrag(Node(11), Qt::LeftButton)) << "a root subnet below a group";
    EXPECT_FALSE(tree.DoBeforeDrag(Node(12), Qt::LeftButton)) << "a child subnet";
    EXPECT_FALSE(tree.DoBeforeDrag(Node(-1), Qt::LeftButton)) << "a network";
    // The left button has to be pressed alone; with the right one held as well no drag begins.
    EXPECT_FALSE(tree.DoBeforeDrag(Node(20), Qt::LeftButton | Qt::RightButton));
    tree.OnDragAllowed = nullptr;
    EXPECT_FALSE(tree.DoBeforeDrag(Node(20), Qt::LeftButton)) << "a host that allows nothing";
}

TEST_F(SubnetDragTest, TheTreeAcceptsGroupsAndNetworksOfTheSameNetworkOnly)
{
    tree.SelectNode(Node(20), false);
    // With false as the second argument the tree is just asked and nothing moves, so 20 stays in
    // place for all the questions that follow.
    EXPECT_TRUE(Drop(Node(10), false)) << "a group of the same network";
    EXPECT_FALSE(Drop(Node(-1), false)) << "its own parent";
    EXPECT_FALSE(Drop(Node(21), false)) << "a subnet";
    EXPECT_FALSE(Drop(Node(-2), false)) << "another network";
    int asked = 0;
    // Agrees to everything and counts the calls. Subnet 21, refused a moment ago, is now accepted,
    // and the enter and move events together put one question to the host.
    tree.OnDragOver = [&](PVirtualNode) { return ++asked > 0; };
    EXPECT_TRUE(Drop(Node(21), false)) << "left to the host";
    EXPECT_EQ(asked, 1);

    // Below a node that is being moved: refused whatever the host says.
    tree.SelectNode(Node(11), false);
    // 12 is a child of the selected 11, and the next target is 11 itself. The agreeing handler is
    // still in place and cannot override the refusal.
    EXPECT_FALSE(Drop(Node(12), false));
    EXPECT_FALSE(Drop(Node(11), false));
}

TEST_F(SubnetDragTest, ADropMovesTheSubnetAndTheRefreshFocusesItInItsNewPlace)
{
    tree.SelectNode(Node(20), false);
    QSignalSpy refreshed(&tree, &TVirtualSubnetTree::Refreshed);
    QSignalSpy focused(&tree, &TVirtualSubnetTree::FocusedAddressesChange);
    ASSERT_TRUE(Drop(Node(10)));
    // The row has been moved by now, but the tree is read again from the event loop, and it holds
    // its updates back until then.
    EXPECT_TRUE(tree.InUpdate()) << "no painting until the deferred refresh";
    ASSERT_TRUE(refreshed.wait(5000));
    EXPECT_FALSE(tree.InUpdate());
    EXPECT_EQ(Row(20), "10 1:\\10\\20\\ 1");
    // The node is looked up again because the refresh has read the rows anew; a pointer from
    // before the drop must not be used here.
    PVirtualNode moved = tree.FocusedNode();
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->Data.SubnetID, 20);
    EXPECT_EQ(moved->Parent->Data.SubnetID, 10);
    EXPECT_TRUE(tree.IsNodeSelected(moved));
    EXPECT_GE(focused.count(), 1);
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();

    // Back to the top of the network: PARENT_ID NULL.
    tree.SelectNode(Node(20), false);
    ASSERT_TRUE(Drop(Node(-1)));
    ASSERT_TRUE(refreshed.wait(5000));
    EXPECT_EQ(Row(20), "null 1:\\20\\ 1");
    // The parent is at level 0, which is the network itself, so the subnet stands at the top
    // again.
    EXPECT_EQ(tree.FocusedNode()->Parent->Level(), 0);
}

TEST_F(SubnetDragTest, WithoutAnEditComponentNothingMovesAndTheUserIsTold)
{
    TVirtualSubnetTree bare;
    bare.SetTarnelDB(session.get());
    bare.SetActive(true);
    bare.SelectNode(bare.LocateNode(false, 20), false);
    // The exception comes before the tree has entered an update: InUpdate is false below. An
    // update left open here would keep the tree from painting.
    EXPECT_THROW(bare.MoveSelectedNodes(bare.LocateNode(false, 10)), ETarnelError);
    try {
        bare.RequireDBEdit();
    } catch (const std::exception& e) {
        EXPECT_EQ(ExceptionMessage(e), "You must assign the TarnelDBEdit property to carry out this function.");
    }
    EXPECT_FALSE(bare.InUpdate());
    EXPECT_EQ(Row(20), "null 1:\\20\\ 1");
    // A new edit component takes the tree's session.
    TTarnelDBEdit fresh;
    // The edit component has no session of its own at this point and receives the one the tree
    // works with.
    bare.SetTarnelDBEdit(&fresh);
    EXPECT_EQ(fresh.GetTarnelDB(), session.get());
}

TEST_F(SubnetDragTest, AFailingDropLeavesTheTreeAlone)
{
    // Another change has put 10 below 20 since the tree was read: the tree still offers 20 onto 10, and the
    // database refuses it.
    Connection().ExecSQL("UPDATE V_SUBNETS_USER SET PARENT_ID=20 WHERE SUBNET_ID=10");
    tree.SelectNode(Node(20), false);
    // Taken from the children already loaded, where 10 still stands directly below the network. A
    // search that followed the database would now look for it below 20.
    PVirtualNode group = nullptr;
    for (auto& child : tree.LocateNode(true, 1)->Children)
        if (child->Data.SubnetID == 10)
            group = child.get();
    ASSERT_NE(group, nullptr);
    Drop(group);
    // A failed drop has no deferred refresh to end the update, so the update must already be
    // closed when the drop returns.
    EXPECT_FALSE(tree.InUpdate());
    // The exception is not thrown through the event handler. It arrives as exactly one warning
    // with the database's own text.
    ASSERT_EQ(env.warnings.size(), 1) << "the refusal reaches the user";
    EXPECT_TRUE(env.warnings[0].contains("below itself")) << env.warnings[0].toStdString();
    EXPECT_EQ(Row(20), "null 1:\\20\\ 1");
}

} // namespace
