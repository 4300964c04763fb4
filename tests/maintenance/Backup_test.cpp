// Backup and restore through the wizard's pages: a backup run and its script, which dastrel then runs; a
// script opened into the pages; restores from an archive and from volumes; closing while an operation runs.
#include "Morwick.Startup.h"
#include "MorwickTestSupport.h"
#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Files.h"
#include "Tarnel.IniFile.h"
#include "Tarnel.Registry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>

using namespace tarnel;
using test::MorwickDialogRecorder;

namespace {

// Each test gets two folders: m_dir for databases, scripts and backups it wants to look at, and
// m_tmp as the temporary folder of the runs, which has to be free of work files when a run has
// ended.
class MorwickBackup : public testing::Test {
protected:
    void SetUp() override
    {
        SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
        // Work files of the runs land in a temporary folder of this test, where leftovers are seen.
        m_oldTmp = qgetenv("TMPDIR");
        // Set before a test makes a database or a window, so their temporary files land here, as
        // do those of a started program that inherits the environment.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        QDir().mkpath(out());
    }
    void TearDown() override
    {
        SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
        // A variable that was not set reads back as empty, so it is removed again rather than left
        // behind with an empty value.
        if (m_oldTmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
    }

    QString out() const { return m_dir.filePath(QStringLiteral("out")); }

    // The row in MARKER is what a restored copy is recognised by. The filler rows just add volume,
    // for tests that spread a database over several files.
    std::unique_ptr<test::FbTestDatabase> markedDatabase(int fillerRows = 0)
    {
        auto db = test::FbTestDatabase::createEmbedded(QStringLiteral("ipam.fdb"));
        // The tables are made in a call of their own, since Firebird needs a new table committed
        // before rows can go into it.
        db->exec({QStringLiteral("create table MARKER (ID integer, NOTE varchar(40))"),
                  QStringLiteral("create table FILLER (ID integer, PAD varchar(400))")});
        QStringList rows{QStringLiteral("insert into MARKER values (1, 'marker-91c2')")};
        // Each filler row repeats one letter 300 times, chosen by i % 26: row 0 is all "a", row 25
        // all "z" and row 26 all "a" again.
        for (int i = 0; i < fillerRows; ++i)
            rows << QStringLiteral("insert into FILLER values (%1, '%2')")
                        .arg(i)
                        .arg(QString(300, QChar(u'a' + i % 26)));
        db->exec(rows);
        return db;
    }

    // Reads the marker with isql instead of the code under test, so a restore is judged by another
    // program. The database is passed as a plain path without a host.
    static QString markerOf(const QString& database)
    {
        QTemporaryDir dir;
        const QString input = dir.filePath(QStringLiteral("q.sql"));
        // With headings off and the output trimmed, the value alone is left and can be compared
        // directly with "marker-91c2".
        test::WriteWholeFile(input, "set heading off; select NOTE from MARKER;\n");
        const auto r = test::RunProgram(QStringLiteral("/usr/bin/isql-fb"),
                                        {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"),
                                         QStringLiteral("-i"), input, database});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QString::fromUtf8(r.out).trimmed();
    }

    // The files left in the temporary folder.
    QStringList leftovers() const
    {
        QStringList found;
        QDirIterator it(m_tmp.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // The whole path is tested, not just the last name, so files inside an excluded folder
            // are passed over too.
            const QString path = it.next();
            // The test's databases and the programs' runtime folders are no work files.
            if (!path.contains(QLatin1String("/tarnel-fb-")) && !path.contains(QLatin1String("runtime")))
                found << path;
        }
        return found;
    }

    // A log line is a prefix, a tab and the text. Everything after the first tab is kept, so
    // further tabs in the text survive, and a line without a tab becomes an empty string.
    QStringList logTexts(const TfrmMorwick& window) const
    {
        QStringList texts;
        for (const QString& line : window.memOutput->toPlainText().split('\n'))
            texts << line.section('\t', 1);
        return texts;
    }

    // A window connected to db, on the backup options page.
    std::unique_ptr<TfrmMorwick> backupWindow(const test::FbTestDatabase& db)
    {
        // No operation is clicked on the welcome page: backup is what the wizard does by default,
        // and one Next connects and leads to its options.
        auto window = test::LocalWindow(db.path());
        window->CommonNextClick();
        EXPECT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
        return window;
    }

    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
    // Both folders are created with the fixture, before SetUp changes TMPDIR. m_dir is therefore
    // not inside m_tmp, and the results in it are not counted as leftovers.
    QTemporaryDir m_dir;
    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
};

// Walks the wizard once from refused input to a finished backup. The script is saved on the way,
// before the run, and at the end has to produce the same archive without the window.
TEST_F(MorwickBackup, BackupRunsFromTheWizardAndItsSavedScriptRunsInDastrel)
{
    auto db = markedDatabase();
    auto window = backupWindow(*db);

    // Next refuses an empty list, then incomplete mail settings.
    window->CommonNextClick();
    EXPECT_EQ(dialogs.messages.last(), QStringLiteral("Please enter at least one backup filename"));
    window->grdBackupFiles->AddRow(out() + "/nightly.fdb");
    window->chkSendMail->setChecked(true);
    window->CommonNextClick();
    EXPECT_EQ(dialogs.messages.last(), QStringLiteral("Please complete the mail settings."));
    // Besides the message, the refusal turns the options to the tab at index 2. It was reached
    // from Next, not by a click on a tab.
    EXPECT_EQ(window->pcBackupOptions->currentIndex(), 2);
    window->chkSendMail->setChecked(false);
    // Without the date in the name the archive is predictable: nightly.fdb in the list becomes
    // nightly.fbkz.
    window->chkUseDateAsFilename->setChecked(false);
    // Makes the run restore its own backup as a check, which is where the "Test restore completed
    // successfully" line in the log comes from.
    window->chkTestBackup->setChecked(true);
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackup);

