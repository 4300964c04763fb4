// The properties of one SNMP agent: its name and range for an entry of the agent list, its version, port,
// retries and timeout, and its communities or version-3 credentials. Stored secrets are never shown: their
// edits hold a placeholder and keep the stored value unless the user enters them.
#pragma once

#include "Tarnel.Network.SNMP.AgentList.h"

#include <QDialog>

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

namespace tarnel {

class TIPEdit;

class TfrmSNMPCommunity : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSNMPCommunity(QWidget* parent = nullptr);

    // Fills the form from an agent; entry is null for the default agent, whose range groups are hidden.
    void LoadAgent(const TBaseSNMPAgentItem& agent, const TSNMPAgentRangeItem* entry);
    // Writes the form into an agent; secrets only from edits the user has entered.
    void StoreAgent(TBaseSNMPAgentItem& agent, TSNMPAgentRangeItem* entry) const;
    QString RangeName() const;

    // Whether an edit still shows its placeholder in place of a stored or default secret.
    static bool Unchanged(const QLineEdit* edit);

    QGroupBox* grpRangeName;
    QLineEdit* edtName;
    QGroupBox* grpCommunity;
    QComboBox* cbVersion;
    QSpinBox* edtPort;
    QSpinBox* edtRetries;
    QSpinBox* edtTimeout;
    QWidget* pnlCommunity;
    QLineEdit* edtReadCommunity;
    QLineEdit* edtWriteCommunity;
    QWidget* pnlSNMPv3;
    QLineEdit* edtUsername;
    QLineEdit* edtEngineID;
    QComboBox* cbAuthEnc;
    QLineEdit* edtAuthPassword;
    QLineEdit* edtEncPassword;
    QGroupBox* grpRange;
    QComboBox* cbRangeType;
    QWidget* pnlExact;
    QLineEdit* edtNameIP;
    QWidget* pnlIPv4;
    TIPEdit* edtLowIPv4;
    TIPEdit* edtHighIPv4;
    QWidget* pnlIPv6;
    TIPEdit* edtLowIPv6;
    TIPEdit* edtHighIPv6;
    QWidget* pnlHost;
    QLineEdit* edtLowHost;
    QLineEdit* edtHighHost;
    QPushButton* btnOK;
    QPushButton* btnCancel;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void VersionRule();
    void AuthEncRule();
    void ValidationRule();
    void MarkUnchanged(QLineEdit* edit, const QString& placeholder);
};

} // namespace tarnel
