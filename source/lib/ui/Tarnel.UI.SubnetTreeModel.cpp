/*
 * Presents networks, groups and subnets from the database as a Qt tree that reads one branch at a
 * time. Expanding a node runs fetchMore, LoadNode and LoadChildren, which queries the direct
 * children, turns the records into nodes and inserts them in one step. Display methods then answer
 * from the nodes without touching the database. Model indexes carry plain node pointers, so these
 * hold until the branch is cleared or reloaded. Two flags, m_loading and m_changing, keep views
 * from starting a fetch in the middle of another change.
 */
#include "Tarnel.UI.SubnetTreeModel.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.IP.h"

#include <QScopeGuard>
#include <QHash>
#include <QIcon>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <cfenv>
#include <cmath>

namespace tarnel {

namespace {

// Indexed by column number in headerData, so the order must follow the column constants and there
// must be kColumnCount entries.
const char* const kHeaders[] = {"Subnet",       "CIDR Mask",  "Low Address", "High Address", "Broadcast Address",
                                "IP Addresses", "Child Count"};

// A NULL field reads as empty text here, as 0 in Int and as an invalid time in Stamp, so the nodes
// know no separate null state.
QString Text(const platform::FbDataSet& ds, const char* name)
{
    const auto& v = ds.fieldByName(QLatin1String(name));
    return v.isNull() ? QString() : v.toString();
}

int64_t Int(const platform::FbDataSet& ds, const char* name)
{
    const auto& v = ds.fieldByName(QLatin1String(name));
    return v.isNull() ? 0 : v.toInt64();
}

QDateTime Stamp(const platform::FbDataSet& ds, const char* name)
{
    const auto& v = ds.fieldByName(QLatin1String(name));
    return v.isNull() ? QDateTime() : v.toDateTime();
}

// The mask column's text of a prefix; every row of a large subnet list asks for the same few.
QString MaskText(int cidr, TIPVersion version)
{
    static QHash<int, QString> cache;
    // Prefix and version share one number, for example 24 * 8 + version = 192 + version. This
    // stays unique as long as the version values are below 8.
    const int key = cidr * 8 + int(version);
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    const QString text =
        QStringLiteral("%1 [%2]").arg(ShortenIPAddress(CIDRToSubnetMask(cidr, version, true), false)).arg(cidr);
    cache.insert(key, text);
    return text;
}

// Rounds halves to the even neighbour, as the percentages of the address column always did.
int64_t RoundHalfEven(double value)
{
    // nearbyint follows the current rounding mode, which by default takes 12.5 to 12 and 13.5 to
    // 14.
    return static_cast<int64_t>(std::nearbyint(value));
}

// The numbers are those ImageIndex returns. Numbers without a case, 0 and 3, give a transparent
// picture, so the list can be indexed directly.
QPixmap DrawImage(int index)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    switch (index) {
    case 1:
    case 2: { // group: a folder, open when selected
        const QColor fill = index == 1 ? QColor(0xF0, 0xC0, 0x40) : QColor(0xFF, 0xD8, 0x70);
        p.setPen(QColor(0x90, 0x68, 0x10));
        p.setBrush(fill);
        p.drawRect(QRectF(1.5, 3.5, 6, 3));
        p.drawRect(QRectF(1.5, 5.5, 13, 8));
        break;
    }
    case 4:
    case 5:
    case 6: { // subnet: a rounded block, green with addresses, blue for a parent, grey otherwise
        const QColor fill = index == 4   ? QColor(0x4C, 0xAF, 0x50)
                            : index == 5 ? QColor(0x64, 0x9C, 0xE0)
                                         : QColor(0xC8, 0xC8, 0xC8);
        p.setPen(fill.darker(150));
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(0.5, 2.5, 15, 11), 3, 3);
        break;
    }
    case 7:
    case 8: { // network: a globe
        p.setPen(QColor(0x20, 0x50, 0x90));
        p.setBrush(index == 7 ? QColor(0x90, 0xC0, 0xF0) : QColor(0xC0, 0xE0, 0xFF));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(5, 1.5, 6, 13));
        p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
        break;
    }
    default:
        break;
    }
    return pm;
}

} // namespace

// Counts from the hidden root, which is at -1: networks are at 0 and what lies directly in a
// network is at 1.
int TSubnetNode::Level() const
{
    int level = -1;
    for (const TSubnetNode* n = Parent; n; n = n->Parent)
        ++level;
    return level;
}

