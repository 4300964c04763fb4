/*
 * Builds the settings windows of the ping, DNS, reverse DNS and ARP probes, and picks the window
 * for a probe by its runtime class. Each constructor gets the caption, the buttons and an empty
 * row layout from StandardLayout, adds its controls, loads any values from the probe and fixes the
 * minimum size last. OK and Cancel only close the window, so the caller must run ApplySettings to
 * store the values. Windows that edit a probe hold it by reference, and it has to outlive them.
 */
#include "Tarnel.UI.DiscoverySettings.h"

#include "Tarnel.Network.DNS.h"
#include "Tarnel.Network.HostDiscovery.ARPLookup.h"
#include "Tarnel.Network.HostDiscovery.DNS.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"
#include "Tarnel.Network.HostDiscovery.SNMP.h"
#include "Tarnel.UI.DiscoverySNMPSettings.h"
#include "Tarnel.UI.Helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tarnel {

namespace {

// The range is set before any value is loaded, because a spin box clamps what setValue gives it. A
// stored timeout of 50 in a box from 100 to 20000 shows as 100, and ApplySettings then writes 100.
QSpinBox* SpinEdit(QWidget* parent, int minimum, int maximum, int step)
{
    auto* edit = new QSpinBox(parent);
    edit->setRange(minimum, maximum);
    edit->setSingleStep(step);
    return edit;
}

// The form's rows above OK and Cancel.
QFormLayout* StandardLayout(QDialog& form, const QString& caption)
{
    form.setWindowTitle(caption);
    auto* outer = new QVBoxLayout(&form);
    auto* rows = new QFormLayout;
    // The caller fills these rows after the function returns. The stretch below them takes up
    // spare height, so the buttons stay at the bottom edge.
    outer->addLayout(rows);
    outer->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &form);
    outer->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &form, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &form, &QDialog::reject);
    return rows;
}

QComboBox* DNSServerBox(QWidget* parent, const QString& current)
{
    auto* box = new QComboBox(parent);
    box->setEditable(true);
    box->addItems(GetSystemDNSServers());
    // Must follow addItems: filling an empty combo box selects its first entry, which would
    // otherwise stand in the edit field even when the probe names no server.
    box->setEditText(current);
    return box;
}

QLabel* Note(QWidget* parent, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // A few words a line at the least, not one.
    label->setMinimumWidth(label->fontMetrics().averageCharWidth() * 40);
    return label;
}

} // namespace

// The first matching cast wins, so a probe class derived from another one listed here would have
// to be tested before its base. The returned pointer owns the form even when a parent is given,
// and must be destroyed before that parent, which deletes its remaining children.
std::unique_ptr<TDiscoverySettingsForm> CreateDiscoverySettingsForm(TBaseIPDiscoveryItem& probe, QWidget* parent)
{
    if (auto* ping = dynamic_cast<TDiscoveryPing*>(&probe))
        return std::make_unique<TfrmDiscoveryPingSettings>(*ping, parent);
    if (auto* dns = dynamic_cast<TDiscoveryDNS*>(&probe))
        return std::make_unique<TfrmDiscoveryDNSSettings>(*dns, parent);
    if (auto* reverse = dynamic_cast<TDiscoveryReverseDNS*>(&probe))
        return std::make_unique<TfrmDiscoveryReverseDNSSettings>(*reverse, parent);
    if (auto* snmp = dynamic_cast<TDiscoverySNMP*>(&probe))
        return std::make_unique<TfrmDiscoverySNMP>(*snmp, parent);
    if (dynamic_cast<TDiscoveryARPLookup*>(&probe))
        return std::make_unique<TfrmDiscoveryARPLookup>(parent);
    return nullptr;
}

