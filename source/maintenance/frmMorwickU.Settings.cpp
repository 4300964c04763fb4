// The options of the backup and restore pages, kept per user under "Database Maintenance Wizard".
#include "frmMorwickU.h"

#include "Tarnel.Keys.h"
#include "Tarnel.Registry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

namespace tarnel {

namespace {

// SaveSettings and LoadSettings both go through this one section name; if the text changes,
// options stored earlier are no longer found and the pages keep their built-in values.
const QString kSection = QStringLiteral("Database Maintenance Wizard");

// The control's type picks the overload: a check box is stored as a bool, the line edit below as a
// string. Load must use the same name with the same kind of control.
void Save(QCheckBox* box, const char* name)
{
    RegWriteBool(kSection, QString::fromLatin1(name), box->isChecked());
}

// The box's present state is handed in as the fallback, so the value given when the page was built
// acts as the default for a name not stored yet.
void Load(QCheckBox* box, const char* name)
{
    box->setChecked(RegReadBool(kSection, QString::fromLatin1(name), box->isChecked()));
}

void Save(QLineEdit* edit, const char* name)
{
    RegWriteString(kSection, QString::fromLatin1(name), edit->text());
}

void Load(QLineEdit* edit, const char* name)
{
    edit->setText(RegReadString(kSection, QString::fromLatin1(name), edit->text()));
}

} // namespace

// Runs from the window's destructor while the controls still exist. The stored names are
// independent of the member names, for example chkUseDateAsFilename is kept as UseDateTime, so
// renaming a member must leave its string alone.
void TfrmMorwick::SaveSettings()
{
    Save(chkZipBackup, "ZipBackup");
    Save(chkUseDateAsFilename, "UseDateTime");
    Save(chkTestBackup, "TestBackup");
    Save(edtTestRestoreDatabase, "TestRestoreFilename");
    Save(chkWriteLog, "WriteLog");
    Save(chkSendMail, "SendMail");
    Save(edtFrom, "MailFrom");
    Save(edtRecipients, "MailRecipients");
    Save(edtSMTPServer, "SMTPServer");
    Save(edtSMTPUser, "SMTPUser");
    // Stored encrypted, unlike the other mail settings; LoadSettings has to pass the same key
    // function to read it back.
    RegWriteEncryptedString(kSection, QStringLiteral("SMTPPwd"), edtSMTPPwd->text(), MaintenanceSMTPKey());
    RegWriteInteger(kSection, QStringLiteral("SMTPPort"), edtSMTPPort->value());
    Save(chkIncludeLog, "MailIncludeLog");
    Save(chkNonTransportable, "NonTransportableFormat");
    Save(chkProcessChecksums, "ProcessChecksums");
    Save(chkMetadataOnly, "METADataOnly");
    Save(chkProcessTransactionsinLimbo, "ProcessTransactionsInLimbo");
    Save(chkConvertToTables, "ConvertToTables");
    Save(chkCollectGarbage, "CollectGarbage");
    Save(chkOverwrite, "Overwrite");
    Save(chkCreateShadowFiles, "CreateShadowFiles");
    Save(chkRestoreValidityConditions, "RestoreValidityConditions");
    Save(chkCommitAfterEachTableRow, "CommitAfterEachTableRow");
    Save(chkDeactivateIndices, "DeactivateIndices");
    Save(chkUseAllSpace, "UseAllSpace");
    // Kept as the visible text rather than the list index, so adding or reordering sizes does not
    // change what a stored choice means.
    RegWriteString(kSection, QStringLiteral("PageSize"), cbPageSize->currentText());
}

// Needs the backup and restore pages built first, as it writes straight into their controls.
void TfrmMorwick::LoadSettings()
{
    Load(chkZipBackup, "ZipBackup");
    Load(chkUseDateAsFilename, "UseDateTime");
    Load(chkTestBackup, "TestBackup");
    Load(edtTestRestoreDatabase, "TestRestoreFilename");
    Load(chkWriteLog, "WriteLog");
    Load(chkSendMail, "SendMail");
    Load(edtFrom, "MailFrom");
    Load(edtRecipients, "MailRecipients");
    Load(edtSMTPServer, "SMTPServer");
    Load(edtSMTPUser, "SMTPUser");
    edtSMTPPwd->setText(
        RegReadEncryptedString(kSection, QStringLiteral("SMTPPwd"), MaintenanceSMTPKey(), edtSMTPPwd->text()));
    // A spin box clamps what it is given, so a stored number outside its range ends up at the
    // nearest limit.
    edtSMTPPort->setValue(RegReadInteger(kSection, QStringLiteral("SMTPPort"), edtSMTPPort->value()));
    Load(chkIncludeLog, "MailIncludeLog");
    Load(chkNonTransportable, "NonTransportableFormat");
    Load(chkProcessChecksums, "ProcessChecksums");
    Load(chkMetadataOnly, "METADataOnly");
    Load(chkProcessTransactionsinLimbo, "ProcessTransactionsInLimbo");
    Load(chkConvertToTables, "ConvertToTables");
    Load(chkCollectGarbage, "CollectGarbage");
    Load(chkOverwrite, "Overwrite");
    Load(chkCreateShadowFiles, "CreateShadowFiles");
    Load(chkRestoreValidityConditions, "RestoreValidityConditions");
    Load(chkCommitAfterEachTableRow, "CommitAfterEachTableRow");
    Load(chkDeactivateIndices, "DeactivateIndices");
    Load(chkUseAllSpace, "UseAllSpace");
    // The stored text is looked up among the offered sizes; findText gives -1 when it is not
    // there, and the third entry, index 2, is chosen instead.
    const int index =
        cbPageSize->findText(RegReadString(kSection, QStringLiteral("PageSize"), cbPageSize->currentText()));
    cbPageSize->setCurrentIndex(index >= 0 ? index : 2);
}

} // namespace tarnel
