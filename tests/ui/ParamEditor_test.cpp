// The parameter editor over every parameter type of a query collection: tabs, rows, the values handed back,
// relative dates, and the subnet parameters chosen from the subnet fixture.
#include "FirebirdClient/FbDataSet.h"
#include "TNL_frmParamEditorU.h"
#include "TNL_frmSubnetSelectVSTDialogU.h"
#include "Tarnel.ReportsAndExports.h"
#include "Tarnel.UI.Database.ParamControls.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "UiTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

using namespace tarnel;

namespace {

using FT = TFieldType;

// Finds a row by scanning the control's panels for the exact, case-sensitive parameter name. It
// returns null when the parameter has no row, as for a Boolean, so a caller that dereferences the
// result at once relies on the parameter being of a type that gets one.
TParamPanel* Row(TParamPageControl& control, const QString& name)
{
    for (TParamPanel* panel : control.Panels())
        if (panel->Item()->Name == name)
            return panel;
    return nullptr;
}

// Four parameters with the categories "Dates", "", "dates" and "" fold into two tabs. The first
// spelling met becomes the tab's text, and the empty category gets the "Query Parameters" tab.
TEST(ParamEditor, CategoriesShareTabsIgnoringCaseAndRowsFollowTheList)
{
    test::UiTestEnvironment env;
    TParamList params;
    params.Add("FROM_DATE", "From", "Dates", "", QDate(2026, 1, 2), FT::ftDate, 0, 0);
    params.Add("NAME", "Host name", "", "", QStringLiteral("web"), FT::ftString, 0, 0);
    params.Add("TO_DATE", "To", "dates", "", QDate(2026, 2, 3), FT::ftDate, 0, 0);
    params.Add("ALIVE", "Alive", "", "", true, FT::ftBoolean, 0, 0);
    TParamPageControl control;
    control.SetParamList(params);
    // Activation is what fills the control: after SetActive(true) the tabs and rows can be
    // queried, and SetActive(false) at the end leaves neither.
    control.SetActive(true);
    ASSERT_EQ(control.count(), 2);
    EXPECT_EQ(control.tabText(0), "Dates");
    EXPECT_EQ(control.tabText(1), "Query Parameters");
    EXPECT_EQ(control.FindPage("DATES"), control.widget(0));
    EXPECT_EQ(control.FindPage(""), control.widget(1));
    EXPECT_EQ(control.Panels().size(), 3) << "a Boolean gets no row";
    EXPECT_EQ(Row(control, "ALIVE"), nullptr);

    // Positions and widths mean something only after the window is shown and the pending layout
    // events have run, so this comes before the y() and width() comparisons.
    control.resize(460, 300);
    control.show();
    QApplication::processEvents();
    TParamPanel* from = Row(control, "FROM_DATE");
    TParamPanel* to = Row(control, "TO_DATE");
    EXPECT_LT(from->y(), to->y()) << "rows show in the list's order";
    EXPECT_EQ(from->Caption->text(), "From:");
    EXPECT_EQ(from->Caption->width(), to->Caption->width()) << "one caption width per tab";

    control.ApplyValues();
    const TParamList& out = control.ParamList();
    // ALIVE has no row to read a value from, so ApplyValues has to leave its stored value alone
    // instead of clearing it.
    EXPECT_EQ(out.Items(out.IndexOf("ALIVE"))->Value, QVariant(true)) << "kept through ApplyValues";
    EXPECT_EQ(params.Items(0)->Value, QVariant(QDate(2026, 1, 2))) << "the control edits its own copy";
    control.SetActive(false);
    EXPECT_EQ(control.count(), 0);
    EXPECT_TRUE(control.Panels().isEmpty());
}

// The list order matters here, since the later checks address the values by position: 0 is S, 2 is
// I, 3 is L, 4 is F and 7 is DT.
TEST(ParamEditor, EveryTypeHandsBackItsValueAndLargeIntegersKeep64Bits)
{
    test::UiTestEnvironment env;
    TParamList params;
    params.Add("S", "", "", "a text", QStringLiteral("abc"), FT::ftString, 0, 0);
    params.Add("LOG_OPERATION_TYPE", "", "", "", QStringLiteral("UPDATE"), FT::ftString, 0, 0);
    params.Add("I", "", "", "", qint32(-5), FT::ftInteger, 0, 0);
    // 5000000000 is above the 32-bit maximum of 2147483647. Cut to 32 bits it would come back as
    // 705032704.
    params.Add("L", "", "", "", qint64(5000000000LL), FT::ftLargeint, 0, 0);
    params.Add("F", "", "", "", 2.5, FT::ftFloat, 0, 0);
    params.Add("D", "", "", "", QDate(2025, 12, 31), FT::ftDate, 0, 0);
    params.Add("T", "", "", "", QTime(13, 14, 15), FT::ftTime, 0, 0);
    params.Add("DT", "", "", "", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58)), FT::ftDateTime, 0, 0);
    TParamPageControl control;
    control.SetParamList(params);
    control.SetActive(true);

    // What was stored shows; handed back unchanged it comes back with its own type.
    control.ApplyValues();
    for (int i = 0; i < params.Count(); ++i) {
        const QVariant before = params.Items(i)->Value;
        const QVariant after = control.ParamList().Items(i)->Value;
        EXPECT_EQ(after, before) << params.Items(i)->Name.toStdString();
        // QVariant compares numbers across integer widths, so a 32-bit -5 equals a 64-bit -5. Only
        // the type id shows that an integer came back in another width.
        EXPECT_EQ(after.typeId(), before.typeId()) << params.Items(i)->Name.toStdString();
    }
    // LOG_OPERATION_TYPE is declared as a string just like S, yet its editor is a combo box while
    // S gets a line edit.
    EXPECT_EQ(qobject_cast<QComboBox*>(Row(control, "LOG_OPERATION_TYPE")->Editor)->currentText(), "UPDATE");
    EXPECT_EQ(Row(control, "S")->Editor->toolTip(), "a text");

    // Edited values.
    qobject_cast<QLineEdit*>(Row(control, "S")->Editor)->setText("xyz");
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. A detour
    // through floating point would return 9007199254740992.
    static_cast<TInt64SpinEdit*>(Row(control, "L")->Editor)->SetValue(9007199254740993LL);
    static_cast<TInt64SpinEdit*>(Row(control, "I")->Editor)->SetValue(5000000000LL); // held to 32 bits
    // A comma is accepted as the decimal separator, so "-1,25" is handed back as -1.25.
    qobject_cast<QLineEdit*>(Row(control, "F")->Editor)->setText("-1,25");
    // A date-time row has a separate picker for the time. Changing only that one must keep the
    // date, here 29 February 2024.
    Row(control, "DT")->TimePicker->setTime(QTime(1, 2, 3));
    control.ApplyValues();
    const TParamList& out = control.ParamList();
    EXPECT_EQ(out.Items(0)->Value, QVariant("xyz"));
    EXPECT_EQ(out.Items(2)->Value, QVariant::fromValue(qint32(2147483647)));
    EXPECT_EQ(out.Items(3)->Value, QVariant::fromValue(qint64(9007199254740993LL)));
    EXPECT_DOUBLE_EQ(out.Items(4)->Value.toDouble(), -1.25);
    EXPECT_EQ(out.Items(7)->Value, QVariant(QDateTime(QDate(2024, 2, 29), QTime(1, 2, 3))));
}

