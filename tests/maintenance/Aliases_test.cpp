// The aliases page: the aliases of a databases.conf listed, added, edited and deleted through the page and its
// dialog with everything else in the file kept, the refusals and file errors shown, and an alias added on the
// page opened by the run's server.
#include "MaintenanceSupport.h"
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
#include "Tarnel.Registry.h"
#include "frmAliasEditU.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTreeWidget>

using namespace tarnel;
using test::MorwickDialogRecorder;

namespace {

// Each line is its own case: a full-line comment, an alias with a trailing comment after two
// blanks, a commented-out alias, a name without a path, a "#" ahead of the "=", a blank line, and
// an alias with a settings block. Just employee and tuned count as aliases.
const char* const kConf = "# Aliases of this server\n"
                          "employee = /data/employee.fdb  # the sample\n"
                          "  #old = /data/old.fdb\n"
                          "broken =\n"
                          "text # note = x\n"
                          "\n"
                          "tuned = /data/tuned.fdb\n"
                          "{\n"
                          "    DefaultDbCachePages = 2048\n"
                          "}\n";

// Takes the first two columns in display order. The third column, which holds the file of an
// included alias, is left out and has to be checked on its own.
std::vector<QStringList> Rows(const QTreeWidget* list)
{
    std::vector<QStringList> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows.push_back({list->topLevelItem(i)->text(0), list->topLevelItem(i)->text(1)});
    return rows;
}

// An empty string means that no row is selected, so comparing with a name checks both that there
// is a selection and which row it is.
QString Selected(const QTreeWidget* list)
{
    return list->selectedItems().isEmpty() ? QString() : list->selectedItems().first()->text(0);
}

// A file that cannot be opened gives "<missing>" instead of an empty array, so a comparison can
// tell it from a file that exists but is empty.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Fills the alias dialog in and clicks OK.
std::function<int(QDialog*)> EnterAlias(const QString& name, const QString& path)
{
    // Name and path are captured by value because the function is queued in dialogAnswers and runs
    // later, when a click on the page opens the dialog.
    return [name, path](QDialog* d) {
        auto* dialog = qobject_cast<TfrmAliasEdit*>(d);
        // ADD_FAILURE records the failure without leaving the function, so the explicit Rejected
        // is what ends a wrong dialog without entering anything.
        if (!dialog) {
            ADD_FAILURE() << "not the alias dialog";
            return int(QDialog::Rejected);
        }
        dialog->edtAliasName->setText(name);
        dialog->edtAliasPath->setText(path);
        return int(QDialog::Accepted);
    };
}

// Gives each test a window whose aliases file lies in a temporary folder. The file does not exist
// until the test calls Write, which has to come before OpenPage because the page reads the file on
// being entered.
class MorwickAliases : public testing::Test {
protected:
    void SetUp() override
    {
        // The registry root is switched before the window is built and put back after the window
        // is destroyed, so the window lives entirely under the test's root.
        SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
        conf = dir.filePath(QStringLiteral("databases.conf"));
        window = std::make_unique<TfrmMorwick>();
        window->AliasesFileName = conf;
    }
    void TearDown() override
    {
        window.reset();
        SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
    }

    // Replaces the whole file, so a second call leaves nothing of the first text. The QFile closes
    // on return, which puts the bytes on disk before the page reads them. A failed open ends this
    // helper, not the calling test.
    void Write(const QByteArray& text)
    {
        QFile f(conf);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // "Manage database aliases" chosen on the welcome page, then Next: no login is asked for.
    void OpenPage()
    {
        window->rbOperations[8]->click();
        window->CommonNextClick();
        ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabAliases);
        EXPECT_FALSE(window->TarnelDB1().GetConnected());
    }

    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
    QTemporaryDir dir;
    QString conf;
    std::unique_ptr<TfrmMorwick> window;
};

// One window and one file go through every step, so each step starts from the file, list and
// selection that the step before it left. Dialog answers are queued ahead of the click that opens
// the dialog.
TEST_F(MorwickAliases, AddEditDeleteThroughThePageKeepTheRestOfTheFile)
{
    Write(kConf);
    OpenPage();
    QTreeWidget* list = window->lvAlias;
    EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Alias"));
    EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("Database Path"));
    // The trailing comment of employee is not part of its path, and neither "broken =" nor "text #
    // note = x" makes a row.
    EXPECT_EQ(Rows(list), (std::vector<QStringList>{{"employee", "/data/employee.fdb"}, {"tuned", "/data/tuned.fdb"}}));
    // The first row is selected on entry, which is why Edit and Delete are enabled without a click
    // in the list.
    EXPECT_EQ(Selected(list), QStringLiteral("employee"));
    EXPECT_TRUE(window->btnEditAlias->isEnabled());
    EXPECT_TRUE(window->btnDeleteAlias->isEnabled());
    // The window has not been shown yet, so isVisible would be false for every child. isVisibleTo
    // asks whether the button would appear once the window does.
    EXPECT_TRUE(window->btnFinish->isVisibleTo(window.get()));
    EXPECT_FALSE(window->btnNext->isEnabled());
    window->show();
    test::SaveShot(*window, QStringLiteral("morwick-aliases-offscreen.png"), "aliases");
    // Edit and Delete need a selected row and go off without one, while Add does not depend on the
    // selection.
    list->clearSelection();
    EXPECT_FALSE(window->btnEditAlias->isEnabled());
    EXPECT_FALSE(window->btnDeleteAlias->isEnabled());
    EXPECT_TRUE(window->btnAddAlias->isEnabled());

