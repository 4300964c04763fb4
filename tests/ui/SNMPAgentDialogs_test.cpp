// The SNMP agent dialogs over a real agent list: the community form's rules, adding, editing, deleting,
// exporting and importing agents, and secrets that stay as stored unless the user enters their edit.
#include "TNL_frmSNMPAgentDialogU.h"
#include "TNL_frmSNMPCommunityU.h"
#include "Tarnel.Network.SNMP.AgentList.h"
#include "Tarnel.UI.IPEdit.h"
#include "UiTestSupport.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>

using namespace tarnel;

namespace {

// Delivers a focus-in event straight to the field, so the test does not depend on the window being
// active on the desktop. sendEvent returns after delivery and does not take ownership, which is
// why the event can live on the stack.
void Enter(QLineEdit* edit)
{
    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(edit, &in);
}

// Lets the layout settle before the picture is taken, then checks that no two controls share a
// mnemonic. The window stays open afterwards, so the caller hides it where that matters.
void SaveShot(QWidget& window, const QString& name)
{
    window.show();
    QApplication::processEvents();
    EXPECT_TRUE(test::SaveScreenshot(window, name));
    test::ExpectDistinctMnemonics(window, name.toStdString());
}

QStringList RowTexts(QTreeWidget* tree, int row)
{
    QStringList out;
    for (int c = 0; c < tree->columnCount(); ++c)
        out << tree->topLevelItem(row)->text(c);
    return out;
}

// Builds an exact-match entry, which needs only LowRange. Retries is 7 where the default agent
// shows 2, so a test can tell a kept value from a default. The write community is the read one
// plus "-w", which keeps the two distinguishable.
std::unique_ptr<TSNMPAgentRangeItem> Entry(const QString& name, const QString& community)
{
    auto e = std::make_unique<TSNMPAgentRangeItem>();
    e->Name = name;
    e->ReadCommunity = community;
    e->SetCommunity = community + "-w";
    e->Retries = 7;
    e->RangeType = rtExactMatch;
    e->LowRange = "router1";
    return e;
}

} // namespace

// The OK button is recomputed after each change: the name is required throughout, and the range
// type and the version each add conditions of their own.
TEST(SNMPCommunityForm, OKFollowsTheNameRangeAndVersionRules)
{
    TfrmSNMPCommunity form;
    EXPECT_EQ(form.cbVersion->count(), 2) << "the form offers SNMP V1 and SNMP V2c";
    EXPECT_FALSE(form.btnOK->isEnabled());
    form.edtName->setText("Lab");
    EXPECT_FALSE(form.btnOK->isEnabled()) << "an exact match needs its name or address";
    form.edtNameIP->setText("10.0.0.1");
    EXPECT_TRUE(form.btnOK->isEnabled());
    // The index in the combo box equals the range type's own value, so the order of its entries
    // must follow those values. Index 1, used further down, is the IPv4 range.
    form.cbRangeType->setCurrentIndex(rtHostNameRange);
    EXPECT_FALSE(form.btnOK->isEnabled()) << "a host range needs its low host";
    EXPECT_FALSE(form.edtHighHost->isEnabled());
    form.edtLowHost->setText("a");
    EXPECT_TRUE(form.btnOK->isEnabled());
    // The high host opens up once there is a low one, but it may stay empty: OK is already enabled
    // without it.
    EXPECT_TRUE(form.edtHighHost->isEnabled());
    form.cbRangeType->setCurrentIndex(1);
    EXPECT_TRUE(form.btnOK->isEnabled());
    EXPECT_TRUE(form.pnlIPv4->isVisibleTo(&form));
    EXPECT_FALSE(form.pnlHost->isVisibleTo(&form));
    form.edtName->clear();
    EXPECT_FALSE(form.btnOK->isEnabled());

    // An agent of version 3 keeps its version; its user name and engine id are then required.
    TSNMPAgentRangeItem v3;
    v3.Name = "V3";
    v3.SNMPVersion = snmpV3;
    v3.RangeType = 1;
    v3.LowRange = "010.000.000.001";
    v3.HighRange = "010.000.000.009";
    TfrmSNMPCommunity edit;
    edit.LoadAgent(v3, &v3);
    // The form offers only two versions by itself. Loading an agent of version 3 has to bring that
    // version in, or confirming the form would change the agent to another one.
    EXPECT_EQ(edit.cbVersion->currentText(), "SNMP V3");
    EXPECT_TRUE(edit.pnlSNMPv3->isVisibleTo(&edit));
    EXPECT_FALSE(edit.pnlCommunity->isVisibleTo(&edit));
    EXPECT_FALSE(edit.btnOK->isEnabled());
    // The engine id is learned from the agent: an agent imported without one can be confirmed.
    edit.edtUsername->setText("admin");
    EXPECT_TRUE(edit.btnOK->isEnabled());
    EXPECT_EQ(edit.edtEngineID->text(), "");
    edit.edtUsername->clear();
    EXPECT_FALSE(edit.btnOK->isEnabled()) << "the user name is required";
    edit.edtUsername->setText("admin");
    edit.edtEngineID->setText("80001f88");
    EXPECT_TRUE(edit.btnOK->isEnabled());
    EXPECT_FALSE(edit.edtAuthPassword->isEnabled());
    // The third entry of this box uses both authentication and encryption, so both password fields
    // open together.
    edit.cbAuthEnc->setCurrentIndex(2);
    EXPECT_TRUE(edit.edtAuthPassword->isEnabled());
    EXPECT_TRUE(edit.edtEncPassword->isEnabled());
    edit.StoreAgent(v3, &v3);
    EXPECT_EQ(v3.SNMPVersion, snmpV3);
    // The range passes through the address fields and comes back in the zero-padded form in which
    // it was loaded.
    EXPECT_EQ(v3.LowRange, "010.000.000.001");
}