    // Scheduling needs a script saved since the connection.
    QStringList opened;
    // The hook notes what would be opened instead of starting it. It holds a reference to the
    // local list, so it is taken out again as soon as the last click that needs it is done.
    SetShellOpenHook([&](const QString& file, const QString&) {
        opened << file;
        return 42;
    });
    window->btnScheduleBackup->click();
    EXPECT_EQ(dialogs.messages.last(), QStringLiteral("Please save the backup script before scheduling it."));
    const QString script = m_dir.filePath("nightly");
    // The name is given without an extension, and saving adds ".ebs".
    dialogs.files = {{script}};
    window->btnSaveBackup->click();
    EXPECT_EQ(window->BackupScriptFileName(), script + ".ebs");
    window->btnScheduleBackup->click();
    SetShellOpenHook(nullptr);
    // One entry after two clicks: the click refused for want of a saved script opened nothing.
    EXPECT_EQ(opened, QStringList{GetExeFolder() + "quennet"});

    // The backup itself, on the log page.
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabLog);
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("Backing up database"));
    EXPECT_EQ(window->lblSubtitle->text(), window->TarnelDB1().GetConnectionDescription());
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    // The backup runs inside CommonNextClick, so the log is complete by the time it is read here.
    const QStringList texts = logTexts(*window);
    EXPECT_EQ(texts.first(), QStringLiteral("Backup Started"));
    EXPECT_TRUE(texts.contains(QStringLiteral("Test restore completed successfully")));
    EXPECT_EQ(texts.last(), QStringLiteral("Complete."));
    EXPECT_TRUE(QFileInfo::exists(out() + "/nightly.fbkz"));
    EXPECT_TRUE(window->btnFinish->isVisibleTo(window.get()));
    EXPECT_FALSE(window->ProgressBar1->isVisibleTo(window.get())) << "the zip has ended";

    // The saved script, as dastrel reads it: it backs up the same database again.
    window->btnDisconnect->click();
    // The archive of the first run is removed, so finding it again below proves that the script
    // wrote it.
    QFile::remove(out() + "/nightly.fbkz");
    const auto r = test::RunProgram(QStringLiteral("dastrel"), {QStringLiteral("-script"), script + ".ebs"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Test restore completed successfully")) << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(out() + "/nightly.fbkz"));
    // Checked once at the end for both runs, the one in the window and the one in dastrel.
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join('\n').toStdString();
}

TEST_F(MorwickBackup, AnArchiveThatCannotBeReplacedEndsThePageAsFailed)
{
    // Through the embedded engine, and through the run's server, which writes the volume itself.
    auto local = markedDatabase();
    // There may be no server for this run. served then stays null, and the loop below covers the
    // embedded engine alone.
    const auto server = test::FbTestServer::fromEnvironment();
    std::unique_ptr<test::FbTestDatabase> served;
    // QTemporaryDir gives access to its owner alone. The added execute bits let another user pass
    // through the folder to a known path without being able to list it.
    if (server) {
        // The server's user reaches its work folder in the temporary folder, as in /tmp.
        QFile::setPermissions(m_tmp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ExeGroup | QFileDevice::ExeOther);
        served = test::FbTestDatabase::createOnServer(*server);
        served->exec({QStringLiteral("create table MARKER (NOTE varchar(40))")});
    }
    for (const test::FbTestDatabase* db : {local.get(), served.get()}) {
        if (!db)
            continue;
        // An empty server name stands for the embedded engine. The trace puts the round into each
        // failure message, as both go through the same checks.
        SCOPED_TRACE(db->login().server.isEmpty() ? "embedded" : "server");
        // The volumes kept in the first round would take the names expected in the second, so each
        // round starts with an empty place. The folder comes back when the obstacle is created
        // below.
        QDir(out()).removeRecursively();
        env.warnings.clear();
        auto window = test::LocalWindow(db->path());
        TTarnelDB& session = window->TarnelDB1();
        // LocalWindow is given just the path, so the rest of the login is copied here, before the
        // first Next uses it to connect.
        session.Login.Server = db->login().server;
        session.Login.Port = db->login().port;
        session.Login.Password = db->login().password;
        window->CommonNextClick();
        ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
        window->grdBackupFiles->AddRow(out() + "/nightly.fdb");
        window->chkUseDateAsFilename->setChecked(false);
        window->chkTestBackup->setChecked(false);
        // What stands where the archive goes cannot be replaced by it.
        QDir().mkpath(out() + "/nightly.fbkz/inside");
        window->CommonNextClick();
        ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackup);
        window->show();
        // Run twice, as a user would try again: each volume is kept beside the archive, none replaced.
        for (const char* kept : {"/nightly-nightly.fbk", "/nightly-nightly-2.fbk"}) {
            env.warnings.clear();
            // RouteErrors runs the click, sends its error to the error display and returns false,
            // so the test can go on and look at the page the failure left behind.
            EXPECT_FALSE(RouteErrors(nullptr, [&] { window->CommonNextClick(); }));
            const QStringList texts = logTexts(*window);
            EXPECT_TRUE(texts.contains(QStringLiteral("TNL: Backup *FAILED*"))) << texts.join('\n').toStdString();
            EXPECT_EQ(texts.last(), QStringLiteral("ERROR: Zip File already exists."))
                << texts.join('\n').toStdString();
            EXPECT_EQ(env.warnings, QStringList{"Zip File already exists."});
            // A failed run has to give the page back: no operation is marked as running, Finish is
            // offered and the progress bar is gone.
            EXPECT_FALSE(window->OperationRunning());
            EXPECT_TRUE(window->btnFinish->isVisibleTo(window.get()));
            EXPECT_FALSE(window->ProgressBar1->isVisibleTo(window.get()));
            // The kept file is named after the archive and the volume, nightly and nightly. The
            // second run finds that name taken and adds "-2".
            EXPECT_TRUE(texts.contains("Backup files kept: " + out() + kept)) << texts.join('\n').toStdString();
            EXPECT_TRUE(QFileInfo::exists(out() + kept)) << QDir(out()).entryList().join(' ').toStdString();
            EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join('\n').toStdString();
            // Back from the log leads to the page before the run with all settings in place, so
            // the next round can start again with a single Next.
            window->CommonBackClick();
            ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackup);
        }
        window->hide();
    }
}

