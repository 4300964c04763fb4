// The SNMP probe's settings window: filled from its probe and applied back, OIDs picked from the test MIB
// files for the single OID and the OID list, table entities, and the agent list kept in the registry.
#include "TNL_frmOIDSelectU.h"
#include "TNL_frmSNMPAgentDialogU.h"
#include "TNL_frmSNMPCommunityU.h"
#include "Tarnel.Network.HostDiscovery.SNMP.h"
#include "Tarnel.Network.SNMP.AgentList.h"
#include "Tarnel.UI.DiscoverySNMPSettings.h"
#include "Tarnel.UI.VirtualTrees.MibTree.h"
#include "TestMibs.h"
#include "UiTestSupport.h"

#include <QCheckBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>

using namespace tarnel;

namespace {

// Joins the first three columns of each top-level row with commas: name, OID and type. A whole
// list can then be compared in one step, order included.
QStringList Rows(QTreeWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* r = list->topLevelItem(i);
        out << r->text(0) + "," + r->text(1) + "," + r->text(2);
    }
    return out;
}

// Only registers the answer; the caller then opens the dialog. The handler runs later, so it holds
// its own copy of the OIDs.
void PickInOIDDialog(const QStringList& oids)
{
    test::AnswerNextModal<TfrmOIDSelect>([oids](TfrmOIDSelect& f) {
        // Drops whatever the dialog selected on opening, so that the result consists of the
        // requested OIDs alone.
        f.vtSNMP->clearSelection();
        for (const QString& oid : oids) {
            QTreeWidgetItem* node = f.vtSNMP->LocateOID(oid, false);
            ASSERT_NE(node, nullptr) << oid.toStdString();
            // The Select flag adds the node to the selection. Without it, making a node current
            // could replace the ones picked before it.
            f.vtSNMP->setCurrentItem(node, 0, QItemSelectionModel::Select);
        }
        f.btnOK->click();
    });
}

} // namespace

// Googletest builds a fresh fixture for each test, so every test starts with an unused probe. The
// forms are locals of the test bodies and refer to the probe, which therefore outlives them.
class SNMPSettingsTest : public ::testing::Test {
protected:
    test::UiTestEnvironment env;
    test::TestMibFolder mibs;
    TDiscoverySNMP probe;
};

// Follows the probe's values into the window and back, including the list entries that do not
// survive unchanged.
TEST_F(SNMPSettingsTest, LoadsAndAppliesItsProbe)
{
    probe.UseSingleOID = false;
    probe.OID = "1.3.6.1.4.1.1.1.5.0";
    probe.Entity = 0;
    probe.IncludeDescripitions = true;
    probe.OIDType = 2;
    // The middle entry lacks the three comma-separated fields and is dropped on loading. The
    // quotes round the last name are part of the stored form, not of the name, so the row shows it
    // without them.
    probe.MultiOIDS = QStringList{"tstName,1.3.6.1.4.1.1.1.5.0,2", "broken line", "\"a name\",1.3.6.1.4.1.11.1.0,1"};
    TfrmDiscoverySNMP form(probe);
    EXPECT_EQ(form.windowTitle(), "Discovery SNMP Settings");
    EXPECT_TRUE(form.rbMultipleOIDs->isChecked());
    EXPECT_EQ(form.edtOID->text(), "1.3.6.1.4.1.1.1.5.0");
    EXPECT_TRUE(form.chkIncludeDescriptions->isChecked());
    EXPECT_EQ(Rows(form.lvOIDs), (QStringList{"tstName,1.3.6.1.4.1.1.1.5.0,2", "a name,1.3.6.1.4.1.11.1.0,1"}));
    // In list mode the single OID cannot be edited and Add is available, while Remove also needs a
    // selected row.
    EXPECT_FALSE(form.edtOID->isEnabled());
    EXPECT_TRUE(form.btnAdd->isEnabled());
    EXPECT_FALSE(form.btnRemove->isEnabled());
    form.show();
    QApplication::processEvents();
    EXPECT_TRUE(test::SaveScreenshot(form, QStringLiteral("settings-snmp.png")));

    form.lvOIDs->topLevelItem(0)->setSelected(true);
    EXPECT_TRUE(form.btnRemove->isEnabled());
    EXPECT_FALSE(form.btnChangeEntity->isEnabled()) << "a scalar's instance is always 0";
    form.btnRemove->click();
    // Switching to the single OID disables the list but does not empty it.
    form.rbSingleOID->setChecked(true);
    EXPECT_TRUE(form.edtOID->isEnabled());
    EXPECT_FALSE(form.lvOIDs->isEnabled());
    form.ApplySettings();
    EXPECT_TRUE(probe.UseSingleOID);
    // The list is saved even though the single OID is now in use. It holds what is left after the
    // removal, with the quotes put back round the name that contains a space.
    EXPECT_EQ(probe.MultiOIDS, QStringList{"\"a name\",1.3.6.1.4.1.11.1.0,1"});
    EXPECT_TRUE(probe.IncludeDescripitions);
}