// Null is shown by an unticked box and a label in place of the editor. Ticked means that the row
// has a value.
TEST(ParamEditor, NullRowsAndTheNullBox)
{
    test::UiTestEnvironment env;
    TParamList params;
    params.Add("N", "", "", "", QVariant(), FT::ftInteger, 0, 0);
    params.Add("V", "", "", "", qint32(7), FT::ftInteger, 0, 0);
    // Kind 6 with a count of 3 would mean three days before now, but a Null value comes first: the
    // date is not computed and the row still hands back Null.
    params.Add("D", "", "", "", QVariant(), FT::ftDate, 6, 3);
    TParamPageControl control;
    control.SetParamList(params);
    control.SetActive(true);
    // isVisible() is false for any child of a hidden window, so the control has to be shown before
    // the label and the editor can be told apart.
    control.show();
    TParamPanel* nullRow = Row(control, "N");
    EXPECT_FALSE(nullRow->NullCheck->isChecked());
    EXPECT_TRUE(nullRow->NullLabel->isVisible());
    EXPECT_FALSE(nullRow->Editor->isVisible());
    EXPECT_EQ(Row(control, "D")->DatePicker->date(), QDateEdit().date()) << "a Null relative date keeps the default";

    TParamPanel* valueRow = Row(control, "V");
    // The row starts with the value 7 and a ticked box, so this one click turns it to Null. The
    // editor is hidden, and ApplyValues goes by the box.
    QTest::mouseClick(valueRow->NullCheck, Qt::LeftButton);
    EXPECT_FALSE(valueRow->Editor->isVisible());
    EXPECT_TRUE(valueRow->NullLabel->isVisible());
    control.ApplyValues();
    EXPECT_FALSE(control.ParamList().Items(1)->Value.isValid()) << "unticked means Null, whatever the editor shows";
    EXPECT_FALSE(control.ParamList().Items(2)->Value.isValid());
}