// A script written by the backup component is opened into pages that already hold other values,
// and then sent out through the pages again to see whether sizes and options survive the way there
// and back.
TEST_F(MorwickBackup, OpenedScriptReplacesTheRowsAndOptions)
{
    auto db = markedDatabase();
    TTNLDBBackup written;
    written.Login.Database = db->path();
    written.Login.Server.clear();
    written.Login.Username = QStringLiteral("SYSDBA");
    // Sizes in bytes, as the service takes them; a Windows script may hold one that is no whole kilobyte.
    written.BackupFiles = {out() + "/a.fbk=" + QString::number(2048 * 1024), out() + "/b.fbk=", out() + "/c.fbk=1000"};
    // Three options are set and the rest left out, so that both the boxes that must be checked and
    // those that must be cleared are covered.
    written.BackupOptions = TBackupOptions{}
                                .add(TBackupOption::NonTransportable)
                                .add(TBackupOption::IgnoreLimbo)
                                .add(TBackupOption::ConvertExtTables);
    written.ZipBackup = false;
    written.TestBackup = false;
    written.SMTPSendEmailOnCompletion = true;
    written.MailSettings()->SetFrom(QStringLiteral("ops@example.org"));
    written.MailSettings()->SetSMTPServer(QStringLiteral("mail.example.org"));
    written.MailSettings()->SetSMTPPort(587);
    const QString script = m_dir.filePath("opened.ebs");
    written.SaveToFile(script);

    // The window starts with a database that does not exist. Reaching the options page below
    // therefore needs the login from the script to be in place before the connection is made.
    auto window = test::LocalWindow(QStringLiteral("/nowhere/else.fdb"));
    window->grdBackupFiles->AddRow(QStringLiteral("/old/one.fbk"));
    window->grdBackupFiles->AddRow(QStringLiteral("/old/two.fbk"));
    window->grdBackupFiles->AddRow(QStringLiteral("/old/three.fbk"));
    // Cleared first, so finding it checked later is the work of the script and not a default.
    window->chkNonTransportable->setChecked(false);
    window->TarnelDB1().LoginPrompt = true;
    dialogs.files = {{script}};
    window->urlOpenBackupScriptClick();
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackupOptions);
    EXPECT_EQ(window->TarnelDB1().Login.Database, db->path());
    // Opening a script replaces the login data but leaves the window's own prompt setting as it
    // was.
    EXPECT_TRUE(window->TarnelDB1().LoginPrompt);

    // The three old rows are replaced, not added to, which would give six. The check ends the test
    // on a mismatch because rows 0 to 2 are read next.
    ASSERT_EQ(window->grdBackupFiles->RowCount(), 3);
    EXPECT_EQ(window->grdBackupFiles->Row(0).fileName, out() + "/a.fbk");
    // The list shows kilobytes: 2048 * 1024 bytes appear as 2048, an empty size as no value, and
    // 1000 bytes as 1 rather than 0.
    EXPECT_EQ(window->grdBackupFiles->Row(0).number, 2048);
    EXPECT_EQ(window->grdBackupFiles->Row(1).fileName, out() + "/b.fbk");
    EXPECT_FALSE(window->grdBackupFiles->Row(1).number.has_value());
    EXPECT_EQ(window->grdBackupFiles->Row(2).number, 1);
    EXPECT_TRUE(window->chkNonTransportable->isChecked());
    // This box says the opposite of its option: IgnoreLimbo in the script clears it. The boxes for
    // checksums and garbage are checked for the same reason, as the script adds nothing that turns
    // them off.
    EXPECT_FALSE(window->chkProcessTransactionsinLimbo->isChecked());
    EXPECT_TRUE(window->chkConvertToTables->isChecked());
    EXPECT_TRUE(window->chkProcessChecksums->isChecked());
    EXPECT_TRUE(window->chkCollectGarbage->isChecked());
    EXPECT_FALSE(window->chkMetadataOnly->isChecked());
    EXPECT_FALSE(window->chkZipBackup->isChecked());
    EXPECT_TRUE(window->chkSendMail->isChecked());
    EXPECT_TRUE(window->edtFrom->isEnabled());
    EXPECT_EQ(window->edtFrom->text(), QStringLiteral("ops@example.org"));
    EXPECT_EQ(window->edtSMTPPort->value(), 587);

    // Back through the pages: the sizes go out in bytes as they came, an empty size as the path and "=".
    window->edtRecipients->setText(QStringLiteral("dba@example.org"));
    // The script names no recipient, and Next refuses incomplete mail settings, so one had to be
    // entered before this click.
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackup);
    // c.fbk goes out as 1000, not as the 1024 that its displayed size of 1 would give, so a row
    // nobody edits keeps its exact number of bytes.
    EXPECT_EQ(window->TNLDBBackup1().BackupFiles, (QStringList{out() + "/a.fbk=" + QString::number(2048 * 1024),
                                                               out() + "/b.fbk=", out() + "/c.fbk=1000"}));
    EXPECT_EQ(window->TNLDBBackup1().BackupOptions, written.BackupOptions);
    // A size the user types is kilobytes.
    window->CommonBackClick();
    // Typing replaces the remembered 1000 bytes: 2 kilobytes go out as 2 * 1024 = 2048.
    window->grdBackupFiles->table()->item(2, 1)->setText(QStringLiteral("2"));
    window->CommonNextClick();
    EXPECT_EQ(window->TNLDBBackup1().BackupFiles.last(), out() + "/c.fbk=2048");

    // A script that cannot be read changes nothing.
    dialogs.files = {{m_dir.filePath("missing.ebs")}};
    EXPECT_FALSE(RouteErrors(nullptr, [&] { window->urlOpenBackupScriptClick(); }));
    EXPECT_EQ(env.warnings.last(), QStringLiteral("File not found (%1)").arg(m_dir.filePath("missing.ebs")));
}

