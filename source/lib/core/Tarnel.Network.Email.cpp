/*
 * Builds one e-mail from the settings of TSendMail and hands it to libcurl, which runs the whole
 * SMTP exchange inside one blocking call. Send splits the address lists, encodes headers, body and
 * attachments through the helpers here, then sets the options and performs the transfer. Meanwhile
 * curl calls back into a StatusSink, which follows the dialogue line by line, writes status lines
 * to the log and keeps the latest refusal; Send reads it afterwards to choose the exception text.
 * Address and subject text loses its line breaks before it enters the envelope or a header, so a
 * setting cannot start a header line of its own.
 */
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnel {

namespace {

// Must run before the first curl_easy_init. The once_flag lets sends on several threads start
// together: one does the global setup and the others wait for it.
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

// True for printable ASCII and tabs. Other control characters, line breaks and DEL (0x7F) count as
// not ASCII, so text holding them takes the encoded route in headers and body alike.
bool IsAscii(const QString& s)
{
    for (const QChar c : s)
        if (c.unicode() > 0x7E || (c.unicode() < 0x20 && c != QLatin1Char('\t')))
            return false;
    return true;
}

// Frees the whole list from its head, so a Slist must hold the first node.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds a line to the list, which takes a copy of the text, so callers may pass temporaries. When
// memory runs out the old list is untouched and still owned by the Slist.
void Append(Slist& list, const QByteArray& line)
{
    curl_slist* next = curl_slist_append(list.get(), line.constData());
    if (!next)
        throw ESMTPError(QStringLiteral("Out of memory building the message"));
    // curl_slist_append returns the head, which for a list that already has nodes is the pointer
    // held now. Without the release, reset would free that list and then keep the dangling
    // pointer.
    list.release();
    list.reset(next);
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Follows the exchange through curl's callbacks and turns it into the status lines a person reads:
// resolving, connecting, connected, sending, disconnected, and the server's refusals. Neither the
// client's commands nor the server's other replies are logged, so no credential can reach the log.
class StatusSink {
public:
    StatusSink(TTNLLogFile* log, QString host, bool sendsPassword)
        : m_log(log), m_host(std::move(host)), m_sendsPassword(sendsPassword)
    {
    }

    // Does nothing without a log, so callers need not test for one.
    void status(const QString& text)
    {
        if (!m_log)
            return;
        try {
            m_log->Log({text}, true);
        } catch (...) {
            // A failing log handler must not unwind through curl; the send goes on.
        }
    }

    // Takes one trimmed, non-empty line from the server. Lines of a longer reply are gathered
    // until the last one arrives: "550-No such" followed by "550 user" becomes the single reply
    // "550 No such user".
    void serverLine(const QString& line)
    {
        // The first line received proves that the connection stands, whatever it says, so this
        // comes before the test for a reply code.
        if (!m_connected) {
            m_connected = true;
            status(QStringLiteral("Connected."));
        }
        // Replies are "NNN text" or, for all but the last line of a longer one, "NNN-text".
        const bool coded = line.size() >= 3 && line[0].isDigit() && line[1].isDigit() && line[2].isDigit();
        if (!coded)
            return;
        const bool more = line.size() > 3 && line[3] == QLatin1Char('-');
        // Skips the three digits and the separator; for a bare "250" the result is empty and the
        // reply is the code alone.
        const QString text = line.mid(4).trimmed();
        if (!text.isEmpty())
            m_replyText << text;
        if (more)
            return;
        const QString code = line.left(3);
        const QString reply =
            m_replyText.isEmpty() ? code : code + QLatin1Char(' ') + m_replyText.join(QLatin1Char(' '));
        m_replyText.clear();
        // 4xx and 5xx replies are the refusals in SMTP. They are kept as well as logged, because
        // only the next client command shows whether the exchange went on in spite of them.
        if (code[0] == QLatin1Char('4') || code[0] == QLatin1Char('5')) {
            m_refusal = reply;
            // The server's greeting also has code 220, so the code counts as consent to encryption
            // only after STARTTLS was sent.
            status(QStringLiteral("The server refused: %1").arg(reply));
        } else if (m_startTlsSent && code == QLatin1String("220")) {
            m_encrypted = true;
        }
    }

    // Takes one line sent by the client and acts on its first word, without ever logging the line.
    // This is where a refusal is dropped: after a 5xx reply, another command clears it, while QUIT
    // leaves it for Send to report.
    void clientLine(const QString& line)
    {
        const QString verb = line.section(QLatin1Char(' '), 0, 0).toUpper();
        // A refusal stays the reason of a failure unless the exchange went on past it (QUIT ends it).
        if (verb != QLatin1String("QUIT"))
            m_refusal.clear();
        if (verb == QLatin1String("STARTTLS")) {
            m_startTlsSent = true;
        } else if (verb == QLatin1String("AUTH")) {
            // Tested when AUTH goes out, since only by then is it settled whether STARTTLS was
            // accepted. The flag keeps the warning to one per send, even if AUTH is tried again.
            if (!m_encrypted && m_sendsPassword && !m_warnedClear) {
                m_warnedClear = true;
                status(QStringLiteral("The connection to %1 is not encrypted: the password is sent in clear.")
                           .arg(m_host));
            }
        } else if (verb == QLatin1String("MAIL")) {
            status(QStringLiteral("Sending message."));
        }
    }

    bool connected() const { return m_connected; }
    // The server's reply that ended the exchange, when a refusal did.
    const QString& refusal() const { return m_refusal; }

private:
    // Not owned, and may be null.
    TTNLLogFile* m_log;
    QString m_host;
    bool m_sendsPassword;
    bool m_connected = false;
    bool m_startTlsSent = false;
    bool m_encrypted = false;
    bool m_warnedClear = false;
    // Text of the reply being received; emptied when its last line arrives.
    QStringList m_replyText;
    QString m_refusal;
};

// Called by curl for each piece of trace output. Only the protocol lines in either direction are
// used; curl's own remarks and the message data are passed over.
int OnCurlDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp)
{
    if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT)
        return 0;
    auto* sink = static_cast<StatusSink*>(userp);
    try {
        // The data has no terminating zero, so the size must be given. One call may carry several
        // lines, hence the split below.
        const QString text = QString::fromUtf8(data, static_cast<qsizetype>(size));
        for (const QString& raw : text.split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (line.isEmpty())
                continue;
            if (type == CURLINFO_HEADER_IN)
                sink->serverLine(line);
            else
                sink->clientLine(line);
        }
    } catch (...) {
        // Nothing may unwind through curl.
    }
    return 0;
}

// Writes the numeric address and port for the log. IPv6 goes in brackets, because its own colons
// would run into the port. The buffer size fits the longest IPv6 text and therefore IPv4 too.
QString AddressText(const curl_sockaddr* address)
{
    char host[INET6_ADDRSTRLEN] = {0};
    quint16 port = 0;
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        // The port is stored in network byte order: on a little-endian machine, port 25 would
        // otherwise show as 6400.
        port = ntohs(in->sin_port);
        return QStringLiteral("%1:%2").arg(QLatin1String(host)).arg(port);
    }
    if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return QStringLiteral("[%1]:%2").arg(QLatin1String(host)).arg(port);
    }
    return QStringLiteral("the server");
}

