// The small pieces every window relies on: the error router, the busy cursor, the stored window position and
// the form and tree helpers.
#include "FirebirdClient/FbError.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Registry.h"
#include "Tarnel.UI.Helpers.h"
#include "Tarnel.UI.RegForm.h"
#include "UiTestSupport.h"

#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStandardItemModel>
#include <QTreeView>

using namespace tarnel;

namespace {

// RouteErrors returns false for anything thrown and true when the call completes. What differs is
// where the text goes: ETarnelError and a plain std exception reach the warning box, an InterBase
// error goes to the database hook, and EAbort is reported nowhere.
TEST(ErrorRouter, EachKindOfErrorEndsWhereItBelongs)
{
    test::UiTestEnvironment env;
    QStringList database;
    // The lambda refers to the local list, so it must not stay installed after this test; it is
    // replaced by null below, and env's destructor clears the hook again.
    SetDatabaseErrorHook([&](QWidget*, const std::exception& e) { database << ExceptionMessage(e); });

    EXPECT_FALSE(RouteErrors(nullptr, [] { throw ETarnelError("Subnet overlaps"); }));
    EXPECT_FALSE(RouteErrors(nullptr, [] { throw EAbort(); }));
    EXPECT_FALSE(RouteErrors(nullptr, [] {
        throw platform::EFIBInterBaseError("lock conflict", -913, 335544345, "lock conflict on no wait transaction",
                                           {});
    }));
    EXPECT_FALSE(RouteErrors(nullptr, [] { throw std::runtime_error("plain"); }));
    EXPECT_TRUE(RouteErrors(nullptr, [] {}));

    EXPECT_EQ(env.warnings, QStringList({"Subnet overlaps", "plain"}));
    EXPECT_EQ(database, QStringList({"lock conflict"}));

    // Without the dialog, a database error still reaches a person as its friendly text.
    SetDatabaseErrorHook(nullptr);
    // Two warnings were recorded above, so this one makes three: with no database hook, the error
    // falls back to the warning box.
    RouteErrors(nullptr, [] { throw platform::EFIBInterBaseError("deadlock", -913, 335544336, "deadlock", {}); });
    EXPECT_EQ(env.warnings.size(), 3);
}

TEST(ErrorRouter, TheHourGlassSetsTheBusyCursorAndAnErrorClearsIt)
{
    test::UiTestEnvironment env;
    InstallUIHooks();
    // The count is shared by the whole process, so one left over from an earlier test would keep
    // the cursor busy after the two hides below.
    ResetHourGlass();
    // Shows nest: two calls need two hides. The first hide takes the count from 2 to 1 and the
    // wait cursor stays; the second reaches 0 and removes it.
    ShowHourGlass();
    ShowHourGlass();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    HideHourGlass();
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    HideHourGlass();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    ShowHourGlass();
    // No HideHourGlass follows the show above, so it is RouteErrors that must bring the count from
    // 1 back to 0 when the call throws.
    RouteErrors(nullptr, [] { throw ETarnelError("failed while busy"); });
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(HourGlassCount(), 0);
    SetHourGlassHook(nullptr);
}

TEST(RegForm, OnlyAWindowCanOwnIt)
{
    QWidget window;
    QWidget child(&window);
    try {
        TRegForm r(&child);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "RegForm components can only be placed on a TForm");
    }
}

TEST(RegForm, FirstStartCentresAndClosingStoresTheFiveValues)
{
    test::UiTestEnvironment env;
    const QSize screen = QGuiApplication::primaryScreen()->size();
    {
        // Nothing in this block saves explicitly: the values must be in the registry by the time
        // the window is destroyed at the closing brace.
        auto window = std::make_unique<QWidget>();
        window->resize(400, 300);
        auto* reg = new TRegForm(window.get());
        reg->RegKey = "Quennet\\Position";
        // RegKey has to be set first, because Loaded reads from that key. With nothing stored, the
        // window is centred on the full screen size: on 1920x1080, a 400x300 window lands at (760,
        // 390).
        reg->Loaded();
        EXPECT_EQ(window->pos(), QPoint(screen.width() / 2 - 200, screen.height() / 2 - 150));
        window->move(30, 40);
        window->resize(500, 350);
    }
    EXPECT_EQ(RegReadInteger("Quennet\\Position", "RCLeft", -1), 30);
    EXPECT_EQ(RegReadInteger("Quennet\\Position", "RCTop", -1), 40);
    EXPECT_EQ(RegReadInteger("Quennet\\Position", "RCWidth", -1), 500);
    EXPECT_EQ(RegReadInteger("Quennet\\Position", "RCHeight", -1), 350);
    // Starts at a value that is not expected, so a read that leaves the buffer untouched cannot
    // pass for the normal state, 0.
    uint8_t state = 9;
    ASSERT_TRUE(RegReadBinary("Quennet\\Position", "RCWindowState", &state, 1));
    EXPECT_EQ(state, 0);

    QWidget again;
    // Differs from the stored 500x350, so the size checked below can only come from the registry.
    again.resize(100, 100);
    TRegForm reg(&again);
    reg.RegKey = "Quennet\\Position";
    reg.Loaded();
    EXPECT_EQ(again.pos(), QPoint(30, 40));
    EXPECT_EQ(again.size(), QSize(500, 350));
}

