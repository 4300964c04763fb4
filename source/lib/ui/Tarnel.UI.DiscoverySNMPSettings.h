// The settings window of the SNMP probe: the agent list, and one OID or a list of OIDs picked from the MIB
// files beside the program.
#pragma once

#include "Tarnel.UI.DiscoverySettings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QToolButton;
class QTreeWidget;
class QWidget;

namespace tarnel {

class TDiscoverySNMP;
class TfrmOIDSelect;

class TfrmDiscoverySNMP : public TDiscoverySettingsForm {
    Q_OBJECT
public:
    TfrmDiscoverySNMP(TDiscoverySNMP& probe, QWidget* parent = nullptr);
    void ApplySettings() override;

    // The folder whose MIB files the OID dialog shows; the program's "Mibs" folder unless set.
    QString MibFolder;
    // The value type of the single OID.
    int OIDType = 0;

    QPushButton* btnEditAgents;
    QRadioButton* rbSingleOID;
    QLineEdit* edtOID;
    QToolButton* btnOIDEllipsis;
    QSpinBox* edtEntity;
    QRadioButton* rbMultipleOIDs;
    QWidget* pnlMultiple;
    QTreeWidget* lvOIDs;
    QPushButton* btnAdd;
    QPushButton* btnRemove;
    QPushButton* btnChangeEntity;
    QCheckBox* chkIncludeDescriptions;

    void EditAgents();
    void ChooseSingleOID();
    void AddOIDs();
    void RemoveOIDs();
    void ChangeEntity();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void RadioRule();
    void SelectionRule();
    void EntityRule();

    TDiscoverySNMP& m_probe;
};

} // namespace tarnel
