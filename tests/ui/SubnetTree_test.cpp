/*
 * Runs the subnet tree and its model against a Firebird database and checks what they load, show,
 * select, remember and report. Activating a tree reads the networks; deeper levels are read on
 * expansion or when LocateNode goes after an id, while FindNodeByID sees loaded nodes alone, so
 * many tests locate a node first. A refresh reads rows anew, which is why node pointers are looked
 * up again after it. The database is shared by the whole suite, so a test that adds rows has to
 * delete them before it ends.
 */
#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "Tarnel.XML.Config.h"
#include "UiTestSupport.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QSignalSpy>

using namespace tarnel;

namespace {

// The database lives as long as the suite, while session and tree belong to one test. The tree is
// declared after the session, so it is destroyed before the session it points to.
class SubnetTreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_db = test::CreateSubnetDatabase().release(); }
    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
    }

    // An active tree on a session as user.
    TVirtualSubnetTree& Open(const QString& user = QStringLiteral("SYSDBA"))
    {
        // The session is connected and handed over before SetActive, because activation reads the
        // networks at once. Tests that need other settings during activation build their tree
        // themselves instead of calling this.
        session = test::ConnectSession(*s_db, user);
        tree = std::make_unique<TVirtualSubnetTree>();
        tree->resize(900, 400);
        tree->SetTarnelDB(session.get());
        tree->SetActive(true);
        return *tree;
    }

    // Lists the direct children in tree order, with the text as stored: a name for networks and
    // groups, a zero-padded address for subnets.
    static QStringList Names(const TSubnetNode& parent)
    {
        QStringList names;
        for (const auto& c : parent.Children)
            names << c->Data.Subnet;
        return names;
    }

    PVirtualNode Top(int networkID) { return tree->LocateNode(true, networkID); }

    static inline test::FbTestDatabase* s_db = nullptr;
    test::UiTestEnvironment env;
    std::unique_ptr<TTarnelDB> session;
    std::unique_ptr<TVirtualSubnetTree> tree;
};

TEST_F(SubnetTreeTest, SysdbaSeesEveryNetworkAndLoadsEachLevelOnFirstExpansion)
{
    auto& t = Open();
    const TSubnetNode& root = *t.Model().Root();
    // SYSDBA reads the whole tables and gets the networks in the order of their ids, 1, 2, 3. The
    // user procedures sort them by name instead.
    EXPECT_EQ(Names(root), QStringList({"Head office", "Branch", "Empty"}));
    // The FIRST 1 probe decides the expand buttons of the networks.
    EXPECT_TRUE(root.Children[0]->HasButton);
    EXPECT_TRUE(root.Children[1]->HasButton);
    EXPECT_FALSE(root.Children[2]->HasButton);
    EXPECT_EQ(t.FocusedNode(), root.Children[0].get());
    EXPECT_TRUE(root.Children[0]->Children.empty()) << "nothing below the top level is read before expanding";

    // Loads one level. The group among these rows is still without children afterwards, as the
    // check on it below shows.
    t.ExpandNode(root.Children[0].get());
    EXPECT_EQ(Names(*root.Children[0]),
              QStringList({"Servers", "192.168.000.000", "2000:0000:0000:0000:0000:0000:0000:0000",
                           "2001:0DB8:0000:0000:0000:0000:0000:0000", "2001:0DB8:0000:0000:0000:0000:0000:0001"}));
    const TSubnetNode& group = *root.Children[0]->Children[0];
    EXPECT_TRUE(group.Children.empty());
    // This time the view's own expand is used, the way a click would do it, and it has to load the
    // level just as ExpandNode does.
    t.expand(t.Model().IndexFromNode(const_cast<TSubnetNode*>(&group)));
    ASSERT_EQ(group.Children.size(), 1u);
    EXPECT_EQ(group.Children[0]->Data.SubnetID, 11);
    EXPECT_EQ(group.Children[0]->Data.AutonomousNetworkID, 1);
    // The path begins with the network id and ends with the node's own id.
    EXPECT_EQ(group.Children[0]->Data.TreePath, "1:\\10\\11\\");
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
}

TEST_F(SubnetTreeTest, AnOrdinaryUserSeesOnlyTheNetworksTheProceduresGive)
{
    auto& t = Open(QStringLiteral("TNL_ALICE"));
    const TSubnetNode& root = *t.Model().Root();
    ASSERT_EQ(Names(root), QStringList({"Head office"}));
    EXPECT_TRUE(root.Children[0]->HasButton); // HAS_CHILDREN 'T'
    t.ExpandNode(root.Children[0].get());
    // All five top level rows have to carry network 1, also when they come from the user procedure
    // and not from the table.
    ASSERT_EQ(root.Children[0]->Children.size(), 5u);
    for (const auto& c : root.Children[0]->Children)
        EXPECT_EQ(c->Data.AutonomousNetworkID, 1) << c->Data.Subnet.toStdString();
    EXPECT_EQ(root.Children[0]->Children[0]->Data.Comment, "Racks A to D");

    // Subnets of a network the user may not see are not found.
    EXPECT_EQ(t.LocateNode(false, 30), nullptr);
    EXPECT_NE(t.LocateNode(false, 12), nullptr);
}

