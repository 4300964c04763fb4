/*
 * Shows the objects of a MIB database either as a tree whose levels are built on demand or as one
 * flat list. SetActive checks the database and starts Rebuild, which collects the OIDs above the
 * objects into m_interior and then makes either all list rows or the root node alone. In the tree,
 * expanding a node fires itemExpanded and BuildChildren swaps the placeholder child for the real
 * level. LocateOID relies on this to reach a node not built yet, and SearchNode falls back on
 * LocateOID when no built node matches. Each node carries its OID and kind as item data, which the
 * other methods read back.
 */
#include "Tarnel.UI.VirtualTrees.MibTree.h"

#include "MibDatabase/MibDatabase.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.SNMP.Types.h"
#include "Tarnel.Network.SNMP.h"
#include "Tarnel.UI.MibFiles.h"

#include <QApplication>
#include <QHeaderView>
#include <QSet>
#include <QStyle>
#include <algorithm>

namespace tarnel {

namespace {

// Both values are stored on column 0. An item without an OID under this role is a placeholder, and
// the searches and BuildChildren recognise it by that.
constexpr int kOidRole = Qt::UserRole + 1;
constexpr int kKindRole = Qt::UserRole + 2;

// The character after the prefix must be a dot: "1.3.6" is below "1.3", but "1.30" is not. An OID
// is not below itself.
bool IsBelow(const QString& oid, const QString& parent)
{
    return oid.size() > parent.size() && oid.startsWith(parent) && oid[parent.size()] == QLatin1Char('.');
}

// An index outside the table gives an empty text, so an unexpected number from the database leaves
// the cell blank instead of reading past the array.
template <size_t N> QString NameAt(const std::array<const char*, N>& names, int index)
{
    return index >= 0 && size_t(index) < N ? QString::fromLatin1(names[size_t(index)]) : QString();
}

// Numeric order of dotted OIDs.
bool OidLess(const QString& a, const QString& b)
{
    const QStringList x = a.split(QLatin1Char('.'));
    const QStringList y = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::min(x.size(), y.size()); ++i) {
        // Parts are compared as numbers, so "1.3.9" comes before "1.3.10", which a text comparison
        // would turn round.
        const qulonglong p = x[i].toULongLong();
        const qulonglong q = y[i].toULongLong();
        if (p != q)
            return p < q;
    }
    // With all shared parts equal the shorter OID comes first, so a parent sorts before what lies
    // below it.
    return x.size() < y.size();
}

} // namespace

// A node whose hint is made when it is first asked for, not when thousands of nodes are built.
class TMibTreeItem : public QTreeWidgetItem {
public:
    explicit TMibTreeItem(const TVirtualMibTree* tree) : m_tree(tree) {}
    QVariant data(int column, int role) const override
    {
        // A tooltip set on the item itself wins over the generated one. The stored values are read
        // through the base class, which keeps this override from calling itself.
        if (role == Qt::ToolTipRole && column == 0 && m_tree->AutoHint) {
            const QVariant own = QTreeWidgetItem::data(column, role);
            if (!own.toString().isEmpty())
                return own;
            return m_tree->HintOf(QTreeWidgetItem::data(0, kOidRole).toString(),
                                  static_cast<TMibNodeKind>(QTreeWidgetItem::data(0, kKindRole).toInt()));
        }
        return QTreeWidgetItem::data(column, role);
    }

private:
    const TVirtualMibTree* m_tree;
};

TVirtualMibTree::TVirtualMibTree(QWidget* parent) : QTreeWidget(parent)
{
    setHeaderLabels({QStringLiteral("Name"), QStringLiteral("OID"), QStringLiteral("Type"), QStringLiteral("Access"),
                     QStringLiteral("Status"), QStringLiteral("Syntax")});
    const int widths[] = {350, 175, 115, 90, 150, 150};
    for (int i = 0; i < 6; ++i)
        setColumnWidth(i, widths[i]);
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    // Indexed by the value of TMibNodeKind, so the order must follow that enum: root and interior
    // nodes get the folder, tables and entries the two list images.
    const QStyle::StandardPixmap icons[7] = {QStyle::SP_FileIcon,
                                             QStyle::SP_DirIcon,
                                             QStyle::SP_DirIcon,
                                             QStyle::SP_FileDialogDetailedView,
                                             QStyle::SP_FileDialogListView,
                                             QStyle::SP_FileIcon,
                                             QStyle::SP_FileIcon};
    for (int i = 0; i < 7; ++i)
        m_icons[i] = style()->standardIcon(icons[i]);
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { BuildChildren(item); });
}

