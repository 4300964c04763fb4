// The objects of the loaded MIB files as a tree from the root "1": plain OIDs that only hold objects, tables,
// their entries and columns, and other objects. Levels are built when their parent is expanded.
#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QStringList>
#include <QTreeWidget>

namespace tarnel {

namespace platform {
class MibDatabase;
}

enum TMibNodeKind : uint8_t {
    mnkNone = 0,
    mnkRoot = 1,
    mnkInterior = 2,
    mnkTable = 3,
    mnkEntry = 4,
    mnkObject = 5,
    mnkColumn = 6,
};

enum TViewType : uint8_t { vtTree, vtList };

class TVirtualMibTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit TVirtualMibTree(QWidget* parent = nullptr);

    // Not owned; must outlive the tree's activity.
    void SetMibDatabase(const platform::MibDatabase* db) { m_db = db; }
    bool Active() const { return m_active; }
    // Raises "Please assign an SNMP Manager." without a database and "You must be using at least one MIB."
    // when it holds no loaded file.
    void SetActive(bool value);
    bool AutoHint = true;
    TViewType ViewType() const { return m_viewType; }
    // The list shows every plain OID (sorted as text), then every object, without levels; an active tree is
    // built again in the new form.
    void SetViewType(TViewType value);

    QString GetNodeOID(const QTreeWidgetItem* node) const;
    TMibNodeKind GetNodeKind(const QTreeWidgetItem* node) const;
    // Among the nodes built so far, in tree order: OID equal, or label equal ignoring case.
    QTreeWidgetItem* FindNode(const QString& text) const;
    // Expands the way down to oid; the node found, or null.
    QTreeWidgetItem* LocateOID(const QString& oid, bool select);
    void SelectNode(QTreeWidgetItem* node, bool scroll);
    const QStringList& InteriorOIDs() const { return m_interior; }

    // Incremental search: keys typed in quick succession make one text, and the next node whose OID or
    // label begins with it (case ignored) becomes the selected one, built and expanded to when it is not.
    void keyboardSearch(const QString& search) override;
    // The node found for text, searched from the focused node on as typing would; null when none matches.
    QTreeWidgetItem* SearchNode(const QString& text, bool fromNext);

private:
    friend class TMibTreeItem;
    void Rebuild();
    void BuildChildren(QTreeWidgetItem* node);
    QTreeWidgetItem* MakeNode(const QString& oid, TMibNodeKind kind);
    QString HintOf(const QString& oid, TMibNodeKind kind) const;

    const platform::MibDatabase* m_db = nullptr;
    bool m_active = false;
    TViewType m_viewType = vtTree;
    QStringList m_interior;
    QIcon m_icons[7];
    QElapsedTimer m_typed;
    QString m_search;
};

} // namespace tarnel