TEST_F(SubnetTreeTest, SysdbaWithoutTheWholeTablesUsesTheUserProcedures)
{
    session = test::ConnectSession(*s_db);
    tree = std::make_unique<TVirtualSubnetTree>();
    tree->SetTarnelDB(session.get());
    // Has to be set before activation, since that is when the choice between the tables and the
    // procedures first takes effect.
    tree->SetShowAllForSYSDBA(false);
    tree->SetActive(true);
    const TSubnetNode& root = *tree->Model().Root();
    // The procedure's HAS_CHILDREN decides the buttons; networks come ordered by name.
    EXPECT_EQ(Names(root), QStringList({"Branch", "Empty", "Head office"}));
    // Sorted by name, index 1 is the network "Empty", which has no subnets and so gets no expand
    // button.
    EXPECT_FALSE(root.Children[1]->HasButton);
    // 13 lies two levels below the top, so this also takes the procedures through the loading of
    // ancestors and of each level on the way.
    ASSERT_NE(tree->LocateNode(false, 13), nullptr);
}

TEST_F(SubnetTreeTest, AUserWithoutNetworksIsToldAndDisconnected)
{
    session = test::ConnectSession(*s_db, QStringLiteral("TNL_NOBODY"));
    tree = std::make_unique<TVirtualSubnetTree>();
    tree->SetTarnelDB(session.get());
    try {
        // Without a single visible network the activation throws, and it also closes the session.
        // Both are checked below, because a tree left half active would have nothing to show.
        tree->SetActive(true);
        FAIL() << "activation must fail";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), "\"TNL_NOBODY\" does not have any privileges assigned for this database. Please "
                               "contact your Tarnel database administrator.");
    }
    EXPECT_FALSE(tree->Active());
    EXPECT_FALSE(session->GetConnected());

    // The failed activation has disconnected the first session, so the second part needs a new
    // one.
    session = test::ConnectSession(*s_db, QStringLiteral("TNL_NOBODY"));
    tree->SetTarnelDB(session.get());
    // With the check turned off the same user gets an active, empty tree and keeps the connection.
    tree->CheckForNoPrivs = false;
    tree->SetActive(true);
    EXPECT_TRUE(tree->Active());
    EXPECT_EQ(tree->Model().rowCount(), 0);
    EXPECT_TRUE(session->GetConnected());
}

TEST_F(SubnetTreeTest, ActivationNeedsASession)
{
    // This tree stands alone and is given no session. The failure has to leave it inactive, so
    // that it can still be activated later.
    TVirtualSubnetTree t;
    try {
        t.SetActive(true);
        FAIL();
    } catch (const EVirtualSubnetTreeError& e) {
        EXPECT_EQ(e.message(), "TarnelDB property must be assigned before opening.");
    }
    EXPECT_FALSE(t.Active());
}