// The three lists share one class, so each goes through the same steps: a blank new name, a
// blanked cell, a deletion that works and one that is refused.
TEST_F(MorwickBackup, TheListsRefuseBlankNamesAndDeletingTheLastRow)
{
    TfrmMorwick window;
    for (TFileListGrid* list : {window.grdBackupFiles, window.grdRestoreSrcFiles, window.grdRestoreDestFiles}) {
        EXPECT_FALSE(RouteErrors(nullptr, [&] { list->AddRow(QStringLiteral("  ")); }));
        list->AddRow(QStringLiteral("/x/first"));
        list->AddRow(QStringLiteral("/x/second"));
        list->table()->item(1, 0)->setText(QString());
        // Blanking the cell of an existing row is undone: the row has its old name back and the
        // error goes to the display.
        EXPECT_EQ(list->Row(1).fileName, QStringLiteral("/x/second"));
        list->SetCurrentRow(1);
        list->DeleteCurrentRow();
        // One row is left after the first deletion, and that one cannot be deleted.
        EXPECT_FALSE(RouteErrors(nullptr, [&] { list->DeleteCurrentRow(); }));
        EXPECT_EQ(list->RowCount(), 1);
    }
    // Two blank names for each of three lists, one from AddRow and one from the edited cell, make
    // 6. One refused deletion for each list makes the 3 below.
    EXPECT_EQ(env.warnings.filter(QStringLiteral("Filenames cannot be blank.")).size(), 6);
    EXPECT_EQ(env.warnings.filter(QStringLiteral("You cannot delete the last item.")).size(), 3);
}