    // Edit: the name stays, the path and the comment are written; lines that are no aliases go.
    list->setCurrentItem(list->topLevelItem(0));
    dialogs.dialogAnswers.push_back([](QDialog* d) {
        auto* dialog = qobject_cast<TfrmAliasEdit*>(d);
        EXPECT_FALSE(dialog->edtAliasName->isEnabled());
        EXPECT_EQ(dialog->edtAliasName->text(), QStringLiteral("employee"));
        EXPECT_EQ(dialog->edtAliasPath->text(), QStringLiteral("/data/employee.fdb"));
        dialog->show();
        test::SaveShot(*dialog, QStringLiteral("morwick-alias-edit-offscreen.png"), "alias edit");
        dialog->edtAliasPath->setText(QStringLiteral("/data/new.fdb"));
        return int(QDialog::Accepted);
    });
    window->btnEditAlias->click();
    // The two blanks before "# the sample" become one because the line is written anew. "broken ="
    // and "text # note = x" are gone, while the commented-out alias, the blank line and the block
    // of tuned stay as they were.
    EXPECT_EQ(ReadAll(conf), "# Aliases of this server\n"
                             "employee = /data/new.fdb # the sample\n"
                             "  #old = /data/old.fdb\n"
                             "\n"
                             "tuned = /data/tuned.fdb\n"
                             "{\n"
                             "    DefaultDbCachePages = 2048\n"
                             "}\n");
    EXPECT_EQ(Selected(list), QStringLiteral("employee"));

    // Add: the path picked with the browse button; the new alias goes to the end and is selected.
    dialogs.files.push_back({QStringLiteral("/data/orders.fdb")});
    dialogs.dialogAnswers.push_back([](QDialog* d) {
        auto* dialog = qobject_cast<TfrmAliasEdit*>(d);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Alias"));
        EXPECT_EQ(dialog->lblAliasName->text(), QStringLiteral("Alias Name:"));
        EXPECT_EQ(dialog->lblAliasPath->text(), QStringLiteral("Alias Path:"));
        EXPECT_TRUE(dialog->edtAliasName->isEnabled());
        EXPECT_TRUE(dialog->edtAliasPath->text().isEmpty());
        dialog->edtAliasName->setText(QStringLiteral("Orders"));
        // The browse button takes the queued file answer and puts it into the path field while the
        // alias dialog is still open.
        dialog->btnBrowsePath->click();
        EXPECT_EQ(dialog->edtAliasPath->text(), QStringLiteral("/data/orders.fdb"));
        dialog->show();
        test::SaveShot(*dialog, QStringLiteral("morwick-alias-add-offscreen.png"), "alias add");
        return int(QDialog::Accepted);
    });
    window->btnAddAlias->click();
    // One file dialog in the whole test so far: the earlier edit typed its path and asked for
    // none.
    EXPECT_EQ(dialogs.kinds, std::vector<TMorwickFileDialog>{TMorwickFileDialog::AliasPath});
    EXPECT_TRUE(ReadAll(conf).endsWith("}\nOrders = /data/orders.fdb\n")) << ReadAll(conf).toStdString();
    // The selection matters further down: the refused and the cancelled dialog leave Orders
    // selected, and the next edit acts on it without choosing a row again.
    EXPECT_EQ(Selected(list), QStringLiteral("Orders"));

