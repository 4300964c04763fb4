/*
 * Shows the networks and subnets of a database session as a tree view over TSubnetTreeModel, which
 * loads the children of a node when they are needed. SetActive loads the top level and restores
 * the stored layout; Deactivate stores the layout and drops the nodes, also when the session
 * reports that it is disconnecting. A drop changes the database through the edit component and
 * then queues a refresh, which runs from the event loop in ProcessPendingRefresh and rebuilds the
 * affected nodes. Nodes are replaced on reload, so selection, expansion, focus and history are
 * carried across by ID and not by pointer. Update brackets stop painting and focus reports while
 * such work is under way, and the focus is then reported once at the end.
 */
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Database.Edit.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.SubnetTreeDelegate.h"
#include "Tarnel.XML.Config.h"

#include <QApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QTimer>
#include <cmath>
#include <utility>

namespace tarnel {

namespace {

// Saving and loading share these section names in the user's settings.
const QString kExpandedSection = QStringLiteral("EXPANDED_SUBNETS");
const QString kColumnSection = QStringLiteral("CLIENT_SUBNET_BROWSER_SETTINGS");

// Opens an update bracket of the tree for the life of the guard.
class UpdateBracket {
public:
    // Brackets nest through the counter in the tree, and the destructor closes this one on a
    // return or an exception alike.
    explicit UpdateBracket(TVirtualSubnetTree& tree) : m_tree(tree) { m_tree.BeginUpdate(); }
    ~UpdateBracket() { m_tree.EndUpdate(); }
    UpdateBracket(const UpdateBracket&) = delete;
    UpdateBracket& operator=(const UpdateBracket&) = delete;

private:
    TVirtualSubnetTree& m_tree;
};

// The status texts of a stored-layout operation end with an empty one, whatever way it ends.
class StatusReset {
public:
    explicit StatusReset(std::function<void()> reset) : m_reset(std::move(reset)) {}
    ~StatusReset() { m_reset(); }
    StatusReset(const StatusReset&) = delete;
    StatusReset& operator=(const StatusReset&) = delete;

private:
    std::function<void()> m_reset;
};

} // namespace

TVirtualSubnetTree::TVirtualSubnetTree(QWidget* parent)
    : QTreeView(parent), m_model(std::make_unique<TSubnetTreeModel>()),
      m_dataComponent(std::make_unique<TTarnelDBDataComponent>())
{
    setModel(m_model.get());
    // The delegate has the tree as its parent and is deleted with it.
    setItemDelegate(new TSubnetTreeDelegate(this));
    // Several rows can be picked, but selectionChanged narrows the pick to rows under one parent.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setUniformRowHeights(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    m_model->DragEnabled = true;
    CreateDefaultColumns();

    m_model->OnLoadError = [this](const std::exception& e) { ShowRoutedError(this, e); };
    m_model->OnConnectionLost = [this] {
        // Not inside the view's own expansion: the model is reset once that has returned.
        QTimer::singleShot(0, this, [this] { Deactivate(false); });
    };
    // The view keeps the hidden state of rows itself, so newly inserted rows must be given theirs
    // from the nodes.
    connect(m_model.get(), &QAbstractItemModel::rowsInserted, this, &TVirtualSubnetTree::ApplyRowVisibility);
    connect(m_model.get(), &TSubnetTreeModel::VisibilityChanged, this, &TVirtualSubnetTree::ApplyAllRowVisibility);
    connect(this, &QTreeView::collapsed, this, &TVirtualSubnetTree::NodeCollapsed);
    // An expansion by the user loads the children here; ExpandNode loads them itself beforehand.
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (m_model->canFetchMore(index))
            m_model->fetchMore(index);
    });

    // Before the disconnection the layout can still be written, so it is saved then. Afterwards
    // the nodes are just dropped, which does nothing if the first event has already deactivated
    // the tree.
    m_dataComponent->OnTarnelDBEvent = [this](TTarnelDBDataComponent*, TTarnelDB*, TTarnelDBNotificationEvent event) {
        if (event == TTarnelDBNotificationEvent::tdeBeforeDisconnection)
            RouteErrors(this, [&] { Deactivate(SaveSettingsToDatabase); });
        else if (event == TTarnelDBNotificationEvent::tdeAfterDisconnection)
            Deactivate(false);
    };
}

TVirtualSubnetTree::~TVirtualSubnetTree()
{
    // Nothing the teardown does is news to anyone.
    blockSignals(true);
    // The handler captures this tree, so it is removed before the session is detached and no event
    // can reach a half-destroyed object.
    m_dataComponent->OnTarnelDBEvent = nullptr;
    m_dataComponent->SetTarnelDB(nullptr);
    // The view lets go of the model here because the member that owns the model is destroyed
    // before the QTreeView base.
    setModel(nullptr);
}

// --- properties ----------------------------------------------------------------------------------------------

