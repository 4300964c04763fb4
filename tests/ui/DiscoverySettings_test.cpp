// The probes' settings windows: each is filled from its probe and writes its controls back into it.
#include "Tarnel.Network.HostDiscovery.ARPLookup.h"
#include "Tarnel.Network.HostDiscovery.DNS.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"
#include "Tarnel.UI.DiscoverySettings.h"
#include "UiTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// Shows the window before grabbing it, then checks that its keyboard mnemonics do not clash. The
// picture's name also labels a failure of that check.
void SaveShot(QWidget& window, const QString& name)
{
    window.show();
    EXPECT_TRUE(test::SaveScreenshot(window, name));
    test::ExpectDistinctMnemonics(window, name.toStdString());
}

} // namespace

// Checks loading, then the behaviour of the controls, then saving. All numbers differ from each
// other, so two fields swapped in either direction would be noticed.
TEST(DiscoverySettings, PingWindowLoadsAndSavesItsProbe)
{
    TDiscoveryPing probe;
    probe.PacketSize = 104;
    probe.PingCount = 3;
    probe.Timeout = 2500;
    probe.TTL = 64;
    probe.ResponseDescription = "Up";
    probe.NoResponseDescription = "Down";
    probe.AlwaysUpdate = false;
    // The factory chooses the window by the probe's type, and the cast verifies that choice. The
    // returned pointer owns the window; the cast one only borrows it.
    auto created = CreateDiscoverySettingsForm(probe);
    auto* form = dynamic_cast<TfrmDiscoveryPingSettings*>(created.get());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Ping Settings");
    EXPECT_EQ(form->edtPacketSize->value(), 104);
    EXPECT_EQ(form->edtPingCount->value(), 3);
    EXPECT_EQ(form->edtTimeout->value(), 2500);
    EXPECT_EQ(form->edtTTL->value(), 64);
    EXPECT_EQ(form->edtResponse->text(), "Up");
    EXPECT_EQ(form->edtNoResponse->text(), "Down");
    // The no-response text matters only when absent hosts update their records.
    EXPECT_FALSE(form->edtNoResponse->isEnabled());
    form->chkAlwaysUpdate->setChecked(true);
    EXPECT_TRUE(form->edtNoResponse->isEnabled());
    // The spin edits keep to their ranges.
    form->edtPacketSize->setValue(10);
    EXPECT_EQ(form->edtPacketSize->value(), 54);
    form->edtPingCount->setValue(21);
    EXPECT_EQ(form->edtPingCount->value(), 20);
    SaveShot(*form, "settings-ping.png");

    form->edtTimeout->setValue(400);
    form->edtTTL->setValue(7);
    form->edtResponse->setText("Alive");
    form->edtNoResponse->setText("Gone");
    // The edit already holds 400, yet the probe keeps 2500 until ApplySettings is called.
    EXPECT_EQ(probe.Timeout, 2500) << "nothing reaches the probe before Apply";
    form->ApplySettings();
    // The corrected values are the ones saved: 54 for the 10 that was entered, and 20 for the 21.
    EXPECT_EQ(probe.PacketSize, 54);
    EXPECT_EQ(probe.PingCount, 20);
    EXPECT_EQ(probe.Timeout, 400);
    EXPECT_EQ(probe.TTL, 7);
    EXPECT_EQ(probe.ResponseDescription, "Alive");
    EXPECT_EQ(probe.NoResponseDescription, "Gone");
    EXPECT_TRUE(probe.AlwaysUpdate);
}

