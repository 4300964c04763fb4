/*
 * Edits the properties of one SNMP agent: name, version, credentials and the range of hosts it
 * serves. LoadAgent fills the controls from an agent and StoreAgent writes them back; a null entry
 * in both means the default agent, which has no name or range to edit. Secrets are never loaded
 * into the form: they show a placeholder marked as unchanged, and StoreAgent skips a field that
 * still has the mark. VersionRule, AuthEncRule and ValidationRule derive the visible panels,
 * enabled fields and OK button from the current input.
 */
#include "TNL_frmSNMPCommunityU.h"

#include "Tarnel.IP.h"
#include "Tarnel.UI.IPEdit.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tarnel {

namespace {

// Name of the dynamic property that marks a secret field as still showing its placeholder.
const char* const kUnchanged = "tarnelUnchanged";
const QString kStoredPlaceholder = QStringLiteral("xxxxxxxxxx");

QSpinBox* SpinEdit(QWidget* parent, int minimum, int maximum, int step, int value)
{
    auto* edit = new QSpinBox(parent);
    // The range comes first because setValue clamps to it: within a spin box's default 0 to 99,
    // port 161 would become 99.
    edit->setRange(minimum, maximum);
    edit->setSingleStep(step);
    edit->setValue(value);
    return edit;
}

// Points rows at the new panel's layout. The constructor reuses one variable for all panels, so a
// panel's rows must be added before the next call.
QWidget* Panel(QWidget* parent, QFormLayout*& rows)
{
    auto* panel = new QWidget(parent);
    rows = new QFormLayout(panel);
    rows->setContentsMargins(0, 0, 0, 0);
    return panel;
}

TIPEdit* AddressEdit(QWidget* parent, TIPVersion version, const QString& text)
{
    auto* edit = new TIPEdit(parent);
    edit->SetIPVersion(version);
    edit->SetText(text);
    return edit;
}

} // namespace

