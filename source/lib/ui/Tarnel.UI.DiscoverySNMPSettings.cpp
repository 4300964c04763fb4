/*
 * Builds the window that edits one SNMP probe and keeps its controls consistent while the user
 * works. The constructor lays out the widgets and fills them from the probe. Choosing, adding and
 * removing OIDs then changes only the window's own state until ApplySettings copies it back, so
 * whoever opens the window must call that after an accepted close. RadioRule, SelectionRule and
 * EntityRule decide what is enabled and keep the entity number and the OID text in step. The last
 * node of an OID carries the entity: 0 for a plain value, 1 or more for a table column.
 */
#include "Tarnel.UI.DiscoverySNMPSettings.h"

#include "TNL_frmOIDSelectU.h"
#include "TNL_frmSNMPAgentDialogU.h"
#include "Tarnel.Lists.h"
#include "Tarnel.Network.HostDiscovery.SNMP.h"
#include "Tarnel.Network.SNMP.AgentList.h"
#include "Tarnel.Network.SNMP.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.MibFiles.h"
#include "Tarnel.UI.VirtualTrees.MibTree.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarnel {

TfrmDiscoverySNMP::TfrmDiscoverySNMP(TDiscoverySNMP& probe, QWidget* parent)
    : TDiscoverySettingsForm(parent), MibFolder(ProgramMibFolder()), m_probe(probe)
{
    setWindowTitle(QStringLiteral("Discovery SNMP Settings"));
    auto* outer = new QVBoxLayout(this);

    auto* agents = new QGroupBox(QStringLiteral("SNMP Agent Properties"), this);
    btnEditAgents = new QPushButton(QStringLiteral("&Edit SNMP Agent Properties"), agents);
    (new QHBoxLayout(agents))->addWidget(btnEditAgents);

    auto* oids = new QGroupBox(QStringLiteral("OIDs"), this);
    auto* oidLayout = new QVBoxLayout(oids);
    rbSingleOID = new QRadioButton(QStringLiteral("Single OID"), oids);
    rbSingleOID->setChecked(true);
    edtOID = new QLineEdit(oids);
    edtOID->setReadOnly(true);
    btnOIDEllipsis = new QToolButton(oids);
    btnOIDEllipsis->setText(QStringLiteral("..."));
    edtEntity = new QSpinBox(oids);
    edtEntity->setRange(0, 2147483647);
    edtEntity->setEnabled(false);
    auto* single = new QHBoxLayout;
    single->addWidget(edtOID, 1);
    single->addWidget(btnOIDEllipsis);
    single->addWidget(new QLabel(QStringLiteral("Entity:"), oids));
    single->addWidget(edtEntity);
    rbMultipleOIDs = new QRadioButton(QStringLiteral("Multiple OIDs"), oids);
    pnlMultiple = new QWidget(oids);
    lvOIDs = new QTreeWidget(pnlMultiple);
    lvOIDs->setRootIsDecorated(false);
    lvOIDs->setHeaderLabels({QStringLiteral("Description"), QStringLiteral("OID"), QString()});
    lvOIDs->setColumnHidden(2, true); // the value type
    lvOIDs->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvOIDs->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvOIDs->setColumnWidth(0, 180);
    btnAdd = new QPushButton(QStringLiteral("&Add"), pnlMultiple);
    btnRemove = new QPushButton(QStringLiteral("&Remove"), pnlMultiple);
    btnChangeEntity = new QPushButton(QStringLiteral("&Change entity"), pnlMultiple);
    chkIncludeDescriptions = new QCheckBox(QStringLiteral("Include Descriptions"), pnlMultiple);
    btnAdd->setEnabled(false);
    btnRemove->setEnabled(false);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(btnAdd);
    buttons->addWidget(btnRemove);
    buttons->addWidget(btnChangeEntity);
    buttons->addStretch(1);
    auto* panel = new QHBoxLayout(pnlMultiple);
    panel->setContentsMargins(0, 0, 0, 0);
    auto* listColumn = new QVBoxLayout;
    listColumn->addWidget(lvOIDs, 1);
    listColumn->addWidget(chkIncludeDescriptions);
    panel->addLayout(listColumn, 1);
    panel->addLayout(buttons);
    oidLayout->addWidget(rbSingleOID);
    oidLayout->addLayout(single);
    oidLayout->addWidget(rbMultipleOIDs);
    oidLayout->addWidget(pnlMultiple, 1);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    outer->addWidget(agents);
    outer->addWidget(oids, 1);
    outer->addWidget(box);
    resize(520, 460);

    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(btnEditAgents, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { EditAgents(); }); });
    connect(btnOIDEllipsis, &QToolButton::clicked, this, [this] { RouteErrors(this, [&] { ChooseSingleOID(); }); });
    connect(btnAdd, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { AddOIDs(); }); });
    connect(btnRemove, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { RemoveOIDs(); }); });
    connect(btnChangeEntity, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { ChangeEntity(); }); });
    connect(rbSingleOID, &QRadioButton::toggled, this, [this] { RadioRule(); });
    connect(lvOIDs, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionRule(); });
    connect(edtEntity, &QSpinBox::valueChanged, this, [this] { EntityRule(); });

    // Filled from the probe.
    rbSingleOID->setChecked(probe.UseSingleOID);
    // Qt does not let the checked button of an exclusive pair be unchecked directly, so with
    // UseSingleOID false the line above changes nothing; checking this button is what clears the
    // other and fires RadioRule.
    rbMultipleOIDs->setChecked(!probe.UseSingleOID);
    {
        // Loading the number must not rewrite the OID text, which comes from the probe just below.
        const QSignalBlocker quiet(edtEntity);
        edtEntity->setValue(probe.Entity);
    }
    edtOID->setText(probe.OID);
    chkIncludeDescriptions->setChecked(probe.IncludeDescripitions);
    OIDType = probe.OIDType;
    for (const QString& line : probe.MultiOIDS) {
        // A stored line holds description, OID and value type, in the order ApplySettings writes
        // them. A line with any other number of fields gets no row.
        const QStringList fields = CommaTextToList(line);
        if (fields.size() == 3)
            new QTreeWidgetItem(lvOIDs, fields);
    }
    // In single mode no toggle fires, because the button was checked before it was connected, so
    // the rule is run by hand. It comes last since it reads the entity value.
    RadioRule();
}