void TVirtualSubnetTree::SetTarnelDB(TTarnelDB* value)
{
    // Runs while m_session still points to the old session, since saving the layout needs its user
    // settings.
    if (!value)
        SetActive(false);
    m_session = value;
    m_model->SetSession(value);
    m_dataComponent->SetTarnelDB(value);
    // An edit component that already has a session keeps it; one without takes over that of the
    // tree.
    if (TTarnelDBEdit* edit = TarnelDBEdit(); edit && value && !edit->GetTarnelDB())
        edit->SetTarnelDB(value);
}

TTarnelDBEdit* TVirtualSubnetTree::TarnelDBEdit() const
{
    return static_cast<TTarnelDBEdit*>(m_dbEdit.data());
}

void TVirtualSubnetTree::SetTarnelDBEdit(TTarnelDBEdit* value)
{
    m_dbEdit = value;
    if (value && m_session && !value->GetTarnelDB())
        value->SetTarnelDB(m_session);
}

TTarnelDBEdit& TVirtualSubnetTree::RequireDBEdit() const
{
    if (!TarnelDBEdit())
        throw ETarnelError(QStringLiteral("You must assign the TarnelDBEdit property to carry out this function."));
    return *TarnelDBEdit();
}

// --- dragging and moving -------------------------------------------------------------------------------------

bool TVirtualSubnetTree::DoBeforeDrag(PVirtualNode node, Qt::MouseButtons buttons) const
{
    // Networks are at level 0 and stay where they are, and a drag with the right button is
    // refused.
    if (!node || (buttons & Qt::RightButton) || node->Level() == 0)
        return false;
    // Only root subnets and groups move; a child subnet stays with its parent.
    const PVirtualNode parent = node->Parent;
    // The parent may be a network or a node that is not an address, which is what a group is here.
    if (parent->Level() != 0 && parent->IsAddress)
        return false;
    // Without a handler no drag starts.
    return OnDragAllowed && OnDragAllowed(node);
}

bool TVirtualSubnetTree::DoDragOver(PVirtualNode target, bool fromSubnetTree) const
{
    const QList<PVirtualNode> selected = SelectedNodes();
    // Never below a node that is itself being moved.
    for (PVirtualNode n = target; n; n = n->Parent)
        if (selected.contains(n))
            return false;
    // A drop is accepted here if the target is in the same network, is not an address and is not
    // already the parent of the moved nodes. The first selected node can speak for all of them
    // because the selection has one parent. Any other case is left to OnDragOver, and without a
    // handler it is refused.
    if (fromSubnetTree && !selected.isEmpty() && target && target != selected.front()
        && target != selected.front()->Parent
        && target->Data.AutonomousNetworkID == selected.front()->Data.AutonomousNetworkID && !target->IsAddress)
        return true;
    return OnDragOver && OnDragOver(target);
}

void TVirtualSubnetTree::MoveSelectedNodes(PVirtualNode target, bool fromClipboard)
{
    Q_UNUSED(fromClipboard); // no cut and paste in these programs: the selection is what moves
    const QList<PVirtualNode> nodes = SelectedNodes();
    if (nodes.isEmpty() || !target)
        return;
    // Read before the move, because this node loses children and must be refreshed as well.
    PVirtualNode oldParent = nodes.front()->Parent;
    const int64_t newParentID = target->Data.SubnetID;
    TInt64List ids;
    for (PVirtualNode n : nodes)
        ids.Add(n->Data.SubnetID);
    const int64_t firstID = ids.Items(0).Value();
    // When the move is not carried out, neither the view nor the refresh queue is touched.
    if (!RequireDBEdit().MoveItems(ids, newParentID))
        return;
    // There is no EndUpdate in this method: the last argument of PostFocusRequest makes
    // ProcessPendingRefresh close the bracket once the moved nodes are shown in their new place.
    BeginUpdate();
    QueueRefresh(target);
    if (oldParent != m_model->Root())
        QueueRefresh(oldParent);
    PostFocusRequest(firstID, true, true);
    ExpandNode(target);
}

bool TVirtualSubnetTree::AcceptsDrop(QDropEvent* event) const
{
    const QMimeData* data = event->mimeData();
    // The tree's own data, from this or another subnet tree (a drag from elsewhere carries no such data).
    const bool fromSubnetTree = data && data->hasFormat(QString::fromLatin1(kSubnetNodesMimeType))
                                && (!event->source() || qobject_cast<TVirtualSubnetTree*>(event->source()));
    const PVirtualNode target = m_model->NodeFromIndex(indexAt(event->position().toPoint()));
    return target && DoDragOver(target, fromSubnetTree);
}

void TVirtualSubnetTree::startDrag(Qt::DropActions supportedActions)
{
    // The focused node is the one tested, together with the buttons held at this moment.
    if (!DoBeforeDrag(FocusedNode(), QApplication::mouseButtons()))
        return;
    QTreeView::startDrag(supportedActions);
}