// Takes over the creation of sockets from curl, because this is the moment when the resolved
// address is known. A host with several addresses can log more than one "Connecting to" line, one
// for each address tried.
curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* address)
{
    if (purpose == CURLSOCKTYPE_IPCXN) {
        try {
            static_cast<StatusSink*>(userp)->status(QStringLiteral("Connecting to %1.").arg(AddressText(address)));
        } catch (...) {
        }
    }
    // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Tells whether the host is already a numeric address, in which case Send logs no name lookup.
// Characters outside Latin-1 become question marks, which neither parser accepts, and the buffer
// is large enough for both families.
bool IsAddressLiteral(const QString& host)
{
    const QByteArray h = host.toLatin1();
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, h.constData(), buffer) == 1 || inet_pton(AF_INET6, h.constData(), buffer) == 1;
}

// Must report all bytes as taken: curl treats a smaller number as a write error and ends the
// transfer.
size_t DiscardOutput(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Turns a failed curl call into an ESMTPError that names the step, as in "attachment: " followed
// by curl's text for the code.
void Check(CURLcode rc, const char* what)
{
    if (rc != CURLE_OK)
        throw ESMTPError(QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromUtf8(curl_easy_strerror(rc))));
}

// The form used for the envelope: a display name is dropped, and only the address goes between the
// angle brackets.
QByteArray AngleAddress(const QString& entry)
{
    return "<" + WithoutLineBreaks(EnvelopeAddress(entry)).toUtf8() + ">";
}