// The dialog works on the list it is given, and the tests read the results from that same list. It
// is declared after the list and so is destroyed before it.
class SNMPAgentDialogTest : public ::testing::Test {
protected:
    test::UiTestEnvironment env;
    TSNMPAgentList list;
    TfrmSNMPAgentDialog dialog;
};

TEST_F(SNMPAgentDialogTest, AddListsTheEntryAndRefusesATakenName)
{
    dialog.SetAgentList(list);
    // An empty list still shows one row, the default agent. Row 0 is always that agent, so list
    // entry i is found in row i + 1.
    ASSERT_EQ(dialog.vstAgents->topLevelItemCount(), 1);
    EXPECT_EQ(RowTexts(dialog.vstAgents, 0), (QStringList{"DEFAULT", "SNMP V1", "-", "-", "3000ms", "2"}));
    EXPECT_TRUE(dialog.btnEdit->isEnabled());
    EXPECT_FALSE(dialog.btnDelete->isEnabled()) << "the default agent cannot be deleted";

    test::AnswerNextModal<TfrmSNMPCommunity>([](TfrmSNMPCommunity& f) {
        f.edtName->setText("Lab");
        f.cbVersion->setCurrentIndex(snmpV2c);
        f.cbRangeType->setCurrentIndex(1);
        // The addresses are entered in short form but stored and listed with three digits per
        // part, as the row check below expects.
        f.edtLowIPv4->SetText("10.0.0.1");
        f.edtHighIPv4->SetText("10.0.0.20");
        f.edtTimeout->setValue(1500);
        SaveShot(f, "snmp-community.png");
        f.btnOK->click();
    });
    dialog.btnAdd->click();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(RowTexts(dialog.vstAgents, 1),
              (QStringList{"Lab", "SNMP V2c", "010.000.000.001", "010.000.000.020", "1500ms", "2"}));
    EXPECT_EQ(dialog.FocusedRow(), 1);
    const TSNMPAgentRangeItem& added = list.Items(0);
    // Communities left empty are stored empty; the untouched password placeholders are not stored as passwords.
    EXPECT_EQ(added.ReadCommunity, "");
    EXPECT_EQ(added.SetCommunity, "");
    EXPECT_EQ(added.Auth, "");
    EXPECT_EQ(added.Enc, "");

    test::AnswerNextModal<TfrmSNMPCommunity>([](TfrmSNMPCommunity& f) {
        f.edtName->setText("LAB");
        // The exact-match field has to be filled, since click() does nothing on a disabled OK
        // button. The refusal then comes from the name alone: "LAB" equals "Lab" when case is
        // ignored.
        f.edtNameIP->setText("other");
        f.btnOK->click();
    });
    dialog.btnAdd->click();
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(env.warnings, QStringList{"An item with the name \"LAB\" already exxists."});
}

