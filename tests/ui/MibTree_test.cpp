// MIB files (written by the tests) in the MIB tree and the OID selection dialog: the files loaded and ignored,
// a broken file's message, the kinds and texts of the nodes, and OIDs picked in the dialog.
#include "TNL_frmOIDSelectU.h"
#include "Tarnel.Registry.h"
#include "Tarnel.UI.MibFiles.h"
#include "Tarnel.UI.VirtualTrees.MibTree.h"
#include "TestMibs.h"
#include "UiTestSupport.h"

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTemporaryDir>

using namespace tarnel;

namespace {

using MibFolder = test::TestMibFolder;

// Returns the OIDs in the tree's own child order, so a comparison with a list checks the sorting
// as well as the members. Levels are built when they open, so the node must be expanded before its
// children can be listed.
QStringList ChildOids(TVirtualMibTree& tree, QTreeWidgetItem* node)
{
    QStringList out;
    for (int i = 0; i < node->childCount(); ++i)
        out << tree.GetNodeOID(node->child(i));
    return out;
}

// Leaves the window shown, so a caller that needs it hidden must hide it. A failed expectation
// here does not stop the calling test.
void SaveShot(QWidget& window, const QString& name)
{
    window.show();
    QApplication::processEvents();
    EXPECT_TRUE(test::SaveScreenshot(window, name));
    test::ExpectDistinctMnemonics(window, name.toStdString());
}

} // namespace

TEST(MibFiles, TheFolderLoadsWithoutItsIgnoredFiles)
{
    test::UiTestEnvironment env;
    MibFolder folder;
    platform::MibDatabase db;
    LoadMibFiles(db, folder.path());
    EXPECT_EQ(db.FileCount(), 2);
    ASSERT_NE(db.Find("1.3.6.1.4.1.11.1"), nullptr);

    // The list is kept by another tool: a count and numbered names.
    RegWriteInteger(kIgnoredMibFilesKey, "Count", 1);
    // The file on disk is called Tarnel-Other.MIB.mib, so this entry matches only if case is
    // ignored. Names are numbered from 0, up to Count - 1.
    RegWriteString(kIgnoredMibFilesKey, "0", "tarnel-other.mib.MIB");
    // The second load goes into the same database. The count falls from 2 to 1, which shows that a
    // load replaces what was there instead of adding to it.
    LoadMibFiles(db, folder.path());
    EXPECT_EQ(db.FileCount(), 1);
    EXPECT_EQ(db.Find("1.3.6.1.4.1.11.1"), nullptr);

    // Each number of the OID becomes a label with that number in brackets, so the nine numbers
    // here give nine parts joined by dots.
    EXPECT_EQ(GetMibFullPath(db, "1.3.6.1.4.1.1.1.5"),
              "iso(1).org(3).dod(6).internet(1).private(4).enterprises(1).tstRoot(1).tstSystem(1).tstName(5)");
    EXPECT_EQ(GetMibFullPath(db, ""), "");
    EXPECT_EQ(GetMibValueType(db, "1.3.6.1.4.1.1.10.1.2"), 12) << "a PhysAddress is a MAC address";
    EXPECT_EQ(GetMibValueType(db, "1.3.6.1.4.1.1.1.5"), 2);
    // With both flags false the text is plain, with one line per field. With both true, as in the
    // next check, the labels are bold, a literal LF marker separates the fields, and the type
    // follows the name directly. Only the start of that second text is compared.
    EXPECT_EQ(GetMibNodeDescription(db, "1.3.6.1.4.1.1.1.2", false, false),
              "Name: tstUpCount\nOID: 1.3.6.1.4.1.1.1.2\nDescription:\nTimes the unit came up.\nType: Counter\n"
              "Full Path: iso(1).org(3).dod(6).internet(1).private(4).enterprises(1).tstRoot(1).tstSystem(1)."
              "tstUpCount(2)\nAccess Type: Get only\nStatus: Deprecated\nSyntax: Counter32");
    EXPECT_TRUE(GetMibNodeDescription(db, "1.3.6.1.4.1.1", true, true)
                    .startsWith("<B>Name:</B> tstRoot<LF><B>Type:</B> Object Identifier<LF>"));
}