TEST_F(SNMPSettingsTest, TheSingleOIDComesFromTheOIDDialog)
{
    TfrmDiscoverySNMP form(probe);
    // Has to be set before the dialog opens, so that the OIDs are located in the test's own MIB
    // files.
    form.MibFolder = mibs.path();
    // A table column: its first row, and the entity spin edit chooses others.
    PickInOIDDialog({"1.3.6.1.4.1.1.10.1.2"});
    form.ChooseSingleOID();
    EXPECT_EQ(form.edtOID->text(), "1.3.6.1.4.1.1.10.1.2.1");
    EXPECT_TRUE(form.edtEntity->isEnabled());
    EXPECT_EQ(form.edtEntity->value(), 1);
    EXPECT_EQ(form.OIDType, 12);
    // The entity is the last component of the OID, so changing 1 to 5 turns the ending ".2.1" into
    // ".2.5".
    form.edtEntity->setValue(5);
    EXPECT_EQ(form.edtOID->text(), "1.3.6.1.4.1.1.10.1.2.5");
    // Rows of a table column count from 1. A 0 is put back to 1, and the OID text must follow the
    // corrected value rather than the rejected one.
    form.edtEntity->setValue(0);
    EXPECT_EQ(form.edtEntity->value(), 1);
    EXPECT_EQ(form.edtOID->text(), "1.3.6.1.4.1.1.10.1.2.1");

    // A scalar: ".0", no entity.
    PickInOIDDialog({"1.3.6.1.4.1.1.1.5"});
    form.ChooseSingleOID();
    EXPECT_EQ(form.edtOID->text(), "1.3.6.1.4.1.1.1.5.0");
    EXPECT_FALSE(form.edtEntity->isEnabled());
    // Choosing a scalar resets the entity left by the table column to 0, the instance that scalars
    // use.
    EXPECT_EQ(form.edtEntity->value(), 0);
    EXPECT_EQ(form.OIDType, 2);
    form.ApplySettings();
    EXPECT_EQ(probe.OID, "1.3.6.1.4.1.1.1.5.0");
    EXPECT_EQ(probe.OIDType, 2);
    EXPECT_EQ(probe.Entity, 0);
}

// Takes a scalar and a table column from one dialog. The scalar gets the suffix ".0" and the
// column ".1", the first row, whose number can be changed afterwards.
TEST_F(SNMPSettingsTest, TheOIDListTakesSeveralOIDsAndTheirEntities)
{
    probe.UseSingleOID = false;
    TfrmDiscoverySNMP form(probe);
    form.MibFolder = mibs.path();
    PickInOIDDialog({"1.3.6.1.4.1.1.1.2", "1.3.6.1.4.1.1.10.1.2"});
    form.btnAdd->click();
    // In tree order: the vendor's objects come before its plain OIDs.
    EXPECT_EQ(Rows(form.lvOIDs),
              (QStringList{"tstPortMac,1.3.6.1.4.1.1.10.1.2.1,12", "tstUpCount,1.3.6.1.4.1.1.1.2.0,5"}));

    form.lvOIDs->clearSelection();
    form.lvOIDs->topLevelItem(0)->setSelected(true);
    ASSERT_TRUE(form.btnChangeEntity->isEnabled());
    // The first answer gives the refused 0. It registers the second answer from inside its own
    // handler, before the code under test resumes and opens the prompt again.
    test::AnswerNextModal<QInputDialog>([](QInputDialog& d) {
        EXPECT_EQ(d.textValue(), "1");
        d.setTextValue("0");
        d.accept();
        // Refused: the prompt opens again with the row's value.
        test::AnswerNextModal<QInputDialog>([](QInputDialog& again) {
            EXPECT_EQ(again.textValue(), "1");
            again.setTextValue("7");
            again.accept();
        });
    });
    form.btnChangeEntity->click();
    // One warning in all: the 0 was refused and the 7 accepted without comment.
    EXPECT_EQ(env.warnings, QStringList{"Please enter en integer value greater than 0."});
    EXPECT_EQ(form.lvOIDs->topLevelItem(0)->text(1), "1.3.6.1.4.1.1.10.1.2.7");
    form.ApplySettings();
    EXPECT_EQ(probe.MultiOIDS,
              (QStringList{"tstPortMac,1.3.6.1.4.1.1.10.1.2.7,12", "tstUpCount,1.3.6.1.4.1.1.1.2.0,5"}));
}

// Runs the agent dialog twice, adding the same agent each time, and looks in the registry after
// each run to see whether it was stored.
TEST_F(SNMPSettingsTest, AgentsAreSavedOnlyAfterOK)
{
    TfrmDiscoverySNMP form(probe);
    // Cancel has to come first. After a run with OK the agent would already be stored, and its
    // absence could no longer be checked.
    for (bool ok : {false, true}) {
        test::AnswerNextModal<TfrmSNMPAgentDialog>([ok](TfrmSNMPAgentDialog& d) {
            // The inner answer is registered before Add is clicked, because that click opens the
            // community dialog and waits for it.
            test::AnswerNextModal<TfrmSNMPCommunity>([](TfrmSNMPCommunity& c) {
                c.edtName->setText("Lab");
                c.edtNameIP->setText("10.0.0.1");
                c.btnOK->click();
            });
            d.btnAdd->click();
            (ok ? d.btnOK : d.btnCancel)->click();
        });
        form.btnEditAgents->click();
        // A new list loaded from the registry shows what was really saved, not what a dialog still
        // holds in memory.
        TSNMPAgentList stored;
        stored.LoadFromRegistry();
        EXPECT_EQ(stored.FindByName("Lab") != nullptr, ok);
    }
    ASSERT_NE(SNMPAgents()->FindByName("Lab"), nullptr) << "the probes ask with the saved list";
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join("\n").toStdString();
}
