// The subnet chooser over the subnet fixture: what may be chosen, how ticks spread, and what comes back.
#include "TNL_frmSubnetSelectVSTDialogU.h"
#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "UiTestSupport.h"

#include <QPushButton>

using namespace tarnel;

namespace {

// Copies the ids out in list order, so that one comparison checks the members, their number and
// their order.
QList<int64_t> Ids(const TInt64List& list)
{
    QList<int64_t> ids;
    for (int i = 0; i < list.Count(); ++i)
        ids << list.Items(i).Value();
    return ids;
}

// Clears first, so the list ends up holding exactly these ids in this order, whatever it held
// before.
void SetIds(TInt64List& list, const QList<int64_t>& ids)
{
    list.Clear();
    for (int64_t id : ids)
        list.Add(id);
}

// The suite shares one database, and each test gets its own session and chooser. The chooser is
// declared after the session it was given, so it is destroyed first. The database is deleted in
// TearDownTestSuite, after the last test's session has gone.
class SubnetChooserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db = test::CreateSubnetDatabase().release(); }
    static void TearDownTestSuite()
    {
        delete db;
        db = nullptr;
    }
    void SetUp() override
    {
        session = test::ConnectSession(*db);
        chooser.SetTarnelDB(session.get());
    }

    static test::FbTestDatabase* db;
    test::UiTestEnvironment env;
    std::unique_ptr<TTarnelDB> session;
    TSubnetSelectVSTDialog chooser;
};
test::FbTestDatabase* SubnetChooserTest::db = nullptr;

// The cases fix these rules: an empty set becomes ccNone, and ccNone gives way to any real flag
// beside it. Of the two opposite child flags the checked one wins, as in the fourth case. In the
// first case ccForceParentsUnchecked is there as well and is all that remains.
TEST(SubnetChooserCheckControls, TheSetIsNormalisedWhenAssigned)
{
    const struct {
        TVSTCheckControls in, out;
    } kCases[] = {
        {ccForceChildrenChecked | ccForceChildrenUnchecked | ccForceParentsUnchecked, ccForceParentsUnchecked},
        {0, ccNone},
        {ccNone | ccForceParentsChecked, ccForceParentsChecked},
        {ccForceChildrenChecked | ccForceChildrenUnchecked, ccForceChildrenChecked},
        {ccForceChildrenChecked | ccForceParentsChecked, ccForceChildrenChecked | ccForceParentsChecked},
        {ccNone, ccNone},
    };
    TSubnetSelectVSTDialog chooser;
    EXPECT_EQ(chooser.CheckControls(), ccNone);
    for (const auto& c : kCases) {
        // One chooser runs through all the cases, so an assignment has to replace the earlier set.
        // Were it added to, the 0 of the second case would still show ccForceParentsUnchecked from
        // the first.
        chooser.SetCheckControls(c.in);
        EXPECT_EQ(chooser.CheckControls(), c.out) << c.in;
    }
}

TEST_F(SubnetChooserTest, SingleSelectEnablesOKOnlyOnCheckableKindsAndReturnsTheFirstInTreeOrder)
{
    chooser.CheckableItems = npSubnet;
    SetIds(chooser.SubnetIDs, {12});
    // The answer is set up before Execute, because Execute does not return until the modal form
    // has been closed.
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        TVirtualSubnetTree& tree = *form.VST1;
        EXPECT_EQ(form.windowTitle(), "Select Subnet");
        ASSERT_NE(tree.FocusedNode(), nullptr);
        EXPECT_EQ(tree.FocusedNode()->Data.SubnetID, 12) << "the preselected subnet is focused";
        EXPECT_TRUE(form.btnOK->isEnabled());
        // The selection walks over a network, a group and a subnet. With CheckableItems at
        // npSubnet, OK has to follow each change and not just the state at opening.
        tree.SelectNode(tree.LocateNode(true, 1), false);
        EXPECT_FALSE(form.btnOK->isEnabled()) << "a network";
        tree.SelectNode(tree.LocateNode(false, 10), false);
        EXPECT_FALSE(form.btnOK->isEnabled()) << "a group";
        tree.SelectNode(tree.LocateNode(false, 21), false);
        EXPECT_TRUE(form.btnOK->isEnabled());
        // Two siblings selected: only the first in tree order comes back.
        tree.selectionModel()->select(tree.Model().IndexFromNode(tree.LocateNode(false, 20)),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        form.btnOK->click();
    });
    ASSERT_TRUE(chooser.Execute());
    // 12 went in and 21 was picked before 20, yet 20 alone comes out: the list is replaced, and
    // tree order decides, not the order of picking.
    EXPECT_EQ(Ids(chooser.SubnetIDs), QList<int64_t>({20}));
    EXPECT_EQ(Ids(chooser.AutonomousNetworkIDs), QList<int64_t>());
}