void TVirtualSubnetTree::dragEnterEvent(QDragEnterEvent* event)
{
    // Entering checks the data format alone; whether a given node can take the drop is decided on
    // each move.
    if (event->mimeData() && event->mimeData()->hasFormat(QString::fromLatin1(kSubnetNodesMimeType)))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TVirtualSubnetTree::dragMoveEvent(QDragMoveEvent* event)
{
    if (AcceptsDrop(event)) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TVirtualSubnetTree::dropEvent(QDropEvent* event)
{
    // Tested again at the drop, since the position and the nodes decide and no earlier answer is
    // kept.
    if (!AcceptsDrop(event)) {
        event->ignore();
        return;
    }
    const PVirtualNode target = m_model->NodeFromIndex(indexAt(event->position().toPoint()));
    event->setDropAction(Qt::MoveAction);
    event->accept();
    // The model is not asked to move rows: the database moves, and the deferred refresh shows it.
    if (RouteErrors(this, [&] { MoveSelectedNodes(target, false); }) && OnDragDrop)
        OnDragDrop(target);
}

void TVirtualSubnetTree::SetVisibleObjects(TVisibleObjects value)
{
    // A change of visibility can hide or show rows all over the tree, so painting waits until all
    // are done.
    UpdateBracket bracket(*this);
    m_model->SetVisibleObjects(value);
}

void TVirtualSubnetTree::SetVisibleColumns(TVSTVisibleColumns value)
{
    UpdateBracket bracket(*this);
    // A value without any known column bit falls back to the subnet column, so the view cannot end
    // up without columns.
    if ((value & kAllVisibleColumns) == 0)
        value = vcSubnet;
    m_visibleColumns = value & kAllVisibleColumns;
    // With the subnet column alone there is nothing to tell apart and the header is hidden.
    header()->setVisible(m_visibleColumns != vcSubnet);
    // Bit n stands for column n, so 1u << 2 controls column 2. Column 0 is not in the loop and is
    // left visible.
    for (int column = 1; column < TSubnetTreeModel::kColumnCount; ++column)
        setColumnHidden(column, !(m_visibleColumns & (1u << column)));
}

void TVirtualSubnetTree::SetShowObjectID(bool value)
{
    m_model->ShowObjectID = value;
    viewport()->update();
}

void TVirtualSubnetTree::SetSubnetFontSettings(const TSubnetFontSettings& value)
{
    m_model->FontSettings = value;
    viewport()->update();
}

void TVirtualSubnetTree::CreateDefaultColumns()
{
    // Both arrays are indexed by column, so a new column needs an entry in each.
    static const int kWidths[] = {300, 70, 100, 100, 102, 100, 100};
    // The designed pixel widths were made for another desktop's fonts: a column is never narrower than its
    // caption or than the longest IPv4 text it shows.
    static const char* const kSamples[] = {"",
                                           "255.255.255.255 [32]",
                                           "255.255.255.255",
                                           "255.255.255.255",
                                           "255.255.255.255",
                                           "9999/65534 [100%]",
                                           "9999/9999"};
    const QFontMetrics header(this->header()->font());
    // The samples are measured in bold, so that cells drawn in bold also fit.
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics cell(bold);
    for (int column = 0; column < TSubnetTreeModel::kColumnCount; ++column) {
        const int caption = header.horizontalAdvance(m_model->headerData(column, Qt::Horizontal).toString()) + 16;
        const int sample = cell.horizontalAdvance(QLatin1String(kSamples[column])) + 12;
        // The largest of the three wins: with a designed width of 100, a caption of 90 + 16 and a
        // sample of 120 + 12, the column becomes 132 wide.
        setColumnWidth(column, std::max({kWidths[column], caption, sample}));
    }
    SetVisibleColumns(kAllVisibleColumns);
}

void TVirtualSubnetTree::BeginUpdate()
{
    // Painting stops at the outermost call only. While the count is above zero, currentChanged
    // also holds back focus reports and history entries.
    if (m_updateCount++ == 0)
        setUpdatesEnabled(false);
}

void TVirtualSubnetTree::EndUpdate()
{
    // A call without an open bracket is ignored, so the count does not go below zero.
    if (m_updateCount > 0 && --m_updateCount == 0) {
        setUpdatesEnabled(true);
        viewport()->update();
    }
}

// --- activation ----------------------------------------------------------------------------------------------

void TVirtualSubnetTree::SetActive(bool value)
{
    if (value == m_active)
        return;
    if (!value) {
        Deactivate(SaveSettingsToDatabase);
        return;
    }
    // These checks stand outside the try block because nothing has been loaded yet that would need
    // undoing.
    if (!m_session)
        throw EVirtualSubnetTreeError(QStringLiteral("TarnelDB property must be assigned before opening."));
    if (!m_session->GetConnected() && !m_session->Connect(QString()))
        throw EAbort();
    // Keeps the focus changes made during loading and restoring out of the forward and back
    // history.
    m_activating = true;
    try {
        m_model->LoadNode(nullptr, true);
        if (CheckForNoPrivs && m_model->Root()->Children.empty()) {
            // The name is read before the session is closed, as the message needs it. m_active is
            // still false, so the events of this disconnection find nothing to deactivate.
            const QString user = m_session->GetUserName();
            m_session->Disconnect();
            throw ETarnelError(QStringLiteral("\"%1\" does not have any privileges assigned for this database. "
                                              "Please contact your Tarnel database administrator.")
                                   .arg(user));
        }
        m_active = true;
        SelectNode(m_model->Root()->Children.empty() ? nullptr : m_model->Root()->Children.front().get(), false);
        // Comes after the top level is loaded, because expansion starts from the nodes found
        // there.
        if (RestoreTreeFromDatabase)
            RestoreExpandedState();
        if (SaveSettingsToDatabase)
            LoadColumnSettings();
        m_history.clear();
        m_historyPos = -1;
        if (EnableForwardBack && FocusedNode()) {
            m_history << FocusedNode()->Data.SubnetID;
            m_historyPos = 0;
        }
    } catch (...) {
        // A failure anywhere in the activation leaves the tree inactive and empty, and the caller
        // gets the original exception.
        m_activating = false;
        m_active = false;
        m_model->Clear();
        throw;
    }
    m_activating = false;
}

void TVirtualSubnetTree::Deactivate(bool saveLayout)
{
    if (!m_active)
        return;
    // A failure to save is held back until the nodes are gone and is thrown again at the end.
    std::exception_ptr error;
    if (saveLayout) {
        try {
            SaveExpandedState();
            SaveColumnSettings();
        } catch (...) {
            error = std::current_exception();
        }
    }
    // The nodes go whatever happened to the layout: nothing may be read from a closing connection.
    m_active = false;
    // This pointer would outlive its node once the model is cleared, so it is reset first.
    m_lastFocused = nullptr;
    m_model->Clear();
    if (error)
        std::rethrow_exception(error);
}

void TVirtualSubnetTree::CheckConnected() const
{
    // An inactive tree passes this check; callers that need the session itself must test it as
    // well.
    if (m_active && (!m_session || !m_session->GetConnected()))
        throw EVirtualSubnetTreeError(QStringLiteral("Not connected to a database."));
}

const TNodeObject& TVirtualSubnetTree::GetNodeValue(PVirtualNode node) const
{
    CheckConnected();
    if (!node || node == m_model->Root())
        throw ETarnelError(QStringLiteral("No data found for node in GetNodeValue"));
    return node->Data;
}

// --- nodes ---------------------------------------------------------------------------------------------------

int64_t TVirtualSubnetTree::NodeID(PVirtualNode node)
{
    if (!node)
        return 0;
    // Networks and subnets share one number range by sign: network 7 is -7 and subnet 7 is 7. Zero
    // stands for no node.
    return node->Level() == 0 ? -node->Data.AutonomousNetworkID : node->Data.SubnetID;
}

template <typename F> void TVirtualSubnetTree::ForEachNode(PVirtualNode from, F&& f) const
{
    // Visits a node before its children and stops altogether as soon as f returns false. The child
    // lists must not change during the walk, so f may not load or delete nodes; RefreshNode has
    // its own walk for that.
    std::function<bool(TSubnetNode&)> walk = [&](TSubnetNode& n) {
        for (auto& c : n.Children) {
            if (!f(c.get()) || !walk(*c))
                return false;
        }
        return true;
    };
    // The starting node is not passed to f, just what lies below it.
    walk(from ? *from : *m_model->Root());
}

PVirtualNode TVirtualSubnetTree::FindNodeByID(PVirtualNode, int64_t id) const
{
    if (id == 0)
        return nullptr;
    PVirtualNode found = nullptr;
    // Looks at loaded nodes only. For a negative ID the network is found before its subnets,
    // although they carry the same network number, because a parent is visited before its
    // children.
    ForEachNode(nullptr, [&](PVirtualNode n) {
        if ((id > 0 && n->Data.SubnetID == id) || (id < 0 && n->Data.AutonomousNetworkID == -id))
            found = n;
        return found == nullptr;
    });
    return found;
}

bool TVirtualSubnetTree::IsNodeExpanded(PVirtualNode node) const
{
    return node && isExpanded(m_model->IndexFromNode(node));
}

bool TVirtualSubnetTree::IsNodeSelected(PVirtualNode node) const
{
    return node && selectionModel()->isSelected(m_model->IndexFromNode(node));
}

void TVirtualSubnetTree::ExpandNode(PVirtualNode node)
{
    if (!node)
        return;
    // Loading comes first so that the view finds children to show when it expands the row.
    m_model->LoadNode(node, false);
    expand(m_model->IndexFromNode(node));
}

void TVirtualSubnetTree::SelectNode(PVirtualNode node, bool scrollIntoView)
{
    if (!node)
        return;
    const QModelIndex index = m_model->IndexFromNode(node);
    clearSelection();
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (scrollIntoView)
        scrollTo(index, QAbstractItemView::EnsureVisible);
}

QList<PVirtualNode> TVirtualSubnetTree::SelectedNodes() const
{
    // The result is in tree order, not in the order of picking, so its front is the topmost
    // selected node.
    QList<PVirtualNode> nodes;
    ForEachNode(nullptr, [&](PVirtualNode n) {
        if (IsNodeSelected(n))
            nodes << n;
        return true;
    });
    return nodes;
}

PVirtualNode TVirtualSubnetTree::LocateNode(bool isNetwork, int64_t id)
{
    auto topNode = [&](int64_t networkID) -> PVirtualNode {
        for (auto& n : m_model->Root()->Children)
            if (n->Data.AutonomousNetworkID == networkID)
                return n.get();
        return nullptr;
    };
    if (isNetwork)
        return topNode(id);
    CheckConnected();
    // CheckConnected lets an inactive tree through, so the session is tested here before it is
    // used.
    if (!m_session || !m_session->GetConnected())
        return nullptr;
    TBaseDBConnection* connection = m_session->GetConnection();
    // SYSDBA reads the table itself, other users a view.
    const QString table = m_session->IsSYSDBA() ? QStringLiteral("SUBNETS") : QStringLiteral("V_SUBNETS_USER");
    connection->OpenQuery(
        QStringLiteral("SELECT \"AUTONOMOUS_NETWORK_ID\" FROM \"%1\" WHERE \"SUBNET_ID\"=%2").arg(table).arg(id));
    if (connection->GetDataSet().eof())
        return nullptr;
    const int64_t networkID = connection->GetDataSet().field(0).toInt64();
    PVirtualNode node = topNode(networkID);
    if (!node)
        return nullptr;
    // The subnets of the network must be loaded before the search can go down through them.
    ExpandNode(node);

    // Starts with the subnet itself, followed by its ancestors. For subnet 30 under 20 under 10 it
    // holds 30, 20, 10 and is read from the end, so 10 is looked for first.
    QList<int64_t> chain{id};
    connection->OpenQuery(QStringLiteral("SELECT * FROM P_GET_PARENT_IDS(%1)").arg(id));
    for (auto& ds = connection->GetDataSet(); !ds.eof(); ds.next())
        chain << ds.fieldByName(QStringLiteral("ID")).toInt64();

    // From the top-most ancestor down; an ancestor missing from the user's view is skipped and the search stays
    // in the same sibling list.
    PVirtualNode siblingsOf = node;
    for (qsizetype i = chain.size() - 1; i >= 0; --i) {
        PVirtualNode found = nullptr;
        for (auto& c : siblingsOf->Children)
            if (c->Data.SubnetID == chain[i]) {
                found = c.get();
                break;
            }
        if (!found)
            continue;
        // The subnet itself is returned without being expanded.
        if (chain[i] == id)
            return found;
        ExpandNode(found);
        siblingsOf = found;
    }
    return nullptr;
}

void TVirtualSubnetTree::RefreshNode(PVirtualNode node)
{
    CheckConnected();
    // The invisible root and null both mean the whole tree.
    if (node == m_model->Root())
        node = nullptr;
    const bool wholeTree = node == nullptr;
    {
        THourGlassGuard hourGlass;
        UpdateBracket bracket(*this);
        // Kept as an ID because the focused node may be deleted and made again below, and because
        // collapsing a row can move the focus.
        const int64_t focusedID = NodeID(FocusedNode());

        // The nodes a refresh covers: start and its subtree, then the following siblings with theirs; the next
        // sibling of a network is taken only when the whole tree is refreshed.
        auto walk = [&](PVirtualNode start, const std::function<void(PVirtualNode)>& visit) {
            std::function<void(PVirtualNode)> subtree = [&](PVirtualNode n) {
                visit(n);
                // The children may change during the visit, so each is looked up again by position.
                for (size_t i = 0; i < n->Children.size(); ++i)
                    subtree(n->Children[i].get());
            };
            if (!start)
                return;
            // For the third of five subnets the walk covers rows 2, 3 and 4 with all below them,
            // but not rows 0 and 1. A single network is walked alone.
            PVirtualNode parent = start->Parent;
            const bool topLevel = parent == m_model->Root();
            if (topLevel && !wholeTree) {
                subtree(start);
                return;
            }
            for (size_t i = size_t(std::max(0, start->Row())); i < parent->Children.size(); ++i)
                subtree(parent->Children[i].get());
        };
        // Evaluated again for the second walk, since reloading the whole tree replaces the nodes
        // that the first walk started from.
        auto first = [&]() -> PVirtualNode {
            if (node)
                return IsValidNode(node) ? node : nullptr;
            return m_model->Root()->Children.empty() ? nullptr : m_model->Root()->Children.front().get();
        };

        // The first walk only takes notes; the second rebuilds and uses them up.
        QList<int64_t> expandedIDs, selectedIDs;
        walk(first(), [&](PVirtualNode n) {
            if (IsNodeExpanded(n))
                expandedIDs << NodeID(n);
            if (IsNodeSelected(n))
                selectedIDs << NodeID(n);
        });
        if (wholeTree)
            m_model->LoadNode(nullptr, true);
        walk(first(), [&](PVirtualNode n) {
            const int64_t id = NodeID(n);
            // A node that was open is emptied and loaded afresh. The walk then goes on into the
            // new children, so nested levels open again one after the other. Each ID is removed
            // when used, which keeps a node from being rebuilt twice.
            if (expandedIDs.removeOne(id)) {
                collapse(m_model->IndexFromNode(n));
                m_model->DeleteChildren(n);
                ExpandNode(n);
            }
            if (selectedIDs.removeOne(id))
                selectionModel()->select(m_model->IndexFromNode(n),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
        });

        PVirtualNode focus = nullptr;
        // A network is found among the top nodes without a query. A subnet goes through
        // LocateNode, which may expand nodes on the way to it.
        if (focusedID < 0) {
            for (auto& n : m_model->Root()->Children)
                if (n->Data.AutonomousNetworkID == -focusedID) {
                    focus = n.get();
                    break;
                }
        } else if (focusedID > 0) {
            focus = LocateNode(false, focusedID);
        }
        if (focus) {
            const QModelIndex index = m_model->IndexFromNode(focus);
            // Select without clearing keeps the other rows that were just selected again.
            selectionModel()->setCurrentIndex(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            scrollTo(index, QAbstractItemView::EnsureVisible);
        }
    }
    // The bracket is closed by now. Changes inside it were not reported, so the final focus is
    // reported here once.
    m_lastFocused = FocusedNode();
    DoFocusedAddressesChange(FocusedNode());
}

void TVirtualSubnetTree::QueueRefresh(PVirtualNode node)
{
    // Nothing runs yet: the queue is worked off when PostFocusRequest posts the refresh.
    m_refreshQueue << node;
}

void TVirtualSubnetTree::PostFocusRequest(int64_t id, bool notifyFocus, bool closesUpdate)
{
    // Of several requests before the refresh runs, the last ID counts, while the two flags add up
    // so that an earlier wish is not lost.
    m_focusRequest = id;
    m_notifyFocus = m_notifyFocus || notifyFocus;
    m_refreshClosesUpdate = m_refreshClosesUpdate || closesUpdate;
    // One posted call serves all requests made until it runs.
    if (m_refreshPosted)
        return;
    m_refreshPosted = true;
    // The queued call runs after the current event has been handled, so nodes are not deleted
    // under a drop still in progress. No caller is left to catch an exception then, so it goes
    // through RouteErrors.
    QMetaObject::invokeMethod(
        this, [this] { RouteErrors(this, [&] { ProcessPendingRefresh(); }); }, Qt::QueuedConnection);
}

void TVirtualSubnetTree::ProcessPendingRefresh()
{
    // Cleared first, so that a request made during the processing posts a call of its own.
    m_refreshPosted = false;
    const bool closeUpdate = std::exchange(m_refreshClosesUpdate, false);
    // The queue is emptied before any work, so nodes queued meanwhile belong to the next run and
    // do not disturb this loop.
    const QList<PVirtualNode> queue = std::exchange(m_refreshQueue, {});
    try {
        // A node may have gone with an earlier refresh (a parent and its child both queued): each is checked.
        for (PVirtualNode node : queue)
            if (IsValidNode(node))
                RefreshNode(node);
        if (m_focusRequest != 0) {
            // The sign tells networks from subnets as in NodeID: -7 looks for network 7 and 7 for
            // subnet 7.
            PVirtualNode node = LocateNode(m_focusRequest < 0, m_focusRequest < 0 ? -m_focusRequest : m_focusRequest);
            if (node) {
                const QModelIndex index = m_model->IndexFromNode(node);
                selectionModel()->setCurrentIndex(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
                scrollTo(index, QAbstractItemView::EnsureVisible);
            }
        }
        // Needed because currentChanged reports nothing while the bracket of the move is still
        // open.
        if (std::exchange(m_notifyFocus, false)) {
            m_lastFocused = FocusedNode();
            DoFocusedAddressesChange(FocusedNode());
        }
    } catch (...) {
        // The bracket must be closed on failure too, or the tree would stay frozen with its
        // painting switched off.
        m_notifyFocus = false;
        if (closeUpdate)
            EndUpdate();
        viewport()->update();
        throw;
    }
    if (closeUpdate)
        EndUpdate();
    viewport()->update();
    emit Refreshed();
}

// --- stored layout -------------------------------------------------------------------------------------------

void TVirtualSubnetTree::SaveExpandedState()
{
    TXMLSubConfig* settings = m_session ? m_session->GetUserSettings() : nullptr;
    if (!settings)
        return;
    emit StatusText(QStringLiteral("Saving Subnet Browser Structure"));
    StatusReset reset([this] { emit StatusText(QString()); });
    THourGlassGuard hourGlass;
    // Entries of a longer earlier list would otherwise remain behind the new ones.
    settings->EraseSection(kExpandedSection);
    // Nodes are numbered with parents before children, and restoring depends on this order. Three
    // open nodes give ID-0 to ID-2 and a Count of 3.
    int count = 0;
    ForEachNode(nullptr, [&](PVirtualNode n) {
        if (IsNodeExpanded(n))
            settings->WriteInteger(kExpandedSection, QStringLiteral("ID-%1").arg(count++), int32_t(NodeID(n)));
        return true;
    });
    settings->WriteInteger(kExpandedSection, QStringLiteral("Count"), count);
    if (PVirtualNode focused = FocusedNode())
        settings->WriteInteger(kExpandedSection, QStringLiteral("FocusedID"), int32_t(NodeID(focused)));
}

void TVirtualSubnetTree::RestoreExpandedState()
{
    TXMLSubConfig* settings = m_session ? m_session->GetUserSettings() : nullptr;
    if (!settings)
        return;
    PVirtualNode focus = nullptr;
    {
        StatusReset reset([this] { emit StatusText(QString()); });
        UpdateBracket bracket(*this);
        THourGlassGuard hourGlass;
        // Without a stored count the loop does not run and the tree stays as it was loaded.
        const int count = settings->ReadInteger(kExpandedSection, QStringLiteral("Count"), 0);
        for (int n = 0; n < count; ++n) {
            // With 1 of 8 nodes done the share is 12.5, which nearbyint turns into 12 in the
            // default rounding mode.
            emit StatusText(QStringLiteral("Loading Subnet Browser structure (%1% complete)")
                                .arg(static_cast<int64_t>(std::nearbyint(double(n) / count * 100.0))));
            const int id = settings->ReadInteger(kExpandedSection, QStringLiteral("ID-%1").arg(n), 0);
            // Each expansion loads the level in which later IDs are found. An ID that no longer
            // exists is passed over.
            if (PVirtualNode node = FindNodeByID(nullptr, id))
                ExpandNode(node);
        }
        // Without a stored focus the ID is 0, FindNodeByID returns null and SelectNode leaves the
        // selection alone.
        focus = FindNodeByID(nullptr, settings->ReadInteger(kExpandedSection, QStringLiteral("FocusedID"), 0));
        SelectNode(focus, true);
    }
    // Done after the bracket has closed, because the selection made inside it was not reported.
    m_lastFocused = FocusedNode();
    DoFocusedAddressesChange(focus);
}

void TVirtualSubnetTree::SaveColumnSettings()
{
    TXMLSubConfig* settings = m_session ? m_session->GetUserSettings() : nullptr;
    if (!settings)
        return;
    settings->EraseSection(kColumnSection);
    const int count = TSubnetTreeModel::kColumnCount;
    for (int i = 0; i < count; ++i) {
        // The caption is stored with each column and serves as its key on loading, so the
        // numbering of the columns may change in between.
        settings->WriteString(kColumnSection, QStringLiteral("TEXT_%1").arg(i),
                              m_model->headerData(i, Qt::Horizontal).toString());
        settings->WriteInteger(kColumnSection, QStringLiteral("WIDTH_%1").arg(i), columnWidth(i));
        // The place on screen is stored, which differs from i once the user has dragged columns.
        settings->WriteInteger(kColumnSection, QStringLiteral("INDEX_%1").arg(i), header()->visualIndex(i));
    }
    settings->WriteInteger(kColumnSection, QStringLiteral("COUNT"), count);
}

void TVirtualSubnetTree::LoadColumnSettings()
{
    TXMLSubConfig* settings = m_session ? m_session->GetUserSettings() : nullptr;
    if (!settings)
        return;
    const int count = settings->ReadInteger(kColumnSection, QStringLiteral("COUNT"), 0);
    for (int i = 0; i < count; ++i) {
        const QString caption = settings->ReadString(kColumnSection, QStringLiteral("TEXT_%1").arg(i), QString());
        int column = -1;
        for (int c = 0; c < TSubnetTreeModel::kColumnCount && column < 0; ++c)
            if (m_model->headerData(c, Qt::Horizontal).toString().compare(caption, Qt::CaseInsensitive) == 0)
                column = c;
        // A stored column whose caption matches none of the present ones is skipped.
        if (column < 0)
            continue;
        // The present width and position are the defaults, so a missing entry changes nothing.
        const int width = settings->ReadInteger(kColumnSection, QStringLiteral("WIDTH_%1").arg(i), columnWidth(column));
        const int position =
            settings->ReadInteger(kColumnSection, QStringLiteral("INDEX_%1").arg(i), header()->visualIndex(column));
        setColumnWidth(column, std::max(0, width));
        // A position outside the present columns is ignored and the column stays where it is.
        if (position >= 0 && position < TSubnetTreeModel::kColumnCount)
            header()->moveSection(header()->visualIndex(column), position);
    }
}

// --- selection and focus -------------------------------------------------------------------------------------

TIPList& TVirtualSubnetTree::GetSelectedItems()
{
    // The same list is filled again on each call, so a reference from an earlier call shows the
    // new contents.
    m_selection.Clear();
    m_selection.SetListType(0);
    const QList<PVirtualNode> nodes = SelectedNodes();
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const TNodeObject& d = nodes[i]->Data;
        m_selection.Add(d.Subnet, d.CIDRMask, d.SubnetID, d.AutonomousNetworkID);
        // The first node settles the type for the whole list, 1 for networks and 2 for subnets,
        // since all selected rows share a parent. With nothing selected it stays 0.
        if (i == 0)
            m_selection.SetListType(nodes[i]->Level() == 0 ? 1 : 2);
    }
    return m_selection;
}

void TVirtualSubnetTree::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    PVirtualNode node = m_model->NodeFromIndex(current);
    // The comparison avoids a second report for a node already announced, for example by a
    // refresh.
    if (node != m_lastFocused && m_updateCount == 0) {
        DoFocusedAddressesChange(node);
        if (node && EnableForwardBack && !m_activating) {
            // At the end of the history the node is appended. After going back it is inserted
            // behind the present position and the later entries stay: 5, 8, 9 at position 0
            // becomes 5, 12, 8, 9 for node 12, with position 1.
            if (m_historyPos < 0 || m_historyPos >= m_history.size() - 1)
                m_history << NodeID(node);
            else
                m_history.insert(m_historyPos + 1, NodeID(node));
            m_historyPos = int(m_history.indexOf(NodeID(node), m_historyPos + 1));
        }
    }
    // Updated even when nothing was reported, so that the next comparison is made with the real
    // focus.
    m_lastFocused = node;
    QTreeView::currentChanged(current, previous);
}

void TVirtualSubnetTree::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    // The deselection below calls this method again, and the flag makes that inner call return at
    // once.
    if (m_constraining || selected.isEmpty())
        return;
    // One level and one parent: the newest pick decides, anything under another parent is let go.
    const QModelIndex anchor = selected.indexes().constLast();
    const QModelIndex parent = anchor.parent();
    QItemSelection drop;
    // Picking a subnet of one network while a subnet of another is selected therefore drops the
    // earlier one.
    for (const QModelIndex& index : selectionModel()->selectedRows())
        if (index.parent() != parent)
            drop.select(index, index);
    if (drop.isEmpty())
        return;
    m_constraining = true;
    selectionModel()->select(drop, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    m_constraining = false;
}

void TVirtualSubnetTree::NodeCollapsed(const QModelIndex& index)
{
    PVirtualNode collapsed = m_model->NodeFromIndex(index);
    // Climbs from the focused node to see whether it lies below the collapsed one. If so, the
    // collapsed node takes the focus, which would otherwise rest on a row no longer shown.
    for (PVirtualNode n = FocusedNode(); n; n = n->Parent)
        if (n->Parent == collapsed && collapsed) {
            SelectNode(collapsed, false);
            return;
        }
}

void TVirtualSubnetTree::ApplyRowVisibility(const QModelIndex& parent, int first, int last)
{
    // Both ends of the range are included, as rowsInserted passes them.
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = m_model->index(row, 0, parent);
        // Most rows are visible and stay so: only changes are handed to the view, which keeps them in a list.
        if (PVirtualNode n = m_model->NodeFromIndex(index); n && isRowHidden(row, parent) == n->Visible)
            setRowHidden(row, parent, !n->Visible);
    }
}

void TVirtualSubnetTree::ApplyAllRowVisibility()
{
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        // Goes through the rows the model holds at present; those loaded later are handled through
        // rowsInserted.
        const int rows = m_model->rowCount(parent);
        if (rows > 0)
            ApplyRowVisibility(parent, 0, rows - 1);
        for (int row = 0; row < rows; ++row)
            walk(m_model->index(row, 0, parent));
    };
    walk(QModelIndex());
}

} // namespace tarnel