// One address for a header: a non-ASCII display name is encoded on its own, the address stays readable.
QByteArray HeaderAddress(const QString& entry)
{
    const QString e = WithoutLineBreaks(entry).trimmed();
    // The last "<" is taken, as a quoted display name may hold one too. At position 0 there is no
    // name to encode, and at -1 there are no brackets; both cases go through EncodeHeaderText
    // whole.
    const qsizetype open = e.lastIndexOf(QLatin1Char('<'));
    if (IsAscii(e) || open <= 0)
        return EncodeHeaderText(e);
    QString name = e.left(open).trimmed();
    // The quotes only delimit the name. Inside an encoded word they would be shown as part of it.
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
        // CR LF is reduced first, otherwise its CR would turn into a second break. "a\r\nb\rc"
        // becomes "a\nb\nc" here, and the next step makes each "\n" a CR LF and ends the line with
        // another.
        line.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        text += line.replace(QLatin1Char('\n'), QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    }
    return text.toUtf8();
}

// Chooses the body encoding. The 7bit encoder makes the transfer fail on a byte above 127, and
// SMTP limits a line to 998 characters, so long lines are also encoded. An entry with its own line
// breaks fails IsAscii and is encoded too.
bool NeedsQuotedPrintable(const QStringList& lines)
{
    for (const QString& l : lines)
        if (!IsAscii(l) || l.size() > 900)
            return true;
    return false;
}

} // namespace

// Scans once, tracking quotes and bracket depth, and cuts only at commas outside both. The list
// "A, B" <x>, y gives two entries if the name is quoted as here. Blank entries, as from a doubled
// or trailing comma, are dropped.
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

// Uses the last pair of brackets. When they are missing or in the wrong order, the whole trimmed
// entry counts as the address.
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
        // A character outside the basic plane takes two UTF-16 units. Both are converted together,
        // since half a pair has no valid UTF-8 form.
        qsizetype len = clean[i].isHighSurrogate() && i + 1 < clean.size() ? 2 : 1;
        const QByteArray bytes = clean.mid(i, len).toUtf8();
        i += len - 1;
        // The wrapping "=?UTF-8?B?" and "?=" takes 12 of the 75 characters, leaving 63 for Base64.
        // 45 bytes give 60 and fit; 46 would give 64, so the chunk is closed first.
        if ((chunk.size() + bytes.size() + 2) / 3 * 4 > 75 - 12)
            flush();
        chunk.append(bytes);
    }
    flush();
    // Readers drop the space between neighbouring encoded words, so the text joins up again
    // without a gap.
    return words.join(' ');
}

TSendMail::TSendMail(QObject* owner) : QObject(owner) {}

TSendMail::~TSendMail() = default;

// LogFile stays as it was, so a copy keeps reporting to its own log.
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
    // Only the password is stored scrambled, so it must be written under the same key that is
    // passed here.
    m_smtpPassword = config.ReadXorEncryptedString(section, QStringLiteral("SMTPPwd"), QString(), MailSettingsKey());
    m_smtpPort = config.ReadInteger(section, QStringLiteral("SMTPPort"), 25);
    config.ReadStrings(section + QStringLiteral("-Attachments"), &m_attachments, QString());
    config.ReadStrings(section + QStringLiteral("-BodyText"), &m_bodyText, QString());
}