TEST_F(SubnetChooserTest, TickingAGroupWithForcedChildrenTicksEveryLoadedNodeBelowAndPaintsThemGreen)
{
    chooser.SelectType = stCheckBoxes;
    chooser.CheckableItems = npSubnet | npGroup;
    chooser.SetCheckControls(ccForceChildrenChecked);
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        TVirtualSubnetTree& tree = *form.VST1;
        TSubnetTreeModel& model = tree.Model();
        // Nothing is ticked yet and OK is already enabled, so in check box mode an empty choice
        // can be confirmed.
        EXPECT_TRUE(form.btnOK->isEnabled());
        // Networks are not among the CheckableItems here, so the node has no box and the model
        // withholds the checkable flag from it.
        PVirtualNode network = tree.LocateNode(true, 1);
        EXPECT_FALSE(network->HasCheckBox);
        EXPECT_FALSE(model.flags(model.IndexFromNode(network)) & Qt::ItemIsUserCheckable);
        // Ticks spread over loaded nodes, so this has to come before the tick. Reaching 12 reads
        // the children of 10 and of 11, which brings in 13 as well.
        tree.LocateNode(false, 12); // loads the group's subtree
        PVirtualNode group = tree.LocateNode(false, 10);
        ASSERT_TRUE(group->HasCheckBox);
        EXPECT_TRUE(tree.LocateNode(false, 13)->HasCheckBox);
        // A click on the box.
        model.setData(model.IndexFromNode(group), Qt::Checked, Qt::CheckStateRole);
        for (int64_t id : {11, 12, 13}) {
            PVirtualNode node = tree.LocateNode(false, id);
            EXPECT_EQ(node->CheckState, Qt::Checked) << id;
            // Column 2 is asked, not the first one, to show that the colour goes beyond the cell
            // that holds the box.
            EXPECT_EQ(model.data(model.IndexFromNode(node, 2), Qt::BackgroundRole).value<QColor>(),
                      QColor(0xDE, 0xFF, 0xBF))
                << id;
        }
        // 20 lies beside the group, not below it, so it stays unticked and keeps the default
        // background.
        EXPECT_FALSE(model.data(model.IndexFromNode(tree.LocateNode(false, 20)), Qt::BackgroundRole).isValid());
        QApplication::processEvents();
        EXPECT_TRUE(test::SaveScreenshot(form, QStringLiteral("subnet-chooser.png")));
        form.btnOK->click();
    });
    ASSERT_TRUE(chooser.Execute());
    // Groups and subnets share one id list, so the ticked group 10 comes back with the subnets, in
    // tree order.
    EXPECT_EQ(Ids(chooser.SubnetIDs), QList<int64_t>({10, 11, 12, 13}));
}

// One tick on 12 goes up through 11 and 10 to network 1, and the children of each of these are
// ticked in turn. That reaches 13 by way of 11, and 20 to 23 by way of the network.
TEST_F(SubnetChooserTest, ParentsAndChildrenForcedTickTheWholeLoadedNetwork)
{
    chooser.SelectType = stCheckBoxes;
    chooser.CheckableItems = npSubnet | npGroup;
    chooser.SetCheckControls(ccForceParentsChecked | ccForceChildrenChecked);
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        TVirtualSubnetTree& tree = *form.VST1;
        PVirtualNode node = tree.LocateNode(false, 12);
        tree.Model().setData(tree.Model().IndexFromNode(node), Qt::Checked, Qt::CheckStateRole);
        form.btnOK->click();
    });
    ASSERT_TRUE(chooser.Execute());
    // The network is ticked and returned although its kind is not checkable: forcing parents does
    // not depend on a box.
    EXPECT_EQ(Ids(chooser.AutonomousNetworkIDs), QList<int64_t>({1}));
    // Depth first in tree order: the group with its branch, then the other top level rows as they
    // are sorted, which puts 23 before 21.
    EXPECT_EQ(Ids(chooser.SubnetIDs), QList<int64_t>({10, 11, 12, 13, 20, 23, 21, 22}));
}

TEST_F(SubnetChooserTest, PreselectionInCheckBoxModeCountsEvenWithoutABox)
{
    chooser.SelectType = stCheckBoxes;
    chooser.CheckableItems = npSubnet;
    // Network 2 gets no box, since just subnets are checkable, yet it has to survive an unchanged
    // OK. 999 stands for no row of the fixture.
    SetIds(chooser.AutonomousNetworkIDs, {2});
    SetIds(chooser.SubnetIDs, {13, 999});
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        EXPECT_FALSE(form.VST1->LocateNode(true, 2)->HasCheckBox);
        form.btnOK->click();
    });
    ASSERT_TRUE(chooser.Execute());
    EXPECT_EQ(Ids(chooser.AutonomousNetworkIDs), QList<int64_t>({2}));
    EXPECT_EQ(Ids(chooser.SubnetIDs), QList<int64_t>({13})) << "an id that is gone is passed over";
}

TEST_F(SubnetChooserTest, MultiSelectCancelAndAMissingSessionKeepTheLists)
{
    chooser.SelectType = stMultiSelect;
    chooser.CheckableItems = npSubnet;
    SetIds(chooser.SubnetIDs, {20, 21});
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        EXPECT_TRUE(form.btnOK->isEnabled());
        // Emptying the selection shows that OK follows it in this mode too. It also makes the
        // cancel below meaningful, as the form's state now differs from the caller's list.
        form.VST1->clearSelection();
        EXPECT_FALSE(form.btnOK->isEnabled());
        form.btnCancel->click();
    });
    EXPECT_FALSE(chooser.Execute());
    EXPECT_EQ(Ids(chooser.SubnetIDs), QList<int64_t>({20, 21}));

    // Opened again with the list the cancel preserved. Confirming without a change has to give
    // back the same two ids, so both were selected again on opening.
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) { form.btnOK->click(); });
    ASSERT_TRUE(chooser.Execute());
    EXPECT_EQ(Ids(chooser.SubnetIDs), QList<int64_t>({20, 21}));

    // This chooser is given no session. The 5 in its list is there to show that the failing
    // Execute does not clear or refill the list on its way out.
    TSubnetSelectVSTDialog lonely;
    lonely.SubnetIDs.Add(5);
    try {
        lonely.Execute();
        ADD_FAILURE() << "no session, no chooser";
    } catch (const std::exception& e) {
        EXPECT_EQ(ExceptionMessage(e), "TarnelDB property must be assigned before opening.");
    }
    EXPECT_EQ(Ids(lonely.SubnetIDs), QList<int64_t>({5}));
}

} // namespace
