/*
 * Builds a window around a subnet tree and keeps its check boxes, row tint and OK button in step
 * with what the user does. Nodes get their boxes as the model reports them inserted or reset, so
 * the host's checkable kinds and check type must be set before the tree loads. A tick travels from
 * the model's signal through the spreading rules and ends in a repaint. Selection signals take a
 * separate path that only decides whether OK is enabled.
 */
#include "TNL_frmSubnetSelectVSTDialogU.h"

#include "Tarnel.UI.Dialogs.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {

TfrmSubnetSelectVSTDialog::TfrmSubnetSelectVSTDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmSubnetSelectVSTDialog"));
    setWindowTitle(QStringLiteral("Select Available Subnets"));
    setProperty("HelpContext", 456);
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
    resize(517, 416);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    VST1 = new TVirtualSubnetTree(this);
    VST1->setObjectName(QStringLiteral("VST1"));
    VST1->SetVisibleObjects(voAll);
    VST1->SetShowAllForSYSDBA(true);
    VST1->SetShowObjectID(false);
    VST1->AllowPartialSubnets = false;
    VST1->AutoTransactions = false;
    VST1->SaveSettingsToDatabase = false;
    VST1->RestoreTreeFromDatabase = false;
    VST1->EnableForwardBack = false;
    VST1->CheckForNoPrivs = true;
    VST1->SetVisibleColumns(kAllVisibleColumns);
    VST1->header()->setSectionsMovable(true);
    column->addWidget(VST1, 1);

    const TOkCancelPanel panel = CreateOkCancelPanel(this, 30, 4);
    btnOK = panel.OK;
    btnCancel = panel.Cancel;
    column->addWidget(panel.Panel);

    TSubnetTreeModel& model = VST1->Model();
    model.RowBackground = [this](PVirtualNode node) { return RowTicked(node) ? QColor(0xDE, 0xFF, 0xBF) : QColor(); };
    // Only the inserted rows themselves are visited here; nodes below them get their boxes from
    // their own insert signal or from a model reset.
    connect(&model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int first, int last) {
        TSubnetTreeModel& m = VST1->Model();
        for (int row = first; row <= last; ++row)
            VST1InitNode(m.NodeFromIndex(m.index(row, 0, parent)));
    });
    connect(&model, &QAbstractItemModel::modelReset, this, [this] { InitLoadedNodes(); });
    connect(&model, &TSubnetTreeModel::NodeChecked, this, &TfrmSubnetSelectVSTDialog::VST1Checked);
    connect(VST1->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &TfrmSubnetSelectVSTDialog::VST1FocusChanged);
    // Both signals are needed: single selection is judged by the focused node, while a selection
    // can change, or become empty, with the focus staying put.
    connect(VST1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TfrmSubnetSelectVSTDialog::VST1FocusChanged);
}

// A box once given is never taken back here, so repeated calls are harmless, but narrowing the
// checkable kinds later leaves existing boxes in place.
void TfrmSubnetSelectVSTDialog::VST1InitNode(PVirtualNode node)
{
    if (!node || node->HasCheckBox)
        return;
    if ((VST1->GetNodeProperties(node) & VSTCheckableItems) && CheckType != ctNone)
        VST1->Model().SetHasCheckBox(node, true);
}

void TfrmSubnetSelectVSTDialog::InitLoadedNodes(PVirtualNode parent)
{
    PVirtualNode from = parent ? parent : VST1->Model().Root();
    for (auto& child : from->Children) {
        VST1InitNode(child.get());
        InitLoadedNodes(child.get());
    }
}

// With stCheckBoxes neither branch applies and OK stays enabled, even with nothing ticked.
void TfrmSubnetSelectVSTDialog::VST1FocusChanged()
{
    bool enabled = true;
    if (VSTSelectType == stSingleSelect)
        enabled = (VST1->GetNodeProperties(VST1->FocusedNode()) & VSTCheckableItems) != 0;
    else if (VSTSelectType == stMultiSelect)
        enabled = VST1->selectionModel()->hasSelection();
    btnOK->setEnabled(enabled);
}

void TfrmSubnetSelectVSTDialog::VST1Checked(PVirtualNode node)
{
    if (node && node->CheckState == Qt::Checked)
        ApplyCheckControls(node);
    // The whole viewport is repainted because a tick also changes the tint of every row beneath
    // the node.
    VST1->viewport()->update();
}

// Example: in A > B > C, ticking B under ccForceChildrenUnchecked | ccForceParentsUnchecked (4 +
// 16 = 20) clears C, then A, so B is the only tick left on that path.
void TfrmSubnetSelectVSTDialog::ApplyCheckControls(PVirtualNode node)
{
    if (VSTCheckControls & ccNone)
        return;
    TSubnetTreeModel& model = VST1->Model();
    auto setState = [&](PVirtualNode n, Qt::CheckState state) { model.SetCheckState(n, state, true); };
    if (VSTCheckControls & (ccForceChildrenChecked | ccForceChildrenUnchecked)) {
        const Qt::CheckState state = (VSTCheckControls & ccForceChildrenChecked) ? Qt::Checked : Qt::Unchecked;
        std::function<void(PVirtualNode)> down = [&](PVirtualNode n) {
            // A child's own spreading may reload nothing, but the list is walked by position all the same.
            for (size_t i = 0; i < n->Children.size(); ++i) {
                PVirtualNode child = n->Children[i].get();
                setState(child, state);
                // The child is looked up again before its own children are walked, in case setting
                // its state removed it from the model.
                if (model.IsValidNode(child))
                    down(child);
            }
        };
        down(node);
    }
    if (VSTCheckControls & (ccForceParentsChecked | ccForceParentsUnchecked)) {
        const Qt::CheckState state = (VSTCheckControls & ccForceParentsChecked) ? Qt::Checked : Qt::Unchecked;
        // The walk stops below the model's root, which is no row and has no box.
        for (PVirtualNode p = node->Parent; p && p != model.Root(); p = p->Parent)
            setState(p, state);
    }
}

bool TfrmSubnetSelectVSTDialog::RowTicked(PVirtualNode node) const
{
    for (PVirtualNode n = node; n && n != VST1->Model().Root(); n = n->Parent)
        if (n->HasCheckBox && n->CheckState == Qt::Checked)
            return true;
    return false;
}

} // namespace tarnel