    // A name listed in another letter case is refused and nothing changes; so is a cancelled dialog.
    const QByteArray before = ReadAll(conf);
    dialogs.dialogAnswers.push_back(EnterAlias(QStringLiteral("EMPLOYEE"), QStringLiteral("/data/other.fdb")));
    window->btnAddAlias->click();
    // A name already taken is told in a message box, not through the error display, so
    // env.warnings is still empty at the end of the test.
    EXPECT_EQ(dialogs.messages, QStringList{"The alias \"EMPLOYEE\" already exists."});
    dialogs.dialogAnswers.push_back([](QDialog* d) {
        // A name is typed before the dialog is rejected, so the unchanged file shows that the
        // entered text is dropped.
        qobject_cast<TfrmAliasEdit*>(d)->edtAliasName->setText(QStringLiteral("cancelled"));
        return int(QDialog::Rejected);
    });
    window->btnAddAlias->click();
    // One comparison of the bytes covers both the refused name and the cancelled dialog.
    EXPECT_EQ(ReadAll(conf), before);

    // An edited alias without a comment ends at its path: no blank after it.
    dialogs.dialogAnswers.push_back(EnterAlias(QStringLiteral("Orders"), QStringLiteral("/data/o2.fdb")));
    window->btnEditAlias->click();
    EXPECT_TRUE(ReadAll(conf).endsWith("}\nOrders = /data/o2.fdb\n")) << ReadAll(conf).toStdString();

    // Delete asks; No keeps the alias, Yes takes it with its block. The row at its place is selected.
    list->setCurrentItem(list->topLevelItem(1));
    // The answers are used in order, one for each click: No leaves three rows with tuned still
    // selected, so the second click asks about the same alias and Yes removes it.
    dialogs.answers = {false, true};
    window->btnDeleteAlias->click();
    EXPECT_EQ(Rows(list).size(), 3u);
    window->btnDeleteAlias->click();
    EXPECT_EQ(dialogs.questions, QStringList(2, "Are you sure you want to delete the selected Aliases?"));
    // The braces and the setting between them belong to tuned and go with it. The blank line above
    // tuned is not part of the alias and stays.
    EXPECT_EQ(ReadAll(conf), "# Aliases of this server\n"
                             "employee = /data/new.fdb # the sample\n"
                             "  #old = /data/old.fdb\n"
                             "\n"
                             "Orders = /data/o2.fdb\n");
    EXPECT_EQ(Rows(list), (std::vector<QStringList>{{"employee", "/data/new.fdb"}, {"Orders", "/data/o2.fdb"}}));
    // Row 1 was deleted, Orders moved up from row 2 to row 1, and the selection stays at that
    // place.
    EXPECT_EQ(Selected(list), QStringLiteral("Orders"));
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
}