// One tree goes through all the stages here: refused activation, tree view, rebuilt levels, list
// view, tree view again, and inactive. Each stage starts from the state the one before left, so
// the order of the blocks matters.
TEST(MibTree, LevelsHoldTheirKindsAndTexts)
{
    test::UiTestEnvironment env;
    MibFolder folder;
    platform::MibDatabase db;
    TVirtualMibTree tree;
    try {
        // SetActive must throw here. The next line is reached only if it returns, and it records a
        // failure without ending the test.
        tree.SetActive(true);
        ADD_FAILURE() << "activated without a database";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(ExceptionMessage(e), "Please assign an SNMP Manager.");
    }
    // The tree works on the caller's database, which is filled only further down and read on
    // activation. The database is declared before the tree, so it is destroyed after it.
    tree.SetMibDatabase(&db);
    try {
        tree.SetActive(true);
        ADD_FAILURE() << "activated without a MIB";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(ExceptionMessage(e), "You must be using at least one MIB.");
    }
    // A refused activation leaves the tree inactive, so the same tree can be activated once MIB
    // files are loaded.
    EXPECT_FALSE(tree.Active());

    LoadMibFiles(db, folder.path());
    tree.SetActive(true);
    // The single-child chain from the root stands open down to enterprises, which holds two vendors.
    QTreeWidgetItem* enterprises = tree.FindNode("enterprises");
    ASSERT_NE(enterprises, nullptr);
    EXPECT_TRUE(enterprises->isExpanded());
    EXPECT_EQ(tree.GetNodeKind(tree.topLevelItem(0)), mnkRoot);
    EXPECT_EQ(ChildOids(tree, enterprises), (QStringList{"1.3.6.1.4.1.1", "1.3.6.1.4.1.11"}));
    EXPECT_EQ(tree.GetNodeKind(enterprises->child(0)), mnkInterior);

    QTreeWidgetItem* vendor = enterprises->child(0);
    // Expanding builds the vendor's level. Number 10 comes before number 1 there because 10 is a
    // table, an object, while 1 is a plain OID: the kind counts before the number.
    vendor->setExpanded(true);
    EXPECT_EQ(ChildOids(tree, vendor), (QStringList{"1.3.6.1.4.1.1.10", "1.3.6.1.4.1.1.1"}))
        << "objects first, then the plain OIDs that hold objects; nothing of 1.3.6.1.4.1.11";
    // Only the vendor's level is open at this point, so LocateOID has to build the table and entry
    // levels on its way down. Despite its name, the variable holds the column: its parent is the
    // entry, and the parent of that is the table.
    QTreeWidgetItem* table = tree.LocateOID("1.3.6.1.4.1.1.10.1.2", true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(tree.GetNodeKind(table), mnkColumn);
    EXPECT_EQ(tree.GetNodeKind(table->parent()), mnkEntry);
    EXPECT_EQ(tree.GetNodeKind(table->parent()->parent()), mnkTable);
    // The columns are name, OID, type, access, status and syntax. The type is the readable kind
    // (String), while the syntax keeps the name used in the MIB (PhysAddress).
    EXPECT_EQ(
        (QStringList{table->text(0), table->text(1), table->text(2), table->text(3), table->text(4), table->text(5)}),
        (QStringList{"tstPortMac", "1.3.6.1.4.1.1.10.1.2", "String", "Get only", "Current (version 2 MIBs)",
                     "PhysAddress"}));
    EXPECT_EQ(table->parent()->parent()->text(5), "SEQUENCE OF TstPortEntry");
    EXPECT_TRUE(table->isSelected());
    EXPECT_TRUE(table->toolTip(0).startsWith("Name: tstPortMac\nOID: 1.3.6.1.4.1.1.10.1.2\nDescription:"));

    // Collapsing and expanding a node with several children builds them anew; a node with one built child
    // keeps it.
    QTreeWidgetItem* entry = table->parent();
    QTreeWidgetItem* tableNode = entry->parent();
    tableNode->setExpanded(false);
    tableNode->setExpanded(true);
    EXPECT_EQ(tableNode->child(0), entry);
    // A mark on the built child, not its address: a new item may take the freed one's memory.
    entry->child(0)->setData(0, Qt::UserRole + 50, "built before");
    entry->setExpanded(false);
    // This rebuilds the entry's columns, so the pointer in table no longer refers to a live item
    // and must not be used below. The entry itself stays valid, because it is its parent's only
    // child and was kept.
    entry->setExpanded(true);
    EXPECT_EQ(entry->childCount(), 2);
    EXPECT_FALSE(entry->child(0)->data(0, Qt::UserRole + 50).isValid());

    EXPECT_EQ(tree.LocateOID("1.3.6.1.4.1.1.99", true), nullptr);

    // The list: every plain OID sorted as text, then every object, each one row without levels.
    tree.SetViewType(vtList);
    ASSERT_TRUE(tree.Active());
    const int interior = int(tree.InteriorOIDs().size());
    EXPECT_EQ(tree.InteriorOIDs().first(), "1");
    // This order comes from comparing text: after the shared 1.3.6.1.4.1.1, a dot sorts before the
    // digit 1, so 1.3.6.1.4.1.1.1 precedes 1.3.6.1.4.1.11.
    EXPECT_EQ(tree.InteriorOIDs().last(), "1.3.6.1.4.1.11");
    ASSERT_EQ(tree.topLevelItemCount(), interior + int(db.Nodes().size()));
    // Plain OIDs fill rows 0 to interior - 1, so the index interior is the first object.
    QTreeWidgetItem* firstObject = tree.topLevelItem(interior);
    EXPECT_EQ((QStringList{firstObject->text(0), firstObject->text(1), firstObject->text(2), firstObject->text(3),
                           firstObject->text(4), firstObject->text(5)}),
              (QStringList{"tstUpCount", "1.3.6.1.4.1.1.1.2", "Counter", "Get only", "Deprecated", "Counter32"}));
    EXPECT_EQ(tree.topLevelItem(0)->text(2), "");
    EXPECT_EQ(tree.topLevelItem(0)->childCount(), 0);
    QTreeWidgetItem* row = tree.LocateOID("1.3.6.1.4.1.11.1", true);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isSelected());
    tree.SetViewType(vtTree);
    EXPECT_EQ(tree.topLevelItemCount(), 1);
    EXPECT_EQ(tree.GetNodeKind(tree.topLevelItem(0)), mnkRoot);
    tree.SetActive(false);
    EXPECT_EQ(tree.topLevelItemCount(), 0);
}