// Restores the same archive three times: to a new file, onto the existing file without leave to
// overwrite it, and again with leave. The page keeps its entries in between, so only the overwrite
// box changes.
TEST_F(MorwickBackup, RestoreFromAnArchiveTakesOnlyItsBackupFilesAndCleansUp)
{
    auto db = markedDatabase();
    TTNLDBBackup backup;
    backup.Login.Database = db->path();
    // Left unzipped, so the archive can be put together below with items that a restore has to
    // pass over.
    backup.ZipBackup = false;
    backup.UseDateTimeAsFilename = false;
    backup.WriteLogFile = false;
    backup.BackupFiles = {out() + "/ipam.fbk"};
    ASSERT_TRUE(backup.Execute());
    test::WriteWholeFile(out() + "/ipam.log", "# Tarnel Database Backup Log\r\n");
    test::WriteWholeFile(out() + "/readme.txt", "other file\n");
    // The archive holds a folder part in one item's name, which is not recreated.
    const QString archive = m_dir.filePath("nightly.zip");
    // The script's arguments are the archive followed by the three files, and each file gets the
    // item name written beside it: the log goes in as logs/ipam.log, the others without a folder.
    const auto zip =
        test::RunProgram(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral("-c"),
                          QStringLiteral("import sys, zipfile\n"
                                         "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                         "z.write(sys.argv[2], 'ipam.fbk')\nz.write(sys.argv[3], 'logs/ipam.log')\n"
                                         "z.write(sys.argv[4], 'readme.txt')\nz.close()\n"),
                          archive, out() + "/ipam.fbk", out() + "/ipam.log", out() + "/readme.txt"});
    ASSERT_EQ(zip.exitCode, 0) << zip.err.toStdString();

    auto window = test::LocalWindow(db->path());
    window->rbOperations[1]->click();
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabRestoreOptions);
    window->edtRestoreCompressed->setText(archive);
    window->grdRestoreDestFiles->AddRow(m_dir.filePath("restored.fdb"));
    window->CommonNextClick();
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabLog);
    const QStringList texts = logTexts(*window);
    EXPECT_EQ(texts.first(), QStringLiteral("Decompressing archive..."));
    EXPECT_TRUE(texts.contains(QStringLiteral("Restore Started"))) << texts.join('\n').toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("Backup Started")));
    // The last two log lines are compared together: an empty one, then the closing text.
    EXPECT_EQ(texts.mid(texts.size() - 2), (QStringList{QString(), QStringLiteral("Restore Complete.")}));
    EXPECT_EQ(markerOf(m_dir.filePath("restored.fdb")), QStringLiteral("marker-91c2"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join('\n').toStdString();

    // Without "Overwrite existing database" an existing file makes the restore fail.
    window->CommonBackClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabRestoreOptions);
    // restored.fdb exists from the run before, and that alone makes this restore fail.
    EXPECT_FALSE(RouteErrors(nullptr, [&] { window->CommonNextClick(); }));
    EXPECT_TRUE(logTexts(*window).last().startsWith(QLatin1String("ERROR: ")));
    // The refused restore has left the existing database readable, with its marker still in it.
    EXPECT_EQ(markerOf(m_dir.filePath("restored.fdb")), QStringLiteral("marker-91c2"));
    // The unpacked files are removed after a failure just as after a success.
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join('\n').toStdString();

    // With it, the file is replaced.
    env.warnings.clear();
    window->CommonBackClick();
    window->chkOverwrite->setChecked(true);
    window->CommonNextClick();
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_EQ(logTexts(*window).last(), QStringLiteral("Restore Complete."));
}

