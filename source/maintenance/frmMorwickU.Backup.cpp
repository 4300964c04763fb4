// The backup and restore pages of the maintenance wizard and the two operations behind them.
#include "frmMorwickU.h"

#include "Morwick.Controls.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Files.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.OutputFile.h"
#include "Tarnel.Strings.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.Helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

namespace {

// Sets the state before the caller connects a signal, so the initial value triggers no handler.
QCheckBox* CheckBox(QWidget* parent, const char* name, const char* caption, bool checked)
{
    auto* box = new QCheckBox(QString::fromLatin1(caption), parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setChecked(checked);
    return box;
}

// A private folder for the items of an archive, which a server on this machine may read through its group.
class TUnpackFolder {
public:
    TUnpackFolder() : m_folder(GetTempDirectory(), QStringLiteral("~tnlrst"))
    {
        const QByteArray native = QFile::encodeName(m_folder.path());
        // Without such a group the folder keeps the permissions it was created with. The owner id
        // of -1 leaves the owner unchanged, so only the group is replaced.
        if (const group* gr = getgrnam("firebird")) {
            // The mode is widened only after the group change succeeded; otherwise the folder
            // would be opened to the group it had before. 02750 gives the owner full access, lets
            // the group read and enter, shuts out others, and makes new files in the folder
            // inherit its group.
            if (chown(native.constData(), static_cast<uid_t>(-1), gr->gr_gid) == 0)
                chmod(native.constData(), 02750);
        }
    }
    const QString& path() const { return m_folder.path(); }

private:
    TWorkFolder m_folder; // removed with what it holds when it goes, and by a stop
};

bool IsBackupItem(const QString& path)
{
    // Only the part after the last dot counts, without regard to case: "DATA.FBK" passes,
    // "data.fbk.txt" does not.
    const QString ext = QFileInfo(path).suffix().toLower();
    return ext == QLatin1String("gbk") || ext == QLatin1String("gbkz") || ext == QLatin1String("fbk");
}

} // namespace

// Builds the page on which the backup is set up. Its controls are members, because
// ApplyBackupSettings copies them into m_backup and ShowBackupSettings fills them from it; a new
// option needs a line in both.
QWidget* TfrmMorwick::CreateBackupOptionsPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabBackupOptions"));

    auto* files = new QGroupBox(QStringLiteral("Backup file(s)"), page);
    grdBackupFiles =
        new TFileListGrid(QStringLiteral("Size KB (Optional)"), QStringLiteral("Click here to add a new backup file"),
                          QStringLiteral("Remove the selected backup file"), files);
    grdBackupFiles->setObjectName(QStringLiteral("grdBackupFiles"));
    grdBackupFiles->OnBrowse = [this](int row) { BrowseBackupFile(row); };
    auto* filesLayout = new QVBoxLayout(files);
    filesLayout->addWidget(grdBackupFiles);
    filesLayout->addWidget(new QLabel(QStringLiteral("Include the full path in the filenames."), files));

    pcBackupOptions = new QTabWidget(page);
    pcBackupOptions->setObjectName(QStringLiteral("pcBackupOptions"));

    auto* post = new QWidget(pcBackupOptions);
    auto* note = new QLabel(QStringLiteral("The following options are only available when the server connection is "
                                           "local."),
                            post);
    note->setWordWrap(true);
    chkZipBackup = CheckBox(post, "chkZipBackup", "&Zip file(s) after backup", true);
    chkUseDateAsFilename = CheckBox(post, "chkUseDateAsFilename", "&Append date/time to filename", true);
    chkTestBackup =
        CheckBox(post, "chkTestBackup", "Execute a test restore to check the integrity of the backup", true);
    edtTestRestoreDatabase = NamedEdit(post, "edtTestRestoreDatabase");
    btnTestRestoreBrowse = BrowseButton(post);
    auto* testNote = new QLabel(QStringLiteral("If no filename is entered the database will be created with a unique "
                                               "name in your temporary directory."),
                                post);
    testNote->setWordWrap(true);
    auto* postLayout = new QVBoxLayout(post);
    postLayout->addWidget(note);
    postLayout->addWidget(chkZipBackup);
    postLayout->addWidget(chkUseDateAsFilename);
    postLayout->addWidget(chkTestBackup);
    postLayout->addWidget(new QLabel(QStringLiteral("Filename of test restore database:"), post));
    postLayout->addWidget(EditWithBrowse(post, edtTestRestoreDatabase, btnTestRestoreBrowse));
    postLayout->addWidget(testNote);
    postLayout->addStretch();
    pcBackupOptions->addTab(post, QStringLiteral("Post Backup"));