// Blocks until the exchange is over. The texts, lists, parts and sink that curl works with are
// locals here, because curl keeps plain pointers to several of them during the transfer.
void TSendMail::Send(int timeLimitMs)
{
    const QStringList to = SplitAddressList(m_recipients);
    const QStringList cc = SplitAddressList(m_cc);
    // What a server answers a message without recipients; curl would send another command instead.
    if (to.isEmpty() && cc.isEmpty())
        throw ESMTPError(QStringLiteral("503 5.5.1 Error: need RCPT command"));

    InitCurl();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw ESMTPError(QStringLiteral("Cannot start the SMTP client"));
    CURL* c = curl.get();
    char errorText[CURL_ERROR_SIZE] = {0};

    const QString host = WithoutLineBreaks(m_smtpServer).trimmed();
    // A colon in the host means an IPv6 literal. It needs brackets in a URL, or its last group
    // would be read as the port.
    const QString urlHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    const QByteArray url = QStringLiteral("smtp://%1:%2").arg(urlHost, QString::number(m_smtpPort)).toUtf8();
    StatusSink sink(m_logFile, host, !m_smtpUser.isEmpty());

    // The envelope decides who gets the mail, so copy addresses are listed here as well as in the
    // Cc header.
    Slist recipients;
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
            continue; // a missing attachment is left out
        curl_mimepart* part = curl_mime_addpart(mime.get());
        Check(curl_mime_filedata(part, QFile::encodeName(info.absoluteFilePath()).constData()), "attachment");
        // Must follow curl_mime_filedata, which sets a file name of its own on the part. The
        // recipient sees the bare name, not the path.
        Check(curl_mime_filename(part, info.fileName().toUtf8().constData()), "attachment");
        Check(curl_mime_type(part, "application/octet-stream"), "attachment");
        Check(curl_mime_encoder(part, "base64"), "attachment");
    }

    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
    // A server that stops answering ends the send instead of hanging the job.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above: a transfer that stays below 1 byte per second for 300 seconds
    // is ended.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 300L);
    if (timeLimitMs > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimitMs));
    // The connection ends with the send, so "Disconnected." is true when it is written.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // Goes on without encryption when the server offers no STARTTLS; that is the case the sink
    // warns about before AUTH.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    // curl calls the debug function only in verbose mode. Without this the sink would see no
    // replies, and both the status lines and the refusal text would be lost.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnCurlDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &sink);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &sink);
    // Nothing a server answers may reach standard output.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardOutput);
    const QByteArray from = AngleAddress(m_from);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    const QByteArray user = m_smtpUser.toUtf8();
    QByteArray password = m_smtpPassword.toUtf8();
    // Without a user no login is attempted, whatever the password holds.
    if (!m_smtpUser.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

    if (!IsAddressLiteral(host))
        sink.status(QStringLiteral("Resolving hostname %1.").arg(host));
    const CURLcode rc = curl_easy_perform(c);
    // Wipes this local copy as soon as the transfer is over, before any exception can leave the
    // method. m_smtpPassword stays, so the object can send again.
    password.fill('\0');
    // With no line from the server there was no "Connected." either, so the log shows the two as a
    // pair.
    if (sink.connected())
        sink.status(QStringLiteral("Disconnected."));
    if (rc != CURLE_OK) {
        // The server's own words when it refused; they name the reason, curl's text only the code.
        if (!sink.refusal().isEmpty())
            throw ESMTPError(sink.refusal());
        // curl's error buffer is more specific than the general text for the code, but it can be
        // left empty.
        const QString detail =
            errorText[0] ? QString::fromUtf8(errorText).trimmed() : QString::fromUtf8(curl_easy_strerror(rc));
        throw ESMTPError(detail);
    }
}

} // namespace tarnel