// Splits a database on both sides: a backup in two volumes is restored into a database of two
// files. The filler rows provide the data for this.
TEST_F(MorwickBackup, RestoreFromTwoVolumesIntoTwoFilesWithAPageCount)
{
    auto db = markedDatabase(2000);
    TTNLDBBackup backup;
    backup.Login.Database = db->path();
    backup.ZipBackup = false;
    backup.UseDateTimeAsFilename = false;
    backup.WriteLogFile = false;
    // The size is in bytes: the first volume ends at 200000, and the last has no size and takes
    // whatever remains.
    backup.BackupFiles = {out() + "/part1.fbk=200000", out() + "/part2.fbk"};
    ASSERT_TRUE(backup.Execute());

    auto window = test::LocalWindow(db->path());
    window->rbOperations[1]->click();
    window->CommonNextClick();
    window->rbRestoreStandard->setChecked(true);
    // Choosing plain backup files switches the archive field off, so there is one source at a
    // time.
    EXPECT_FALSE(window->edtRestoreCompressed->isEnabled());
    window->grdRestoreSrcFiles->AddRow(out() + "/part1.fbk");
    dialogs.files = {{out() + "/part1.fbk", out() + "/part2.fbk"}};
    // Two files are picked while browsing on row 0: the first goes into that row and the second
    // gets a new one, which makes two rows and not three.
    window->grdRestoreSrcFiles->OnBrowse(0);
    ASSERT_EQ(window->grdRestoreSrcFiles->RowCount(), 2);
    // For a restored file the number is a count of pages, not kilobytes: 200 pages of 8192 bytes
    // are 1638400 bytes, and what goes beyond them needs the next file.
    window->grdRestoreDestFiles->AddRow(m_dir.filePath("r1.fdb"), 200);
    window->grdRestoreDestFiles->AddRow(m_dir.filePath("r2.fdb"));
    window->cbPageSize->setCurrentText(QStringLiteral("8192"));
    window->CommonNextClick();
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_EQ(logTexts(*window).last(), QStringLiteral("Restore Complete."));
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath("r2.fdb"))) << "the second file takes what the first cannot hold";
    // Naming the first file is enough, as Firebird finds the second through it. Reading the marker
    // shows that the pair opens as one database.
    EXPECT_EQ(markerOf(m_dir.filePath("r1.fdb")), QStringLiteral("marker-91c2"));
    EXPECT_TRUE(QFileInfo::exists(out() + "/part1.fbk")) << "backup files named directly stay";
}