void TfrmDiscoverySNMP::showEvent(QShowEvent* event)
{
    TDiscoverySettingsForm::showEvent(event);
    RadioRule();
    edtEntity->setEnabled(edtEntity->value() != 0);
}

// The entity box needs more than single mode: at 0 it stays off, since such an OID has no table
// row to choose.
void TfrmDiscoverySNMP::RadioRule()
{
    const bool single = rbSingleOID->isChecked();
    edtOID->setEnabled(single);
    btnOIDEllipsis->setEnabled(single);
    edtEntity->setEnabled(single && edtEntity->value() != 0);
    // This turns on every child of the panel, Remove and Change entity included, so SelectionRule
    // must follow to narrow them to the current selection.
    for (QWidget* w : pnlMultiple->findChildren<QWidget*>())
        w->setEnabled(!single);
    SelectionRule();
}

void TfrmDiscoverySNMP::SelectionRule()
{
    const bool multiple = rbMultipleOIDs->isChecked();
    const QList<QTreeWidgetItem*> selected = lvOIDs->selectedItems();
    btnRemove->setEnabled(multiple && !selected.isEmpty());
    // The empty test comes first because first() needs an item. An OID ending in 1.5.0 keeps the
    // button off, one ending in 2.1 allows it.
    btnChangeEntity->setEnabled(!selected.isEmpty() && GetLastOIDNode(selected.first()->text(1)) != QLatin1String("0"));
    btnAdd->setEnabled(multiple);
}

// Puts the number in place of the last node of the OID: 1.3.6.1.5.1 with entity 7 becomes
// 1.3.6.1.5.7. While the box is disabled the OID text is left alone.
void TfrmDiscoverySNMP::EntityRule()
{
    if (!edtEntity->isEnabled())
        return;
    if (edtEntity->value() <= 0) {
        edtEntity->setValue(1); // comes back here
        return;
    }
    edtOID->setText(QStringLiteral("%1.%2").arg(GetParentOID(edtOID->text())).arg(edtEntity->value()));
}

// Works on its own list, so declining the dialog leaves the stored agents as they were. Accepted
// changes go to the registry at once and not through ApplySettings, so cancelling the settings
// window later does not undo them.
void TfrmDiscoverySNMP::EditAgents()
{
    TSNMPAgentList agents;
    agents.LoadFromRegistry();
    if (!EditSNMPAgents(agents))
        return;
    agents.SaveToRegistry();
    ReloadSNMPAgents();
}