// The aliases of included files are listed with their file and cannot be changed here; an include that cannot
// be read is said once, on entering the page, and the rest is listed.
TEST_F(MorwickAliases, IncludedAliasesAreListedReadOnlyWithTheirFile)
{
    // The include paths are relative to the folder of databases.conf: the pattern matches the file
    // made below, and gone.conf is never created.
    Write("own = /data/own.fdb\ninclude conf.d/*.conf\ninclude gone.conf\n");
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("conf.d")));
    const QString included = dir.filePath(QStringLiteral("conf.d/packages.conf"));
    {
        // The inner block closes the file, so its text is on disk before the page reads it.
        QFile f(included);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("pkg = /var/lib/pkg/pkg.fdb\n");
    }
    OpenPage();
    QTreeWidget* list = window->lvAlias;
    // An assertion that ends the test, because the lines below reach into rows 0 and 1.
    ASSERT_EQ(Rows(list), (std::vector<QStringList>{{"own", "/data/own.fdb"}, {"pkg", "/var/lib/pkg/pkg.fdb"}}));
    EXPECT_FALSE(list->isColumnHidden(2));
    EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("File"));
    EXPECT_TRUE(list->topLevelItem(0)->text(2).isEmpty());
    // The file column names the full path for pkg and is empty for own, which comes from the file
    // being edited.
    EXPECT_EQ(list->topLevelItem(1)->text(2), included);
    // The pattern that found a file gives no warning, so the one warning belongs to gone.conf. The
    // check ends the test on a mismatch because warnings[0] is read next.
    ASSERT_EQ(env.warnings.size(), 1);
    EXPECT_TRUE(env.warnings[0].contains(QStringLiteral("\"include gone.conf\" in %1").arg(conf)))
        << env.warnings[0].toStdString();
    window->show();
    test::SaveShot(*window, QStringLiteral("morwick-aliases-included-offscreen.png"), "aliases, included");

    list->setCurrentItem(list->topLevelItem(1));
    EXPECT_FALSE(window->btnEditAlias->isEnabled());
    EXPECT_FALSE(window->btnDeleteAlias->isEnabled());
    // A name the included file holds is taken.
    dialogs.dialogAnswers.push_back(EnterAlias(QStringLiteral("PKG"), QStringLiteral("/data/pkg.fdb")));
    window->btnAddAlias->click();
    // PKG clashes with pkg although the letter case differs and the alias is in another file, so
    // the check covers every listed alias.
    EXPECT_EQ(dialogs.messages, QStringList{"The alias \"PKG\" already exists."});
    // A change to the file's own alias keeps its include lines and leaves the included file alone.
    list->setCurrentItem(list->topLevelItem(0));
    dialogs.dialogAnswers.push_back(EnterAlias(QStringLiteral("own"), QStringLiteral("/data/own2.fdb")));
    window->btnEditAlias->click();
    // The include that could not be read is written back unchanged, just like the one that could.
    EXPECT_EQ(ReadAll(conf), "own = /data/own2.fdb\ninclude conf.d/*.conf\ninclude gone.conf\n");
    EXPECT_EQ(ReadAll(included), "pkg = /var/lib/pkg/pkg.fdb\n");
    EXPECT_EQ(Rows(list).size(), 2u);
    EXPECT_EQ(env.warnings.size(), 1) << "said once, on entering the page";
}

// What another program wrote after the page was shown is kept by the page's next change.
TEST_F(MorwickAliases, AChangeKeepsWhatWasWrittenMeanwhile)
{
    Write("a = /data/a.fdb\n");
    OpenPage();
    // The page still shows one alias here while the file already holds two.
    Write("a = /data/a.fdb\nb = /data/b.fdb\n");
    dialogs.dialogAnswers.push_back(EnterAlias(QStringLiteral("  c "), QStringLiteral(" /data/c.fdb ")));
    window->btnAddAlias->click();
    // The change is applied to the file as it is now: b survives and c goes to the end. The blanks
    // around "  c " and " /data/c.fdb " are trimmed before writing.
    EXPECT_EQ(ReadAll(conf), "a = /data/a.fdb\nb = /data/b.fdb\nc = /data/c.fdb\n");
    // The list has taken up b as well, an alias the page had not shown before its own change.
    EXPECT_EQ(Rows(window->lvAlias).size(), 3u);
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
}