TfrmSNMPCommunity::TfrmSNMPCommunity(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("SNMP Community Properties"));
    auto* outer = new QVBoxLayout(this);

    grpRangeName = new QGroupBox(QStringLiteral("Range Name"), this);
    edtName = new QLineEdit(grpRangeName);
    (new QVBoxLayout(grpRangeName))->addWidget(edtName);

    grpCommunity = new QGroupBox(QStringLiteral("Community Properties"), this);
    auto* communityRows = new QFormLayout(grpCommunity);
    cbVersion = new QComboBox(grpCommunity);
    // The form offers the first two versions; an agent of the third brings its own item (LoadAgent).
    cbVersion->addItem(QString::fromLatin1(SNMPVersionNames[0]));
    cbVersion->addItem(QString::fromLatin1(SNMPVersionNames[1]));
    cbVersion->setCurrentIndex(0);
    // These limits also apply to loaded values: an agent stored with a timeout of 50 shows 100,
    // and OK then stores 100.
    edtPort = SpinEdit(grpCommunity, 0, 2147483647, 1, 161);
    edtRetries = SpinEdit(grpCommunity, 0, 50, 1, 2);
    edtTimeout = SpinEdit(grpCommunity, 100, 65535, 1000, 3000);
    communityRows->addRow(QStringLiteral("SNMP Version:"), cbVersion);
    communityRows->addRow(QStringLiteral("Port:"), edtPort);
    communityRows->addRow(QStringLiteral("Retries:"), edtRetries);
    communityRows->addRow(QStringLiteral("Timeout (ms):"), edtTimeout);

    QFormLayout* rows = nullptr;
    pnlCommunity = Panel(grpCommunity, rows);
    edtReadCommunity = new QLineEdit(pnlCommunity);
    edtWriteCommunity = new QLineEdit(pnlCommunity);
    rows->addRow(QStringLiteral("Read community:"), edtReadCommunity);
    rows->addRow(QStringLiteral("Write community:"), edtWriteCommunity);
    pnlSNMPv3 = Panel(grpCommunity, rows);
    edtUsername = new QLineEdit(pnlSNMPv3);
    edtEngineID = new QLineEdit(pnlSNMPv3);
    cbAuthEnc = new QComboBox(pnlSNMPv3);
    cbAuthEnc->addItems({QStringLiteral("No Auth or Enc"), QStringLiteral("Auth"), QStringLiteral("Auth and Enc")});
    edtAuthPassword = new QLineEdit(pnlSNMPv3);
    edtEncPassword = new QLineEdit(pnlSNMPv3);
    edtEncPassword->setEnabled(false);
    rows->addRow(QStringLiteral("Username:"), edtUsername);
    rows->addRow(QStringLiteral("Engine ID:"), edtEngineID);
    rows->addRow(QStringLiteral("Auth/Enc"), cbAuthEnc);
    rows->addRow(QStringLiteral("Auth Password:"), edtAuthPassword);
    rows->addRow(QStringLiteral("Enc Password:"), edtEncPassword);
    auto* secrets = new QStackedLayout;
    // StackAll leaves showing and hiding to VersionRule; the default mode would itself show one
    // page and hide the others. The stack's size allows for both panels, so switching version does
    // not resize the form.
    secrets->setStackingMode(QStackedLayout::StackAll);
    secrets->addWidget(pnlCommunity);
    secrets->addWidget(pnlSNMPv3);
    communityRows->addRow(secrets);
    for (QLineEdit* edit : {edtReadCommunity, edtWriteCommunity, edtAuthPassword, edtEncPassword})
        edit->setEchoMode(QLineEdit::Password);
    // A new agent's passwords show their placeholders and, left alone, keep the agent's defaults.
    MarkUnchanged(edtAuthPassword, QStringLiteral("******"));
    MarkUnchanged(edtEncPassword, QStringLiteral("*****"));
    // The user name and engine ID never carry the mark, so the filter lets their events pass
    // unchanged.
    for (QLineEdit* edit :
         {edtReadCommunity, edtWriteCommunity, edtAuthPassword, edtEncPassword, edtUsername, edtEngineID})
        edit->installEventFilter(this);

    grpRange = new QGroupBox(QStringLiteral("Range"), this);
    auto* rangeRows = new QFormLayout(grpRange);
    cbRangeType = new QComboBox(grpRange);
    cbRangeType->addItems({QStringLiteral("Exact Match"), QStringLiteral("IPv4 Range"), QStringLiteral("IPv6 Range"),
                           QStringLiteral("Host Name Range")});
    rangeRows->addRow(QStringLiteral("Type:"), cbRangeType);
    pnlExact = Panel(grpRange, rows);
    edtNameIP = new QLineEdit(pnlExact);
    rows->addRow(QStringLiteral("Name/IP:"), edtNameIP);
    pnlIPv4 = Panel(grpRange, rows);
    edtLowIPv4 = AddressEdit(pnlIPv4, avIPv4, QStringLiteral("0.0.0.0"));
    edtHighIPv4 = AddressEdit(pnlIPv4, avIPv4, QStringLiteral("255.255.255.255"));
    rows->addRow(QStringLiteral("Low Address:"), edtLowIPv4);
    rows->addRow(QStringLiteral("High Address:"), edtHighIPv4);
    pnlIPv6 = Panel(grpRange, rows);
    edtLowIPv6 = AddressEdit(pnlIPv6, avIPv6, QStringLiteral("0000:0000:0000:0000:0000:0000:0000:0000"));
    edtHighIPv6 = AddressEdit(pnlIPv6, avIPv6, QStringLiteral("0000:0000:0000:0000:0000:0000:0000:0000"));
    rows->addRow(QStringLiteral("Low Address:"), edtLowIPv6);
    rows->addRow(QStringLiteral("High Address:"), edtHighIPv6);
    pnlHost = Panel(grpRange, rows);
    edtLowHost = new QLineEdit(pnlHost);
    edtHighHost = new QLineEdit(pnlHost);
    rows->addRow(QStringLiteral("Low Host:"), edtLowHost);
    rows->addRow(QStringLiteral("High Host:"), edtHighHost);
    auto* ranges = new QStackedLayout;
    // As above, ValidationRule picks the one visible panel.
    ranges->setStackingMode(QStackedLayout::StackAll);
    for (QWidget* panel : {pnlExact, pnlIPv4, pnlIPv6, pnlHost})
        ranges->addWidget(panel);
    rangeRows->addRow(ranges);

    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);

    outer->addWidget(grpRangeName);
    outer->addWidget(grpCommunity);
    outer->addWidget(grpRange);
    outer->addStretch(1);
    outer->addLayout(buttons);

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Connected only now: adding the first item to a combo box changes its index from -1 to 0, and
    // the rules touch panels and buttons that did not exist at that point.
    connect(cbVersion, &QComboBox::currentIndexChanged, this, [this] { VersionRule(); });
    connect(cbAuthEnc, &QComboBox::currentIndexChanged, this, [this] { AuthEncRule(); });
    connect(cbRangeType, &QComboBox::currentIndexChanged, this, [this] { ValidationRule(); });
    // The high host is not among these, as OK does not depend on it.
    for (QLineEdit* edit : {edtName, edtNameIP, edtLowHost, edtUsername, edtEngineID})
        connect(edit, &QLineEdit::textChanged, this, [this] { ValidationRule(); });
    // Sets the first state, since no signal has fired yet. VersionRule ends in ValidationRule, so
    // two calls cover all three rules.
    VersionRule();
    AuthEncRule();
}