    auto* log = new QWidget(pcBackupOptions);
    chkWriteLog = CheckBox(log, "chkWriteLog", "&Write log file", true);
    auto* logLayout = new QVBoxLayout(log);
    logLayout->addWidget(chkWriteLog);
    logLayout->addStretch();
    pcBackupOptions->addTab(log, QStringLiteral("Log"));

    auto* mail = new QWidget(pcBackupOptions);
    chkSendMail = CheckBox(mail, "chkSendMail", "Send email after backup has completed", false);
    grpEmailOptions = new QWidget(mail);
    grpEmailOptions->setObjectName(QStringLiteral("grpEmailOptions"));
    edtFrom = NamedEdit(grpEmailOptions, "edtFrom");
    edtRecipients = NamedEdit(grpEmailOptions, "edtRecipients");
    edtSMTPServer = NamedEdit(grpEmailOptions, "edtSMTPServer");
    edtSMTPUser = NamedEdit(grpEmailOptions, "edtSMTPUser");
    edtSMTPPwd = NamedEdit(grpEmailOptions, "edtSMTPPwd");
    edtSMTPPwd->setEchoMode(QLineEdit::Password);
    edtSMTPPort = new QSpinBox(grpEmailOptions);
    edtSMTPPort->setObjectName(QStringLiteral("edtSMTPPort"));
    edtSMTPPort->setRange(1, 99999999);
    edtSMTPPort->setValue(25);
    chkIncludeLog = CheckBox(grpEmailOptions, "chkIncludeLog", "Include log (if enabled)", false);
    auto* mailForm = new QFormLayout(grpEmailOptions);
    mailForm->addRow(QStringLiteral("From:"), edtFrom);
    mailForm->addRow(QStringLiteral("To:"), edtRecipients);
    mailForm->addRow(QStringLiteral("SMTP Server:"), edtSMTPServer);
    mailForm->addRow(QStringLiteral("SMTP User:"), edtSMTPUser);
    mailForm->addRow(QStringLiteral("SMTP Pwd:"), edtSMTPPwd);
    mailForm->addRow(QStringLiteral("SMTP Port:"), edtSMTPPort);
    mailForm->addRow(chkIncludeLog);
    auto* mailLayout = new QVBoxLayout(mail);
    mailLayout->addWidget(chkSendMail);
    mailLayout->addWidget(grpEmailOptions);
    mailLayout->addStretch();
    // This is the third tab, index 2. LeaveBackupOptionsPage opens it by that number, so a tab
    // inserted before it requires a change there.
    pcBackupOptions->addTab(mail, QStringLiteral("Mail Settings"));

    auto* advanced = new QWidget(pcBackupOptions);
    chkNonTransportable = CheckBox(advanced, "chkNonTransportable", "Non transportable format", true);
    chkProcessChecksums = CheckBox(advanced, "chkProcessChecksums", "Process Checksums", true);
    chkMetadataOnly = CheckBox(advanced, "chkMetadataOnly", "Metadata only", false);
    chkProcessTransactionsinLimbo =
        CheckBox(advanced, "chkProcessTransactionsinLimbo", "Process transactions in limbo", true);
    chkConvertToTables = CheckBox(advanced, "chkConvertToTables", "Convert to tables", false);
    chkCollectGarbage = CheckBox(advanced, "chkCollectGarbage", "Collect garbage during backup process", true);
    auto* advancedLayout = new QVBoxLayout(advanced);
    for (QCheckBox* box : {chkNonTransportable, chkProcessChecksums, chkMetadataOnly, chkProcessTransactionsinLimbo,
                           chkConvertToTables, chkCollectGarbage})
        advancedLayout->addWidget(box);
    advancedLayout->addStretch();
    pcBackupOptions->addTab(advanced, QStringLiteral("Advanced"));