void TfrmDiscoverySNMP::ChooseSingleOID()
{
    TfrmOIDSelect dialog(this);
    dialog.MibFolder = MibFolder;
    if (!dialog.Execute(false, edtOID->text()))
        return;
    QTreeWidgetItem* focused = dialog.vtSNMP->currentItem();
    if (!focused)
        return;
    const QString chosen = dialog.vtSNMP->GetNodeOID(focused);
    if (dialog.vtSNMP->GetNodeKind(focused) == mnkColumn) {
        const QSignalBlocker quiet(edtEntity);
        edtEntity->setEnabled(true);
        if (edtEntity->value() == 0)
            edtEntity->setValue(1);
        edtOID->setText(QStringLiteral("%1.%2").arg(chosen).arg(edtEntity->value()));
    } else {
        // The box may still be enabled here, and without the blocker EntityRule would see the 0
        // and turn it into 1.
        const QSignalBlocker quiet(edtEntity);
        edtEntity->setValue(0);
        edtEntity->setEnabled(false);
        edtOID->setText(chosen + QStringLiteral(".0"));
    }
    EntityRule();
    // Looked up by the chosen node itself, without the entity added to the text.
    OIDType = GetMibValueType(dialog.Mib(), chosen);
}

// Appends one row for each node selected in the dialog, which is handed the OID of the first
// selected row, if there is one. Columns start at entity 1, which ChangeEntity can alter. The
// value type travels as text in the hidden third column.
void TfrmDiscoverySNMP::AddOIDs()
{
    TfrmOIDSelect dialog(this);
    dialog.MibFolder = MibFolder;
    const QList<QTreeWidgetItem*> selected = lvOIDs->selectedItems();
    if (!dialog.Execute(true, selected.isEmpty() ? QString() : selected.first()->text(1)))
        return;
    for (QTreeWidgetItemIterator it(dialog.vtSNMP, QTreeWidgetItemIterator::Selected); *it; ++it) {
        const QString oid = dialog.vtSNMP->GetNodeOID(*it);
        const bool column = dialog.vtSNMP->GetNodeKind(*it) == mnkColumn;
        new QTreeWidgetItem(lvOIDs,
                            {dialog.Mib().Label(oid), oid + (column ? QStringLiteral(".1") : QStringLiteral(".0")),
                             QString::number(GetMibValueType(dialog.Mib(), oid))});
    }
    SelectionRule();
}

void TfrmDiscoverySNMP::RemoveOIDs()
{
    // selectedItems returns a list of its own, and a QTreeWidgetItem takes itself out of the tree
    // when it is destroyed.
    qDeleteAll(lvOIDs->selectedItems());
    SelectionRule();
}

// Acts on the first selected row and asks again until the number is valid or the user cancels. The
// entries abc, 0, -3 and 2147483648 all bring the warning, the last because toInt fails on
// overflow. The new node is above 0, so the button states set by SelectionRule still hold.
void TfrmDiscoverySNMP::ChangeEntity()
{
    const QList<QTreeWidgetItem*> selected = lvOIDs->selectedItems();
    if (selected.isEmpty())
        return;
    QTreeWidgetItem* row = selected.first();
    bool numeric = false;
    const int current = GetLastOIDNode(row->text(1)).toInt(&numeric);
    QString text = QString::number(numeric ? current : 1);
    for (;;) {
        bool ok = false;
        text = QInputDialog::getText(this, QStringLiteral("Enter a table entity value"), QStringLiteral("Entity:"),
                                     QLineEdit::Normal, text, &ok);
        if (!ok)
            return;
        bool isInt = false;
        const int n = text.trimmed().toInt(&isInt);
        if (isInt && n > 0) {
            row->setText(1, QStringLiteral("%1.%2").arg(GetParentOID(row->text(1))).arg(n));
            return;
        }
        ShowWarningBox(this, QStringLiteral("Please enter en integer value greater than 0."));
        text = GetLastOIDNode(row->text(1));
    }
}

// Stores the single OID and the list whichever radio button is on, so the mode not in use keeps
// its values.
void TfrmDiscoverySNMP::ApplySettings()
{
    m_probe.UseSingleOID = rbSingleOID->isChecked();
    m_probe.OID = edtOID->text();
    m_probe.Entity = edtEntity->value();
    m_probe.IncludeDescripitions = chkIncludeDescriptions->isChecked();
    m_probe.OIDType = static_cast<uint8_t>(OIDType);
    m_probe.MultiOIDS.clear();
    for (int i = 0; i < lvOIDs->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lvOIDs->topLevelItem(i);
        m_probe.MultiOIDS << ListToCommaText({row->text(0), row->text(1), row->text(2)});
    }
}

} // namespace tarnel