// Takes the DNS window twice and the reverse DNS window once through the same steps, reusing one
// owning pointer for all three.
TEST(DiscoverySettings, DNSWindowsLoadAndSaveTheirProbes)
{
    TDiscoveryDNS dns;
    dns.Timeout = 3000;
    dns.AlternateDNSServer = "127.0.0.53";
    dns.OnlyFirstResult = true;
    dns.QueryRecordType = 15; // MX
    auto created = CreateDiscoverySettingsForm(dns);
    auto* form = dynamic_cast<TfrmDiscoveryDNSSettings*>(created.get());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "DNS Settings");
    EXPECT_EQ(form->edtTimeout->value(), 3000);
    EXPECT_EQ(form->cbAlternateDNSServer->currentText(), "127.0.0.53");
    EXPECT_TRUE(form->chkOnlyFirstResult->isChecked());
    EXPECT_EQ(form->cbDNSQuery->count(), 16);
    // Each item carries its record type as data, so the selection is checked by number and does
    // not depend on the item's caption or position.
    EXPECT_EQ(form->cbDNSQuery->currentData().toInt(), 15);
    SaveShot(*form, "settings-dns.png");
    // Looks up the position of the item whose data is 12, since the combo box is set by index and
    // not by record type.
    form->cbDNSQuery->setCurrentIndex(form->cbDNSQuery->findData(12));
    // The blanks round the address are deliberate: saving has to trim them.
    form->cbAlternateDNSServer->setEditText(" 127.0.0.1 ");
    form->chkOnlyFirstResult->setChecked(false);
    form->ApplySettings();
    EXPECT_EQ(dns.QueryRecordType, 12);
    EXPECT_EQ(dns.AlternateDNSServer, "127.0.0.1");
    EXPECT_FALSE(dns.OnlyFirstResult);

    // A record type the list does not offer leaves the first item, "[All Records]", selected.
    dns.QueryRecordType = 17;
    // Assigning here destroys the first window, so the old form pointer must not be used before
    // the next line replaces it.
    created = CreateDiscoverySettingsForm(dns);
    form = dynamic_cast<TfrmDiscoveryDNSSettings*>(created.get());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->cbDNSQuery->currentIndex(), 0);
    form->ApplySettings();
    // Saving stores the data of the selected first item, 255, so the 17 that the list does not
    // offer is replaced even though the user changed nothing.
    EXPECT_EQ(dns.QueryRecordType, 255);

    TDiscoveryReverseDNS reverse;
    reverse.Timeout = 1100;
    reverse.AlternateDNSServer = "";
    reverse.FullyQualifiedHostNames = false;
    reverse.UpdateOnlyIfDNSEntryFound = true;
    // This again destroys the window before it; the reverse DNS window has a pointer of its own
    // type.
    created = CreateDiscoverySettingsForm(reverse);
    auto* rform = dynamic_cast<TfrmDiscoveryReverseDNSSettings*>(created.get());
    ASSERT_NE(rform, nullptr);
    EXPECT_EQ(rform->windowTitle(), "Reverse DNS Settings");
    EXPECT_EQ(rform->edtTimeout->value(), 1100);
    EXPECT_EQ(rform->cbAlternateDNSServer->currentText(), "");
    EXPECT_FALSE(rform->chkFullyQualifiedHostNames->isChecked());
    EXPECT_TRUE(rform->chkOnlyUpdateIfDNSExists->isChecked());
    SaveShot(*rform, "settings-reverse-dns.png");
    // Both boxes are set to the opposite of what was loaded, so a flag that is not written back
    // cannot pass by chance.
    rform->chkFullyQualifiedHostNames->setChecked(true);
    rform->chkOnlyUpdateIfDNSExists->setChecked(false);
    rform->cbAlternateDNSServer->setEditText("127.0.0.1");
    rform->ApplySettings();
    EXPECT_TRUE(reverse.FullyQualifiedHostNames);
    EXPECT_FALSE(reverse.UpdateOnlyIfDNSEntryFound);
    EXPECT_EQ(reverse.AlternateDNSServer, "127.0.0.1");
}

// This window has nothing to load or save, so only its title and its explanation are checked.
TEST(DiscoverySettings, ARPWindowOnlyExplainsItself)
{
    TDiscoveryARPLookup arp;
    auto form = CreateDiscoverySettingsForm(arp);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "ARP Lookup Settings");
    const auto labels = form->findChildren<QLabel*>();
    // Exactly one label must exist, as the next check reads the first one found.
    ASSERT_EQ(labels.size(), 1);
    // Compares only the start of the text, so the rest of the explanation can be reworded without
    // touching the test.
    EXPECT_TRUE(labels.first()->text().startsWith("ARP Lookups (MAC Address lookups) can only be performed"));
    SaveShot(*form, "settings-arp.png");
}