void TfrmSNMPCommunity::MarkUnchanged(QLineEdit* edit, const QString& placeholder)
{
    edit->setText(placeholder);
    // The mark decides, not the text: a typed password that happens to equal the placeholder is
    // still stored.
    edit->setProperty(kUnchanged, true);
}

bool TfrmSNMPCommunity::Unchanged(const QLineEdit* edit)
{
    return edit->property(kUnchanged).toBool();
}

// The first focus empties a marked field and drops the mark, so nobody edits the placeholder's
// characters. From then on StoreAgent takes the field as it stands, even when it is left empty.
bool TfrmSNMPCommunity::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn)
        if (auto* edit = qobject_cast<QLineEdit*>(watched); edit && Unchanged(edit)) {
            edit->clear();
            edit->setProperty(kUnchanged, false);
        }
    // Passed on rather than consumed, so the field still gets its focus.
    return QDialog::eventFilter(watched, event);
}

void TfrmSNMPCommunity::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The rules only read the input and set visibility and enabling, so running them again at each
    // show alters no entered value.
    VersionRule();
    AuthEncRule();
}

void TfrmSNMPCommunity::VersionRule()
{
    // The combo index is compared with the enum value, so the versions must be added in enum
    // order.
    const bool v3 = cbVersion->currentIndex() == snmpV3;
    pnlCommunity->setVisible(!v3);
    pnlSNMPv3->setVisible(v3);
    ValidationRule();
}

void TfrmSNMPCommunity::AuthEncRule()
{
    const int kind = cbAuthEnc->currentIndex();
    // Index 0 needs neither password, 1 the auth password, 2 both. A disabled field keeps its text
    // and its mark.
    edtAuthPassword->setEnabled(kind != 0);
    edtEncPassword->setEnabled(kind == 2);
}

void TfrmSNMPCommunity::ValidationRule()
{
    const int type = cbRangeType->currentIndex();
    pnlExact->setVisible(type == rtExactMatch);
    pnlIPv4->setVisible(type == 1);
    pnlIPv6->setVisible(type == 2);
    pnlHost->setVisible(type == rtHostNameRange);
    bool ok = true;
    // isHidden rather than isVisible: before the dialog is shown no child is visible, but only a
    // group hidden by LoadAgent counts as hidden. The default agent thus needs no name or range.
    if (!grpRangeName->isHidden()) {
        ok = !edtName->text().isEmpty();
        // An exact match needs its host and a host name range its low end; the address ranges add
        // no condition here.
        if (type == rtExactMatch)
            ok = ok && !edtNameIP->text().isEmpty();
        if (type == rtHostNameRange)
            ok = ok && !edtLowHost->text().isEmpty();
    }
    // The engine id is learned from the agent before each request: only the user name is needed.
    if (cbVersion->currentIndex() == snmpV3)
        ok = ok && !edtUsername->text().isEmpty();
    btnOK->setEnabled(ok);
    // A high end makes sense only with a low one; it may stay empty.
    edtHighHost->setEnabled(!edtLowHost->text().isEmpty());
}

