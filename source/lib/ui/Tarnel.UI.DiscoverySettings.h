// The settings windows of the discovery probes. Each is filled from its probe when it is made and copies its
// values back into that probe only through ApplySettings, so a cancelled window changes nothing.
#pragma once

#include <QDialog>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace tarnel {

class TBaseIPDiscoveryItem;
class TDiscoveryPing;
class TDiscoveryDNS;
class TDiscoveryReverseDNS;

class TDiscoverySettingsForm : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    virtual void ApplySettings() = 0;
};

// The probe's settings window, or null for a probe that has none.
std::unique_ptr<TDiscoverySettingsForm> CreateDiscoverySettingsForm(TBaseIPDiscoveryItem& probe,
                                                                    QWidget* parent = nullptr);

class TfrmDiscoveryPingSettings : public TDiscoverySettingsForm {
    Q_OBJECT
public:
    TfrmDiscoveryPingSettings(TDiscoveryPing& probe, QWidget* parent = nullptr);
    void ApplySettings() override;

    QCheckBox* chkAlwaysUpdate;
    QSpinBox* edtPacketSize;
    QSpinBox* edtPingCount;
    QSpinBox* edtTimeout;
    QSpinBox* edtTTL;
    QLineEdit* edtResponse;
    QLineEdit* edtNoResponse;

private:
    void chkAlwaysUpdateClick();
    TDiscoveryPing& m_probe;
};

class TfrmDiscoveryDNSSettings : public TDiscoverySettingsForm {
    Q_OBJECT
public:
    TfrmDiscoveryDNSSettings(TDiscoveryDNS& probe, QWidget* parent = nullptr);
    void ApplySettings() override;

    QSpinBox* edtTimeout;
    QComboBox* cbAlternateDNSServer;
    QComboBox* cbDNSQuery;
    QCheckBox* chkOnlyFirstResult;

private:
    TDiscoveryDNS& m_probe;
};

class TfrmDiscoveryReverseDNSSettings : public TDiscoverySettingsForm {
    Q_OBJECT
public:
    TfrmDiscoveryReverseDNSSettings(TDiscoveryReverseDNS& probe, QWidget* parent = nullptr);
    void ApplySettings() override;

    QSpinBox* edtTimeout;
    QComboBox* cbAlternateDNSServer;
    QCheckBox* chkFullyQualifiedHostNames;
    QCheckBox* chkOnlyUpdateIfDNSExists;

private:
    TDiscoveryReverseDNS& m_probe;
};

class TfrmDiscoveryARPLookup : public TDiscoverySettingsForm {
    Q_OBJECT
public:
    explicit TfrmDiscoveryARPLookup(QWidget* parent = nullptr);
    void ApplySettings() override {}
};

} // namespace tarnel
