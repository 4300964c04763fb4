// The browser of a product database's address space: a multi-column tree over TSubnetTreeModel that reads each
// level on first expansion, keeps the user's expanded nodes and column layout in the per-user settings, finds and
// refreshes nodes by id, and hands its selection (one level, one parent) out as an IP list.
#pragma once

#include "Tarnel.Lists.IP.h"
#include "Tarnel.UI.SubnetTreeModel.h"

#include <QList>
#include <QPointer>
#include <QTreeView>
#include <memory>

namespace tarnel {

class TTarnelDBEdit;

enum TVSTVisibleColumn : unsigned {
    vcSubnet = 1u << 0,
    vcSubnetMask = 1u << 1,
    vcLowAddress = 1u << 2,
    vcHighAddress = 1u << 3,
    vcBroadcastAddress = 1u << 4,
    vcAddressCount = 1u << 5,
    vcChildCount = 1u << 6,
};
using TVSTVisibleColumns = unsigned;
inline constexpr TVSTVisibleColumns kAllVisibleColumns = 0x7Fu;

class TVirtualSubnetTree : public QTreeView {
    Q_OBJECT
public:
    explicit TVirtualSubnetTree(QWidget* parent = nullptr);
    ~TVirtualSubnetTree() override;

    bool Active() const { return m_active; }
    // True loads the top level (connecting the session first when needed); false saves the layout when asked and
    // clears every node.
    void SetActive(bool value);
    TTarnelDB* TarnelDB() const { return m_session; }
    void SetTarnelDB(TTarnelDB* value);
    TSubnetTreeModel& Model() { return *m_model; }

    TVisibleObjects VisibleObjects() const { return m_model->VisibleObjects(); }
    void SetVisibleObjects(TVisibleObjects value);
    TVSTVisibleColumns VisibleColumns() const { return m_visibleColumns; }
    void SetVisibleColumns(TVSTVisibleColumns value);
    bool ShowAllForSYSDBA() const { return m_model->ShowAllForSYSDBA; }
    void SetShowAllForSYSDBA(bool value) { m_model->ShowAllForSYSDBA = value; }
    bool ShowObjectID() const { return m_model->ShowObjectID; }
    void SetShowObjectID(bool value);
    TSubnetFontSettings& SubnetFontSettings() { return m_model->FontSettings; }
    void SetSubnetFontSettings(const TSubnetFontSettings& value);

    bool CheckForNoPrivs = true;
    bool SaveSettingsToDatabase = false;
    bool RestoreTreeFromDatabase = false;
    bool EnableForwardBack = false;
    // Carried for hosts; no behaviour here.
    bool AutoTransactions = true;
    bool AllowPartialSubnets = false;
    QString StaticTextField;

    // Raises "Not connected to a database." while active without a connected session.
    void CheckConnected() const;
    const TNodeObject& GetNodeValue(PVirtualNode node) const;
    TNodeProperties GetNodeProperties(PVirtualNode node) const { return m_model->GetNodeProperties(node); }
    void LoadNode(PVirtualNode node, bool force) { m_model->LoadNode(node, force); }
    // The node of a network id or subnet id, expanding (and so reading) its ancestors; null when not found.
    PVirtualNode LocateNode(bool isNetwork, int64_t id);
    // Among the loaded nodes: a positive id names a group or subnet, a negative one a network; 0 nothing.
    PVirtualNode FindNodeByID(PVirtualNode startNode, int64_t id) const;
    // Re-reads the children below node (null: the whole tree), keeping expansion, selection and focus.
    void RefreshNode(PVirtualNode node);
    void SelectNode(PVirtualNode node, bool scrollIntoView);
    bool IsValidNode(PVirtualNode node) const { return m_model->IsValidNode(node); }
    // Reads the node's children when needed and opens it; errors propagate.
    void ExpandNode(PVirtualNode node);
    bool IsNodeExpanded(PVirtualNode node) const;
    bool IsNodeSelected(PVirtualNode node) const;

