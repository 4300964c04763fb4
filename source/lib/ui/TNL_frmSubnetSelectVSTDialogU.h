// The subnet chooser's window: a subnet tree in which the user picks one node, several, or ticks boxes, with
// OK enabled only when the choice fits what the host asked for.
#pragma once

#include "Tarnel.Dialogs.Types.h"
#include "Tarnel.UI.SubnetTreeModel.h"

#include <QDialog>

class QPushButton;

namespace tarnel {

class TVirtualSubnetTree;

class TfrmSubnetSelectVSTDialog : public QDialog {
    Q_OBJECT
public:
    enum TCheckType { ctNone, ctCheckBox };

    explicit TfrmSubnetSelectVSTDialog(QWidget* parent = nullptr);

    TVirtualSubnetTree* VST1 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    TNodeProperties VSTCheckableItems = 0;
    TCheckType CheckType = ctNone;
    TVSTCheckControls VSTCheckControls = ccNone;
    TVSTSelectType VSTSelectType = stSingleSelect;

    // Gives node its check box when its kind is checkable and the form uses boxes.
    void VST1InitNode(PVirtualNode node);
    // Every loaded node below parent (null: all of them).
    void InitLoadedNodes(PVirtualNode parent = nullptr);
    void VST1FocusChanged();
    void VST1Checked(PVirtualNode node);
    void ApplyCheckControls(PVirtualNode node);
    // Whether the row of node is drawn pale green: it or an ancestor has a ticked box.
    bool RowTicked(PVirtualNode node) const;
};

} // namespace tarnel