TEST_F(SubnetTreeTest, CellTextsOfEveryColumn)
{
    auto& t = Open();
    // The cases are looked up with FindNodeByID, which does not load anything, so all their rows
    // have to be read beforehand.
    ASSERT_NE(t.LocateNode(false, 12), nullptr);
    t.LocateNode(false, 21);
    const struct {
        int64_t id;
        QStringList columns;
    } kCases[] = {
        {-1, {"Head office", "", "", "", "", "", ""}},
        {10, {"Servers", "", "", "", "", "", "1/1"}},
        {11, {"10.0.0.0", "255.255.0.0 [16]", "10.0.0.1", "10.0.255.254", "10.0.255.255", "", "2/2"}},
        {12, {"10.0.1.0", "255.255.255.0 [24]", "10.0.1.1", "10.0.1.254", "10.0.1.255", "3/254 [1%]", ""}},
        {13, {"10.0.2.0", "255.255.255.0 [24]", "10.0.2.1", "10.0.2.254", "10.0.2.255", "0/254 [0%]", ""}},
        {22, {"2001:DB8::1", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF [128]", "", "", "", "1/0", ""}},
        {23, {"2000::", "FF00:: [8]", "", "", "", "Too many to calculate", ""}},
    };
    for (const auto& c : kCases) {
        // The null start node means the whole tree, and -1 finds network 1.
        PVirtualNode node = t.FindNodeByID(nullptr, c.id);
        ASSERT_NE(node, nullptr) << c.id;
        QStringList texts;
        for (int column = 0; column < TSubnetTreeModel::kColumnCount; ++column)
            texts << t.Model().data(t.Model().IndexFromNode(node, column)).toString();
        EXPECT_EQ(texts, c.columns) << c.id;
    }

    // The prefix is written over the subnet icon; groups and networks have none.
    EXPECT_EQ(t.Model().data(t.Model().IndexFromNode(t.FindNodeByID(nullptr, 12)), TSubnetTreeModel::CIDRTextRole),
              "24");
    EXPECT_EQ(t.Model().data(t.Model().IndexFromNode(t.FindNodeByID(nullptr, 10)), TSubnetTreeModel::CIDRTextRole), "");
    // The id is appended to the text. A network shows its plain id, 1, although it is looked up as
    // -1.
    t.SetShowObjectID(true);
    EXPECT_EQ(t.Model().CellText(t.FindNodeByID(nullptr, 10), 0), "Servers [10]");
    EXPECT_EQ(t.Model().CellText(t.FindNodeByID(nullptr, -1), 0), "Head office [1]");
}

// For IPv4 the host count is the size of the block less two: /24 gives 256 - 2 = 254, /29 gives 8
// - 2 = 6 and /30 gives 4 - 2 = 2. The percentage is rounded, not cut off: 1 of 6 is 16.7 and
// reads 17%.
TEST(AddressCountText, CountsPercentagesAndTheSubnetsThatCannotBeDivided)
{
    const struct {
        int64_t assigned;
        int cidr;
        TIPVersion version;
        const char* text;
    } kCases[] = {
        {0, 24, avIPv4, "0/254 [0%]"},
        {3, 24, avIPv4, "3/254 [1%]"},
        {2, 30, avIPv4, "2/2 [100%]"},
        {1, 29, avIPv4, "1/6 [17%]"},
        {1, 128, avIPv6, "1/0"}, // a single address counts no hosts: nothing to divide by
        {1, 8, avIPv6, "Too many to calculate"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(AddressCountText(c.assigned, c.cidr, c.version), c.text) << c.cidr;
}

// The expected sets combine the kind of node, whether it has children and whether it has
// addresses. A network reports npNoChildren even with its subnets loaded, so code that needs to
// know must look at its Children. 11 counts as a root subnet because its parent is a group, not a
// subnet.
TEST_F(SubnetTreeTest, NodePropertiesAndImagesFollowTheKindOfNode)
{
    auto& t = Open();
    t.LocateNode(false, 12);
    t.LocateNode(false, 21);
    // Networks and groups have a second image for the selected state, while subnets use the same
    // one for both. Among the subnets, 5 goes with children, 4 with assigned addresses and 6 with
    // neither.
    const struct {
        int64_t id;
        TNodeProperties properties;
        int image, selectedImage;
    } kCases[] = {
        {-1, npAutonomousNetwork | npNoChildren | npNoAddresses, 7, 8},
        {10, npGroup | npHasChildren | npNoAddresses, 1, 2},
        {11, npSubnet | npRootSubnet | npHasChildren | npNoAddresses, 5, 5},
        {12, npSubnet | npChildSubnet | npNoChildren | npHasAddresses, 4, 4},
        {13, npSubnet | npChildSubnet | npNoChildren | npNoAddresses, 6, 6},
        {20, npSubnet | npRootSubnet | npNoChildren | npHasAddresses, 4, 4},
    };
    for (const auto& c : kCases) {
        PVirtualNode node = t.FindNodeByID(nullptr, c.id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(t.GetNodeProperties(node), c.properties) << c.id;
        const QModelIndex index = t.Model().IndexFromNode(node);
        EXPECT_EQ(index.data(TSubnetTreeModel::ImageIndexRole).toInt(), c.image) << c.id;
        EXPECT_EQ(index.data(TSubnetTreeModel::SelectedImageIndexRole).toInt(), c.selectedImage) << c.id;
    }
    // A null node is a valid question and gives npNotValid.
    EXPECT_EQ(t.GetNodeProperties(nullptr), TNodeProperties(npNotValid));
}

TEST_F(SubnetTreeTest, VisibleObjectsHideLeafSubnetsButNeverTheirParents)
{
    auto& t = Open();
    t.LocateNode(false, 12);
    t.SetVisibleObjects(voSubnetsWithComments);
    // The row state belongs to the view, not to the model, so it is asked by row and parent, with
    // the index worked out anew for each call.
    auto hidden = [&](int64_t id) {
        const QModelIndex index = t.Model().IndexFromNode(t.FindNodeByID(nullptr, id));
        return t.isRowHidden(index.row(), index.parent());
    };
    EXPECT_FALSE(hidden(12)); // has a comment
    EXPECT_TRUE(hidden(13));
    EXPECT_FALSE(hidden(11)); // a parent subnet stays
    EXPECT_FALSE(hidden(10)); // so does a group
    EXPECT_TRUE(hidden(20));

    // The flags add up, and one match is enough: 12 has a comment but also has addresses, while 13
    // has no addresses but also no comment.
    t.SetVisibleObjects(voSubnetsWithIPs | voSubnetsWithoutComments);
    EXPECT_FALSE(hidden(12));
    EXPECT_FALSE(hidden(13));
    // No flags at all hide every leaf subnet, not none of them.
    t.SetVisibleObjects(0);
    EXPECT_TRUE(hidden(12));
    EXPECT_TRUE(hidden(13));
    t.SetVisibleObjects(voAll);
    EXPECT_FALSE(hidden(13));
    // Rows read later follow the filter too.
    t.SetVisibleObjects(voSubnetsWithIPs);
    // The nodes are read again here, so a filter applied once to the old rows would be lost. 13
    // has no addresses and must come back hidden.
    t.RefreshNode(nullptr);
    t.LocateNode(false, 12);
    EXPECT_TRUE(hidden(13));
}

TEST_F(SubnetTreeTest, LocateAndFindNodesById)
{
    auto& t = Open();
    // This has to stand before the first LocateNode, which would load 12 and make the search
    // succeed.
    EXPECT_EQ(t.FindNodeByID(nullptr, 12), nullptr) << "only loaded nodes are found";
    EXPECT_EQ(t.FindNodeByID(nullptr, 0), nullptr);

    PVirtualNode node = t.LocateNode(false, 12);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Data.SubnetID, 12);
    // Locating opens the way down: the parent 11 and the group 10 are both expanded, so the node
    // can be seen.
    EXPECT_TRUE(t.IsNodeExpanded(node->Parent));
    EXPECT_TRUE(t.IsNodeExpanded(node->Parent->Parent));
    // Finding returns the very node that was located, not a copy.
    EXPECT_EQ(t.FindNodeByID(nullptr, 12), node);
    // A negative id names a network, whose own node comes before its subnets.
    EXPECT_EQ(t.FindNodeByID(nullptr, -1), t.Model().Root()->Children[0].get());
    EXPECT_EQ(t.LocateNode(true, 2)->Data.Subnet, "Branch");
    EXPECT_EQ(t.LocateNode(true, 99), nullptr);
    EXPECT_EQ(t.LocateNode(false, 999), nullptr);
    // Network 2 has not been opened so far, so the search has to work out the network of 30 and
    // load its level.
    PVirtualNode branchSubnet = t.LocateNode(false, 30);
    ASSERT_NE(branchSubnet, nullptr);
    EXPECT_EQ(branchSubnet->Parent->Data.Subnet, "Branch");
}

TEST_F(SubnetTreeTest, TheUserProceduresGiveRootSubnetsTheirNetworkAndEveryAncestor)
{
    auto alice = test::ConnectSession(*s_db, QStringLiteral("TNL_ALICE"));
    // Runs a query as the ordinary user and gathers one column as numbers. The values are copied
    // out, because the connection's data set is used again by the next query.
    auto column = [&](const QString& sql, const char* name) {
        TBaseDBConnection* c = alice->GetConnection();
        c->OpenQuery(sql);
        QList<int64_t> out;
        for (auto& ds = c->GetDataSet(); !ds.eof(); ds.next())
            out << ds.fieldByName(QLatin1String(name)).toInt64();
        return out;
    };
    // The network id is not the point of the query but has to be filled in for each of the five
    // top level rows.
    EXPECT_EQ(column("SELECT * FROM P_GET_USER_ROOT_SUBNETS(1)", "AUTONOMOUS_NETWORK_ID"),
              QList<int64_t>({1, 1, 1, 1, 1}));
    auto ids = [&](int id) { return column(QStringLiteral("SELECT * FROM P_GET_PARENT_IDS(%1)").arg(id), "ID"); };
    // The chain runs from the nearest parent upwards and leaves out the node itself, so the top
    // level row 10 gives an empty list.
    EXPECT_EQ(ids(12), QList<int64_t>({11, 10}));
    EXPECT_EQ(ids(10), QList<int64_t>());
    EXPECT_EQ(ids(30), QList<int64_t>()) << "a subnet of another user's network tells nothing";
    // Ancestors the user does not see still stand in the chain (here filed under another network), with theirs.
    s_db->exec({QStringLiteral("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET) values (50, 2, 'Far')"),
                QStringLiteral("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET) values "
                               "(51, 2, 50, 'Farther')"),
                QStringLiteral("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, "
                               "IP_VERSION) values (40, 1, 51, '172.016.000.000', 26, 4)")});
    EXPECT_EQ(ids(40), QList<int64_t>({51, 50}));
    // 50 goes last, since 51 refers to it. The rows must not stay behind, as the other tests count
    // on the original fixture.
    s_db->exec({QStringLiteral("delete from SUBNETS where SUBNET_ID in (40, 51)"),
                QStringLiteral("delete from SUBNETS where SUBNET_ID = 50")});
}

TEST_F(SubnetTreeTest, RefreshKeepsExpansionSelectionAndFocusAndReadsNewRows)
{
    auto& t = Open();
    PVirtualNode web = t.LocateNode(false, 12);
    ASSERT_NE(web, nullptr);
    // Gives the tree a selection and a focus that the refreshes below have to carry over to newly
    // read nodes.
    t.SelectNode(web, true);
    s_db->exec({QStringLiteral("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, "
                               "IP_VERSION) values (14, 1, 11, '010.000.003.000', 24, 4)")});
    QSignalSpy focused(&t, &TVirtualSubnetTree::FocusedAddressesChange);

    // Refreshes the branch of group 10, which includes 11 and the new row 14 two levels down. The
    // pointers taken before, web among them, must not be used after this.
    t.RefreshNode(t.FindNodeByID(nullptr, 10));
    PVirtualNode parent = t.FindNodeByID(nullptr, 11);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(Names(*parent), QStringList({"010.000.001.000", "010.000.002.000", "010.000.003.000"}));
    EXPECT_TRUE(t.IsNodeExpanded(parent));
    PVirtualNode again = t.FindNodeByID(nullptr, 12);
    EXPECT_EQ(t.FocusedNode(), again);
    EXPECT_TRUE(t.IsNodeSelected(again));
    // The focus stays on the same subnet, but its node has been read again, so listeners are told
    // once and not for each step of the rebuilding.
    ASSERT_EQ(focused.count(), 1);

    s_db->exec({QStringLiteral("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                               "values (4, 'Lab')")});
    // A null node refreshes the whole tree, networks included, and the expanded state has to
    // survive down to 11.
    t.RefreshNode(nullptr);
    EXPECT_EQ(Names(*t.Model().Root()), QStringList({"Head office", "Branch", "Empty", "Lab"}));
    EXPECT_TRUE(t.IsNodeExpanded(t.FindNodeByID(nullptr, 11)));
    EXPECT_EQ(t.FocusedNode(), t.FindNodeByID(nullptr, 12));
    s_db->exec({QStringLiteral("delete from SUBNETS where SUBNET_ID = 14"),
                QStringLiteral("delete from AUTONOMOUS_NETWORKS where AUTONOMOUS_NETWORK_ID = 4")});
}

TEST_F(SubnetTreeTest, ADeferredRefreshRunsOnceTheChangeHasFinished)
{
    auto& t = Open();
    PVirtualNode parent = t.LocateNode(false, 11);
    // Locating 11 opened the nodes above it but not 11 itself, and its children are needed for the
    // requests below.
    t.ExpandNode(parent);
    s_db->exec({QStringLiteral("insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, "
                               "IP_VERSION) values (15, 1, 11, '010.000.009.000', 24, 4)")});
    QSignalSpy refreshed(&t, &TVirtualSubnetTree::Refreshed);
    QList<PVirtualNode> reported;
    QObject::connect(&t, &TVirtualSubnetTree::FocusedAddressesChange, [&](PVirtualNode n) { reported << n; });
    // Nothing in this test calls EndUpdate. The deferred run closes the update itself, which the
    // check on InUpdate below relies on.
    t.BeginUpdate();
    // The parent is queued before its child. Refreshing it replaces the children, so the second
    // request refers to a node that is gone and has to be dropped without harm.
    t.QueueRefresh(parent);
    t.QueueRefresh(parent->Children[0].get()); // gone by the time its turn comes
    t.PostFocusRequest(15, true, true);
    t.PostFocusRequest(15, true, true); // one refresh for both requests
    EXPECT_EQ(t.FindNodeByID(nullptr, 15), nullptr) << "nothing happens before the event loop runs";
    // The queued work runs here, in one pass: both refresh requests and both focus requests end in
    // a single Refreshed signal.
    QApplication::processEvents();
    PVirtualNode added = t.FindNodeByID(nullptr, 15);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(t.FocusedNode(), added);
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_FALSE(t.InUpdate());
    ASSERT_FALSE(reported.isEmpty());
    // Other reports may come before it, but the last one has to name the new node, as that is what
    // a listener goes on showing.
    EXPECT_EQ(reported.constLast(), added);
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    s_db->exec({QStringLiteral("delete from SUBNETS where SUBNET_ID = 15")});
}

TEST_F(SubnetTreeTest, SelectionStaysOnOneLevelUnderOneParent)
{
    auto& t = Open();
    t.LocateNode(false, 12);
    auto index = [&](int64_t id) { return t.Model().IndexFromNode(t.FindNodeByID(nullptr, id)); };
    auto* sm = t.selectionModel();
    // Select without Clear adds to the selection. Anything that disappears below was therefore
    // taken out by the tree, not by the command.
    const auto add = QItemSelectionModel::Select | QItemSelectionModel::Rows;
    sm->select(index(12), add);
    sm->select(index(13), add);
    EXPECT_EQ(t.SelectedNodes().size(), 2);
    // A pick under another parent lets the earlier ones go.
    sm->select(index(20), add);
    ASSERT_EQ(t.SelectedNodes().size(), 1);
    EXPECT_EQ(t.SelectedNodes()[0]->Data.SubnetID, 20);
    // Network 2 is on another level than 20, and the level counts as well as the parent, so 20 is
    // dropped.
    sm->select(index(-2), add);
    ASSERT_EQ(t.SelectedNodes().size(), 1);
    EXPECT_EQ(t.SelectedNodes()[0]->Data.AutonomousNetworkID, 2);
}

TEST_F(SubnetTreeTest, SelectedItemsBecomeAnIpListWithItsListType)
{
    auto& t = Open();
    // Activation has put the focus on the first network, so the selection is cleared to get a
    // truly empty list, whose type is 0.
    t.clearSelection();
    TIPList& none = t.GetSelectedItems();
    EXPECT_EQ(none.Count(), 0);
    EXPECT_EQ(none.ListType(), 0);

    const auto add = QItemSelectionModel::Select | QItemSelectionModel::Rows;
    t.selectionModel()->select(t.Model().IndexFromNode(t.LocateNode(true, 1)), add);
    t.selectionModel()->select(t.Model().IndexFromNode(t.LocateNode(true, 3)), add);
    TIPList& networks = t.GetSelectedItems();
    ASSERT_EQ(networks.Count(), 2);
    EXPECT_EQ(networks.ListType(), 1);
    // For a network the address field holds the name, and mask and subnet id are 0. The list type
    // 1 tells the reader to go by NetworkID.
    EXPECT_EQ(networks.Items(0).StoredAddress(), "Head office");
    EXPECT_EQ(networks.Items(0).CIDR(), 0);
    EXPECT_EQ(networks.Items(0).SubnetID(), 0);
    EXPECT_EQ(networks.Items(1).NetworkID(), 3);

    t.clearSelection();
    // 13 is picked before 12, but the list is filled in tree order, so 12 comes first.
    t.selectionModel()->select(t.Model().IndexFromNode(t.LocateNode(false, 13)), add);
    t.selectionModel()->select(t.Model().IndexFromNode(t.LocateNode(false, 12)), add);
    // Both references name the same list. The checks on the networks had to come before this call,
    // which overwrites their contents.
    TIPList& subnets = t.GetSelectedItems();
    EXPECT_EQ(&subnets, &networks) << "the tree's own list, refilled";
    ASSERT_EQ(subnets.Count(), 2);
    EXPECT_EQ(subnets.ListType(), 2);
    EXPECT_EQ(subnets.Items(0).StoredAddress(), "010.000.001.000"); // tree order
    EXPECT_EQ(subnets.Items(0).CIDR(), 24);
    EXPECT_EQ(subnets.Items(0).SubnetID(), 12);
    EXPECT_EQ(subnets.Items(0).NetworkID(), 1);
    EXPECT_EQ(subnets.Items(1).SubnetID(), 13);
}

// 12 lies three levels below the network. Once that is collapsed the focus would rest on a row
// that cannot be seen, so it moves up and takes the selection along.
TEST_F(SubnetTreeTest, CollapsingMovesTheFocusUpToTheCollapsedNode)
{
    auto& t = Open();
    t.SelectNode(t.LocateNode(false, 12), false);
    PVirtualNode network = t.LocateNode(true, 1);
    t.collapse(t.Model().IndexFromNode(network));
    EXPECT_EQ(t.FocusedNode(), network);
    EXPECT_TRUE(t.IsNodeSelected(network));
}

TEST_F(SubnetTreeTest, FocusChangesAreReportedAndRememberedOutsideUpdates)
{
    session = test::ConnectSession(*s_db);
    tree = std::make_unique<TVirtualSubnetTree>();
    tree->SetTarnelDB(session.get());
    // Has to be set before activation, so that the first focus, which activation sets, is already
    // recorded.
    tree->EnableForwardBack = true;
    tree->SetActive(true);
    EXPECT_EQ(tree->FocusHistory(), QList<int64_t>({0})) << "a network starts the history with 0";
    QList<PVirtualNode> reported;
    QObject::connect(tree.get(), &TVirtualSubnetTree::FocusedAddressesChange, [&](PVirtualNode n) { reported << n; });
    PVirtualNode web = tree->LocateNode(false, 12);
    EXPECT_TRUE(reported.isEmpty()) << "locating moves no focus";
    tree->SelectNode(web, false);
    tree->SelectNode(web, false);
    ASSERT_EQ(reported.size(), 1) << "the same node again is no change";
    EXPECT_EQ(reported[0], web);
    tree->SelectNode(tree->LocateNode(true, 2), false);
    // Subnets are recorded by their id and networks by the negative id, except the starting entry,
    // which is 0.
    EXPECT_EQ(tree->FocusHistory(), QList<int64_t>({0, 12, -2}));
    // Inside an update bracket nothing is reported or recorded.
    tree->BeginUpdate();
    // The focus moves to 13 inside the update, and closing the update does not make up for it: the
    // counts below stay at two reports and three history entries.
    tree->SelectNode(tree->FindNodeByID(nullptr, 13), false);
    tree->EndUpdate();
    EXPECT_EQ(reported.size(), 2);
    EXPECT_EQ(tree->FocusHistory().size(), 3);
}

TEST_F(SubnetTreeTest, TheModelPassesTheItemModelTesterWhileLoading)
{
    auto& t = Open();
    // The tester listens to the model's signals and stops the program at the first breach of Qt's
    // model rules. The steps below therefore need no checks of their own; they take the model
    // through loading, partial and full refresh, filtering, emptying and filling again.
    QAbstractItemModelTester tester(&t.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    t.LocateNode(false, 12);
    t.LocateNode(false, 30);
    t.RefreshNode(t.FindNodeByID(nullptr, 10));
    t.RefreshNode(nullptr);
    t.SetVisibleObjects(voSubnetsWithIPs);
    // Takes all the rows out and reads them in again while the tester watches.
    t.SetActive(false);
    t.SetActive(true);
    t.LocateNode(false, 22);
}

TEST_F(SubnetTreeTest, LayoutIsStoredInTheUserSettingsAndRestored)
{
    auto& t = Open();
    // The first flag makes deactivation write the layout, the second makes activation read it. The
    // round trip below needs both.
    t.SaveSettingsToDatabase = true;
    t.RestoreTreeFromDatabase = true;
    t.SelectNode(t.LocateNode(false, 12), true);
    t.setColumnWidth(1, 140);
    // moveSection works with places on the screen, while 6 is the column's fixed number, so its
    // present place is looked up first. The column ends up second.
    t.header()->moveSection(t.header()->visualIndex(6), 1);
    QStringList statuses;
    QObject::connect(&t, &TVirtualSubnetTree::StatusText, [&](const QString& s) { statuses << s; });
    t.SetActive(false);
    EXPECT_EQ(t.Model().rowCount(), 0);
    EXPECT_EQ(statuses, QStringList({"Saving Subnet Browser Structure", ""}));
    TXMLSubConfig* settings = session->GetUserSettings();
    ASSERT_NE(settings, nullptr);
    // The three open nodes are network 1, group 10 and subnet 11, the way down to 12. They are
    // stored from the top, with the network as -1, so that parents are opened before their
    // children on the way back.
    EXPECT_EQ(settings->ReadInteger("EXPANDED_SUBNETS", "Count", -1), 3);
    EXPECT_EQ(settings->ReadInteger("EXPANDED_SUBNETS", "ID-0", 0), -1);
    EXPECT_EQ(settings->ReadInteger("EXPANDED_SUBNETS", "FocusedID", 0), 12);
    EXPECT_EQ(settings->ReadString("CLIENT_SUBNET_BROWSER_SETTINGS", "TEXT_6", ""), "Child Count");

    // Width and order are changed away from the saved values. Otherwise the checks after
    // activation would pass even if nothing were restored.
    t.setColumnWidth(1, 70);
    t.header()->moveSection(1, 6);
    statuses.clear();
    QSignalSpy focused(&t, &TVirtualSubnetTree::FocusedAddressesChange);
    t.SetActive(true);
    EXPECT_TRUE(t.IsNodeExpanded(t.FindNodeByID(nullptr, 11)));
    EXPECT_EQ(t.FocusedNode(), t.FindNodeByID(nullptr, 12));
    ASSERT_GE(focused.count(), 1);
    EXPECT_EQ(focused.constLast().at(0).value<PVirtualNode>(), t.FocusedNode());
    EXPECT_EQ(t.columnWidth(1), 140);
    EXPECT_EQ(t.header()->visualIndex(6), 1);
    // The percentage counts the nodes already done out of three: 0, then 1/3 as 33, then 2/3 as
    // 67. The empty text at the end clears the status line.
    EXPECT_EQ(statuses, QStringList({"Loading Subnet Browser structure (0% complete)",
                                     "Loading Subnet Browser structure (33% complete)",
                                     "Loading Subnet Browser structure (67% complete)", ""}));
}

TEST_F(SubnetTreeTest, RestoringIdsThatNoLongerExistExpandsNothing)
{
    // The settings are written before the tree exists, because they are read during activation.
    session = test::ConnectSession(*s_db);
    TXMLSubConfig* settings = session->GetUserSettings();
    ASSERT_NE(settings, nullptr);
    settings->WriteInteger("EXPANDED_SUBNETS", "Count", 2);
    // Neither 777 as a subnet nor -55 as a network is in the database. The focus id 0 names no
    // node.
    settings->WriteInteger("EXPANDED_SUBNETS", "ID-0", 777);
    settings->WriteInteger("EXPANDED_SUBNETS", "ID-1", -55);
    settings->WriteInteger("EXPANDED_SUBNETS", "FocusedID", 0);
    tree = std::make_unique<TVirtualSubnetTree>();
    tree->SetTarnelDB(session.get());
    tree->RestoreTreeFromDatabase = true;
    QList<PVirtualNode> reported;
    QObject::connect(tree.get(), &TVirtualSubnetTree::FocusedAddressesChange, [&](PVirtualNode n) { reported << n; });
    tree->SetActive(true);
    EXPECT_FALSE(tree->IsNodeExpanded(tree->LocateNode(true, 1)));
    ASSERT_FALSE(reported.isEmpty());
    // The final report carries a null node, so a listener has to be ready for one and clears what
    // it showed.
    EXPECT_EQ(reported.constLast(), nullptr);
}

TEST_F(SubnetTreeTest, VisibleColumnsShowTheHeaderOnlyWithDetailColumns)
{
    TVirtualSubnetTree t;
    // The subnet column cannot be switched off, so an empty set turns into vcSubnet. With that
    // column alone the header has nothing to tell and is hidden.
    t.SetVisibleColumns(0);
    EXPECT_EQ(t.VisibleColumns(), TVSTVisibleColumns(vcSubnet));
    EXPECT_TRUE(t.header()->isHidden());
    t.SetVisibleColumns(vcSubnet | vcChildCount);
    EXPECT_FALSE(t.header()->isHidden());
    // Columns 1 to 5 were not asked for and have to be hidden, while column 6, the child count, is
    // shown.
    for (int column = 1; column < 6; ++column)
        EXPECT_TRUE(t.isColumnHidden(column)) << column;
    EXPECT_FALSE(t.isColumnHidden(0));
    EXPECT_FALSE(t.isColumnHidden(6));
}

TEST_F(SubnetTreeTest, DisconnectingEmptiesTheTree)
{
    auto& t = Open();
    t.LocateNode(false, 12);
    // The tree is not told directly. It has to notice that its session has gone, let go of its
    // rows and do so without a warning.
    session->Disconnect();
    EXPECT_FALSE(t.Active());
    EXPECT_EQ(t.Model().rowCount(), 0);
    EXPECT_TRUE(env.warnings.isEmpty());
}

TEST_F(SubnetTreeTest, ALostConnectionStopsLoadingWithoutAnErrorOnEveryRepaint)
{
    auto& t = Open();
    t.show();
    // The network is still collapsed, so its subnets have not been read and the expansion below
    // has to go to the database.
    const QPersistentModelIndex network = t.Model().IndexFromNode(t.LocateNode(true, 1));
    // The connection goes away underneath the session.
    session->GetConnectionPool()->CloseAllConnections();
    ASSERT_FALSE(session->GetConnected());
    // The first attempt to read meets the closed connection. The tree then deactivates itself, so
    // the repaint after it finds no rows that would ask again.
    t.expand(network);
    t.viewport()->repaint();
    QApplication::processEvents();
    EXPECT_FALSE(t.Active());
    EXPECT_EQ(t.Model().rowCount(), 0);
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    // Loading that the view triggers by itself ends quietly, but a direct call throws, so its
    // caller learns of the failure.
    EXPECT_THROW(t.RefreshNode(nullptr), Exception) << "a refresh asked for outright still says what is wrong";
}

TEST_F(SubnetTreeTest, ExpandingWithoutAConnectionReadsNothingAndReportsTheLoss)
{
    session = test::ConnectSession(*s_db);
    // The model runs here without a view, so what it reports through its two callbacks can be told
    // apart from what the tree makes of it.
    TSubnetTreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.SetSession(session.get());
    int lost = 0, errors = 0;
    model.OnConnectionLost = [&] { ++lost; };
    model.OnLoadError = [&](const std::exception&) { ++errors; };
    // Reads the networks. Their subnets are left unread, so the first network can still fetch
    // more.
    model.LoadNode(nullptr, true);
    const QModelIndex network = model.index(0, 0);
    ASSERT_TRUE(model.canFetchMore(network));
    session->Disconnect(); // the model alone is not told
    model.fetchMore(network);
    // A lost connection is reported through its own callback, once, and does not count as a load
    // error as well.
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(model.canFetchMore(network)) << "no second attempt on the next repaint";
    // The network gives up its claim to have children, so a view stops offering to expand it,
    // while its own text, already read, stays available.
    EXPECT_FALSE(model.hasChildren(network));
    EXPECT_EQ(model.data(network).toString(), "Head office");
}

} // namespace
