#include "Tarnel.Network.Email.h"

#include "Tarnel.Keys.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.XML.Config.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tarnel {

namespace {

void InitCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QString WithoutLineBreaks(const QString& s)
{
    QString out = s;
    out.remove(QLatin1Char('\r'));
    out.remove(QLatin1Char('\n'));
    return out;
}

bool IsAscii(const QString& s)
{
    for (const QChar c : s)
        if (c.unicode() > 0x7E || (c.unicode() < 0x20 && c != QLatin1Char('\t')))
            return false;
    return true;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const QByteArray& line)
{
    curl_slist* next = curl_slist_append(list.get(), line.constData());
    if (!next)
        throw ESMTPError(QStringLiteral("Out of memory building the message"));
    list.release();
    list.reset(next);
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Hands curl's progress and the server's replies to the log, line by line.
struct StatusSink {
    TTNLLogFile* log = nullptr;
};

int OnCurlDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp)
{
    auto* sink = static_cast<StatusSink*>(userp);
    if (!sink->log || (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT))
        return 0;
    try {
        const QString text = QString::fromUtf8(data, static_cast<qsizetype>(size));
        for (const QString& raw : text.split(QLatin1Char('\n'))) {
            const QString line = LoggableSmtpLine(raw.trimmed(), type == CURLINFO_HEADER_OUT);
            if (!line.isEmpty())
                sink->log->Log({line}, true);
        }
    } catch (...) {
        // A failing log handler must not unwind through curl; the send goes on.
    }
    return 0;
}

void Check(CURLcode rc, const char* what)
{
    if (rc != CURLE_OK)
        throw ESMTPError(QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromUtf8(curl_easy_strerror(rc))));
}

QByteArray AngleAddress(const QString& entry)
{
    return "<" + WithoutLineBreaks(EnvelopeAddress(entry)).toUtf8() + ">";
}

// One address for a header: a non-ASCII display name is encoded on its own, the address stays readable.
QByteArray HeaderAddress(const QString& entry)
{
    const QString e = WithoutLineBreaks(entry).trimmed();
    const qsizetype open = e.lastIndexOf(QLatin1Char('<'));
    if (IsAscii(e) || open <= 0)
        return EncodeHeaderText(e);
    QString name = e.left(open).trimmed();
    if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
        name = name.mid(1, name.size() - 2);
    return EncodeHeaderText(name) + " " + e.mid(open).toUtf8();
}

QByteArray HeaderAddressList(const QStringList& entries)
{
    QByteArrayList parts;
    for (const QString& e : entries)
        parts.append(HeaderAddress(e));
    return parts.join(", ");
}

// Body lines with CR LF line ends only, also inside a line that holds its own breaks.
QByteArray BodyBytes(const QStringList& lines)
{
    QString text;
    for (const QString& l : lines) {
        QString line = l;
        line.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        text += line.replace(QLatin1Char('\n'), QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    }
    return text.toUtf8();
}

bool NeedsQuotedPrintable(const QStringList& lines)
{
    for (const QString& l : lines)
        if (!IsAscii(l) || l.size() > 900)
            return true;
    return false;
}

}  // namespace

QStringList SplitAddressList(const QString& list)
{
    QStringList out;
    QString current;
    bool quoted = false;
    int angle = 0;
    for (const QChar c : list) {
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('<'))
            ++angle;
        else if (!quoted && c == QLatin1Char('>') && angle > 0)
            --angle;
        if (c == QLatin1Char(',') && !quoted && angle == 0) {
            if (!current.trimmed().isEmpty())
                out.append(current.trimmed());
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.trimmed().isEmpty())
        out.append(current.trimmed());
    return out;
}

QString EnvelopeAddress(const QString& entry)
{
    const qsizetype open = entry.lastIndexOf(QLatin1Char('<'));
    const qsizetype close = entry.lastIndexOf(QLatin1Char('>'));
    if (open >= 0 && close > open)
        return entry.mid(open + 1, close - open - 1).trimmed();
    return entry.trimmed();
}

QByteArray EncodeHeaderText(const QString& text)
{
    const QString clean = WithoutLineBreaks(text);
    if (IsAscii(clean))
        return clean.toLatin1();
    // Encoded words of at most 75 characters, never splitting a character.
    QByteArrayList words;
    QByteArray chunk;
    auto flush = [&] {
        if (!chunk.isEmpty())
            words.append("=?UTF-8?B?" + chunk.toBase64() + "?=");
        chunk.clear();
    };
    for (qsizetype i = 0; i < clean.size(); ++i) {
        qsizetype len = clean[i].isHighSurrogate() && i + 1 < clean.size() ? 2 : 1;
        const QByteArray bytes = clean.mid(i, len).toUtf8();
        i += len - 1;
        if ((chunk.size() + bytes.size() + 2) / 3 * 4 > 75 - 12)
            flush();
        chunk.append(bytes);
    }
    flush();
    return words.join(' ');
}