// Searches the siblings one after another, so the cost grows with their number. Gives -1 for a
// node that is not yet in its parent's list, as during LoadChildren.
int TSubnetNode::Row() const
{
    if (!Parent)
        return 0;
    const auto& siblings = Parent->Children;
    for (size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i].get() == this)
            return int(i);
    return -1;
}

TSubnetFontSettings::TSubnetFontSettings()
{
    const QFont base;
    auto entry = [&](QFont::Weight weight, bool underline, QColor color) {
        QFont f = base;
        f.setWeight(weight);
        f.setUnderline(underline);
        return Entry{f, color};
    };
    DetailFields = entry(QFont::Normal, false, Qt::gray);
    Comments = entry(QFont::Normal, false, Qt::gray);
    RootNodes = entry(QFont::Normal, false, Qt::black);
    GroupNodes = entry(QFont::Normal, false, QColor(0, 0, 128));
    SubnetsWithAddresses = entry(QFont::Bold, false, Qt::black);
    ParentSubnets = entry(QFont::Normal, true, Qt::black);
    ChildSubnets = entry(QFont::Normal, false, Qt::black);
}

// Drawn on the first call and kept from then on. Pixmaps need a running GUI application, so this
// must not be called before there is one.
const std::vector<QPixmap>& SubnetTreeImages()
{
    static const std::vector<QPixmap> images = [] {
        std::vector<QPixmap> v;
        for (int i = 0; i < 9; ++i)
            v.push_back(DrawImage(i));
        return v;
    }();
    return images;
}

QString AddressCountText(int64_t assigned, int cidr, TIPVersion version)
{
    // With nothing assigned no percentage has to be worked out, so the numeric host count, which
    // may fail for large subnets, is not needed.
    if (assigned <= 0)
        return QStringLiteral("%1/%2 [0%]").arg(assigned).arg(GetHostCountText(cidr, version));
    int64_t hosts = 0;
    try {
        // Raises EConvertError when the count cannot be given as a number; the text returned below
        // stands in for it.
        hosts = GetHostCount(cidr, version);
    } catch (const EConvertError&) {
        return QStringLiteral("Too many to calculate");
    }
    // A single-address subnet counts no hosts: there is nothing to divide by.
    if (hosts <= 0)
        return QStringLiteral("%1/%2").arg(assigned).arg(GetHostCountText(cidr, version));
    // For example 3 addresses of 254 are 1.18 percent and show as "3/254 [1%]"; 1 of 254 rounds
    // down to 0.
    const int64_t percent = RoundHalfEven(double(assigned) / double(hosts) * 100.0);
    return QStringLiteral("%1/%2 [%3%]").arg(assigned).arg(hosts).arg(percent);
}

TSubnetTreeModel::TSubnetTreeModel(QObject* parent) : QAbstractItemModel(parent), m_root(new TSubnetNode)
{
    // The hidden root is not fetched on demand: the top level has to be loaded with
    // LoadNode(nullptr), and until then the tree reports no children.
    m_root->Loaded = true;
}

TSubnetTreeModel::~TSubnetTreeModel() = default;

void TSubnetTreeModel::SetSession(TTarnelDB* session)
{
    m_session = session;
}

// Decides whether LoadChildren reads the tables directly or goes through the P_GET procedures for
// the user.
bool TSubnetTreeModel::IsSYSDBAView() const
{
    return m_session && m_session->IsSYSDBA() && ShowAllForSYSDBA;
}

// Networks, groups and subnets with children stay visible whatever the filter says, so it cannot
// hide the way to a match further down. For the rest one matching flag is enough: with
// voSubnetsWithIPs and voSubnetsWithComments set, an empty subnet that has a comment is shown.
bool TSubnetTreeModel::NodeVisible(const TSubnetNode& node) const
{
    const TNodeObject& d = node.Data;
    if (node.Level() == 0 || d.IPVersion == avNone || d.ChildSubnetCount > 0 || (m_visibleObjects & voAll))
        return true;
    return ((m_visibleObjects & voSubnetsWithIPs) && d.AssignedAddresses > 0)
           || ((m_visibleObjects & voSubnetsWithoutIPs) && d.AssignedAddresses == 0)
           || ((m_visibleObjects & voSubnetsWithComments) && !d.Comment.isEmpty())
           || ((m_visibleObjects & voSubnetsWithoutComments) && d.Comment.isEmpty());
}