void TVirtualMibTree::SetActive(bool value)
{
    if (value == m_active)
        return;
    if (value) {
        // Both checks come before m_active changes, so a refused activation leaves the tree
        // inactive and empty.
        if (!m_db)
            throw ETarnelError(QStringLiteral("Please assign an SNMP Manager."));
        if (m_db->FileCount() < 1)
            throw ETarnelError(QStringLiteral("You must be using at least one MIB."));
        // Must be set before Rebuild: it expands nodes, and BuildChildren returns at once while
        // the tree is inactive, which would leave the placeholders in place.
        m_active = true;
        Rebuild();
    } else {
        m_active = false;
        m_interior.clear();
        clear();
    }
}

QString TVirtualMibTree::HintOf(const QString& oid, TMibNodeKind kind) const
{
    if (!m_db || !m_active)
        return {};
    return GetMibNodeDescription(*m_db, oid, kind <= mnkInterior, false);
}

QTreeWidgetItem* TVirtualMibTree::MakeNode(const QString& oid, TMibNodeKind kind)
{
    auto* item = new TMibTreeItem(this);
    item->setData(0, kOidRole, oid);
    item->setData(0, kKindRole, int(kind));
    item->setText(0, m_db->Label(oid));
    item->setText(1, oid);
    QFont bold = font();
    bold.setBold(true);
    item->setFont(0, bold);
    // Root and interior nodes are not looked up and keep columns 2 to 5 empty, as does an OID that
    // Find does not know.
    const platform::MibNode* node = kind >= mnkTable ? m_db->Find(oid) : nullptr;
    if (node) {
        item->setText(2, NameAt(MibValueTypeNames, node->ValueType));
        item->setText(3, NameAt(MibAccessNames, node->Access));
        item->setText(4, NameAt(MibStatusNames, node->Status));
        item->setText(5, node->Syntax);
    }
    item->setIcon(0, m_icons[kind < 7 ? kind : 0]);
    // The child gives a closed node its expander. Objects and columns are leaves and get none, and
    // the list has no levels to open.
    if (m_viewType == vtTree && kind <= mnkEntry)
        item->addChild(new QTreeWidgetItem); // placeholder: the level is built when the node is expanded
    return item;
}

void TVirtualMibTree::SetViewType(TViewType value)
{
    if (value == m_viewType)
        return;
    m_viewType = value;
    clear();
    const bool tree = value == vtTree;
    setRootIsDecorated(tree);
    setItemsExpandable(tree);
    setSelectionBehavior(tree ? QAbstractItemView::SelectItems : QAbstractItemView::SelectRows);
    // Switching off and on again runs Rebuild in the new form; an inactive tree just remembers the
    // type for its next activation.
    if (m_active) {
        SetActive(false);
        SetActive(true);
    }
}

void TVirtualMibTree::Rebuild()
{
    clear();
    m_interior.clear();
    QSet<QString> listed;
    QString walkStart;
    for (const platform::MibNode& node : m_db->Nodes()) {
        QString p = GetParentOID(node.Oid);
        if (!walkStart.isEmpty() && (walkStart == p || IsBelow(walkStart, p)))
            continue;
        // Climbing stops at the first OID already listed, because its own ancestors were added in
        // the same climb or an earlier one.
        while (!p.isEmpty() && !listed.contains(p)) {
            listed.insert(p);
            m_interior << p;
            p = GetParentOID(p);
        }
        walkStart = node.Oid;
    }
    // This is text order, so "1.10" stands before "1.2".
    m_interior.sort(Qt::CaseInsensitive);
    if (m_viewType == vtList) {
        QList<QTreeWidgetItem*> rows;
        rows.reserve(m_interior.size() + qsizetype(m_db->Nodes().size()));
        for (const QString& oid : std::as_const(m_interior))
            rows << MakeNode(oid, mnkInterior);
        for (const platform::MibNode& n : m_db->Nodes())
            rows << MakeNode(n.Oid, mnkObject);
        // The list shows the interior rows with the folder image, the objects with the object image.
        addTopLevelItems(rows);
        return;
    }
    QTreeWidgetItem* node = MakeNode(QStringLiteral("1"), mnkRoot);
    addTopLevelItem(node);
    // Down the single-child chain from the root.
    while (node) {
        // Expanding builds the children before it returns, so the count on the next line is that
        // of the real level. The walk ends at the first node with no child or with several.
        node->setExpanded(true);
        node = node->childCount() == 1 ? node->child(0) : nullptr;
    }
}