    void RestoreExpandedState();
    void SaveExpandedState();
    void LoadColumnSettings();
    void SaveColumnSettings();
    void CreateDefaultColumns();

    // The tree's own list, refilled on every call: the selected nodes in tree order; ListType 1 when the first
    // is a network, 2 for a group or subnet, 0 for no selection.
    TIPList& GetSelectedItems();
    PVirtualNode FocusedNode() const { return m_model->NodeFromIndex(currentIndex()); }
    QList<PVirtualNode> SelectedNodes() const;
    // The signed id that names a node: a network as minus its id.
    static int64_t NodeID(PVirtualNode node);
    const QList<int64_t>& FocusHistory() const { return m_history; }

    // The refresh after the address structure changed under the tree: queued nodes are refreshed and the
    // requested node (a signed id) focused once the event loop runs, after whatever changed it has finished.
    // NotifyFocus also reports the focused node then; an update bracket opened for the change is closed.
    void QueueRefresh(PVirtualNode node);
    void PostFocusRequest(int64_t id, bool notifyFocus = false, bool closesUpdate = false);
    void ProcessPendingRefresh();

    void BeginUpdate();
    void EndUpdate();
    bool InUpdate() const { return m_updateCount > 0; }

    // Dragging groups and root subnets onto a group or network of their own network moves them in the database
    // through the edit-action component. The host decides whether dragging is allowed at all (no hook: never)
    // and, where the tree's own rule does not accept a drop, whether it accepts it.
    std::function<bool(PVirtualNode node)> OnDragAllowed;
    std::function<bool(PVirtualNode target)> OnDragOver;
    std::function<void(PVirtualNode target)> OnDragDrop;
    TTarnelDBEdit* TarnelDBEdit() const;
    // Gives the component the tree's session when it has none.
    void SetTarnelDBEdit(TTarnelDBEdit* value);
    // Raises "You must assign the TarnelDBEdit property to carry out this function." without one.
    TTarnelDBEdit& RequireDBEdit() const;
    bool DoBeforeDrag(PVirtualNode node, Qt::MouseButtons buttons) const;
    // Whether the tree itself accepts dropping its selection onto target; fromSubnetTree tells whether the data
    // is a subnet tree's.
    bool DoDragOver(PVirtualNode target, bool fromSubnetTree) const;
    // Moves the selected nodes under target; nothing happens to the tree when the move fails.
    void MoveSelectedNodes(PVirtualNode target, bool fromClipboard = false);

signals:
    void StatusText(const QString& text);
    void FocusedAddressesChange(tarnel::PVirtualNode node);
    // A deferred refresh has finished.
    void Refreshed();

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    void Deactivate(bool saveLayout);
    void ApplyRowVisibility(const QModelIndex& parent, int first, int last);
    void ApplyAllRowVisibility();
    void NodeCollapsed(const QModelIndex& index);
    template <typename F> void ForEachNode(PVirtualNode from, F&& f) const;
    void DoFocusedAddressesChange(PVirtualNode node) { emit FocusedAddressesChange(node); }

    bool AcceptsDrop(QDropEvent* event) const;

    std::unique_ptr<TSubnetTreeModel> m_model;
    QPointer<QObject> m_dbEdit;
    std::unique_ptr<TTarnelDBDataComponent> m_dataComponent;
    QPointer<TTarnelDB> m_session;
    TIPList m_selection;
    QList<PVirtualNode> m_refreshQueue; // not owned; checked against the tree before use
    int64_t m_focusRequest = 0;
    bool m_notifyFocus = false;
    bool m_refreshClosesUpdate = false;
    bool m_refreshPosted = false;
    QList<int64_t> m_history;
    int m_historyPos = -1;
    const void* m_lastFocused = nullptr;
    TVSTVisibleColumns m_visibleColumns = kAllVisibleColumns;
    int m_updateCount = 0;
    bool m_active = false;
    bool m_activating = false;
    bool m_constraining = false;
};

} // namespace tarnel