    // The toggled signal also comes from setChecked, not just from a click, so loading a script
    // updates the dependent controls whenever a box changes its state.
    connect(chkSendMail, &QCheckBox::toggled, this, [this] { chkSendMailClick(); });
    connect(chkTestBackup, &QCheckBox::toggled, this, [this] { chkTestBackupClick(); });
    connect(btnTestRestoreBrowse, &QPushButton::clicked, this, [this] {
        RouteErrors(this, [&] { BrowseInto(this, TMorwickFileDialog::TestRestore, edtTestRestoreDatabase); });
    });

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(files, 1);
    layout->addWidget(pcBackupOptions);
    return page;
}

// The two buttons depend on each other through m_backupScriptFileName: saving sets it, and
// launching the scheduler is refused while it is empty.
QWidget* TfrmMorwick::CreateBackupPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabBackup"));
    auto* text = new QLabel(QStringLiteral("Clicking \"Next\" will begin the backup. You can also save the backup to a "
                                           "script file. Once the backup is saved it can be scheduled by running the "
                                           "Tarnel scheduler application."),
                            page);
    text->setWordWrap(true);
    btnSaveBackup = new QPushButton(QStringLiteral("&Save the backup script"), page);
    btnSaveBackup->setObjectName(QStringLiteral("btnSaveBackup"));
    btnScheduleBackup = new QPushButton(QStringLiteral("&Launch Scheduler"), page);
    btnScheduleBackup->setObjectName(QStringLiteral("btnScheduleBackup"));
    connect(btnSaveBackup, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnSaveBackupClick(); }); });
    connect(btnScheduleBackup, &QPushButton::clicked, this,
            [this] { RouteErrors(this, [&] { btnScheduleBackupClick(); }); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnSaveBackup);
    buttons->addWidget(btnScheduleBackup);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(text);
    layout->addSpacing(12);
    layout->addLayout(buttons);
    layout->addStretch();
    return page;
}