// Marks the loaded nodes and removes no rows; whoever shows the tree has to hide rows on
// VisibilityChanged. Nodes loaded later get their mark in AddNodeFromRecord.
void TSubnetTreeModel::SetVisibleObjects(TVisibleObjects value)
{
    m_visibleObjects = value;
    std::function<void(TSubnetNode&)> apply = [&](TSubnetNode& n) {
        for (auto& c : n.Children) {
            c->Visible = NodeVisible(*c);
            apply(*c);
        }
    };
    apply(*m_root);
    emit VisibilityChanged();
}

// Destroys all nodes below the root, so node pointers held elsewhere are invalid afterwards.
void TSubnetTreeModel::Clear()
{
    // A view may ask for more rows while it handles the reset; the flag makes canFetchMore refuse.
    m_changing = true;
    beginResetModel();
    m_root->Children.clear();
    endResetModel();
    m_changing = false;
}

// Null stands for the top level. The whole branch is destroyed, including the nodes below the
// direct children.
void TSubnetTreeModel::DeleteChildren(PVirtualNode node)
{
    PVirtualNode n = node ? node : m_root.get();
    if (!n->Children.empty()) {
        m_changing = true;
        // Both row numbers are inclusive, which is why an empty list is skipped: its last row
        // would be -1.
        beginRemoveRows(node ? IndexFromNode(node) : QModelIndex(), 0, int(n->Children.size()) - 1);
        n->Children.clear();
        endRemoveRows();
        m_changing = false;
    }
    if (node) {
        // Puts the node back to its unread state, so the next expansion reads it again.
        node->Loaded = false;
        node->HasButton = true;
    }
}

void TSubnetTreeModel::LoadNode(PVirtualNode node, bool force)
{
    if (m_session) {
        bool canSelect = true, canInsert = false, canUpdate = false, canDelete = false;
        m_session->CheckTableRights(QStringLiteral("SUBNETS"), canSelect, canInsert, canUpdate, canDelete);
    }
    const PVirtualNode parent = node ? node : m_root.get();
    // Children already present are kept unless force is set. A load that is requested while
    // another one runs is dropped, not queued.
    if ((!parent->Children.empty() && !force) || m_loading)
        return;
    THourGlassGuard hourGlass;
    m_loading = true;
    // Clears the flag on an exception too; if it stayed set, the tree would load nothing more.
    const auto loaded = qScopeGuard([this] { m_loading = false; });
    LoadChildren(node);
}