QString LoggableSmtpLine(const QString& line, bool fromClient)
{
    if (line.isEmpty())
        return {};
    if (!fromClient)
        return line;
    static const char* const kVerbs[] = {"EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT", "RSET", "STARTTLS", "NOOP"};
    const QString verb = line.section(QLatin1Char(' '), 0, 0).toUpper();
    for (const char* v : kVerbs)
        if (verb == QLatin1String(v))
            return line;
    if (verb == QLatin1String("AUTH"))
        return line.section(QLatin1Char(' '), 0, 1);
    return {};
}

TSendMail::TSendMail(QObject* owner) : QObject(owner) {}

TSendMail::~TSendMail() = default;

void TSendMail::Assign(const QObject* source)
{
    const auto* s = qobject_cast<const TSendMail*>(source);
    if (!s || s == this)
        return;
    m_from = s->m_from;
    m_recipients = s->m_recipients;
    m_cc = s->m_cc;
    m_subject = s->m_subject;
    m_smtpServer = s->m_smtpServer;
    m_smtpUser = s->m_smtpUser;
    m_smtpPassword = s->m_smtpPassword;
    m_smtpPort = s->m_smtpPort;
    m_attachments = s->m_attachments;
    m_bodyText = s->m_bodyText;
}

void TSendMail::LoadFromConfig(const QString& section, const TXMLSubConfig& config)
{
    m_from = config.ReadString(section, QStringLiteral("From"), QString());
    m_recipients = config.ReadString(section, QStringLiteral("Recipients"), QString());
    m_cc = config.ReadString(section, QStringLiteral("CC"), QString());
    m_subject = config.ReadString(section, QStringLiteral("Subject"), QString());
    m_smtpServer = config.ReadString(section, QStringLiteral("SMTPServer"), QString());
    m_smtpUser = config.ReadString(section, QStringLiteral("SMTPUser"), QString());
    m_smtpPassword = config.ReadXorEncryptedString(section, QStringLiteral("SMTPPwd"), QString(), MailSettingsKey());
    m_smtpPort = config.ReadInteger(section, QStringLiteral("SMTPPort"), 25);
    config.ReadStrings(section + QStringLiteral("-Attachments"), &m_attachments, QString());
    config.ReadStrings(section + QStringLiteral("-BodyText"), &m_bodyText, QString());
}

void TSendMail::Send()
{
    InitCurl();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw ESMTPError(QStringLiteral("Cannot start the SMTP client"));
    CURL* c = curl.get();
    char errorText[CURL_ERROR_SIZE] = {0};
    StatusSink sink{m_logFile};

    const QString host = WithoutLineBreaks(m_smtpServer).trimmed();
    const QString urlHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    const QByteArray url = QStringLiteral("smtp://%1:%2").arg(urlHost, QString::number(m_smtpPort)).toUtf8();

    Slist recipients;
    const QStringList to = SplitAddressList(m_recipients);
    const QStringList cc = SplitAddressList(m_cc);
    for (const QString& r : to + cc)
        Append(recipients, AngleAddress(r));

    Slist headers;
    Append(headers, "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toLatin1());
    Append(headers, "From: " + HeaderAddress(m_from));
    Append(headers, "To: " + HeaderAddressList(to));
    if (!cc.isEmpty())
        Append(headers, "Cc: " + HeaderAddressList(cc));
    Append(headers, "Subject: " + EncodeHeaderText(m_subject));
    Append(headers, "X-Priority: 1");

    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c));
    curl_mimepart* body = curl_mime_addpart(mime.get());
    const QByteArray bodyBytes = BodyBytes(m_bodyText);
    Check(curl_mime_data(body, bodyBytes.constData(), static_cast<size_t>(bodyBytes.size())), "message body");
    Check(curl_mime_type(body, "text/plain; charset=UTF-8"), "message body");
    Check(curl_mime_encoder(body, NeedsQuotedPrintable(m_bodyText) ? "quoted-printable" : "7bit"), "message body");
    for (const QString& path : m_attachments) {
        const QFileInfo info(path);
        if (!info.isFile())
            continue;  // a missing attachment is left out
        curl_mimepart* part = curl_mime_addpart(mime.get());
        Check(curl_mime_filedata(part, QFile::encodeName(info.absoluteFilePath()).constData()), "attachment");
        Check(curl_mime_filename(part, info.fileName().toUtf8().constData()), "attachment");
        Check(curl_mime_type(part, "application/octet-stream"), "attachment");
        Check(curl_mime_encoder(part, "base64"), "attachment");
    }

    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
    // A server that stops answering ends the send instead of hanging the job.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 300L);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnCurlDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &sink);
    const QByteArray from = AngleAddress(m_from);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    const QByteArray user = m_smtpUser.toUtf8();
    QByteArray password = m_smtpPassword.toUtf8();
    if (!m_smtpUser.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

    const CURLcode rc = curl_easy_perform(c);
    password.fill('\0');
    if (rc != CURLE_OK) {
        const QString detail = errorText[0] ? QString::fromUtf8(errorText).trimmed() : QString::fromUtf8(curl_easy_strerror(rc));
        throw ESMTPError(detail);
    }
}

}  // namespace tarnel
