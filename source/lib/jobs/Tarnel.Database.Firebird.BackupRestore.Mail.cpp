// The completion mail of a backup run, and the one a stop sends in its place.
#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "Tarnel.LogFile.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.Strings.h"

#include <QDateTime>

namespace tarnel {

// Builds and sends the mail that tells how a backup ended, and lets a stop send the failure form
// if no mail has been claimed yet. MailStopUnlessSent hands its reason to SendCompletionMail,
// which routes the sender's log lines through MailLogEntry into DoStatus. A standard exception
// while composing or sending becomes an error status and does not reach the caller.
void TTNLDBBackup::SendCompletionMail(bool succeeded, bool testRestored, const QString& errorMessage,
                                      int timeLimitMs)
{
    // The sender's own status lines become status texts of the backup.
    TTNLLogFile mailLog;
    mailLog.SetWriteLogFiles(false);
    mailLog.OnLogEntry = [this](TTNLLogFile*, const QStringList& texts) { MailLogEntry(texts); };
    TSendMail& mail = *m_mailSettings;
    mail.SetLogFile(&mailLog);
    // Declared after mailLog and so destroyed before it: the sender drops its pointer while the
    // log still exists, also when an exception leaves the method.
    struct Detach {
        TSendMail& mail;
        ~Detach() { mail.SetLogFile(nullptr); }
    } detach{mail};
    try {
        DoStatus(QStringLiteral("Sending email..."));
        mail.Attachments().clear();
        if (SMTPIncludeLog)
            mail.Attachments() << LogFileName;
        QString subject;
        QStringList body;
        if (succeeded) {
            subject = QStringLiteral("Backup Succeeded");
            body << QStringLiteral("Backup completed successfully.");
            if (TestBackup) {
                if (testRestored) {
                    subject += QStringLiteral(", Test Restore Succeeded");
                    body << QStringLiteral("Test restore completed successfully.");
                } else {
                    // errorMessage matters here although the backup succeeded: it then describes
                    // the failed test restore.
                    subject += QStringLiteral(", Test Restore *FAILED*");
                    body << TestRestoreFailure(errorMessage);
                }
            }
        } else {
            subject = QStringLiteral("TNL: Backup *FAILED*");
            body << QStringLiteral("TNL Backup failed with the error message: %1").arg(errorMessage);
        }
        mail.SetBodyText(body);
        mail.SetSubject(QStringLiteral("%1 on %2").arg(subject, DefaultDateTimeText(QDateTime::currentDateTime())));
        mail.Send(timeLimitMs);
        DoStatus(QStringLiteral("Email sent successfully."));
    } catch (const std::exception& e) {
        ErrorStatus(ExceptionMessage(e));
    }
}

void TTNLDBBackup::MailStopUnlessSent()
{
    if (!SMTPSendEmailOnCompletion)
        return;
    const QString reason = StopReason();
    // The reason is tested first, so a call without a stop leaves the flag unset. exchange returns
    // the old value, so of two racing calls only one sees false and sends.
    if (reason.isEmpty() || m_mailTaken.exchange(true))
        return;
    SendCompletionMail(false, false, reason, kStopMailTimeLimitMs);
}

void TTNLDBBackup::MailLogEntry(const QStringList& texts)
{
    DoStatus(texts.value(0));
}

} // namespace tarnel