void TSubnetTreeModel::LoadChildren(PVirtualNode node)
{
    // Checked before anything is removed, so a lost connection leaves the present children in
    // place.
    if (!m_session || !m_session->GetConnected())
        throw EVirtualSubnetTreeError(QStringLiteral("Not connected to a database."));
    TBaseDBConnection* connection = m_session->GetConnection();
    const bool sysdbaView = IsSYSDBAView();
    // Selects the query: -1 lists the networks, 0 the subnets without a parent in that network,
    // and deeper levels the children of the subnet's ID.
    const int level = node ? node->Level() : -1;
    QString sql;
    if (!node)
        sql = sysdbaView ? QStringLiteral("SELECT * FROM AUTONOMOUS_NETWORKS")
                         : QStringLiteral("SELECT * FROM P_GET_USER_AUTONOMOUS_NETWORKS");
    else if (level == 0)
        sql = sysdbaView
                  ? QStringLiteral("SELECT * FROM SUBNETS WHERE PARENT_ID IS NULL AND "
                                   "AUTONOMOUS_NETWORK_ID=%1 ORDER BY IP_VERSION, SUBNET, SUBNET_ID")
                        .arg(node->Data.AutonomousNetworkID)
                  : QStringLiteral("SELECT * FROM P_GET_USER_ROOT_SUBNETS(%1)").arg(node->Data.AutonomousNetworkID);
    else
        sql = sysdbaView ? QStringLiteral("SELECT * FROM SUBNETS WHERE PARENT_ID=%1 ORDER BY IP_VERSION, SUBNET, "
                                          "SUBNET_ID")
                               .arg(node->Data.SubnetID)
                         : QStringLiteral("SELECT * FROM P_GET_CHILD_SUBNETS(%1)").arg(node->Data.SubnetID);

    // The old children go before the query runs, so a failed read leaves the node empty rather than stale.
    if (!node)
        Clear();
    else
        DeleteChildren(node);

    PVirtualNode parent = node ? node : m_root.get();
    // Rows are collected outside the tree, so views see nothing of a half-read branch.
    std::vector<std::unique_ptr<TSubnetNode>> rows;
    connection->OpenQuery(sql);
    for (auto& ds = connection->GetDataSet(); !ds.eof(); ds.next())
        AddNodeFromRecord(parent, rows, ds, !sysdbaView);

    // The networks of the user view bring HAS_CHILDREN with them; here one query per network asks
    // whether it has a subnet at all. This has to wait until the first result is used up, because
    // it opens its queries on the same connection.
    if (!node && sysdbaView) {
        for (auto& n : rows) {
            connection->OpenQuery(QStringLiteral("SELECT FIRST 1 SUBNET_ID FROM SUBNETS WHERE AUTONOMOUS_NETWORK_ID=%1")
                                      .arg(n->Data.AutonomousNetworkID));
            n->HasButton = !connection->GetDataSet().eof();
        }
    }
    // Set for an empty result as well, otherwise canFetchMore would ask for it again and again.
    parent->Loaded = true;
    if (node)
        node->HasButton = !rows.empty() || node->Data.ChildSubnetCount > 0;
    // An insertion of no rows must not be announced: its last row would lie before its first.
    if (rows.empty())
        return;
    // Whoever hears of the new rows may not start another change before this one is finished.
    m_changing = true;
    beginInsertRows(node ? IndexFromNode(node) : QModelIndex(), 0, int(rows.size()) - 1);
    // Replacing the whole list fits the announced rows because the old children were removed
    // above.
    parent->Children = std::move(rows);
    endInsertRows();
    m_changing = false;
}

// Builds one node from the current record and appends it to the list being collected; the parent's
// own children are not touched.
void TSubnetTreeModel::AddNodeFromRecord(PVirtualNode parent, std::vector<std::unique_ptr<TSubnetNode>>& into,
                                         const platform::FbDataSet& ds, bool userView)
{
    auto node = std::make_unique<TSubnetNode>();
    // Has to be set before NodeVisible is called below, which works out the level by following the
    // parents.
    node->Parent = parent;
    TNodeObject& d = node->Data;
    // The field's presence tells the two kinds of record apart: without it the record is a
    // network, with it a subnet or group.
    if (!ds.hasField(QStringLiteral("SUBNET_ID"))) {
        d.AutonomousNetworkID = Int(ds, "AUTONOMOUS_NETWORK_ID");
        d.Subnet = Text(ds, "AUTONOMOUS_NETWORK_NAME");
        // Network 7 gets the path "7:\".
        d.TreePath = QStringLiteral("%1:\\").arg(d.AutonomousNetworkID);
        if (userView)
            node->HasButton = Text(ds, "HAS_CHILDREN") == QLatin1String("T");
    } else {
        d.SubnetID = Int(ds, "SUBNET_ID");
        // A result without this column takes the network from the parent node.
        d.AutonomousNetworkID = ds.hasField(QStringLiteral("AUTONOMOUS_NETWORK_ID")) ? Int(ds, "AUTONOMOUS_NETWORK_ID")
                                                                                     : parent->Data.AutonomousNetworkID;
        d.Subnet = Text(ds, "SUBNET");
        d.CIDRMask = uint8_t(Int(ds, "CIDR_MASK"));
        const int64_t version = Int(ds, "IP_VERSION");
        // Other numbers, including the 0 that stands for NULL, give avNone, which the rest of the
        // model treats as a group.
        d.IPVersion = version == 4 ? avIPv4 : version == 6 ? avIPv6 : avNone;
        d.LowAddress = ShortenIPAddress(Text(ds, "LOW_ADDRESS"), false);
        d.HighAddress = ShortenIPAddress(Text(ds, "HIGH_ADDRESS"), false);
        d.BroadcastAddress = ShortenIPAddress(Text(ds, "BROADCAST_ADDRESS"), false);
        d.AssignedAddresses = Int(ds, "ASSIGNED_ADDRESSES");
        d.ChildSubnetCount = Int(ds, "CHILD_SUBNET_COUNT");
        d.Comment = Text(ds, "COMMENT");
        d.TreePath = Text(ds, "TREE_PATH");
        d.Created = Stamp(ds, "CREATED");
        d.Updated = Stamp(ds, "UPDATED");
        node->HasButton = d.ChildSubnetCount > 0;
        node->Visible = NodeVisible(*node);
        node->IsAddress = IsIPAddress(d.Subnet);
    }
    // Kept in the node so that CellText does not shorten the address at each repaint.
    node->ShortSubnet = node->IsAddress ? ShortenIPAddress(d.Subnet, false) : d.Subnet;
    into.push_back(std::move(node));
}