void TVirtualMibTree::BuildChildren(QTreeWidgetItem* node)
{
    if (!m_active)
        return;
    // A placeholder has no OID, so a single child that has one shows that the level is already
    // built.
    if (node->childCount() == 1 && !GetNodeOID(node->child(0)).isEmpty())
        return;
    qDeleteAll(node->takeChildren());
    const QString oid = GetNodeOID(node);
    const TMibNodeKind kind = GetNodeKind(node);
    // A direct child has exactly one dot more than its parent: for "1.3" with one dot, the level
    // consists of OIDs with two, such as "1.3.6".
    const int depth = CountOIDDots(oid) + 1;
    QList<QTreeWidgetItem*> children;
    QSet<QString> objects;
    for (const platform::MibNode& n : m_db->Nodes()) {
        if (!IsBelow(n.Oid, oid) || CountOIDDots(n.Oid) != depth)
            continue;
        // The parent's kind decides first: under a table come entries, under an entry columns.
        // Elsewhere the syntax decides, and "SEQUENCE OF" makes a table.
        TMibNodeKind childKind = mnkObject;
        if (kind == mnkTable)
            childKind = mnkEntry;
        else if (kind == mnkEntry)
            childKind = mnkColumn;
        else if (n.Syntax.toUpper().contains(QLatin1String("SEQUENCE OF")))
            childKind = mnkTable;
        children << MakeNode(n.Oid, childKind);
        objects.insert(n.Oid);
    }
    // Interior OIDs follow the objects of the level. An OID can be in both sets, and the object
    // then takes precedence so that the node appears once.
    for (const QString& interior : std::as_const(m_interior))
        if (CountOIDDots(interior) == depth && IsBelow(interior, oid) && !objects.contains(interior))
            children << MakeNode(interior, mnkInterior);
    // One insertion for the whole level: a level of thousands of objects opens at once.
    node->addChildren(children);
}

QString TVirtualMibTree::GetNodeOID(const QTreeWidgetItem* node) const
{
    return node ? node->data(0, kOidRole).toString() : QString();
}

TMibNodeKind TVirtualMibTree::GetNodeKind(const QTreeWidgetItem* node) const
{
    return node ? static_cast<TMibNodeKind>(node->data(0, kKindRole).toInt()) : mnkNone;
}

QTreeWidgetItem* TVirtualMibTree::FindNode(const QString& text) const
{
    // The iterator takes a non-const tree, hence the cast; nothing is changed through it.
    for (QTreeWidgetItemIterator it(const_cast<TVirtualMibTree*>(this)); *it; ++it) {
        const QString oid = GetNodeOID(*it);
        // Placeholders have an empty label and would otherwise match an empty text.
        if (oid.isEmpty())
            continue;
        if (oid == text || (*it)->text(0).compare(text, Qt::CaseInsensitive) == 0)
            return *it;
    }
    return nullptr;
}