TEST_F(MorwickAliases, RefusalsAndFileErrorsReachTheErrorDisplay)
{
    Write("a = /data/a.fdb\n");
    OpenPage();
    // Each case breaks one rule and names the exact text expected, with the entered name or path
    // quoted in it where there is one.
    const struct {
        const char* name;
        const char* path;
        const char* warning;
    } kCases[] = {
        {"", "/data/x.fdb", "The alias name cannot be empty."},
        {"my alias", "/data/x.fdb",
         "The alias name \"my alias\" cannot contain blanks or the characters = # { } \" '."},
        {"x=y", "/data/x.fdb", "The alias name \"x=y\" cannot contain blanks or the characters = # { } \" '."},
        {"x", "", "The alias path cannot be empty."},
        {"x", "/data/x.fdb # not a comment",
         "The alias path \"/data/x.fdb # not a comment\" cannot contain line "
         "breaks or the character #."},
    };
    for (const auto& c : kCases) {
        // Cleared in each round, so the comparison below demands exactly one warning from this
        // case and none carried over from the last.
        env.warnings.clear();
        dialogs.dialogAnswers.push_back(EnterAlias(QString::fromUtf8(c.name), QString::fromUtf8(c.path)));
        window->btnAddAlias->click();
        EXPECT_EQ(env.warnings, QStringList{QString::fromUtf8(c.warning)}) << c.name << " " << c.path;
        EXPECT_EQ(ReadAll(conf), "a = /data/a.fdb\n") << c.name;
        EXPECT_EQ(Rows(window->lvAlias).size(), 1u) << c.name;
    }
    // An edited path is checked as well.
    dialogs.dialogAnswers.push_back(EnterAlias(QStringLiteral("a"), QString()));
    env.warnings.clear();
    // No row is chosen here: a was selected on entering the page, and the refused additions have
    // not changed that.
    window->btnEditAlias->click();
    EXPECT_EQ(env.warnings, QStringList{"The alias path cannot be empty."});
    EXPECT_EQ(ReadAll(conf), "a = /data/a.fdb\n");

    // A file that cannot be read: the error is shown on entering the page, which stays usable.
    window->CommonBackClick();
    // A folder with the name of a conf file exists but cannot be opened as a file, so reading
    // fails whatever rights the test runs with.
    const QString folder = dir.filePath(QStringLiteral("folder.conf"));
    ASSERT_TRUE(QDir().mkpath(folder));
    window->AliasesFileName = folder;
    env.warnings.clear();
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabAliases);
    EXPECT_EQ(env.warnings.size(), 1);
    // The row of the earlier file is gone, so a failed read does not leave aliases of another file
    // on display.
    EXPECT_EQ(window->lvAlias->topLevelItemCount(), 0);
    EXPECT_TRUE(window->btnFinish->isVisibleTo(window.get()));

    // A file that cannot be written: the error is shown, the list shows what was entered.
    window->CommonBackClick();
    // databases.conf is a regular file, so no folder can exist or be created below it and the
    // write has to fail, even for a user whom file permissions do not stop.
    window->AliasesFileName = dir.filePath(QStringLiteral("databases.conf/sub/databases.conf"));
    window->CommonNextClick();
    // Cleared after the page is entered, so the single warning counted below comes from the failed
    // write and not from loading.
    env.warnings.clear();
    dialogs.dialogAnswers.push_back(EnterAlias(QStringLiteral("lost"), QStringLiteral("/data/lost.fdb")));
    window->btnAddAlias->click();
    EXPECT_EQ(env.warnings.size(), 1);
    EXPECT_EQ(Rows(window->lvAlias), (std::vector<QStringList>{{"lost", "/data/lost.fdb"}}));
    EXPECT_EQ(Selected(window->lvAlias), QStringLiteral("lost"));
    // None of the refusals and file errors in this test came as a message box; they all went to
    // the error display.
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

// Runs the page on the aliases file of the real server. The alias is deleted again on the page,
// and the file must then match what it was at the start.
TEST(MorwickAliasesServer, AnAliasAddedOnThePageOpensOnTheServer)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
    SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
    auto db = test::FbTestDatabase::createOnServer(server);
    // The process id keeps test processes running side by side from using the same alias: process
    // 4711 would add tnl_page_alias_4711.
    const QString alias = QStringLiteral("tnl_page_alias_%1").arg(getpid());
    platform::FbLoginParams login = db->login();
    // Everything but the database stays as in the login of db, so attaching works just when the
    // server resolves the alias to the path.
    login.database = alias;

    // Taken before the file is first read and held to the end of the test, so it spans the page's
    // changes and the last comparison.
    test::ServerAliasesLock lock(server);
    const QByteArray before = ReadAll(test::ServerAliasesLock::ConfPath(server));
    {
        TfrmMorwick window;
        window.AliasesFileName = test::ServerAliasesLock::ConfPath(server);
        window.rbOperations[8]->click();
        window.CommonNextClick();
        ASSERT_EQ(window.ActivePage(), TfrmMorwick::wtabAliases);
        dialogs.dialogAnswers.push_back(EnterAlias(alias, db->path()));
        window.btnAddAlias->click();
        // Ends the test unless the new alias is the selected row, because the delete below acts on
        // the selection and would otherwise hit another alias of the server.
        ASSERT_EQ(Selected(window.lvAlias), alias) << env.warnings.join('\n').toStdString();
        {
            // The attachment lives in its own block, so it is gone before the alias is deleted.
            platform::FbAttachment a;
            EXPECT_NO_THROW(a.attach(login));
        }
        dialogs.answers = {true};
        window.btnDeleteAlias->click();
        EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    }
    EXPECT_EQ(ReadAll(test::ServerAliasesLock::ConfPath(server)), before);
    platform::FbAttachment a;
    // The login that worked before now fails, which shows that the earlier attach depended on the
    // alias.
    EXPECT_THROW(a.attach(login), platform::EFIBError);
    SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
}

} // namespace