PVirtualNode TSubnetTreeModel::NodeFromIndex(const QModelIndex& index) const
{
    // An index of another model, such as a proxy, carries a pointer of a different kind and must
    // not be cast.
    if (!index.isValid() || index.model() != this)
        return nullptr;
    return static_cast<TSubnetNode*>(index.internalPointer());
}

// Null and the hidden root give the invalid index, which is how Qt names the top level.
QModelIndex TSubnetTreeModel::IndexFromNode(PVirtualNode node, int column) const
{
    if (!node || node == m_root.get() || !node->Parent)
        return {};
    const int row = node->Row();
    return row < 0 ? QModelIndex() : createIndex(row, column, node);
}

// Compares addresses and does not look into the node, so it may be asked about a pointer whose
// node is already destroyed. It walks the loaded tree, which takes time on a large one.
bool TSubnetTreeModel::IsValidNode(PVirtualNode node) const
{
    if (!node)
        return false;
    std::function<bool(const TSubnetNode&)> walk = [&](const TSubnetNode& n) {
        for (const auto& c : n.Children)
            if (c.get() == node || walk(*c))
                return true;
        return false;
    };
    return walk(*m_root);
}

// A subnet counts as a child subnet if its parent is a subnet too; one directly in a network or in
// a group is a root subnet.
TNodeProperties TSubnetTreeModel::GetNodeProperties(PVirtualNode node) const
{
    if (!node || node == m_root.get())
        return npNotValid;
    TNodeProperties p = 0;
    if (node->Level() == 0)
        p |= npAutonomousNetwork;
    else if (node->Data.IPVersion == avNone)
        p |= npGroup;
    else
        p |= npSubnet
             | (node->Parent && node->Parent->Data.IPVersion != avNone && node->Parent->Level() > 0 ? npChildSubnet
                                                                                                    : npRootSubnet);
    p |= node->Data.ChildSubnetCount > 0 ? npHasChildren : npNoChildren;
    p |= node->Data.AssignedAddresses > 0 ? npHasAddresses : npNoAddresses;
    return p;
}

QString TSubnetTreeModel::CellText(PVirtualNode node, int column) const
{
    if (!node)
        return {};
    const TNodeObject& d = node->Data;
    const bool network = node->Level() == 0;
    try {
        if (column <= colSubnet) {
            QString text = node->ShortSubnet;
            if (ShowObjectID)
                text += QStringLiteral(" [%1]").arg(network ? d.AutonomousNetworkID : d.SubnetID);
            return text;
        }
        // Shows the children in the database against those loaded: "12/0" before the node is
        // expanded and "12/12" after all were read.
        if (column == colChildCount)
            return d.ChildSubnetCount != 0 ? QStringLiteral("%1/%2").arg(d.ChildSubnetCount).arg(node->Children.size())
                                           : QString();
        // The remaining columns describe an address range, which networks and groups do not have.
        if (network || !node->IsAddress)
            return {};
        switch (column) {
        case colSubnetMask:
            // The version is worked out from the address text when the record gave none.
            return MaskText(d.CIDRMask, d.IPVersion != avNone ? d.IPVersion : GetIPVersion(d.Subnet));
        case colLowAddress:
            return d.LowAddress;
        case colHighAddress:
            return d.HighAddress;
        case colBroadcastAddress:
            return d.BroadcastAddress;
        case colAddressCount:
            // A node that can be expanded shows no count of its own.
            return node->HasButton ? QString() : AddressCountText(d.AssignedAddresses, d.CIDRMask, d.IPVersion);
        default:
            return {};
        }
    } catch (const std::exception& e) {
        // A record the arithmetic cannot read shows nothing rather than failing every repaint.
        qWarning("Cell text of subnet %lld: %s", static_cast<long long>(d.SubnetID), e.what());
        return {};
    }
}