QTreeWidgetItem* TVirtualMibTree::LocateOID(const QString& oid, bool select)
{
    if (m_viewType == vtList) {
        for (int i = 0; i < topLevelItemCount(); ++i)
            if (GetNodeOID(topLevelItem(i)) == oid) {
                if (select)
                    SelectNode(topLevelItem(i), true);
                return topLevelItem(i);
            }
        return nullptr;
    }
    // Holds the path from the top, for "1.3.6" the entries "1", "1.3" and "1.3.6".
    QStringList chain;
    for (QString o = oid; !o.isEmpty(); o = GetParentOID(o))
        chain.prepend(o);
    // From the top down, each level among the children of the one above: expanding a node builds its level.
    QTreeWidgetItem* found = nullptr;
    QTreeWidgetItem* level = invisibleRootItem();
    for (int i = 0; i < chain.size(); ++i) {
        QTreeWidgetItem* next = nullptr;
        for (int c = 0; c < level->childCount() && !next; ++c)
            if (GetNodeOID(level->child(c)) == chain.at(i))
                next = level->child(c);
        if (!next)
            continue; // an OID without a node of its own; the level below is searched at the same place
        found = next;
        level = next;
        // The target itself is not expanded, just the nodes above it.
        if (i < chain.size() - 1)
            next->setExpanded(true);
    }
    // When the path breaks off, found is the deepest ancestor that exists. That is not the node
    // asked for, so the result is null, though the levels opened on the way stay open.
    if (found && GetNodeOID(found) != oid)
        found = nullptr;
    if (found && select)
        SelectNode(found, true);
    return found;
}

void TVirtualMibTree::SelectNode(QTreeWidgetItem* node, bool scroll)
{
    clearSelection();
    if (!node)
        return;
    setCurrentItem(node);
    node->setSelected(true);
    if (scroll)
        scrollToItem(node);
}

QTreeWidgetItem* TVirtualMibTree::SearchNode(const QString& text, bool fromNext)
{
    if (!m_active || text.isEmpty())
        return nullptr;
    const auto matches = [&](const QString& oid, const QString& label) {
        return oid.startsWith(text, Qt::CaseInsensitive) || label.startsWith(text, Qt::CaseInsensitive);
    };
    // The nodes built so far, in tree order from the focused one, once round.
    QList<QTreeWidgetItem*> built;
    for (QTreeWidgetItemIterator it(this); *it; ++it)
        if (!GetNodeOID(*it).isEmpty())
            built << *it;
    // Without a focused node indexOf gives -1 and the search counts from the first one. With five
    // nodes, the focus on index 3 and fromNext set, the order is 4, 0, 1, 2, 3.
    const qsizetype start = std::max<qsizetype>(0, built.indexOf(currentItem()));
    for (qsizetype i = 0; i < built.size(); ++i) {
        QTreeWidgetItem* item = built[(start + i + (fromNext ? 1 : 0)) % built.size()];
        if (matches(GetNodeOID(item), item->text(0)))
            return item;
    }
    // The list has a row for each OID from the start, so there is nothing further to look through.
    if (m_viewType == vtList)
        return nullptr;
    // A node of a level not built yet: the first in OID order, reached by expanding the way down to it.
    QString best;
    // Keeps the smallest matching OID in numeric order, whatever order the objects and interior
    // OIDs are passed in.
    const auto consider = [&](const QString& oid) {
        if (matches(oid, m_db->Label(oid)) && (best.isEmpty() || OidLess(oid, best)))
            best = oid;
    };
    for (const platform::MibNode& n : m_db->Nodes())
        consider(n.Oid);
    for (const QString& oid : std::as_const(m_interior))
        consider(oid);
    return best.isEmpty() ? nullptr : LocateOID(best, false);
}

void TVirtualMibTree::keyboardSearch(const QString& search)
{
    if (search.isEmpty()) {
        m_search.clear();
        return;
    }
    // Keys typed within the platform's interval add to the text; after a pause a new search starts from the
    // node after the focused one, so pressing one key again moves on.
    const bool fresh = !m_typed.isValid() || m_typed.elapsed() > QApplication::keyboardInputInterval();
    // A continued text is searched from the focused node itself, so a node found with "s" can stay
    // selected when "sy" still fits it. When nothing matches, the selection stays where it was.
    m_search = fresh ? search : m_search + search;
    if (QTreeWidgetItem* found = SearchNode(m_search, fresh))
        SelectNode(found, true);
    // The pause is counted from the end of the search: a slow one must not cut what is being typed in two.
    m_typed.start();
}

} // namespace tarnel
