// The completion mail of a backup over libcurl's SMTP client: STARTTLS when the server offers it, AUTH only
// with a user name, the log as a file part.
#include "Tarnel.Database.Firebird.BackupRestore.h"

#include <QFileInfo>

#include <curl/curl.h>
#include <memory>

namespace tarnel {

namespace {

// These deleters let unique_ptr release libcurl's objects on each way out of SendBackupMail,
// including its exceptions.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "Name <a@b>" or "a@b": the address between the angle brackets when there are some.
QByteArray MailboxOf(const QString& text)
{
    const QString t = text.trimmed();
    // In "Name <a@b>" open is 5 and close is 9, so the three characters from index 6 are taken.
    // Text without such a pair is wrapped whole: "a@b" becomes "<a@b>".
    const qsizetype open = t.indexOf(QLatin1Char('<'));
    const qsizetype close = t.lastIndexOf(QLatin1Char('>'));
    if (open >= 0 && close > open)
        return QByteArray('<' + t.mid(open + 1, close - open - 1).trimmed().toUtf8() + '>');
    return QByteArray('<' + t.toUtf8() + '>');
}

// A header value must stay one line.
QByteArray HeaderText(const QString& text)
{
    QString t = text;
    // Each of the two characters becomes a space of its own, so a CR LF pair leaves two spaces.
    t.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return t.toUtf8();
}

// libcurl's debug callback, used to show the server's replies as status lines. Only incoming
// header data is passed on, so the commands sent, the login among them, do not reach the status.
// The data has no terminating zero, hence the explicit size, and libcurl requires the result 0.
int DebugToStatus(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    if (type == CURLINFO_HEADER_IN) {
        auto* status = static_cast<const std::function<void(const QString&)>*>(user);
        const QString line = QString::fromUtf8(data, static_cast<qsizetype>(size)).trimmed();
        if (!line.isEmpty() && *status)
            (*status)(line);
    }
    return 0;
}

}  // namespace

// Sends the mail and returns when the transfer has ended; throws ETarnelError when libcurl cannot
// start, no recipient is left or the transfer fails. The status function is called from inside
// curl_easy_perform and may be empty.
void SendBackupMail(const TBackupMailSettings& settings, const TBackupMail& mail,
                    const std::function<void(const QString&)>& status)
{
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw ETarnelError(QStringLiteral("Cannot start the SMTP client"));
    // Starts empty, so its first character tells at the end whether libcurl wrote a detailed
    // message.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();

    const QByteArray url = QStringLiteral("smtp://%1:%2").arg(settings.SMTPServer).arg(settings.SMTPPort).toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    // Keeps libcurl from using signals for its timeouts, which do not go well with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Limits the connection phase only; sending a large log may take longer.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    const QByteArray user = settings.SMTPUser.toUtf8();
    // Not const, because its bytes are overwritten after the transfer.
    QByteArray password = settings.SMTPPassword.toUtf8();
    if (!settings.SMTPUser.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    const QByteArray from = MailboxOf(settings.From);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());

    std::unique_ptr<curl_slist, SlistDeleter> recipients;
    // "a@b, ,Name <c@d>" gives the two recipients <a@b> and <c@d>: SkipEmptyParts drops only parts
    // without any character, so blank ones need the check below.
    for (const QString& r : settings.Recipients.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (r.trimmed().isEmpty())
            continue;
        // curl_slist_append copies the string, so the temporary may go, and returns the head of
        // the list, which takes the place of the released pointer.
        recipients.reset(curl_slist_append(recipients.release(), MailboxOf(r).constData()));
    }
    if (!recipients)
        throw ETarnelError(QStringLiteral("No recipients for the mail"));
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto addHeader = [&](const QByteArray& line) {
        headers.reset(curl_slist_append(headers.release(), line.constData()));
    };
    // These lines are only what the reader of the mail sees; delivery follows MAIL_FROM and
    // MAIL_RCPT above.
    addHeader("From: " + HeaderText(settings.From));
    addHeader("To: " + HeaderText(settings.Recipients));
    addHeader("Subject: " + HeaderText(mail.subject));
    addHeader("X-Priority: 1");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c));
    const QByteArray body = mail.bodyText.join(QStringLiteral("\r\n")).toUtf8() + "\r\n";
    curl_mimepart* text = curl_mime_addpart(mime.get());
    curl_mime_data(text, body.constData(), static_cast<size_t>(body.size()));
    curl_mime_type(text, "text/plain; charset=utf-8");
    for (const QString& path : mail.attachments) {
        // A missing attachment is left out and the mail still goes.
        if (!QFileInfo(path).isFile())
            continue;
        curl_mimepart* part = curl_mime_addpart(mime.get());
        // Only the name is stored here; the file is read during the transfer and must still exist
        // then.
        curl_mime_filedata(part, QFile::encodeName(path).constData());
        curl_mime_encoder(part, "base64");
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, DebugToStatus);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &status);
    // Without the verbose option libcurl does not call the debug function at all.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

    const CURLcode result = curl_easy_perform(c);
    // Done before the result is looked at, so the throw below cannot skip it.
    password.fill('\0');
    if (result != CURLE_OK) {
        const QString detail = errorText[0] ? QString::fromLocal8Bit(errorText)
                                            : QString::fromLocal8Bit(curl_easy_strerror(result));
        throw ETarnelError(QStringLiteral("Sending mail through %1 failed: %2").arg(settings.SMTPServer, detail));
    }
}

}  // namespace tarnel