// Selection changes the picture of networks and groups but not of subnets. Assigned addresses win
// over children, so a subnet with both gets picture 4.
int TSubnetTreeModel::ImageIndex(const TSubnetNode& node, bool selected) const
{
    if (node.Level() == 0)
        return selected ? 8 : 7;
    if (node.IsAddress)
        return node.Data.AssignedAddresses > 0 ? 4 : node.HasButton ? 5 : 6;
    return selected ? 2 : 1;
}

// The first matching case wins: a subnet with addresses and children takes the font of
// SubnetsWithAddresses, not the one for parents. Columns after the first share the Comments entry.
QVariant TSubnetTreeModel::FontOrColor(const TSubnetNode& node, int column, int role) const
{
    const TSubnetFontSettings& f = FontSettings;
    const TSubnetFontSettings::Entry* e = nullptr;
    if (column > colSubnet)
        e = &f.Comments;
    else if (node.Level() == 0)
        e = &f.RootNodes;
    else if (node.Data.IPVersion == avNone)
        e = &f.GroupNodes;
    else if (node.Data.AssignedAddresses > 0)
        e = &f.SubnetsWithAddresses;
    else
        e = node.HasButton ? &f.ParentSubnets : &f.ChildSubnets;
    return role == Qt::FontRole ? QVariant(e->Font) : QVariant(e->Color);
}

QModelIndex TSubnetTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    const TSubnetNode* p = parent.isValid() ? NodeFromIndex(parent) : m_root.get();
    if (!p || row < 0 || column < 0 || column >= kColumnCount || size_t(row) >= p->Children.size())
        return {};
    // Nodes are held by unique_ptr, so their addresses stay the same when the list of children is
    // moved.
    return createIndex(row, column, p->Children[size_t(row)].get());
}

QModelIndex TSubnetTreeModel::parent(const QModelIndex& child) const
{
    const TSubnetNode* n = NodeFromIndex(child);
    if (!n || !n->Parent || n->Parent == m_root.get())
        return {};
    // Parents are given in column 0, the column that rowCount and hasChildren accept as having
    // children.
    return createIndex(n->Parent->Row(), 0, n->Parent);
}

int TSubnetTreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return 0;
    const TSubnetNode* p = parent.isValid() ? NodeFromIndex(parent) : m_root.get();
    return p ? int(p->Children.size()) : 0;
}

int TSubnetTreeModel::columnCount(const QModelIndex&) const
{
    return kColumnCount;
}

QVariant TSubnetTreeModel::data(const QModelIndex& index, int role) const
{
    const TSubnetNode* n = NodeFromIndex(index);
    if (!n)
        return {};
    // CellText and RowBackground take a non-const node pointer; CellText changes nothing in it.
    auto* node = const_cast<TSubnetNode*>(n);
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return CellText(node, column);
    case Qt::DecorationRole:
        if (column == colSubnet) {
            // One icon carries both pictures, so the view can switch to the selected one without
            // asking again.
            QIcon icon(SubnetTreeImages()[size_t(ImageIndex(*n, false))]);
            icon.addPixmap(SubnetTreeImages()[size_t(ImageIndex(*n, true))], QIcon::Selected);
            return icon;
        }
        return {};
    case Qt::FontRole:
    case Qt::ForegroundRole:
        return FontOrColor(*n, column, role);
    case StaticTextRole:
        // Read by TSubnetTreeDelegate, which draws nothing for an empty text; networks therefore
        // get no comment.
        return column == colSubnet && n->Level() > 0 ? n->Data.Comment : QString();
    case CIDRTextRole:
        return column == colSubnet && n->Level() > 0 && n->Data.IPVersion != avNone ? QString::number(n->Data.CIDRMask)
                                                                                    : QString();
    case Qt::CheckStateRole:
        if (column == colSubnet && n->HasCheckBox)
            return int(n->CheckState);
        return {};
    case Qt::BackgroundRole:
        // An invalid colour from the callback means the row keeps its normal background.
        if (RowBackground) {
            const QColor colour = RowBackground(node);
            if (colour.isValid())
                return colour;
        }
        return {};
    case ImageIndexRole:
        return column == colSubnet ? ImageIndex(*n, false) : -1;
    case SelectedImageIndexRole:
        return column == colSubnet ? ImageIndex(*n, true) : -1;
    default:
        return {};
    }
}