QWidget* TfrmMorwick::CreateRestoreOptionsPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabRestoreOptions"));

    auto* sources = new QGroupBox(QStringLiteral("Files from which to Restore the Database"), page);
    // Both radio buttons are children of the same group box, which makes them exclude each other.
    // With another parent for one of them, both could be checked at once.
    rbRestoreCompressed =
        new QRadioButton(QStringLiteral("Restore from a compressed backup archive (*.fbkz)"), sources);
    rbRestoreCompressed->setObjectName(QStringLiteral("rbRestoreCompressed"));
    rbRestoreCompressed->setChecked(true);
    edtRestoreCompressed = NamedEdit(sources, "edtRestoreCompressed");
    btnRestoreCompressedBrowse = BrowseButton(sources);
    rbRestoreStandard =
        new QRadioButton(QStringLiteral("Restore from one or more standard firebird backup files (*.fbk)"), sources);
    rbRestoreStandard->setObjectName(QStringLiteral("rbRestoreStandard"));
    grdRestoreSrcFiles = new TFileListGrid(QString(), QStringLiteral("Click here to add a new source file"),
                                           QStringLiteral("Remove the selected backup file"), sources);
    grdRestoreSrcFiles->setObjectName(QStringLiteral("grdRestoreSrcFiles"));
    // The row passed in is ignored, since BrowseFilesIntoDataset asks the grid for its current row
    // itself.
    grdRestoreSrcFiles->OnBrowse = [this](int) {
        BrowseFilesIntoDataset(grdRestoreSrcFiles, TMorwickFileDialog::RestoreSources);
    };
    auto* sourcesLayout = new QVBoxLayout(sources);
    sourcesLayout->addWidget(rbRestoreCompressed);
    sourcesLayout->addWidget(EditWithBrowse(sources, edtRestoreCompressed, btnRestoreCompressedBrowse));
    sourcesLayout->addWidget(rbRestoreStandard);
    sourcesLayout->addWidget(grdRestoreSrcFiles);

    auto* targets = new QGroupBox(QStringLiteral("Database files to be created from the backup"), page);
    // The number here is a count of pages and is passed on unchanged by RestoreDatabase, whereas
    // the backup grid shows kilobytes that are converted to bytes.
    grdRestoreDestFiles = new TFileListGrid(QStringLiteral("Size in Pages (Optional)"),
                                            QStringLiteral("Click here to add a new database file"),
                                            QStringLiteral("Remove the selected database file"), targets);
    grdRestoreDestFiles->setObjectName(QStringLiteral("grdRestoreDestFiles"));
    grdRestoreDestFiles->OnBrowse = [this](int) {
        BrowseFilesIntoDataset(grdRestoreDestFiles, TMorwickFileDialog::RestoreTargets);
    };
    auto* targetsLayout = new QVBoxLayout(targets);
    targetsLayout->addWidget(grdRestoreDestFiles);

    auto* advanced = new QGroupBox(QStringLiteral("Advanced Options"), page);
    chkOverwrite = CheckBox(advanced, "chkOverwrite", "Overwrite existing database", false);
    chkCreateShadowFiles = CheckBox(advanced, "chkCreateShadowFiles", "Create shadow files", true);
    chkRestoreValidityConditions =
        CheckBox(advanced, "chkRestoreValidityConditions", "Restore validity conditions", true);
    chkCommitAfterEachTableRow = CheckBox(advanced, "chkCommitAfterEachTableRow", "Commit after each table", false);
    chkDeactivateIndices = CheckBox(advanced, "chkDeactivateIndices", "Deactivate Indices", false);
    chkUseAllSpace = CheckBox(advanced, "chkUseAllSpace", "Use all space", false);
    cbPageSize = new QComboBox(advanced);
    cbPageSize->setObjectName(QStringLiteral("cbPageSize"));
    cbPageSize->addItems({QStringLiteral("1024"), QStringLiteral("2048"), QStringLiteral("4096"),
                          QStringLiteral("8192"), QStringLiteral("16384")});
    // Index 2 is 4096. RestoreDatabase converts the text of the chosen item to a number, so the
    // items must remain plain numbers.
    cbPageSize->setCurrentIndex(2);
    auto* advancedLayout = new QGridLayout(advanced);
    advancedLayout->addWidget(chkOverwrite, 0, 0);
    advancedLayout->addWidget(chkCreateShadowFiles, 1, 0);
    advancedLayout->addWidget(chkRestoreValidityConditions, 2, 0);
    advancedLayout->addWidget(chkCommitAfterEachTableRow, 0, 1);
    advancedLayout->addWidget(chkDeactivateIndices, 1, 1);
    advancedLayout->addWidget(chkUseAllSpace, 2, 1);
    auto* pageSize = new QHBoxLayout;
    pageSize->addWidget(new QLabel(QStringLiteral("Page Size:"), advanced));
    pageSize->addWidget(cbPageSize);
    pageSize->addStretch();
    advancedLayout->addLayout(pageSize, 0, 2);

    // One connection is enough: choosing the other button unchecks this one, which emits the
    // signal as well.
    connect(rbRestoreCompressed, &QRadioButton::toggled, this, [this] { rbRestoreCompressedClick(); });
    connect(btnRestoreCompressedBrowse, &QPushButton::clicked, this, [this] {
        RouteErrors(this, [&] { BrowseInto(this, TMorwickFileDialog::Archive, edtRestoreCompressed); });
    });

    // One above the other: side by side the two lists would need more than the narrowest window.
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(sources, 1);
    layout->addWidget(targets, 1);
    layout->addWidget(advanced);
    return page;
}

void TfrmMorwick::chkSendMailClick()
{
    SetControlsEnabled(grpEmailOptions, chkSendMail->isChecked());
}

void TfrmMorwick::chkTestBackupClick()
{
    edtTestRestoreDatabase->setEnabled(chkTestBackup->isChecked());
    btnTestRestoreBrowse->setEnabled(chkTestBackup->isChecked());
}

// Enables the controls of the chosen source and disables those of the other. The entries of the
// disabled source are kept, and RestoreDatabase looks at the radio button to decide which of them
// to use.
void TfrmMorwick::rbRestoreCompressedClick()
{
    const bool archive = rbRestoreCompressed->isChecked();
    edtRestoreCompressed->setEnabled(archive);
    btnRestoreCompressedBrowse->setEnabled(archive);
    grdRestoreSrcFiles->setEnabled(!archive);
}

void TfrmMorwick::BrowseBackupFile(int row)
{
    // The current name serves as the starting point of the file dialog; without a current row the
    // dialog gets an empty one.
    const QString start = row >= 0 ? grdBackupFiles->Row(row).fileName : QString();
    const QStringList chosen = MorwickDialogs().ChooseFiles(this, TMorwickFileDialog::BackupFile, start);
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return;
    grdBackupFiles->SetFileName(row, chosen.first());
}