// Each case pairs a kind and a count with the moment expected from a fixed now. Kind 2 counts
// minutes back (30 gives 1800 seconds), 5 hours forward, 6 days back and 9 weeks forward. Kind 1
// is now itself, and kind 12 gives midnight on 30 December 1899 without reference to now.
TEST(ParamEditor, RelativeDatesCountFromNow)
{
    test::UiTestEnvironment env;
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0, 0));
    const struct {
        uint8_t kind;
        int n;
        QDateTime expected;
    } kCases[] = {
        {1, 0, now},
        {2, 30, now.addSecs(-1800)},
        {5, 2, now.addSecs(7200)},
        {6, 3, now.addDays(-3)},
        {9, 1, now.addDays(7)},
        {12, 1, QDateTime(QDate(1899, 12, 30), QTime(0, 0))},
    };
    TParamList params;
    // The name carries the kind, P1 to P12, so that each result can be looked up again. The stored
    // date in 2000 differs from all expected results and would show up if the relative date were
    // not applied.
    for (const auto& c : kCases)
        params.Add(QStringLiteral("P%1").arg(c.kind), "", "", "", QDateTime(QDate(2000, 1, 1), QTime(0, 0)),
                   FT::ftDateTime, c.kind, c.n);
    // A plain date parameter takes only the day of the result: three days before 10 March 2026 at
    // noon is 7 March.
    params.Add("DAY", "", "", "", QDate(2000, 1, 1), FT::ftDate, 6, 3);
    TParamPageControl control;
    // The clock is replaced before activation and ApplyValues, so both see the same moment and the
    // results can be compared exactly.
    control.Now = [now] { return now; };
    control.SetParamList(params);
    control.SetActive(true);
    control.ApplyValues();
    for (const auto& c : kCases)
        EXPECT_EQ(control.ParamList().Items(control.ParamList().IndexOf(QStringLiteral("P%1").arg(c.kind)))->Value,
                  QVariant(c.expected))
            << int(c.kind);
    EXPECT_EQ(control.ParamList().Items(control.ParamList().IndexOf("DAY"))->Value, QVariant(QDate(2026, 3, 7)));
    // The list of names is indexed by the kind number, so its order has to match the kinds: entry
    // 6 is the one that counts days back.
    EXPECT_EQ(RelativeDateNames().at(6), "Days Before");
}

TEST(ParamEditor, AFloatFieldTakesOnlyNumbers)
{
    test::UiTestEnvironment env;
    TParamList params;
    params.Add("F", "", "", "", 1.5, FT::ftFloat, 0, 0);
    TParamPageControl control;
    control.SetParamList(params);
    control.SetActive(true);
    TParamPanel* row = Row(control, "F");
    auto* edit = qobject_cast<QLineEdit*>(row->Editor);
    edit->clear();
    // The keys are filtered one at a time: the letters are dropped and "12.5" is left.
    QTest::keyClicks(edit, "1a2.b5");
    EXPECT_EQ(edit->text(), "12.5");
    edit->clear();
    // FloatExit is called directly, so the check does not depend on moving the focus. An empty
    // field becomes "0".
    row->FloatExit();
    EXPECT_EQ(edit->text(), "0");
    // setText puts the text in without key events, which brings a malformed number past the key
    // filter to the check in FloatExit.
    edit->setText("1-2");
    EXPECT_THROW(row->FloatExit(), std::exception);
    try {
        // The second call is there to read the message, which quotes the text as it stands in the
        // field. That a throw happens at all is proved by EXPECT_THROW above, since this block
        // would pass quietly without one.
        row->FloatExit();
    } catch (const std::exception& e) {
        EXPECT_EQ(ExceptionMessage(e), "1-2 is not a valid floating point number");
    }
}