TEST(RegForm, AMaximisedWindowReopensMaximisedAndAutoLoadOffLoadsNothing)
{
    test::UiTestEnvironment env;
    const uint8_t maximised = 2;
    // RegKey is left alone in this test, so the values are written where its default looks for
    // them.
    RegWriteBinary("Position\\", "RCWindowState", &maximised, 1);
    // A decoy: if the bounds were applied along with the maximised state, the width would become
    // 999 instead of staying 320.
    RegWriteInteger("Position\\", "RCWidth", 999);
    QWidget window;
    window.resize(320, 200);
    TRegForm reg(&window);
    reg.Loaded();
    EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(window.size(), QSize(320, 200)) << "the bounds are not restored for a maximised window";

    QWidget manual;
    manual.resize(320, 200);
    TRegForm off(&manual);
    // The maximised state is still stored under the default key, so only this flag keeps the
    // second window normal.
    off.AutoLoad = false;
    off.Loaded();
    EXPECT_FALSE(manual.windowState() & Qt::WindowMaximized);
}

TEST(RegForm, AStoredPositionOffThisScreenOrTooLargeComesBackWholeOnIt)
{
    test::UiTestEnvironment env;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // With a 1920x1080 area at the origin, the first case is stored at (2419, 1479), wholly
    // outside; the second ends left of and above the screen; the third, 3840x2160, has to shrink
    // but not below its minimum. An invalid QSize means no minimum is set.
    const struct {
        const char* what;
        QRect stored;
        QSize minimum;
    } kCases[] = {
        {"saved on a bigger monitor", QRect(area.right() + 500, area.bottom() + 400, 300, 200), QSize()},
        {"left and above the screen", QRect(-2000, -900, 300, 200), QSize()},
        {"larger than the screen", QRect(10, 10, area.width() * 2, area.height() * 2), QSize(200, 150)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // All four bounds are rewritten on each pass, so nothing the previous window stored on
        // closing carries over.
        RegWriteInteger("Position\\", "RCLeft", c.stored.x());
        RegWriteInteger("Position\\", "RCTop", c.stored.y());
        RegWriteInteger("Position\\", "RCWidth", c.stored.width());
        RegWriteInteger("Position\\", "RCHeight", c.stored.height());
        QWidget window;
        if (c.minimum.isValid())
            window.setMinimumSize(c.minimum);
        TRegForm reg(&window);
        reg.Loaded();
        EXPECT_TRUE(area.contains(window.geometry())) << window.geometry().x() << "," << window.geometry().y() << " "
                                                      << window.width() << "x" << window.height();
        EXPECT_GE(window.width(), window.minimumWidth());
    }
}

TEST(FormHelpers, EveryWindowShownIsFittedIntoTheScreen)
{
    test::UiTestEnvironment env;
    // Called once, before any window is shown; the dialog below is never passed to it, so the
    // fitting has to happen on show.
    FitWindowsIntoScreenWhenShown();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QDialog dialog;
    dialog.resize(area.width() + 300, 200);
    dialog.move(area.right() - 50, area.top() + 20);
    dialog.show();
    // The whole window, its frame included, and as wide as the screen allows.
    EXPECT_TRUE(area.contains(dialog.frameGeometry())) << dialog.frameGeometry().x() << " " << dialog.width();
    EXPECT_EQ(dialog.frameGeometry().width(), area.width());
}

TEST(FormHelpers, SetControlsEnabledLeavesLabelsAlone)
{
    QWidget panel;
    auto* group = new QGroupBox(&panel);
    auto* edit = new QLineEdit(group);
    auto* label = new QLabel("Name:", &panel);
    // Disabling the panel makes isEnabled() false for everything inside it, the label included.
    // Only WA_ForceDisabled, which Qt sets on a widget disabled by its own call, tells the two
    // apart. The edit sits inside the group, so the helper must reach below direct children.
    SetControlsEnabled(&panel, false);
    EXPECT_FALSE(panel.isEnabled());
    EXPECT_FALSE(group->isEnabled());
    EXPECT_TRUE(edit->testAttribute(Qt::WA_ForceDisabled)) << "disabled in its own right, not just by its parent";
    EXPECT_FALSE(label->testAttribute(Qt::WA_ForceDisabled)) << "a label keeps its own state";
    SetControlsEnabled(&panel, true);
    EXPECT_TRUE(edit->isEnabled());
}

TEST(TreeHelpers, RowsArePickedByPosition)
{
    QStandardItemModel model;
    for (const char* name : {"A", "B", "C"})
        model.appendRow(new QStandardItem(name));
    model.item(1)->appendRow(new QStandardItem("B1"));
    QTreeView tree;
    tree.setModel(&model);
    // This mode allows several selected rows, so a single or empty selection below is the helpers'
    // doing and not a limit of the view.
    tree.setSelectionMode(QAbstractItemView::ExtendedSelection);

    EXPECT_EQ(FindChildByIndex(&tree, 1).data().toString(), "B");
    // Positions count from 0 under the given parent, or among the top-level rows when none is
    // given, so row 0 under B is B1.
    EXPECT_EQ(FindChildByIndex(&tree, 0, model.index(1, 0)).data().toString(), "B1");
    EXPECT_FALSE(FindChildByIndex(&tree, 3).isValid());

    SelectChildByIndex(&tree, 2);
    EXPECT_EQ(tree.currentIndex().data().toString(), "C");
    EXPECT_EQ(tree.selectionModel()->selectedRows().size(), 1);

    // Past the last row: no selection; the focused row is not replaced.
    SelectChildByIndex(&tree, 7);
    EXPECT_TRUE(tree.selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(tree.currentIndex().data().toString(), "C");

    // Selecting through the selection model does not move the current index: A is selected while C
    // keeps the focus. An invalid index must then clear the selection and leave the focus on C.
    tree.selectionModel()->select(model.index(0, 0), QItemSelectionModel::Select);
    SelectSingleNode(&tree, QModelIndex());
    EXPECT_TRUE(tree.selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(tree.currentIndex().data().toString(), "C");
}

} // namespace