// Puts the first chosen file into the current row and appends the others. With row 1 current and
// three files chosen, row 1 gets the first name and two rows are added at the end.
void TfrmMorwick::BrowseFilesIntoDataset(TFileListGrid* list, TMorwickFileDialog kind)
{
    // Read once before the dialog opens, so the start name and the replaced row belong together.
    const int row = list->CurrentRow();
    const QStringList chosen = MorwickDialogs().ChooseFiles(this, kind, row >= 0 ? list->Row(row).fileName : QString());
    for (int i = 0; i < chosen.size(); ++i) {
        if (chosen.at(i).isEmpty())
            continue;
        // The test goes by position in the result, not by the number of names used: when the first
        // name is blank, the current row stays as it is and the second name is still appended.
        if (i == 0)
            list->SetFileName(row, chosen.at(i));
        else
            list->AddRow(chosen.at(i));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Backup

void TfrmMorwick::LeaveBackupOptionsPage()
{
    // Without a current row the first one is examined. The count is tested before Row is called,
    // so an empty grid is never asked for a row.
    const int current = grdBackupFiles->CurrentRow() >= 0 ? grdBackupFiles->CurrentRow() : 0;
    if (grdBackupFiles->RowCount() == 0 || grdBackupFiles->Row(current).fileName.isEmpty()) {
        MorwickDialogs().Message(this, QStringLiteral("Please enter at least one backup filename"));
        return;
    }
    // Sender, recipients and server are required only when mail is to be sent. User and password
    // may stay empty, and no message is shown for them.
    if (chkSendMail->isChecked()
        && (edtFrom->text().isEmpty() || edtRecipients->text().isEmpty() || edtSMTPServer->text().isEmpty())) {
        MorwickDialogs().Message(this, QStringLiteral("Please complete the mail settings."));
        pcBackupOptions->setCurrentIndex(2);
        return;
    }
    SetActivePage(wtabBackup);
}

// Transfers the session's login data and then everything on the options page into m_backup, which
// both the run and the saved script use. Changes in the controls have no effect on m_backup until
// this has been called.
void TfrmMorwick::ApplyBackupSettings()
{
    TTNLDBBackup& b = *m_backup;
    b.AssignFromSession(m_session.get());
    // The list is rebuilt from the grid; without this a second call would add every file again.
    b.BackupFiles.clear();
    for (int row = 0; row < grdBackupFiles->RowCount(); ++row) {
        const TFileListGrid::TRow r = grdBackupFiles->Row(row);
        if (r.fileName.isEmpty())
            continue;
        // The grid shows kilobytes; the script and the service take bytes. A size read from a script stays as
        // it was until its row's size is edited.
        const std::optional<qint64> bytes = r.stored   ? r.stored
                                            : r.number ? std::optional(*r.number * 1024)
                                                       : std::nullopt;
        // A row "/b/a.fbk" with 2048 KB becomes "/b/a.fbk=2097152", one without a size
        // "/b/a.fbk=". The "=" stays in both cases because ShowBackupSettings rejects an entry
        // without it. Passing both values in one arg call keeps a "%2" inside a file name from
        // being replaced.
        b.BackupFiles << QStringLiteral("%1=%2").arg(r.fileName, bytes ? QString::number(*bytes) : QString());
    }
    b.TestRestoreFilename = edtTestRestoreDatabase->text();
    b.TestBackup = chkTestBackup->isChecked();
    b.ZipBackup = chkZipBackup->isChecked();
    b.UseDateTimeAsFilename = chkUseDateAsFilename->isChecked();
    b.WriteLogFile = chkWriteLog->isChecked();
    b.SMTPSendEmailOnCompletion = chkSendMail->isChecked();
    b.SMTPIncludeLog = chkIncludeLog->isChecked();
    TSendMail& mail = *b.MailSettings();
    mail.SetSMTPServer(edtSMTPServer->text());
    mail.SetSMTPUser(edtSMTPUser->text());
    mail.SetSMTPPassword(edtSMTPPwd->text());
    mail.SetSMTPPort(edtSMTPPort->value());
    mail.SetFrom(edtFrom->text());
    mail.SetRecipients(edtRecipients->text());
    // Collected in a fresh set, so an option unchecked since the last call does not linger. The
    // options for checksums, limbo transactions and garbage collection say the opposite of their
    // check boxes and are added when the box is not checked. With the page's initial state only
    // NonTransportable results.
    TBackupOptions options;
    if (chkNonTransportable->isChecked())
        options.add(TBackupOption::NonTransportable);
    if (!chkProcessChecksums->isChecked())
        options.add(TBackupOption::IgnoreChecksums);
    if (chkMetadataOnly->isChecked())
        options.add(TBackupOption::MetadataOnly);
    if (!chkProcessTransactionsinLimbo->isChecked())
        options.add(TBackupOption::IgnoreLimbo);
    if (chkConvertToTables->isChecked())
        options.add(TBackupOption::ConvertExtTables);
    if (!chkCollectGarbage->isChecked())
        options.add(TBackupOption::NoGarbageCollection);
    b.BackupOptions = options;
}

// The reverse of ApplyBackupSettings: fills the page from m_backup, for example after a script was
// loaded.
void TfrmMorwick::ShowBackupSettings()
{
    const TTNLDBBackup& b = *m_backup;
    grdBackupFiles->Clear();
    for (const QString& entry : b.BackupFiles) {
        // The entry is split at its first "=". One without any "=" ends the whole transfer with an
        // error that quotes it.
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq < 0)
            throw ETarnelError(QStringLiteral("Invalid backup file entry \"%1\": a file name, \"=\" and an optional "
                                              "size are expected.")
                                   .arg(entry));
        const QString sizeText = entry.mid(eq + 1).trimmed();
        std::optional<qint64> kilobytes, exact;
        bool ok = false;
        const qint64 bytes = sizeText.toLongLong(&ok);
        // An empty, non-numeric or negative size leaves both values unset, so the row appears
        // without a number and its file is still listed.
        if (ok && bytes >= 0) {
            // Rounded up, so that a small size does not show as 0: 1500 bytes give 2523 / 1024,
            // which is 2. The exact 1500 travels with the row, and ApplyBackupSettings writes it
            // back instead of 2048 while the number is not edited.
            kilobytes = (bytes + 1023) / 1024;
            exact = bytes;
        }
        grdBackupFiles->AddRow(entry.left(eq), kilobytes, exact);
    }
    edtTestRestoreDatabase->setText(b.TestRestoreFilename);
    chkTestBackup->setChecked(b.TestBackup);
    chkZipBackup->setChecked(b.ZipBackup);
    chkUseDateAsFilename->setChecked(b.UseDateTimeAsFilename);
    chkWriteLog->setChecked(b.WriteLogFile);
    chkSendMail->setChecked(b.SMTPSendEmailOnCompletion);
    chkIncludeLog->setChecked(b.SMTPIncludeLog);
    const TSendMail& mail = *b.MailSettings();
    edtSMTPServer->setText(mail.SMTPServer());
    edtSMTPUser->setText(mail.SMTPUser());
    edtSMTPPwd->setText(mail.SMTPPassword());
    edtSMTPPort->setValue(mail.SMTPPort());
    edtFrom->setText(mail.From());
    edtRecipients->setText(mail.Recipients());
    chkNonTransportable->setChecked(b.BackupOptions.has(TBackupOption::NonTransportable));
    // Inverted as in ApplyBackupSettings: the box is checked when the option to ignore is absent.
    // The same holds for limbo transactions and garbage collection below.
    chkProcessChecksums->setChecked(!b.BackupOptions.has(TBackupOption::IgnoreChecksums));
    chkMetadataOnly->setChecked(b.BackupOptions.has(TBackupOption::MetadataOnly));
    chkProcessTransactionsinLimbo->setChecked(!b.BackupOptions.has(TBackupOption::IgnoreLimbo));
    chkConvertToTables->setChecked(b.BackupOptions.has(TBackupOption::ConvertExtTables));
    chkCollectGarbage->setChecked(!b.BackupOptions.has(TBackupOption::NoGarbageCollection));
    // setChecked emits no signal when the state stays the same, so the mail fields are enabled or
    // disabled here in any case.
    chkSendMailClick();
}

void TfrmMorwick::btnSaveBackupClick()
{
    const QStringList chosen = MorwickDialogs().ChooseFiles(this, TMorwickFileDialog::SaveScript, QString());
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return;
    QString name = chosen.first();
    // "nightly" becomes "nightly.ebs", while a name that already has an extension, such as
    // "nightly.txt", is left alone.
    if (QFileInfo(name).suffix().isEmpty())
        name += QStringLiteral(".ebs");
    m_backupScriptFileName = name;
    // Writes m_backup as it stands; the controls of the options page are not read here, so
    // ApplyBackupSettings must have run before for their values to be in the script.
    m_backup->SaveToFile(name);
}

void TfrmMorwick::btnScheduleBackupClick()
{
    if (m_backupScriptFileName.isEmpty()) {
        MorwickDialogs().Message(this, QStringLiteral("Please save the backup script before scheduling it."));
        return;
    }
    // The saved script's name is just a condition for getting here; it is not handed to the
    // program that is started.
    ShellOpenFile(GetExeFolder() + QStringLiteral("quennet"), QString(), 1);
}

// Opens a saved script and goes on with it as if its values had been entered: load, disconnect,
// take over the login, connect, then show the settings. It works only while the first operation is
// selected.
void TfrmMorwick::urlOpenBackupScriptClick()
{
    if (!rbOperations[0]->isChecked())
        return;
    const QStringList chosen = MorwickDialogs().ChooseFiles(this, TMorwickFileDialog::OpenScript, QString());
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return;
    // Loaded before anything else is touched, so an exception from an unreadable script leaves the
    // present connection and login as they are.
    m_backup->LoadFromFile(chosen.first());
    if (btnDisconnect->isEnabled())
        btnDisconnectClick();
    TTarnelDB& db = *m_session;
    // Worked on as a copy, so the character set is put into the session's login without changing
    // the one in m_backup.
    TDBConnectionSettings login = m_backup->Login;
    login.CharSet = db.Login.CharSet; // a script names no character set
    db.Login = login;
    // Connects with the script's values, its user included, without asking; the prompt returns whatever happens.
    const bool prompt = db.LoginPrompt;
    db.LoginPrompt = false;
    try {
        LeaveWelcomePage(true);
    } catch (...) {
        // The setting has to be put back on this path too, or later connections would go without
        // the prompt. Rethrowing lets the caller still see the error.
        db.LoginPrompt = prompt;
        throw;
    }
    db.LoginPrompt = prompt;
    // LeaveWelcomePage can return without having moved on; the settings are shown only when the
    // options page was in fact reached.
    if (ActivePage() == wtabBackupOptions)
        ShowBackupSettings();
}

void TfrmMorwick::RunBackup()
{
    // A run that failed without raising (its archive could not be written) ends the page as failed too.
    if (!m_backup->Execute())
        throw ETarnelError(m_backup->ErrorMessage());
    // Reached only after Execute returned true, so a failed run is never finished as a successful
    // one.
    FinishOperation();
}

// ---------------------------------------------------------------------------------------------------------
// Restore

void TfrmMorwick::LeaveRestoreOptionsPage()
{
    // isFile is false for an empty entry, a missing file and a folder, so all three end here. The
    // standard backup files below are tested for a name only, not for existence.
    if (rbRestoreCompressed->isChecked() && !QFileInfo(edtRestoreCompressed->text()).isFile())
        throw ETarnelError(QStringLiteral("Please select a valid compressed backup archive."));
    // One named row anywhere in the list is enough; blank rows between others do no harm to this
    // test.
    auto hasFile = [](const TFileListGrid* list) {
        for (int row = 0; row < list->RowCount(); ++row)
            if (!list->Row(row).fileName.isEmpty())
                return true;
        return false;
    };
    if (rbRestoreStandard->isChecked() && !hasFile(grdRestoreSrcFiles))
        throw ETarnelError(QStringLiteral("Please enter at least one valid source backup file."));
    if (!hasFile(grdRestoreDestFiles))
        throw ETarnelError(QStringLiteral("Please enter at least one destination database file."));
    // Each failed check above throws, so the operation starts only with a source and a target. The
    // entry with index 2 supplies the restore's log title and whether it can be cancelled.
    const TMorwickOperation& op = MorwickOperation(2);
    StartOperation(QString::fromLatin1(op.LogTitle), m_session->GetConnectionDescription(), op.Cancellable);
}

TRestoreOptions TfrmMorwick::RestoreOptions() const
{
    TRestoreOptions options;
    // One of these two is set in every case, and they exclude each other: Replace may overwrite an
    // existing database, CreateNewDB is for a new one. With the page's initial state CreateNewDB
    // is the only option in the result.
    options.add(chkOverwrite->isChecked() ? TRestoreOption::Replace : TRestoreOption::CreateNewDB);
    if (chkCommitAfterEachTableRow->isChecked())
        options.add(TRestoreOption::OneRelationAtATime);
    if (!chkCreateShadowFiles->isChecked())
        options.add(TRestoreOption::NoShadow);
    if (chkDeactivateIndices->isChecked())
        options.add(TRestoreOption::DeactivateIndexes);
    if (!chkRestoreValidityConditions->isChecked())
        options.add(TRestoreOption::NoValidityCheck);
    if (chkUseAllSpace->isChecked())
        options.add(TRestoreOption::UseAllSpace);
    return options;
}

// Runs the restore in one go: options, source files, target files, execution. An error at any step
// leaves by exception, so neither the completion line nor FinishOperation is reached, and the
// local objects clean up after themselves.
void TfrmMorwick::RestoreDatabase()
{
    const TTarnelDB& db = *m_session;
    TTNLDBRestore restore;
    restore.Login = db.Login;
    restore.Login.Database.clear(); // the restore writes only the files it is given
    restore.RestoreOptions = RestoreOptions();
    restore.PageSize = cbPageSize->currentText().toInt();
    // Both callbacks capture this window. They live in the local restore object, so they cannot be
    // called after this method has ended.
    restore.OnStatus = [this](QObject*, const QString& text) { LogLine(text); };
    restore.OnProgress = [this](QObject*, int progress, int progressMax) {
        ShowComponentProgress(progress, progressMax);
    };

    // Declared outside the branch because the unpacked files must still exist while Execute reads
    // them. It stays empty for standard backup files, and its destructor removes the folder when
    // an exception ends the method.
    std::optional<TUnpackFolder> unpacked;
    if (rbRestoreCompressed->isChecked()) {
        // The archive is unpacked by base name into a private folder; only its backup files are restored.
        unpacked.emplace();
        LogLine(QStringLiteral("Decompressing archive..."));
        QStringList items;
        // The destructor ends the progress display of the unpacking when this branch is left,
        // whether normally, by an error in DecompressFile or because no backup file was found.
        struct HideProgress {
            TfrmMorwick* window;
            ~HideProgress() { window->ShowProgress(101); }
        } hide{this};
        restore.DecompressFile(edtRestoreCompressed->text(), unpacked->path(), items);
        // The items keep the order in which they were listed. Others, such as a log file packed
        // with the backup, are passed over.
        for (const QString& item : items)
            if (IsBackupItem(item))
                restore.BackupFiles << item;
        if (restore.BackupFiles.isEmpty())
            throw ETarnelError(
                QStringLiteral("The archive %1 holds no backup file.").arg(edtRestoreCompressed->text()));
    } else {
        // Rows without a name are skipped and the order of the grid is kept.
        for (int row = 0; row < grdRestoreSrcFiles->RowCount(); ++row) {
            const QString file = grdRestoreSrcFiles->Row(row).fileName;
            if (!file.isEmpty())
                restore.BackupFiles << file;
        }
    }
    for (int row = 0; row < grdRestoreDestFiles->RowCount(); ++row) {
        const TFileListGrid::TRow r = grdRestoreDestFiles->Row(row);
        // A row "/d/a.fdb" with 5000 pages becomes "/d/a.fdb=5000". Without a number the name
        // stands alone, with no "=" after it, unlike the entries of a backup.
        restore.RestoreFiles << (r.number ? QStringLiteral("%1=%2").arg(r.fileName).arg(*r.number) : r.fileName);
    }
    restore.Execute(QString());
    LogLine(QString());
    LogLine(QStringLiteral("Restore Complete."));
    // The unpacked copy of the backup is deleted before the operation is finished, rather than at
    // the end of the method. For a restore from standard files this does nothing.
    unpacked.reset();
    FinishOperation();
}

} // namespace tarnel