TEST_F(SNMPAgentDialogTest, EditKeepsSecretsUnlessEnteredAndDeleteAsksFirst)
{
    list.Add(Entry("Core", "c0re"));
    list.Add(Entry("Edge", "edg3"));
    list.DefaultAgent().ReadCommunity = "dflt";
    dialog.SetAgentList(list);
    ASSERT_EQ(dialog.vstAgents->topLevelItemCount(), 3);

    // The default agent: no range groups, its name stays.
    dialog.vstAgents->setCurrentItem(dialog.vstAgents->topLevelItem(0));
    test::AnswerNextModal<TfrmSNMPCommunity>([](TfrmSNMPCommunity& f) {
        EXPECT_FALSE(f.grpRangeName->isVisibleTo(&f));
        EXPECT_FALSE(f.grpRange->isVisibleTo(&f));
        // The field shows a fixed filler of ten characters in place of the four-character secret,
        // so neither the secret nor its length is visible. Since only the port is changed, the
        // stored secret has to survive OK.
        EXPECT_EQ(f.edtReadCommunity->text(), "xxxxxxxxxx");
        f.edtPort->setValue(1161);
        f.btnOK->click();
    });
    dialog.btnEdit->click();
    EXPECT_EQ(list.DefaultAgent().Port, 1161);
    EXPECT_EQ(list.DefaultAgent().ReadCommunity, "dflt");
    EXPECT_EQ(dialog.vstAgents->topLevelItem(0)->text(0), "DEFAULT");

    dialog.vstAgents->setCurrentItem(dialog.vstAgents->topLevelItem(1));
    test::AnswerNextModal<TfrmSNMPCommunity>([](TfrmSNMPCommunity& f) {
        EXPECT_EQ(f.edtRetries->value(), 7);
        EXPECT_EQ(f.edtNameIP->text(), "router1");
        // Unchanged is true as long as the filler has not been touched. Entering the field empties
        // it and counts as an edit, which is how a user can clear a secret on purpose.
        EXPECT_TRUE(TfrmSNMPCommunity::Unchanged(f.edtReadCommunity));
        Enter(f.edtWriteCommunity); // entered and left empty
        EXPECT_EQ(f.edtWriteCommunity->text(), "");
        f.btnOK->click();
    });
    dialog.btnEdit->click();
    EXPECT_EQ(list.Items(0).ReadCommunity, "c0re");
    // The stored "c0re-w" is gone because its field was entered and left empty, while the read
    // community, never entered, is kept.
    EXPECT_EQ(list.Items(0).SetCommunity, "");
    EXPECT_EQ(list.Items(0).Retries, 7);

    // Cancel changes nothing.
    test::AnswerNextModal<TfrmSNMPCommunity>([](TfrmSNMPCommunity& f) {
        Enter(f.edtReadCommunity);
        f.edtReadCommunity->setText("changed");
        f.btnCancel->click();
    });
    dialog.btnEdit->click();
    EXPECT_EQ(list.Items(0).ReadCommunity, "c0re");

    EXPECT_TRUE(dialog.btnDelete->isEnabled());
    test::AnswerNextModal<QMessageBox>([](QMessageBox& box) {
        EXPECT_EQ(box.text(), "Are you sure you want to delete the selected range?");
        box.button(QMessageBox::No)->click();
    });
    dialog.btnDelete->click();
    EXPECT_EQ(list.Count(), 2);
    test::AnswerNextModal<QMessageBox>([](QMessageBox& box) { box.button(QMessageBox::Yes)->click(); });
    dialog.btnDelete->click();
    ASSERT_EQ(list.Count(), 1);
    // Row 1 was Core, list entry 0. With it removed Edge moves up to index 0, and the tree has the
    // default row plus one.
    EXPECT_EQ(list.Items(0).Name, "Edge");
    EXPECT_EQ(dialog.vstAgents->topLevelItemCount(), 2);
    SaveShot(dialog, "snmp-agents.png");
    dialog.hide();
}