// The run blocks inside CommonNextClick, so the attempt to close has to come from within, through
// the status callback that the backup calls for its log.
TEST_F(MorwickBackup, ClosingDuringABackupKeepsTheWindowToShowHowItEnded)
{
    auto db = markedDatabase();
    auto window = backupWindow(*db);
    window->show();
    window->grdBackupFiles->AddRow(out() + "/closing.fdb");
    window->chkTestBackup->setChecked(false);
    window->CommonNextClick();
    ASSERT_EQ(window->ActivePage(), TfrmMorwick::wtabBackup);

    // A backup cannot be cancelled: closing during the run says so and the window stays.
    bool closed = false;
    TTNLDBBackup& backup = window->TNLDBBackup1();
    // The window's own handler is kept and called first, so the log page is still filled while the
    // test listens in.
    const TOnStatus log = backup.OnStatus;
    backup.OnStatus = [&](QObject* sender, const QString& text) {
        log(sender, text);
        if (!closed) {
            // Set before close is called, so the attempt is made once, on the first status text,
            // however many follow.
            closed = true;
            // close returns false when the window declines the close event. No cancel request is
            // noted either, since the backup could not honour one.
            EXPECT_FALSE(window->close());
            EXPECT_FALSE(window->CancelRequested());
            EXPECT_TRUE(window->OperationRunning());
        }
    };
    window->CommonNextClick();
    // Without this the test would pass even if the callback had never run and none of the checks
    // inside it had been made.
    EXPECT_TRUE(closed);
    EXPECT_TRUE(dialogs.questions.isEmpty()) << dialogs.questions.join('\n').toStdString();
    EXPECT_EQ(dialogs.messages, QStringList{"The current operation cannot be cancelled. The window stays open until it "
                                            "has finished; close it then."});
    EXPECT_FALSE(window->OperationRunning());
    EXPECT_EQ(logTexts(*window).last(), QStringLiteral("Complete."));
    // Lets events still waiting run first, so a close that had merely been put off until the end
    // of the run would show up here.
    QApplication::processEvents();
    EXPECT_TRUE(window->isVisible()) << "the window shows how the backup ended";

    // Afterwards it closes as from any page but the first.
    dialogs.answers = {true};
    // With nothing running, the same call asks for confirmation, and the queued Yes lets the
    // window go.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(dialogs.questions, QStringList{"Are you sure you want to close the Selvaran?"});
}

} // namespace