TEST(OIDSelect, AnOIDIsPickedFromTheTree)
{
    test::UiTestEnvironment env;
    MibFolder folder;
    {
        TfrmOIDSelect form;
        // The folder must be set before Prepare or Execute, which load the MIB files from it.
        form.MibFolder = folder.path();
        // The OID ends in the instance number .0, for which the tree has no node. The dialog
        // focuses the object it belongs to, 1.3.6.1.4.1.1.1.5.
        form.Prepare(false, "1.3.6.1.4.1.1.1.5.0");
        QTreeWidgetItem* focused = form.vtSNMP->currentItem();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(form.vtSNMP->GetNodeOID(focused), "1.3.6.1.4.1.1.1.5");
        EXPECT_TRUE(focused->parent()->isExpanded());
        EXPECT_TRUE(form.btnOK->isEnabled());
        SaveShot(form, "oid-select.png");
        EXPECT_EQ(form.size(), QSize(552, 425));
        // The second shot is taken at the smallest size the layout asks for, where clipped or
        // overlapping controls would show.
        form.resize(form.minimumSizeHint());
        QApplication::processEvents();
        SaveShot(form, "oid-select-minimum.png");
        // In single selection a table cannot be confirmed; in multiple selection it can.
        form.vtSNMP->LocateOID("1.3.6.1.4.1.1.10", true);
        EXPECT_FALSE(form.btnOK->isEnabled());
        // Prepare may be called again on the same form. The first argument switches to multiple
        // selection, and the same table that disabled OK just above now enables it.
        form.Prepare(true, "1.3.6.1.4.1.1.10");
        EXPECT_TRUE(form.btnOK->isEnabled());
        form.hide();
    }
    {
        TfrmOIDSelect form;
        form.MibFolder = folder.path();
        // The answer has to be registered before Execute, which does not return until the dialog
        // is closed. The handler runs inside that call and closes the dialog by clicking OK.
        test::AnswerNextModal<TfrmOIDSelect>([](TfrmOIDSelect& f) {
            f.vtSNMP->LocateOID("1.3.6.1.4.1.1.1.2", true);
            f.btnOK->click();
        });
        // The starting OID lies under 1.3.6.1.2, a branch the test folder does not hold. The
        // dialog must still open, and the result comes from the pick in the handler.
        ASSERT_TRUE(form.Execute(false, "1.3.6.1.2.1.1.5.0"));
        EXPECT_EQ(form.SelectedOID, "1.3.6.1.4.1.1.1.2");
        // Single selection fills the list too, with the one OID picked. No .0 is added to it.
        EXPECT_EQ(form.SelectedOIDs, QStringList{"1.3.6.1.4.1.1.1.2"});
    }
    {
        // An OID the MIB does not hold: the levels found on the way, nothing selected.
        TfrmOIDSelect form;
        form.MibFolder = folder.path();
        // Here 77 is missing below tstSystem, so dropping the .0 does not lead to an object,
        // unlike the .5.0 case above. The levels down to tstSystem are opened all the same.
        form.Prepare(false, "1.3.6.1.4.1.1.1.77.0");
        EXPECT_TRUE(form.vtSNMP->selectedItems().isEmpty());
        EXPECT_TRUE(form.vtSNMP->FindNode("tstSystem")->isExpanded());
    }
}