// Members are destroyed in reverse order, so the session goes before the database it is connected
// to, and the UI environment goes last. Keep the declarations in this order.
class ParamEditorDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = test::CreateSubnetDatabase();
        session = test::ConnectSession(*db);
    }
    // The hook is static and would outlive the test that installed it, so it is cleared after
    // every test of this fixture.
    void TearDown() override { TReportExport::SetAskQueryParams(nullptr); }
    test::UiTestEnvironment env;
    std::unique_ptr<test::FbTestDatabase> db;
    std::unique_ptr<TTarnelDB> session;
};

// A tree path is a network number and a colon, then the subnet ids from the outermost inwards,
// each closed by a backslash. The last id is the subnet, so "5:\12\34\" gives network 5 and subnet
// 34, and a path with the network alone gives subnet 0.
TEST_F(ParamEditorDbTest, TreePathsAreParsedAndDescribed)
{
    const struct {
        const char* path;
        bool ok;
        int64_t network, subnet;
    } kCases[] = {
        {"5:\\12\\34\\", true, 5, 34},
        {"7:\\", true, 7, 0},
        {"x:\\1\\", false, -1, 1},
        {"", false, -1, 0},
    };
    for (const auto& c : kCases) {
        int64_t network = 0, subnet = 0;
        // The outputs are written even when parsing fails. A bad network number yields -1 while
        // the subnet is still read: "x:\1\" returns false with -1 and 1.
        EXPECT_EQ(ParseTreePath(c.path, network, subnet), c.ok) << c.path;
        EXPECT_EQ(network, c.network) << c.path;
        EXPECT_EQ(subnet, c.subnet) << c.path;
    }
    EXPECT_EQ(GetTreePathDescription(session.get(), "1:\\10\\11\\12\\"),
              "Head office:\\Servers\\10.0.0.0/16\\10.0.1.0/24\\");
    EXPECT_EQ(GetTreePathDescription(session.get(), "1:\\21\\"), "Head office:\\2001:DB8::/64\\");
    EXPECT_EQ(GetTreePathDescription(session.get(), "2:\\"), "Branch:\\");
    // A network number that is not in the fixture gives an empty description, not an error.
    EXPECT_EQ(GetTreePathDescription(session.get(), "9:\\"), "");
}