TEST_F(SNMPAgentDialogTest, EditRefusesANameTheRegistryCouldNotKeepApart)
{
    list.Add(Entry("Core", "c0re"));
    list.Add(Entry("Edge", "edg3"));
    dialog.SetAgentList(list);
    // The first name differs from Core only in case, the second holds a tab. The warning writes
    // the tab as \x09 so that it can be seen in the message.
    const struct {
        const char* name;
        QString warning;
    } kRefused[] = {
        {"core", "An item with the name \"core\" already exxists."},
        {"Edge\tswitch", "Invalid SNMP agent name \"Edge\\x09switch\": it holds control characters"},
    };
    for (const auto& c : kRefused) {
        env.warnings.clear();
        dialog.vstAgents->setCurrentItem(dialog.vstAgents->topLevelItem(2));
        test::AnswerNextModal<TfrmSNMPCommunity>([&](TfrmSNMPCommunity& f) {
            f.edtName->setText(c.name);
            // A second field is changed along with the refused name. If the form were stored
            // before the name is checked, Retries would turn from 7 to 1.
            f.edtRetries->setValue(1);
            f.btnOK->click();
        });
        dialog.btnEdit->click();
        EXPECT_EQ(env.warnings, QStringList{c.warning});
        // Nothing of the form was stored.
        EXPECT_EQ(list.Items(1).Name, "Edge");
        EXPECT_EQ(list.Items(1).Retries, 7);
    }
    // Its own name in another case is no other entry's.
    env.warnings.clear();
    // The duplicate check has to leave out the entry being edited, or a change of case in its own
    // name would be refused. Edge is still the selected row from the loop above.
    test::AnswerNextModal<TfrmSNMPCommunity>([](TfrmSNMPCommunity& f) {
        f.edtName->setText("EDGE");
        f.btnOK->click();
    });
    dialog.btnEdit->click();
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_EQ(list.Items(1).Name, "EDGE");

    // A name with a control character is refused on Add too.
    test::AnswerNextModal<TfrmSNMPCommunity>([](TfrmSNMPCommunity& f) {
        f.edtName->setText("Lab\t2");
        f.edtNameIP->setText("10.0.0.2");
        f.btnOK->click();
    });
    dialog.btnAdd->click();
    EXPECT_EQ(list.Count(), 2);
    // The tab becomes \x09 and the digit 2 of the name follows it directly, which gives \x092 in
    // the expected text.
    EXPECT_EQ(env.warnings, QStringList{"Invalid SNMP agent name \"Lab\\x092\": it holds control characters"});
}

TEST_F(SNMPAgentDialogTest, ExportThenImportMergesTheEntries)
{
    QTemporaryDir dir;
    list.Add(Entry("Core", "c0re"));
    dialog.SetAgentList(list);
    // The name is passed without an extension, and the export adds ".ini" itself.
    dialog.ExportToFile(dir.filePath("agents"));
    ASSERT_TRUE(QFileInfo::exists(dir.filePath("agents.ini")));
    {
        QFile f(dir.filePath("agents.ini"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The raw bytes of the file are searched, so the secret would be found in whichever key or
        // section it was written.
        EXPECT_FALSE(f.readAll().contains("c0re")) << "secrets are exported encrypted";
    }

    TSNMPAgentList other;
    // The importing list already has an entry of its own. The import has to keep it and add Core,
    // giving two entries and three rows with the default agent.
    other.Add(Entry("Edge", "edg3"));
    TfrmSNMPAgentDialog second;
    second.SetAgentList(other);
    second.ImportFromFile(dir.filePath("agents.ini"));
    ASSERT_EQ(other.Count(), 2);
    ASSERT_NE(other.FindByName("Core"), nullptr);
    // The secret comes back in plain form in a different list, so the export can be read without
    // the list that wrote it.
    EXPECT_EQ(other.FindByName("Core")->ReadCommunity, "c0re");
    EXPECT_EQ(second.vstAgents->topLevelItemCount(), 3);
}

TEST_F(SNMPAgentDialogTest, WindowsRenderAtTheirMinimumAndDefaultSizes)
{
    list.Add(Entry("Core", "c0re"));
    dialog.SetAgentList(list);
    TfrmSNMPCommunity form;
    form.LoadAgent(list.Items(0), &list.Items(0));
    // The agent dialog opens at its own size; its minimum is what its tree and seven buttons need.
    EXPECT_EQ(test::DefaultSizeOf(dialog), QSize(700, 403));
    // Both windows go through the same check, each at its minimum and its own default size. The
    // picture name is chosen by comparing the pointer, and each window is hidden before the next
    // one is tested.
    for (QWidget* window : std::initializer_list<QWidget*>{&dialog, &form}) {
        const QString name = window == &dialog ? "snmp-agents" : "snmp-community";
        test::CheckAtMinimumAndDefault(*window, test::DefaultSizeOf(*window), name,
                                       [](const std::function<void(const QString&)>& shoot) { shoot("filled"); });
        window->hide();
    }
}
