#include "Tarnel.UI.VirtualTrees.MibTree.h"

#include "MibDatabase/MibDatabase.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.SNMP.Types.h"
#include "Tarnel.Network.SNMP.h"
#include "Tarnel.UI.MibFiles.h"

#include <QHeaderView>
#include <QStyle>

namespace tarnel {

namespace {

constexpr int kOidRole = Qt::UserRole + 1;
constexpr int kKindRole = Qt::UserRole + 2;

bool IsBelow(const QString& oid, const QString& parent)
{
    return oid.startsWith(parent + QLatin1Char('.'));
}

template <size_t N> QString NameAt(const std::array<const char*, N>& names, int index)
{
    return index >= 0 && size_t(index) < N ? QString::fromLatin1(names[size_t(index)]) : QString();
}

} // namespace

TVirtualMibTree::TVirtualMibTree(QWidget* parent) : QTreeWidget(parent)
{
    setHeaderLabels({QStringLiteral("Name"), QStringLiteral("OID"), QStringLiteral("Type"), QStringLiteral("Access"),
                     QStringLiteral("Status"), QStringLiteral("Syntax")});
    const int widths[] = {350, 175, 115, 90, 150, 150};
    for (int i = 0; i < 6; ++i)
        setColumnWidth(i, widths[i]);
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { BuildChildren(item); });
}

void TVirtualMibTree::SetActive(bool value)
{
    if (value == m_active)
        return;
    if (value) {
        if (!m_db)
            throw ETarnelError(QStringLiteral("Please assign an SNMP Manager."));
        if (m_db->FileCount() < 1)
            throw ETarnelError(QStringLiteral("You must be using at least one MIB."));
        m_active = true;
        Rebuild();
    } else {
        m_active = false;
        m_interior.clear();
        clear();
    }
}

QTreeWidgetItem* TVirtualMibTree::AddNode(QTreeWidgetItem* parent, const QString& oid, TMibNodeKind kind)
{
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
    item->setData(0, kOidRole, oid);
    item->setData(0, kKindRole, int(kind));
    item->setText(0, m_db->Label(oid));
    item->setText(1, oid);
    QFont bold = font();
    bold.setBold(true);
    item->setFont(0, bold);
    const platform::MibNode* node = kind >= mnkTable ? m_db->Find(oid) : nullptr;
    if (node) {
        item->setText(2, NameAt(MibValueTypeNames, node->ValueType));
        item->setText(3, NameAt(MibAccessNames, node->Access));
        item->setText(4, NameAt(MibStatusNames, node->Status));
        item->setText(5, node->Syntax);
    }
    QStyle::StandardPixmap icon = QStyle::SP_FileIcon;
    if (kind == mnkRoot || kind == mnkInterior)
        icon = QStyle::SP_DirIcon;
    else if (kind == mnkTable)
        icon = QStyle::SP_FileDialogDetailedView;
    else if (kind == mnkEntry)
        icon = QStyle::SP_FileDialogListView;
    item->setIcon(0, style()->standardIcon(icon));
    if (AutoHint)
        item->setToolTip(0, GetMibNodeDescription(*m_db, oid, kind <= mnkInterior, false));
    if (m_viewType == vtList)
        item->setIcon(0, style()->standardIcon(kind == mnkInterior ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    else if (kind <= mnkEntry)
        new QTreeWidgetItem(item); // placeholder: the level is built when the node is expanded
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
    if (m_active) {
        SetActive(false);
        SetActive(true);
    }
}

void TVirtualMibTree::Rebuild()
{
    clear();
    m_interior.clear();
    QString walkStart;
    for (const platform::MibNode& node : m_db->Nodes()) {
        QString p = GetParentOID(node.Oid);
        if (!walkStart.isEmpty() && (walkStart == p || IsBelow(walkStart, p)))
            continue;
        while (!p.isEmpty() && !m_interior.contains(p)) {
            m_interior << p;
            p = GetParentOID(p);
        }
        walkStart = node.Oid;
    }
    m_interior.sort(Qt::CaseInsensitive);
    if (m_viewType == vtList) {
        for (const QString& oid : std::as_const(m_interior))
            AddNode(nullptr, oid, mnkInterior);
        for (const platform::MibNode& n : m_db->Nodes())
            AddNode(nullptr, n.Oid, mnkObject);
        return;
    }
    QTreeWidgetItem* node = AddNode(nullptr, QStringLiteral("1"), mnkRoot);
    // Down the single-child chain from the root.
    while (node) {
        node->setExpanded(true);
        node = node->childCount() == 1 ? node->child(0) : nullptr;
    }
}

void TVirtualMibTree::BuildChildren(QTreeWidgetItem* node)
{
    if (!m_active)
        return;
    if (node->childCount() == 1 && !GetNodeOID(node->child(0)).isEmpty())
        return;
    qDeleteAll(node->takeChildren());
    const QString oid = GetNodeOID(node);
    const TMibNodeKind kind = GetNodeKind(node);
    const int depth = CountOIDDots(oid) + 1;
    QStringList children;
    for (const platform::MibNode& n : m_db->Nodes()) {
        if (!IsBelow(n.Oid, oid) || CountOIDDots(n.Oid) != depth)
            continue;
        TMibNodeKind childKind = mnkObject;
        if (kind == mnkTable)
            childKind = mnkEntry;
        else if (kind == mnkEntry)
            childKind = mnkColumn;
        else if (n.Syntax.toUpper().contains(QLatin1String("SEQUENCE OF")))
            childKind = mnkTable;
        AddNode(node, n.Oid, childKind);
        children << n.Oid;
    }
    for (const QString& interior : std::as_const(m_interior))
        if (IsBelow(interior, oid) && CountOIDDots(interior) == depth && !children.contains(interior)
            && GetParentOID(interior) == oid)
            AddNode(node, interior, mnkInterior);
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
    for (QTreeWidgetItemIterator it(const_cast<TVirtualMibTree*>(this)); *it; ++it) {
        const QString oid = GetNodeOID(*it);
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
    QStringList chain;
    for (QString o = oid; !o.isEmpty(); o = GetParentOID(o))
        chain.prepend(o);
    QTreeWidgetItem* found = nullptr;
    for (int i = 0; i < chain.size(); ++i) {
        found = FindNode(chain.at(i));
        if (!found)
            continue;
        if (i < chain.size() - 1)
            found->setExpanded(true);
    }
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

} // namespace tarnel