TEST_F(ParamEditorDbTest, SubnetParametersAreChosenInTheSubnetChooser)
{
    TParamList params;
    params.Add("TREE_PATH", "Where", "", "", QStringLiteral("1:\\10\\11\\"), FT::ftString, 0, 0);
    params.Add("SUBNET_ID", "Subnet", "", "", qint64(12), FT::ftLargeint, 0, 0);
    TParamPageControl control;
    // The session is set before activation because the row turns the stored ids into names from
    // the database as soon as it is built.
    control.SetTarnelDB(session.get());
    control.SetParamList(params);
    control.SetActive(true);
    TParamPanel* path = Row(control, "TREE_PATH");
    auto* pathText = path->Editor->findChild<QLineEdit*>("SubnetText");
    EXPECT_EQ(pathText->text(), "Head office:\\Servers\\10.0.0.0/16\\");
    EXPECT_TRUE(pathText->isReadOnly());

    // The chooser starts on the path's subnet; the network alone is chosen.
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        // The last id of the stored path, 11, decides which node has the focus when the chooser
        // opens.
        EXPECT_EQ(form.VST1->FocusedNode()->Data.SubnetID, 11);
        // The first argument tells LocateNode whether the number is a network (true) or a subnet
        // id (false), which are numbered separately.
        form.VST1->SelectNode(form.VST1->LocateNode(true, 2), false);
        EXPECT_TRUE(form.btnOK->isEnabled()) << "any node may be chosen";
        form.btnOK->click();
    });
    // The click returns only once the modal chooser has closed, so the answer has to be armed
    // before it. The same holds for the other clicks that open a dialog.
    path->SubnetButton->click();
    // The panel keeps two forms of the choice: TreePath holds the ids that are handed back, and
    // the read-only text holds the names for the user.
    EXPECT_EQ(path->TreePath, "2:\\");
    EXPECT_EQ(pathText->text(), "Branch:\\");

    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        form.VST1->SelectNode(form.VST1->LocateNode(false, 13), false);
        form.btnOK->click();
    });
    path->SubnetButton->click();
    // Choosing subnet 13 records its ancestors 10 and 11 as well, since the path runs from the
    // network down to the node.
    EXPECT_EQ(path->TreePath, "1:\\10\\11\\13\\");
    EXPECT_EQ(pathText->text(), "Head office:\\Servers\\10.0.0.0/16\\10.0.2.0/24\\");

    TParamPanel* subnet = Row(control, "SUBNET_ID");
    test::AnswerNextModal<TfrmSubnetSelectVSTDialog>([](TfrmSubnetSelectVSTDialog& form) {
        EXPECT_EQ(form.VST1->FocusedNode()->Data.SubnetID, 12);
        form.VST1->SelectNode(form.VST1->LocateNode(false, 20), false);
        form.btnOK->click();
    });
    subnet->SubnetButton->click();
    control.ApplyValues();
    EXPECT_EQ(control.ParamList().Items(0)->Value, QVariant("1:\\10\\11\\13\\"));
    // The same chooser serves both rows, but a SUBNET_ID row hands back only the id, as a 64-bit
    // integer, where TREE_PATH hands back the whole path as a string.
    EXPECT_EQ(control.ParamList().Items(1)->Value, QVariant::fromValue(qint64(20)));
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
}

TEST_F(ParamEditorDbTest, AnInteractiveQueryRunAsksThroughTheEditor)
{
    // RunQuery reaches the editor window through a hook that has to be installed first. TearDown
    // of the fixture removes it again.
    InstallUIHooks();
    TReportExport collection;
    collection.SetTarnelDB(session.get());
    collection.SQL = QStringLiteral("select SUBNET from SUBNETS where SUBNET_ID = :SUBNET_ID");
    collection.Params.Add("SUBNET_ID", "Subnet", "", "", qint64(12), FT::ftLargeint, 0, 0);
    // WHEN does not occur in the SQL. It still gets a row, and its category adds the second tab
    // that the answer below counts.
    collection.Params.Add("WHEN", "When", "Dates", "", QDate(2026, 1, 1), FT::ftDate, 0, 0);
    TBaseDBConnection& connection = *session->GetConnection();

    test::AnswerNextModal<TfrmParamEditor>([](TfrmParamEditor& form) {
        EXPECT_EQ(form.windowTitle(), "Edit Parameters");
        EXPECT_EQ(form.ParamPageControl1->count(), 2);
        QApplication::processEvents();
        EXPECT_TRUE(test::SaveScreenshot(form, QStringLiteral("param-editor.png")));
        auto* text = Row(*form.ParamPageControl1, "SUBNET_ID")->Editor->findChild<QLineEdit*>("SubnetText");
        // In a SUBNET_ID row the text is the id itself, so it can be set without opening the
        // chooser, unlike the read-only path text.
        text->setText("30");
        form.btnOK->click();
    });
    ASSERT_TRUE(collection.RunQuery(connection, true));
    ASSERT_FALSE(connection.GetDataSet().eof());
    EXPECT_EQ(connection.GetDataSet().field(0).toString(), "172.016.000.000");

    test::AnswerNextModal<TfrmParamEditor>([](TfrmParamEditor& form) { form.btnCancel->click(); });
    EXPECT_FALSE(collection.RunQuery(connection, true));
    // Without interaction the saved value runs and no window opens.
    ASSERT_TRUE(collection.RunQuery(connection, false));
    // The 30 entered in the first run was used for that run only. The collection still holds 12,
    // so this run returns the subnet of id 12.
    EXPECT_EQ(connection.GetDataSet().field(0).toString(), "010.000.001.000");
}

} // namespace