QVariant TSubnetTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumnCount)
        return QString::fromLatin1(kHeaders[section]);
    return {};
}

Qt::ItemFlags TSubnetTreeModel::flags(const QModelIndex& index) const
{
    const TSubnetNode* n = NodeFromIndex(index);
    if (!n)
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (n->HasCheckBox && index.column() == colSubnet)
        flags |= Qt::ItemIsUserCheckable;
    if (DragEnabled)
        flags |= Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    return flags;
}

bool TSubnetTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    PVirtualNode n = NodeFromIndex(index);
    if (!n || role != Qt::CheckStateRole || !n->HasCheckBox)
        return false;
    // A change made through a view is reported by NodeChecked; code calling SetCheckState can
    // leave the report out.
    SetCheckState(n, Qt::CheckState(value.toInt()), true);
    return true;
}

void TSubnetTreeModel::SetCheckState(PVirtualNode node, Qt::CheckState state, bool notify)
{
    // Validity comes first, because the state may not be read from a destroyed node. Ignoring an
    // unchanged state also ends the loop when a NodeChecked handler sets the same state again.
    if (!IsValidNode(node) || node->CheckState == state)
        return;
    node->CheckState = state;
    const QModelIndex first = IndexFromNode(node, 0);
    // Reports the whole row as changed, not just the cell with the box.
    emit dataChanged(first, IndexFromNode(node, kColumnCount - 1));
    if (notify)
        emit NodeChecked(node);
}

void TSubnetTreeModel::SetHasCheckBox(PVirtualNode node, bool value)
{
    if (!IsValidNode(node) || node->HasCheckBox == value)
        return;
    node->HasCheckBox = value;
    emit dataChanged(IndexFromNode(node, 0), IndexFromNode(node, 0));
}

QStringList TSubnetTreeModel::mimeTypes() const
{
    return {QString::fromLatin1(kSubnetNodesMimeType)};
}

// Writes one ID per line and negates those of networks to tell them from subnets: network 3 and
// subnet 15 give -3 and 15.
QMimeData* TSubnetTreeModel::mimeData(const QModelIndexList& indexes) const
{
    QStringList ids;
    for (const QModelIndex& index : indexes)
        if (index.column() == 0)
            if (const TSubnetNode* n = NodeFromIndex(index))
                ids << QString::number(n->Level() == 0 ? -n->Data.AutonomousNetworkID : n->Data.SubnetID);
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kSubnetNodesMimeType), ids.join(QLatin1Char('\n')).toLatin1());
    return data;
}

bool TSubnetTreeModel::hasChildren(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return false;
    const TSubnetNode* p = parent.isValid() ? NodeFromIndex(parent) : m_root.get();
    // Before loading, HasButton promises children so that the view offers to expand the node; once
    // loaded, the real rows decide.
    return p && (!p->Children.empty() || (p->HasButton && !p->Loaded));
}

// Refuses while a load or a row change runs, since views ask this from within the notifications of
// that change.
bool TSubnetTreeModel::canFetchMore(const QModelIndex& parent) const
{
    const TSubnetNode* p = NodeFromIndex(parent);
    return !m_changing && !m_loading && p && parent.column() == 0 && p->HasButton && !p->Loaded;
}

void TSubnetTreeModel::fetchMore(const QModelIndex& parent)
{
    PVirtualNode node = NodeFromIndex(parent);
    if (!node || !canFetchMore(parent))
        return;
    if (!m_session || !m_session->GetConnected()) {
        // Nothing to read from: the tree stops loading instead of failing on every expansion and repaint.
        node->Loaded = true;
        node->HasButton = false;
        // Called after the node is marked, so a repaint started by the handler does not come back
        // here for the same node.
        if (OnConnectionLost)
            OnConnectionLost();
        return;
    }
    try {
        // Errors are caught below because Qt calls this from its event handling, which exceptions
        // must not pass through.
        LoadNode(node, false);
    } catch (const std::exception& e) {
        // Keeps the view from repeating the failed query at each repaint. A forced LoadNode still
        // reads the node again.
        node->Loaded = true;
        if (OnLoadError)
            OnLoadError(e);
    }
}

} // namespace tarnel
