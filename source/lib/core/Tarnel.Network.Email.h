// TSendMail: one plain e-mail with attachments through an SMTP server. STARTTLS is used whenever the
// server offers it (the certificate is checked); AUTH LOGIN only when a user is set. Status lines go to
// the log component: resolving, connecting, connected, sending, disconnected, the server's refusals,
// and a warning when a password goes over a connection that is not encrypted; never a credential.
#pragma once

#include "Tarnel.Exceptions.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace tarnel {

class TTNLLogFile;
class TXMLSubConfig;

// The SMTP exchange failed: no connection, a refused login, sender or recipient, a broken transfer.
TARNEL_DECLARE_EXCEPTION(ESMTPError, Exception);

class TSendMail : public QObject {
    Q_OBJECT
public:
    explicit TSendMail(QObject* owner = nullptr);
    ~TSendMail() override;

    // Copies every setting of another TSendMail except LogFile; any other source is ignored.
    void Assign(const QObject* source);
    // The settings section: texts, "SMTPPwd" scrambled under the mail settings key, "SMTPPort"
    // (25 when absent), and the lists from section + "-Attachments" / "-BodyText" when those exist.
    void LoadFromConfig(const QString& section, const TXMLSubConfig& config);
    // Sends the message; raises ESMTPError (after the status lines reached LogFile). A refusal by the
    // server raises with the server's reply ("550 5.1.1 ..."); no recipient and no copy address raises
    // the refusal a server gives for that, before anything is sent. timeLimitMs bounds the whole exchange
    // (a run that is being stopped); 0 leaves the connect and stall timeouts alone.
    void Send(int timeLimitMs = 0);

    QString From() const { return m_from; }
    void SetFrom(const QString& v) { m_from = v; }
    // Addresses separated by commas.
    QString Recipients() const { return m_recipients; }
    void SetRecipients(const QString& v) { m_recipients = v; }
    // Copy addresses, separated by commas like the recipients.
    QString CC() const { return m_cc; }
    void SetCC(const QString& v) { m_cc = v; }
    QString Subject() const { return m_subject; }
    void SetSubject(const QString& v) { m_subject = v; }
    QString SMTPServer() const { return m_smtpServer; }
    void SetSMTPServer(const QString& v) { m_smtpServer = v; }
    QString SMTPUser() const { return m_smtpUser; }
    void SetSMTPUser(const QString& v) { m_smtpUser = v; }
    QString SMTPPassword() const { return m_smtpPassword; }
    void SetSMTPPassword(const QString& v) { m_smtpPassword = v; }
    int SMTPPort() const { return m_smtpPort; }
    void SetSMTPPort(int v) { m_smtpPort = v; }
    QStringList& Attachments() { return m_attachments; }
    const QStringList& Attachments() const { return m_attachments; }
    void SetAttachments(const QStringList& v) { m_attachments = v; }
    QStringList& BodyText() { return m_bodyText; }
    const QStringList& BodyText() const { return m_bodyText; }
    void SetBodyText(const QStringList& v) { m_bodyText = v; }
    TTNLLogFile* LogFile() const { return m_logFile; }
    void SetLogFile(TTNLLogFile* log) { m_logFile = log; }

private:
    QString m_from;
    QString m_recipients;
    QString m_cc;
    QString m_subject;
    QString m_smtpServer;
    QString m_smtpUser;
    QString m_smtpPassword;
    int m_smtpPort = 25;
    QStringList m_attachments;
    QStringList m_bodyText;
    TTNLLogFile* m_logFile = nullptr;
};

// Pieces of the message, apart from the protocol.
// A comma-separated address list; quoted names and <...> may hold commas.
QStringList SplitAddressList(const QString& list);
// The address an entry names: the part inside <...>, else the whole trimmed text.
QString EnvelopeAddress(const QString& entry);
// A header value: CR and LF removed, non-ASCII text as RFC 2047 encoded words.
QByteArray EncodeHeaderText(const QString& text);

} // namespace tarnel