void TfrmSNMPCommunity::LoadAgent(const TBaseSNMPAgentItem& agent, const TSNMPAgentRangeItem* entry)
{
    edtName->setText(agent.Name);
    // The item is added only while the count equals snmpV3, so its index becomes the enum value,
    // and a second load does not add it twice.
    if (agent.SNMPVersion == snmpV3 && cbVersion->count() == snmpV3)
        cbVersion->addItem(QString::fromLatin1(SNMPVersionNames[snmpV3]));
    // A version without an item falls back to the first one.
    cbVersion->setCurrentIndex(agent.SNMPVersion < cbVersion->count() ? agent.SNMPVersion : 0);
    // The stored secrets stay out of the controls. All four get the same placeholder, so its
    // length tells nothing about them, and the mark keeps the agent's own values on OK.
    for (QLineEdit* edit : {edtReadCommunity, edtWriteCommunity, edtAuthPassword, edtEncPassword})
        MarkUnchanged(edit, kStoredPlaceholder);
    edtTimeout->setValue(agent.Timeout);
    edtPort->setValue(agent.Port);
    edtRetries->setValue(agent.Retries);
    edtUsername->setText(agent.Username);
    edtEngineID->setText(agent.EngineID);
    cbAuthEnc->setCurrentIndex(agent.SNMPV3AuthEncType < cbAuthEnc->count() ? agent.SNMPV3AuthEncType : 0);
    if (entry) {
        cbRangeType->setCurrentIndex(entry->RangeType < cbRangeType->count() ? entry->RangeType : 0);
        // Only the fields of the entry's own type are filled; the other panels keep the
        // constructor's values.
        switch (entry->RangeType) {
        case rtExactMatch:
            edtNameIP->setText(entry->LowRange);
            break;
        case 1:
            edtLowIPv4->SetText(entry->LowRange);
            edtHighIPv4->SetText(entry->HighRange);
            break;
        case 2:
            edtLowIPv6->SetText(entry->LowRange);
            edtHighIPv6->SetText(entry->HighRange);
            break;
        default:
            edtLowHost->setText(entry->LowRange);
            edtHighHost->setText(entry->HighRange);
        }
    } else {
        // Hiding the name group also lifts the name and range conditions in ValidationRule.
        grpRangeName->setVisible(false);
        grpRange->setVisible(false);
        // Shrinks the window to the groups that remain.
        adjustSize();
    }
    // Run by hand because setCurrentIndex signals only a real change: loading an agent whose
    // indexes match the current ones fires nothing, and hiding the groups above fires nothing
    // either.
    VersionRule();
    AuthEncRule();
}

QString TfrmSNMPCommunity::RangeName() const
{
    return edtName->text();
}

// For a list entry, agent and entry are the same object: the first half writes the shared fields,
// the second the range.
void TfrmSNMPCommunity::StoreAgent(TBaseSNMPAgentItem& agent, TSNMPAgentRangeItem* entry) const
{
    if (entry)
        agent.Name = edtName->text();
    // Index and enum value agree, as in VersionRule, so a cast is enough.
    agent.SNMPVersion = static_cast<TSNMPVersion>(cbVersion->currentIndex());
    // A field still marked holds only the placeholder; storing it would overwrite the real secret.
    if (!Unchanged(edtReadCommunity))
        agent.ReadCommunity = edtReadCommunity->text();
    if (!Unchanged(edtWriteCommunity))
        agent.SetCommunity = edtWriteCommunity->text();
    agent.Retries = edtRetries->value();
    agent.Timeout = edtTimeout->value();
    agent.Port = edtPort->value();
    agent.Username = edtUsername->text();
    agent.EngineID = edtEngineID->text();
    // Auth and Enc below are stored by their marks alone, whatever type is chosen here.
    agent.SNMPV3AuthEncType = static_cast<TSNMPAuthEncType>(cbAuthEnc->currentIndex());
    if (!Unchanged(edtAuthPassword))
        agent.Auth = edtAuthPassword->text();
    if (!Unchanged(edtEncPassword))
        agent.Enc = edtEncPassword->text();
    if (!entry)
        return;
    entry->RangeType = static_cast<TSNMPRangeType>(cbRangeType->currentIndex());
    switch (entry->RangeType) {
    case rtExactMatch:
        entry->LowRange = edtNameIP->text();
        // Cleared so that the upper end of an earlier range does not survive a change to exact
        // match.
        entry->HighRange.clear();
        break;
    case 1:
        // The address text goes through ExpandIPAddress before it is stored, while LoadAgent hands
        // the stored form back to the edit as it is.
        entry->LowRange = ExpandIPAddress(edtLowIPv4->GetText(), false);
        entry->HighRange = ExpandIPAddress(edtHighIPv4->GetText(), false);
        break;
    case 2:
        entry->LowRange = ExpandIPAddress(edtLowIPv6->GetText(), false);
        entry->HighRange = ExpandIPAddress(edtHighIPv6->GetText(), false);
        break;
    // Host names are stored as typed; the high one may be empty.
    default:
        entry->LowRange = edtLowHost->text();
        entry->HighRange = edtHighHost->text();
    }
}

} // namespace tarnel