TfrmDiscoveryPingSettings::TfrmDiscoveryPingSettings(TDiscoveryPing& probe, QWidget* parent)
    : TDiscoverySettingsForm(parent), m_probe(probe)
{
    QFormLayout* rows = StandardLayout(*this, QStringLiteral("Ping Settings"));
    chkAlwaysUpdate = new QCheckBox(QStringLiteral("&Update existing records even if the host does not respond"), this);
    edtPacketSize = SpinEdit(this, 54, 65534, 50);
    edtPingCount = SpinEdit(this, 1, 20, 1);
    // The arrows stop at the limits: a step from 100 goes to 1100, and one from 19100 goes to
    // 20000 and not past it.
    edtTimeout = SpinEdit(this, 100, 20000, 1000);
    edtTTL = SpinEdit(this, 1, 65535, 1);
    edtResponse = new QLineEdit(this);
    edtNoResponse = new QLineEdit(this);
    rows->addRow(chkAlwaysUpdate);
    rows->addRow(QStringLiteral("Packet Size:"), edtPacketSize);
    rows->addRow(QStringLiteral("Ping Count:"), edtPingCount);
    rows->addRow(QStringLiteral("Timeout (ms):"), edtTimeout);
    rows->addRow(QStringLiteral("Time To Live:"), edtTTL);
    rows->addRow(QStringLiteral("Response description:"), edtResponse);
    rows->addRow(QStringLiteral("No response description:"), edtNoResponse);

    chkAlwaysUpdate->setChecked(probe.AlwaysUpdate);
    edtPacketSize->setValue(probe.PacketSize);
    edtPingCount->setValue(probe.PingCount);
    edtTimeout->setValue(probe.Timeout);
    edtTTL->setValue(probe.TTL);
    edtResponse->setText(probe.ResponseDescription);
    edtNoResponse->setText(probe.NoResponseDescription);
    connect(chkAlwaysUpdate, &QCheckBox::toggled, this, [this] { chkAlwaysUpdateClick(); });
    // The check box was loaded before it was connected, so the first state of the no-response
    // field has to be set here.
    chkAlwaysUpdateClick();
    // Comes after the rows are added, as the minimum size is taken from the layout.
    SetMinimumSizeFromLayout(*this);
}

// The text is disabled but not cleared, so ApplySettings still stores it while the check box is
// off, and it is there again when the box is ticked.
void TfrmDiscoveryPingSettings::chkAlwaysUpdateClick()
{
    edtNoResponse->setEnabled(chkAlwaysUpdate->isChecked());
}

void TfrmDiscoveryPingSettings::ApplySettings()
{
    m_probe.PacketSize = edtPacketSize->value();
    m_probe.PingCount = edtPingCount->value();
    m_probe.Timeout = edtTimeout->value();
    m_probe.TTL = edtTTL->value();
    m_probe.ResponseDescription = edtResponse->text();
    m_probe.NoResponseDescription = edtNoResponse->text();
    m_probe.AlwaysUpdate = chkAlwaysUpdate->isChecked();
}

TfrmDiscoveryDNSSettings::TfrmDiscoveryDNSSettings(TDiscoveryDNS& probe, QWidget* parent)
    : TDiscoverySettingsForm(parent), m_probe(probe)
{
    QFormLayout* rows = StandardLayout(*this, QStringLiteral("DNS Settings"));
    edtTimeout = SpinEdit(this, 100, 20000, 1000);
    cbAlternateDNSServer = DNSServerBox(this, probe.AlternateDNSServer);
    cbDNSQuery = new QComboBox(this);
    // Each entry carries its record type as item data, so loading and saving go by that value and
    // not by the name shown.
    for (const auto& [name, type] : GetDNSRecordTypes())
        cbDNSQuery->addItem(name, type);
    cbDNSQuery->setCurrentIndex(0);
    chkOnlyFirstResult =
        new QCheckBox(QStringLiteral("Only add the first line of the result to the database field"), this);
    rows->addRow(QStringLiteral("Timeout (ms):"), edtTimeout);
    rows->addRow(QStringLiteral("DNS Server:"), cbAlternateDNSServer);
    rows->addRow(QStringLiteral("DNS Query:"), cbDNSQuery);
    rows->addRow(chkOnlyFirstResult);
    rows->addRow(Note(this, QStringLiteral("If no DNS server is specified the windows default will be used")));

    edtTimeout->setValue(probe.Timeout);
    chkOnlyFirstResult->setChecked(probe.OnlyFirstResult);
    // findData gives -1 for a type that is not in the list. The first entry then stays selected,
    // and ApplySettings stores the type of that entry.
    const int found = cbDNSQuery->findData(probe.QueryRecordType);
    if (found >= 0)
        cbDNSQuery->setCurrentIndex(found);
    SetMinimumSizeFromLayout(*this);
}