TEST(OIDSelect, AFolderWithoutMIBsDoesNotOpenAndABrokenFileIsNamedBesideTheOthers)
{
    test::UiTestEnvironment env;
    QTemporaryDir empty;
    TfrmOIDSelect form;
    form.MibFolder = empty.path();
    try {
        // The exception must leave Execute before the window is shown. The same form is used again
        // below, so a refused call must not spoil it for the next one.
        form.Execute(false, QString());
        ADD_FAILURE() << "opened without MIB files";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(ExceptionMessage(e), "You must be using at least one MIB.");
    }
    EXPECT_FALSE(form.isVisible());

    MibFolder folder;
    // The two faulty files join the two good ones already in the folder. The returned path is kept
    // because the warning names each file by it.
    const QString broken = test::WriteMib(QDir(folder.path()), "BROKEN.my", test::kBrokenMib);
    const QString orphan = test::WriteMib(QDir(folder.path()), "ORPHAN.my", test::kOrphanMib);
    form.MibFolder = folder.path();
    test::AnswerNextModal<TfrmOIDSelect>([](TfrmOIDSelect& f) {
        EXPECT_NE(f.vtSNMP->LocateOID("1.3.6.1.4.1.1.1.5", true), nullptr);
        f.btnOK->click();
    });
    ASSERT_TRUE(form.Execute(false, QString()));
    EXPECT_EQ(form.SelectedOID, "1.3.6.1.4.1.1.1.5");
    // Both failures arrive in a single warning of three lines: the heading, then one line per
    // file, BROKEN before ORPHAN. The sizes are asserted first because the checks below index into
    // the lists.
    ASSERT_EQ(env.warnings.size(), 1);
    const QStringList lines = env.warnings.first().split('\n');
    ASSERT_EQ(lines.size(), 3) << env.warnings.first().toStdString();
    EXPECT_EQ(lines[0], "These MIB files were not loaded:");
    EXPECT_TRUE(lines[1].startsWith(broken + ": ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(orphan + ": ")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains("NO-SUCH-MIB")) << lines[2].toStdString();
}

TEST(MibFiles, EveryModuleOfDebiansNetSnmpPackagesLoadsAlone)
{
    test::UiTestEnvironment env;
    const QDir debian(QStringLiteral("/usr/share/snmp/mibs"));
    const QStringList names = debian.entryList({QStringLiteral("*.txt")}, QDir::Files);
    if (names.isEmpty())
        GTEST_SKIP() << "no MIB modules in " << debian.path().toStdString() << " (package libsnmp-base)";
    // Imports come from the shipped base modules and from the Debian folder itself.
    EXPECT_TRUE(MibModuleFolders(QStringLiteral("/x")).endsWith(debian.path()));
    for (const QString& name : names) {
        // A new folder and database for each module keep one module's failure from affecting the
        // next.
        MibFolder folder;
        // Only the last suffix is replaced, so IF-MIB.txt becomes IF-MIB.mib. The folder's own two
        // modules are removed next, which leaves a file count of exactly 1 for the module under
        // test.
        QFile::copy(debian.filePath(name), QDir(folder.path()).filePath(QFileInfo(name).completeBaseName() + ".mib"));
        QFile::remove(QDir(folder.path()).filePath("TARNEL-TEST-MIB.my"));
        QFile::remove(QDir(folder.path()).filePath("Tarnel-Other.MIB.mib"));
        platform::MibDatabase db;
        LoadMibFiles(db, folder.path());
        EXPECT_EQ(db.FileCount(), 1) << name.toStdString();
        EXPECT_EQ(MibProblemsText(db), "") << name.toStdString();
    }
}

TEST(MibTree, TypingAnOIDFindsItsNodeAsTypingALabelDoes)
{
    test::UiTestEnvironment env;
    MibFolder folder;
    // The interfaces module of the shipped base modules, loaded as a file of the folder.
    QFile::copy(QDir(test::BaseModuleDir()).filePath("IF-MIB.txt"), QDir(folder.path()).filePath("IF-MIB.mib"));
    platform::MibDatabase db;
    LoadMibFiles(db, folder.path());
    // Three files are the folder's own two plus IF-MIB. Without it the cases under 1.3.6.1.2 would
    // have nothing to find.
    ASSERT_EQ(db.FileCount(), 3) << MibProblemsText(db).toStdString();
    TVirtualMibTree tree;
    tree.SetMibDatabase(&db);
    tree.SetActive(true);
    tree.show();
    const struct {
        const char* typed;
        const char* found;
    } kCases[] = {
        {"1.3.6.1.2.1.2.2", "1.3.6.1.2.1.2.2"},           // a level not built yet: ifTable
        {"1.3.6.1.4.1.1.10.1.2", "1.3.6.1.4.1.1.10.1.2"}, // a table column of the test module
        {"1.3.6.1.2.1.31.1.1.1.18", "1.3.6.1.2.1.31.1.1.1.18"},
        {"tstupc", "1.3.6.1.4.1.1.1.2"}, // a label, case ignored
        {"IFX", "1.3.6.1.2.1.31.1.1"},
    };
    for (const auto& c : kCases) {
        // Keys typed within the keyboard interval extend the running search. Without this pause
        // the text of one case would be appended to that of the case before.
        QTest::qWait(QApplication::keyboardInputInterval() + 50); // a new search
        QTest::keyClicks(&tree, QString::fromLatin1(c.typed));
        ASSERT_NE(tree.currentItem(), nullptr) << c.typed;
        EXPECT_EQ(tree.GetNodeOID(tree.currentItem()), c.found) << c.typed;
        EXPECT_TRUE(tree.currentItem()->isSelected()) << c.typed;
    }
    // Text nothing begins with leaves the focused node where it is.
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    QTest::keyClicks(&tree, "zz9");
    // The expected OID is the one found by the last entry of kCases, so a case added at the end
    // changes this line too.
    EXPECT_EQ(tree.GetNodeOID(tree.currentItem()), "1.3.6.1.2.1.31.1.1");
    SaveShot(tree, "mib-tree-search.png");
}

TEST(MibTree, ALevelOfTwentyThousandObjectsOpensWhole)
{
    test::UiTestEnvironment env;
    MibFolder folder;
    {
        // The inner block closes the file, so its contents are written out before the dialog loads
        // the folder.
        QFile f(QDir(folder.path()).filePath("WIDE-MIB.mib"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::WideMib(20000));
    }
    TfrmOIDSelect form;
    form.MibFolder = folder.path();
    form.Prepare(false, "1.3.6.1.4.1.81.1.19999.0");
    ASSERT_NE(form.vtSNMP->currentItem(), nullptr);
    EXPECT_EQ(form.vtSNMP->GetNodeOID(form.vtSNMP->currentItem()), "1.3.6.1.4.1.81.1.19999");
    QTreeWidgetItem* level = form.vtSNMP->currentItem()->parent();
    ASSERT_EQ(level->childCount(), 20000);
    // Children count from 0 and the objects from 1: child 0 is wide1, child 5 is wide6 and child
    // 19998 is object 19999.
    EXPECT_EQ(form.vtSNMP->GetNodeOID(level->child(0)), "1.3.6.1.4.1.81.1.1");
    EXPECT_EQ(level->child(0)->text(0), "wide1");
    EXPECT_EQ(level->child(19998)->text(2), "Signed 32 bit integer");
    EXPECT_TRUE(level->child(5)->toolTip(0).startsWith("Name: wide6\nOID: 1.3.6.1.4.1.81.1.6\n"));
    form.vtSNMP->SetViewType(vtList);
    // The rows are the plain OIDs, the 20000 wide objects and 7 other objects. An object added to
    // the folder's standard modules changes the 7.
    EXPECT_EQ(form.vtSNMP->topLevelItemCount(), form.vtSNMP->InteriorOIDs().size() + 20000 + 7);
    EXPECT_NE(form.vtSNMP->LocateOID("1.3.6.1.4.1.81.1.12345", true), nullptr);
}

TEST(MibTree, TypingAnOIDInALevelOfTwentyThousandObjectsKeepsWhatWasTyped)
{
    test::UiTestEnvironment env;
    MibFolder folder;
    test::WriteMib(QDir(folder.path()), "WIDE-MIB.mib", test::WideMib(20000).constData());
    TfrmOIDSelect form;
    form.MibFolder = folder.path();
    form.Prepare(false, "1.3.6.1.4.1.81.1.1");
    form.show();
    // One search in the open level, timed so the keyboard's interval can be set below it: a search slower than
    // the pause between two keys must still not start the typed text anew.
    QElapsedTimer timer;
    timer.start();
    ASSERT_NE(form.vtSNMP->SearchNode("1.3.6.1.4.1.81.1.2", false), nullptr);
    const qint64 searchMs = timer.elapsed();
    // Half of the measured time becomes the interval, so 10 ms gives 5 ms. Below 4 ms the halved
    // value would be too small to test anything with, so the test stops here.
    ASSERT_GE(searchMs, 4) << "the search is too quick to outlast the keyboard's interval";
    const int interval = QApplication::keyboardInputInterval();
    // The interval applies to the whole application. No ASSERT may stand between this line and the
    // one that restores it, since an early return would leave the short interval to later tests.
    QApplication::setKeyboardInputInterval(int(searchMs / 2));
    // Moves the focus away from the level, so that reaching 12345 at the end can only come from
    // the typed keys.
    form.vtSNMP->SelectNode(form.vtSNMP->topLevelItem(0), true);
    QTest::qWait(int(searchMs)); // a new search
    QTest::keyClicks(form.vtSNMP, "1.3.6.1.4.1.81.1.12345");
    QApplication::setKeyboardInputInterval(interval);
    ASSERT_NE(form.vtSNMP->currentItem(), nullptr);
    EXPECT_EQ(form.vtSNMP->GetNodeOID(form.vtSNMP->currentItem()), "1.3.6.1.4.1.81.1.12345");
}

TEST(OIDSelect, AFolderOfFiveHundredBadFilesLoadsOnceOffTheWindowsThreadAndItsWarningScrolls)
{
    test::UiTestEnvironment env;
    // The test environment otherwise collects warnings in a list and no box appears. Without a
    // hook the real dialog opens, and its size and button can be measured.
    SetWarningBoxHook(nullptr); // the real box, on the offscreen screen (800 x 600)
    MibFolder folder;
    // The number is padded to three digits, so 7 gives ORPHAN007.my. Sorting by name then equals
    // sorting by number, and ORPHAN499.my comes last in the warning.
    for (int i = 0; i < 500; ++i)
        test::WriteMib(QDir(folder.path()), QStringLiteral("ORPHAN%1.my").arg(i, 3, 10, QLatin1Char('0')),
                       test::OrphanMib(i).constData());
    // The real parser behind a script that counts its runs and takes a moment before it starts.
    QTemporaryDir scratch;
    const QString runs = scratch.filePath("runs");
    const QString wrapper = scratch.filePath("slow-parser");
    {
        QFile f(wrapper);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Each start appends one line to the runs file. The exec then replaces the shell with the
        // real parser, so arguments, output and exit code pass through unchanged. The parser's
        // path must be read before the wrapper is installed below, or the script would start
        // itself.
        f.write("#!/bin/sh\necho run >>'" + QFile::encodeName(runs) + "'\nsleep 0.5\nexec '"
                + QFile::encodeName(platform::MibDatabase::ParserProgram()) + "' \"$@\"\n");
        // The script must be closed before it is run: its text has to be on disk, and Linux
        // refuses to execute a file still open for writing.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The parser program is a setting shared by the databases, so the old value is kept and put
    // back after the load.
    const QString program = platform::MibDatabase::ParserProgram();
    platform::MibDatabase::SetParserProgram(wrapper);

    // The window's thread keeps turning while the files load.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    // The timer fires only when this thread's event loop runs. The script's half second leaves
    // room for about 25 ticks of 20 ms, and the check below asks for just one.
    ticker.start(20);
    QRect box, ok;
    QStringList lines;
    int ticksWhileLoading = 0;
    test::AnswerNextModal<QDialog>([&](QDialog& d) {
        // The count is copied first, because the box runs an event loop of its own in which the
        // timer goes on ticking.
        ticksWhileLoading = ticks; // the box comes once the load is over
        // The box and its button are measured in screen coordinates while the dialog is still
        // open. If no OK button is found, its rectangle stays empty and the check below fails.
        box = d.frameGeometry();
        if (auto* b = d.findChild<QDialogButtonBox*>())
            if (QPushButton* button = b->button(QDialogButtonBox::Ok))
                ok = QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
        if (auto* list = d.findChild<QPlainTextEdit*>())
            lines = list->toPlainText().split('\n');
        test::SaveShot(d, "mib-warning-many-files.png", "warning of 500 files");
        d.accept();
    });
    TfrmOIDSelect form;
    form.MibFolder = folder.path();
    // The warning box opens inside this call, so Prepare returns only after the handler has
    // accepted it.
    form.Prepare(false, "1.3.6.1.4.1.1.1.5");
    ticker.stop();
    platform::MibDatabase::SetParserProgram(program);

    QFile log(runs);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Each run wrote one line, so the line breaks count the runs. Starting the parser again for
    // each failing file would give a higher number.
    EXPECT_EQ(log.readAll().count('\n'), 1) << "one run of the parser names every failing file";
    EXPECT_GT(ticksWhileLoading, 0) << "the window's thread stood still while the files loaded";
    EXPECT_EQ(form.Mib().Problems().size(), 500u);
    EXPECT_EQ(form.Mib().FileCount(), 2);
    ASSERT_NE(form.vtSNMP->currentItem(), nullptr);
    EXPECT_EQ(form.vtSNMP->GetNodeOID(form.vtSNMP->currentItem()), "1.3.6.1.4.1.1.1.5");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(box)) << "the box " << box.height() << " high on a screen " << screen.height();
    EXPECT_TRUE(!ok.isEmpty() && screen.contains(ok)) << "OK is out of reach";
    // One heading and 500 files make 501 lines, so the box must list them in full.
    ASSERT_EQ(lines.size(), 501);
    EXPECT_EQ(lines.first(), "These MIB files were not loaded:");
    EXPECT_TRUE(lines.last().contains("ORPHAN499.my: ")) << lines.last().toStdString();
}