namespace {

// The restore against the run's Firebird server, over TCP: the archive's items are unpacked where the server's
// user can read them, and nothing is left behind.
TEST(MorwickServerRestore, ArchiveRestoresOnTheServerOverTcp)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    test::UiTestEnvironment env;
    MorwickDialogRecorder dialogs;
    SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
    QTemporaryDir dir;

    // The database is made and backed up through the embedded engine, so the server first meets
    // the data in the restore.
    auto db = test::FbTestDatabase::createEmbedded(QStringLiteral("ipam.fdb"));
    db->exec({QStringLiteral("create table MARKER (NOTE varchar(40))")});
    db->exec({QStringLiteral("insert into MARKER values ('served')")});
    TTNLDBBackup backup;
    backup.Login.Database = db->path();
    backup.UseDateTimeAsFilename = false;
    backup.WriteLogFile = false;
    // Zipping is left at its default here: ipam.fdb in the list gives ipam.fbkz, which is asserted
    // below.
    backup.BackupFiles = {dir.filePath("ipam.fdb")};
    ASSERT_TRUE(backup.Execute());
    const QString archive = dir.filePath("ipam.fbkz");
    ASSERT_TRUE(QFileInfo::exists(archive));

    // The temporary folder is not redirected in this test and may hold such entries from
    // elsewhere, so the state before is compared with the state after instead of asking for none.
    const QStringList before = QDir(GetTempDirectory()).entryList({"~tnlrst*"}, QDir::AllEntries | QDir::Hidden);
    TfrmMorwick window;
    TTarnelDB& session = window.TarnelDB1();
    session.Login.Server = server.host;
    session.Login.Port = server.port;
    session.Login.Password = server.password;
    // The password is already filled in, so connecting must not stop to ask for it.
    session.LoginPrompt = false;
    window.rbOperations[1]->click();
    window.CommonNextClick();
    ASSERT_EQ(window.ActivePage(), TfrmMorwick::wtabRestoreOptions);
    window.edtRestoreCompressed->setText(archive);
    // The server creates this file, so it has to lie in the server's data folder. The process id
    // keeps runs side by side from restoring to the same name.
    const QString target =
        server.dataDir + QStringLiteral("/morwick-restored-%1.fdb").arg(QCoreApplication::applicationPid());
    window.grdRestoreDestFiles->AddRow(target);
    window.CommonNextClick();
    EXPECT_TRUE(env.warnings.isEmpty()) << env.warnings.join('\n').toStdString();
    EXPECT_TRUE(dialogs.databaseErrors.isEmpty()) << dialogs.databaseErrors.join('\n').toStdString();
    // The tab before the text makes sure that the last line consists of exactly this text and does
    // not merely end with it.
    EXPECT_TRUE(window.memOutput->toPlainText().endsWith(QLatin1String("\tRestore Complete.")))
        << window.memOutput->toPlainText().toStdString();
    EXPECT_EQ(window.lblSubtitle->text(), QStringLiteral("%1/%2").arg(server.host).arg(server.port));
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(QDir(GetTempDirectory()).entryList({"~tnlrst*"}, QDir::AllEntries | QDir::Hidden), before);

    // The restored database answers through the server.
    platform::FbLoginParams login;
    login.server = server.host;
    login.port = server.port;
    login.database = target;
    login.user = QStringLiteral("SYSDBA");
    login.password = server.password;
    platform::FbAttachment restored;
    // attach reports failure by throwing, so reaching the next line means that the server can open
    // the restored database.
    restored.attach(login);
    // Dropped through the server, which owns the file, so the data folder is left without it.
    restored.dropDatabase();
    SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
}

} // namespace
