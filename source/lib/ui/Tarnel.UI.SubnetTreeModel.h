// The address space of a product database as an item model: autonomous networks at the top, groups and subnets
// below them as the database nests them. Each level is read when its parent is first expanded, through the
// session's current connection: the whole tables for SYSDBA, the per-user procedures for everyone else.
#pragma once

#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.Types.h"

#include <QAbstractItemModel>
#include <QDateTime>
#include <QFont>
#include <QPixmap>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

namespace platform {
class FbDataSet;
}

TARNEL_DECLARE_EXCEPTION(EVirtualSubnetTreeError, ETarnelError);

// One node's record.
struct TNodeObject {
    int64_t SubnetID = 0; // 0 for a network
    int64_t AutonomousNetworkID = 0;
    QString Subnet; // network name, group name or the subnet's expanded network address
    uint8_t CIDRMask = 0;
    TIPVersion IPVersion = avNone;
    QString LowAddress, HighAddress, BroadcastAddress; // short forms
    int64_t AssignedAddresses = 0;
    int64_t ChildSubnetCount = 0;
    QString Comment;
    QString TreePath;
    QDateTime Created, Updated;
};

// A node of the tree; the model owns them all.
struct TSubnetNode {
    TSubnetNode* Parent = nullptr; // null for the invisible root
    std::vector<std::unique_ptr<TSubnetNode>> Children;
    TNodeObject Data;
    bool HasButton = false; // shows an expand button before its children are read
    bool Loaded = false;    // children read
    bool Visible = true;    // by the visible-object filter
    bool HasCheckBox = false;
    Qt::CheckState CheckState = Qt::Unchecked; // kept also for nodes without a box
    bool IsAddress = false;                    // Subnet is an address (a subnet), worked out once when read
    QString ShortSubnet;                       // Subnet as shown: the short form of an address, a name as it stands
    int Level() const;                         // 0 for networks
    int Row() const;
};
using PVirtualNode = TSubnetNode*;

enum TNodeProperty : unsigned {
    npNotValid = 1u << 0,
    npAutonomousNetwork = 1u << 1,
    npGroup = 1u << 2,
    npSubnet = 1u << 3,
    npRootSubnet = 1u << 4,
    npChildSubnet = 1u << 5,
    npHasChildren = 1u << 6,
    npNoChildren = 1u << 7,
    npHasAddresses = 1u << 8,
    npNoAddresses = 1u << 9,
};
using TNodeProperties = unsigned;

enum TVisibleObject : unsigned {
    voAll = 1u << 0,
    voSubnetsWithIPs = 1u << 1,
    voSubnetsWithoutIPs = 1u << 2,
    voSubnetsWithComments = 1u << 3,
    voSubnetsWithoutComments = 1u << 4,
};
using TVisibleObjects = unsigned;

// Fonts and colours by node kind; detail columns use Comments.
struct TSubnetFontSettings {
    struct Entry {
        QFont Font;
        QColor Color;
    };
    Entry DetailFields, Comments, RootNodes, GroupNodes, SubnetsWithAddresses, ParentSubnets, ChildSubnets;
    TSubnetFontSettings();
};

// The nine images by index: 1 group, 2 group selected, 4 subnet with addresses, 5 parent subnet without
// addresses, 6 other subnet, 7 network, 8 network selected; 0 and 3 unused.
const std::vector<QPixmap>& SubnetTreeImages();

class TSubnetTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column {
        colSubnet,
        colSubnetMask,
        colLowAddress,
        colHighAddress,
        colBroadcastAddress,
        colAddressCount,
        colChildCount,
        kColumnCount
    };
    enum Role { StaticTextRole = Qt::UserRole + 1, CIDRTextRole, ImageIndexRole, SelectedImageIndexRole };

    explicit TSubnetTreeModel(QObject* parent = nullptr);
    ~TSubnetTreeModel() override;

    void SetSession(TTarnelDB* session);
    TTarnelDB* Session() const { return m_session; }

    bool ShowAllForSYSDBA = true;
    bool ShowObjectID = false;
    TSubnetFontSettings FontSettings;
    // Called instead of raising when loading on expansion fails (there is no caller to raise to).
    std::function<void(const std::exception&)> OnLoadError;
    // Called when an expansion finds the session gone; the tree then stops loading.
    std::function<void()> OnConnectionLost;

    TVisibleObjects VisibleObjects() const { return m_visibleObjects; }
    // Re-applies the filter to every node; the view hides the rows that say so.
    void SetVisibleObjects(TVisibleObjects value);
    bool NodeVisible(const TSubnetNode& node) const;

    // Reads node's children (null: the top level, all nodes cleared first) unless it has them and !force.
    void LoadNode(PVirtualNode node, bool force);
    void Clear();
    // Children of node (null: the top level) are dropped; node shows a button so expanding reads them again.
    void DeleteChildren(PVirtualNode node);

    PVirtualNode Root() const { return m_root.get(); }
    PVirtualNode NodeFromIndex(const QModelIndex& index) const;
    QModelIndex IndexFromNode(PVirtualNode node, int column = 0) const;
    TNodeProperties GetNodeProperties(PVirtualNode node) const;
    QString CellText(PVirtualNode node, int column) const;
    bool IsSYSDBAView() const;
    // Whether node is still one of the tree's nodes.
    bool IsValidNode(PVirtualNode node) const;

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

    // Check boxes: a change of state (by a click or by SetCheckState with notify) that really changes it is
    // reported through NodeChecked.
    void SetCheckState(PVirtualNode node, Qt::CheckState state, bool notify);
    void SetHasCheckBox(PVirtualNode node, bool value);
    // The fill of a whole row, when a host wants one; an invalid colour leaves the row as it is.
    std::function<QColor(PVirtualNode)> RowBackground;
    // Whether the view offers drags and drops at all (the tree decides each one).
    bool DragEnabled = false;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    // The filter changed which nodes are visible; the view hides the rows that say so.
    void VisibilityChanged();
    void NodeChecked(tarnel::PVirtualNode node);

private:
    void LoadChildren(PVirtualNode node);
    void AddNodeFromRecord(PVirtualNode parent, std::vector<std::unique_ptr<TSubnetNode>>& into,
                           const platform::FbDataSet& row, bool userView);
    QVariant FontOrColor(const TSubnetNode& node, int column, int role) const;
    int ImageIndex(const TSubnetNode& node, bool selected) const;

    QPointer<TTarnelDB> m_session;
    std::unique_ptr<TSubnetNode> m_root;
    TVisibleObjects m_visibleObjects = voAll;
    bool m_changing = false;
    // A node's children are being read: the window's events run meanwhile (the read waits on the server off
    // the window's thread), and nothing may start another read.
    bool m_loading = false;
};

// The drag data of the tree's own nodes: their signed ids, as text lines, in the tree's order.
inline constexpr const char* kSubnetNodesMimeType = "application/x-tarnel-subnet-nodes";

// The host-count column's text of a subnet (column 5).
QString AddressCountText(int64_t assigned, int cidr, TIPVersion version);

} // namespace tarnel