void TfrmDiscoveryDNSSettings::ApplySettings()
{
    m_probe.Timeout = edtTimeout->value();
    // A field holding only blanks is stored as empty, which is the case the note in the window
    // describes.
    m_probe.AlternateDNSServer = cbAlternateDNSServer->currentText().trimmed();
    m_probe.OnlyFirstResult = chkOnlyFirstResult->isChecked();
    m_probe.QueryRecordType = cbDNSQuery->currentData().toInt();
}

TfrmDiscoveryReverseDNSSettings::TfrmDiscoveryReverseDNSSettings(TDiscoveryReverseDNS& probe, QWidget* parent)
    : TDiscoverySettingsForm(parent), m_probe(probe)
{
    QFormLayout* rows = StandardLayout(*this, QStringLiteral("Reverse DNS Settings"));
    edtTimeout = SpinEdit(this, 100, 20000, 1000);
    cbAlternateDNSServer = DNSServerBox(this, probe.AlternateDNSServer);
    chkFullyQualifiedHostNames = new QCheckBox(QStringLiteral("Generate fully qualified host names"), this);
    chkOnlyUpdateIfDNSExists = new QCheckBox(QStringLiteral("Only update the database if a DNS entry exists"), this);
    rows->addRow(QStringLiteral("Timeout (ms):"), edtTimeout);
    rows->addRow(QStringLiteral("DNS Server:"), cbAlternateDNSServer);
    rows->addRow(chkFullyQualifiedHostNames);
    rows->addRow(chkOnlyUpdateIfDNSExists);
    rows->addRow(Note(this, QStringLiteral("If no DNS server is specified the windows default will be used")));

    edtTimeout->setValue(probe.Timeout);
    chkFullyQualifiedHostNames->setChecked(probe.FullyQualifiedHostNames);
    chkOnlyUpdateIfDNSExists->setChecked(probe.UpdateOnlyIfDNSEntryFound);
    SetMinimumSizeFromLayout(*this);
}

// Writes all the controls back, whether or not the user touched them. The timeout needs no check
// here because the spin box cannot hold a number outside its range.
void TfrmDiscoveryReverseDNSSettings::ApplySettings()
{
    m_probe.Timeout = edtTimeout->value();
    m_probe.AlternateDNSServer = cbAlternateDNSServer->currentText().trimmed();
    m_probe.FullyQualifiedHostNames = chkFullyQualifiedHostNames->isChecked();
    m_probe.UpdateOnlyIfDNSEntryFound = chkOnlyUpdateIfDNSExists->isChecked();
}

// Takes no probe because there is nothing to load or store. The window only explains the limits of
// the lookup, and OK and Cancel differ only in the dialog result.
TfrmDiscoveryARPLookup::TfrmDiscoveryARPLookup(QWidget* parent) : TDiscoverySettingsForm(parent)
{
    QFormLayout* rows = StandardLayout(*this, QStringLiteral("ARP Lookup Settings"));
    rows->addRow(Note(this, QStringLiteral("ARP Lookups (MAC Address lookups) can only be performed on the subnet you "
                                           "are directly connected to. If you require the MAC Address of a machine on "
                                           "a remote network, try using SNMP")));
    SetMinimumSizeFromLayout(*this);
}

} // namespace tarnel
