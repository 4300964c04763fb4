/*
 * Sends mail through TSendMail to a local SMTP server process, then checks what the server
 * received and which status lines reached the log. A fixture presets a plain mail to one
 * recipient, so a test changes only the part it is about. The sink must run before a send, because
 * its port is known only once it has started. What arrived is read back from files the server
 * writes to a temporary directory. The last two tests need no server: they cover loading and
 * copying the settings, and splitting address lists.
 */
#include "Tarnel.Network.Email.h"

#include "Registry/RegistryStore.h"
#include "Tarnel.Keys.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.XML.Config.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarnel;

namespace {

// aiosmtpd on a free loopback port, started for one test and stopped with it.
class SmtpSink {
public:
    // Does not throw or report when the server fails to start: the port then stays 0, which
    // startSink turns into a test failure. The TLS files, if given, follow the output directory on
    // the script's command line.
    explicit SmtpSink(const QStringList& tlsFiles = {})
    {
        // Standard output carries the port line, so error text must stay out of it; it waits on
        // its own channel for failure().
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        QStringList{test::SourceDir() + QStringLiteral("/tests/core/smtp_sink.py"), m_out.path()}
                            + tlsFiles);
        if (!m_process.waitForStarted(10000))
            return;
        // Ends once the port is known, the process has ended, or 15 seconds pass without new
        // output. Lines of another form are skipped; "PORT 40123" gives 40123, the text from the
        // sixth character on.
        while (m_port == 0 && m_process.state() == QProcess::Running && m_process.waitForReadyRead(15000)) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("PORT "))
                m_port = line.mid(5).toInt();
        }
    }
    ~SmtpSink()
    {
        // The wait lets the killed process end before its QProcess and the output directory are
        // destroyed.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    int port() const { return m_port; }
    QString failure() { return QString::fromUtf8(m_process.readAllStandardError()); }

    // How many AUTH commands the server saw, successful or not.
    int authAttempts() const
    {
        // The log is counted by its line ends, one per attempt. A log that cannot be opened counts
        // as no attempt, which is what a server that saw no AUTH leaves behind.
        QFile f(QDir(m_out.path()).filePath(QStringLiteral("auth.log")));
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    }

    QList<QJsonObject> messages() const
    {
        QList<QJsonObject> out;
        const QDir dir(m_out.path());
        // The files are numbered from 1 in the order of the result, and the first missing number
        // ends the search: with msg-1.json and msg-2.json present the list has two entries,
        // msg-1.json at index 0.
        for (int i = 1;; ++i) {
            const QString f = dir.filePath(QStringLiteral("msg-%1.json").arg(i));
            if (!QFile::exists(f))
                break;
            out.append(QJsonDocument::fromJson(test::ReadWholeFile(f)).object());
        }
        return out;
    }

private:
    // Declared before the process so that it is destroyed after it: the directory outlasts the
    // server that writes there.
    QTemporaryDir m_out;
    QProcess m_process;
    int m_port = 0;
};

class SendMailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Collects the log texts in memory, in order, so that tests can compare the whole sequence
        // of status lines.
        m_log.OnLogEntry = [this](TTNLLogFile*, const QStringList& texts) { m_lines += texts; };
        m_mail.SetLogFile(&m_log);
        // A numeric address needs no name lookup, so the expected lines begin with "Connecting to"
        // and not with "Resolving hostname".
        m_mail.SetSMTPServer(QStringLiteral("127.0.0.1"));
        m_mail.SetFrom(QStringLiteral("Tarnel Jobs <jobs@tarnel.test>"));
        m_mail.SetRecipients(QStringLiteral("ops@tarnel.test"));
        m_mail.SetSubject(QStringLiteral("Backup finished"));
        m_mail.SetBodyText({QStringLiteral("Line one"), QStringLiteral("Line two")});
    }

    // Records the failure here but cannot end the calling test, so each caller has to return when
    // this gives false. On success the mailer is pointed at the sink's port.
    bool startSink(SmtpSink& sink)
    {
        if (sink.port() == 0) {
            ADD_FAILURE() << "the SMTP sink (python3-aiosmtpd, /usr/bin/python3) did not start: "
                          << sink.failure().toStdString();
            return false;
        }
        m_mail.SetSMTPPort(sink.port());
        return true;
    }

    QString log() const { return m_lines.join(QLatin1Char('\n')); }
    // Uses the mailer's present port, so the expected text is right only after startSink or
    // SetSMTPPort has set it.
    QString connecting() const { return QStringLiteral("Connecting to 127.0.0.1:%1.").arg(m_mail.SMTPPort()); }

    // Stands before the mailer, which is given a pointer to it, and so is destroyed after it.
    TTNLLogFile m_log;
    TSendMail m_mail;
    QStringList m_lines;
};

// A value that is not an array gives an empty list, so a missing field shows up as a failed
// comparison.
QStringList Strings(const QJsonValue& v)
{
    QStringList out;
    for (const QJsonValue& e : v.toArray())
        out.append(e.toString());
    return out;
}

// The zeroed address asks for port 0, for which the kernel picks a free port; getsockname reads
// back which one. Closing the socket frees it again, so a connection there is refused.
int RefusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd); // nothing listens there now
    // The port is held in network byte order: the bytes 1F 90 mean 8080, which a little-endian
    // machine would otherwise read as 36895.
    return ntohs(a.sin_port);
}

} // namespace

TEST_F(SendMailTest, NoAuthWithoutUserEvenWithAPassword)
{
    SmtpSink sink;
    if (!startSink(sink))
        return;
    // The user name alone decides whether to log in. With only a password set, no AUTH command is
    // sent and the server records a null login.
    m_mail.SetSMTPPassword(QStringLiteral("unused-secret"));
    m_mail.Send();
    const auto msgs = sink.messages();
    ASSERT_EQ(msgs.size(), 1);
    const QJsonObject m = msgs[0];
    EXPECT_TRUE(m[QStringLiteral("auth")].isNull());
    // The envelope carries the bare address, while the From header checked below keeps the display
    // name.
    EXPECT_EQ(m[QStringLiteral("mail_from")].toString(), QStringLiteral("jobs@tarnel.test"));
    EXPECT_EQ(Strings(m[QStringLiteral("rcpt_tos")]), QStringList({"ops@tarnel.test"}));
    const QJsonObject p = m[QStringLiteral("parsed")].toObject();
    EXPECT_EQ(p[QStringLiteral("subject")].toString(), QStringLiteral("Backup finished"));
    EXPECT_EQ(p[QStringLiteral("from")].toString(), QStringLiteral("Tarnel Jobs <jobs@tarnel.test>"));
    // The fixture sets no priority, so this is the value a mail gets by default.
    EXPECT_EQ(p[QStringLiteral("x_priority")].toString(), QStringLiteral("1"));
    // Every body line is ended by a break, the last one too: two lines give two breaks.
    EXPECT_EQ(p[QStringLiteral("body")].toString(), QStringLiteral("Line one\nLine two\n"));
    EXPECT_TRUE(p[QStringLiteral("attachments")].toArray().isEmpty());
    EXPECT_EQ(sink.authAttempts(), 0);
    // Status lines a person reads, one per step; nothing of the protocol's own chatter.
    EXPECT_EQ(m_lines, QStringList({connecting(), "Connected.", "Sending message.", "Disconnected."}));
}

TEST_F(SendMailTest, AuthLoginWithUserAndThePasswordNeverLogged)
{
    SmtpSink sink;
    if (!startSink(sink))
        return;
    m_mail.SetSMTPUser(QStringLiteral("mailer"));
    // The space and the non-ASCII letter make the comparison below check the password's encoding
    // as well as its delivery.
    m_mail.SetSMTPPassword(QStringLiteral("s3cret pa\u00DF"));
    m_mail.Send();
    const auto msgs = sink.messages();
    ASSERT_EQ(msgs.size(), 1);
    const QJsonObject auth = msgs[0][QStringLiteral("auth")].toObject();
    EXPECT_EQ(auth[QStringLiteral("mechanism")].toString(), QStringLiteral("LOGIN"));
    EXPECT_EQ(auth[QStringLiteral("login")].toString(), QStringLiteral("mailer"));
    EXPECT_EQ(auth[QStringLiteral("password")].toString(), QStringLiteral("s3cret pa\u00DF"));
    EXPECT_FALSE(msgs[0][QStringLiteral("tls")].toBool());
    // The server offers no STARTTLS: the password still goes, and one line says so.
    EXPECT_EQ(m_lines, QStringList({connecting(), "Connected.",
                                    "The connection to 127.0.0.1 is not encrypted: the password is sent in clear.",
                                    "Sending message.", "Disconnected."}));
    // AUTH LOGIN sends the name and password in Base64, so the log is searched for those forms as
    // well as for the plain password.
    const QByteArray pw = QStringLiteral("s3cret pa\u00DF").toUtf8();
    for (const QByteArray& secret : {pw, pw.toBase64(), QByteArray("mailer").toBase64()})
        EXPECT_FALSE(log().contains(QString::fromUtf8(secret))) << secret.constData();
}

TEST_F(SendMailTest, RecipientsAndCopiesAreSeparateRcptCommands)
{
    SmtpSink sink;
    if (!startSink(sink))
        return;
    // The comma inside the quotes belongs to the name: this list holds two addresses, not three.
    // With the two copies that makes four RCPT commands, recipients first.
    m_mail.SetRecipients(QStringLiteral("a@tarnel.test, \"Bloggs, Bob\" <b@tarnel.test>"));
    m_mail.SetCC(QStringLiteral("c@tarnel.test,d@tarnel.test"));
    m_mail.Send();
    const auto msgs = sink.messages();
    ASSERT_EQ(msgs.size(), 1);
    EXPECT_EQ(Strings(msgs[0][QStringLiteral("rcpt_tos")]),
              QStringList({"a@tarnel.test", "b@tarnel.test", "c@tarnel.test", "d@tarnel.test"}));
    const QJsonObject p = msgs[0][QStringLiteral("parsed")].toObject();
    EXPECT_EQ(p[QStringLiteral("to")].toString(), QStringLiteral("a@tarnel.test, \"Bloggs, Bob\" <b@tarnel.test>"));
    // The copies were set without a space after the comma and arrive with one.
    EXPECT_EQ(p[QStringLiteral("cc")].toString(), QStringLiteral("c@tarnel.test, d@tarnel.test"));
}

TEST_F(SendMailTest, ServerNamedByHostNameIsResolvedFirst)
{
    SmtpSink sink;
    if (!startSink(sink))
        return;
    m_mail.SetSMTPServer(QStringLiteral("localhost"));
    m_mail.Send();
    ASSERT_EQ(sink.messages().size(), 1);
    ASSERT_FALSE(m_lines.isEmpty());
    EXPECT_EQ(m_lines.first(), QStringLiteral("Resolving hostname localhost."));
    // The connecting line shows the resolved address, not the name. Only the first line, this one
    // and the closing lines are fixed; what else may stand between them is left open.
    EXPECT_TRUE(m_lines.contains(connecting())) << log().toStdString();
    EXPECT_EQ(m_lines.mid(m_lines.indexOf(QStringLiteral("Connected."))),
              QStringList({"Connected.", "Sending message.", "Disconnected."}));
}

TEST_F(SendMailTest, NoRecipientAndNoCopyIsRefusedAndNothingIsSent)
{
    SmtpSink sink;
    if (!startSink(sink))
        return;
    // The second value consists of a comma and blanks, so it has text but still names nobody.
    for (const char* recipients : {"", " , "}) {
        m_mail.SetRecipients(QLatin1String(recipients));
        try {
            m_mail.Send();
            ADD_FAILURE() << "a mail without recipients was taken as sent: \"" << recipients << '"';
        } catch (const ESMTPError& e) {
            // The text reads like a server's reply, yet the empty log checked after the loop shows
            // that no connection was begun.
            EXPECT_EQ(e.message(), QStringLiteral("503 5.5.1 Error: need RCPT command"));
        }
    }
    EXPECT_TRUE(m_lines.isEmpty()) << log().toStdString();
    // A copy address alone is enough.
    m_mail.SetCC(QStringLiteral("copy@tarnel.test"));
    // The recipients are still " , " from the loop's last round, so the copy is the only address
    // this mail has.
    m_mail.Send();
    const auto msgs = sink.messages();
    ASSERT_EQ(msgs.size(), 1);
    EXPECT_EQ(Strings(msgs[0][QStringLiteral("rcpt_tos")]), QStringList({"copy@tarnel.test"}));
}

TEST_F(SendMailTest, AttachmentsInOrderAMissingOneSkippedAndSentAgain)
{
    SmtpSink sink;
    if (!startSink(sink))
        return;
    QTemporaryDir dir;
    // 3000 bytes run through all 256 values eleven times and 184 bytes into a twelfth, so zero
    // bytes, line breaks and bytes above 127 are all included.
    QByteArray binary;
    for (int i = 0; i < 3000; ++i)
        binary.append(static_cast<char>(i % 256));
    // In SMTP a line with a single dot ends the message, and the receiver removes a leading dot
    // that was added for transport. Both kinds of line must arrive unchanged.
    test::WriteWholeFile(dir.filePath(QStringLiteral("backup.log")), "Backup OK\r\n.\r\n.leading dot\r\n");
    test::WriteWholeFile(dir.filePath(QStringLiteral("data.bin")), binary);
    // The file missing.zip is never created. The mail must still go out, with the other two files
    // in the order given here.
    m_mail.SetAttachments({dir.filePath(QStringLiteral("backup.log")), dir.filePath(QStringLiteral("missing.zip")),
                           dir.filePath(QStringLiteral("data.bin"))});
    m_mail.Send();
    m_mail.Send(); // the same attachments go with a second send too
    const auto msgs = sink.messages();
    ASSERT_EQ(msgs.size(), 2);
    for (const QJsonObject& m : msgs) {
        const QJsonArray att = m[QStringLiteral("parsed")].toObject()[QStringLiteral("attachments")].toArray();
        ASSERT_EQ(att.size(), 2);
        EXPECT_EQ(att[0].toObject()[QStringLiteral("filename")].toString(), QStringLiteral("backup.log"));
        EXPECT_EQ(QByteArray::fromBase64(att[0].toObject()[QStringLiteral("content")].toString().toLatin1()),
                  QByteArray("Backup OK\r\n.\r\n.leading dot\r\n"));
        EXPECT_EQ(att[1].toObject()[QStringLiteral("filename")].toString(), QStringLiteral("data.bin"));
        EXPECT_EQ(QByteArray::fromBase64(att[1].toObject()[QStringLiteral("content")].toString().toLatin1()), binary);
        EXPECT_EQ(m[QStringLiteral("parsed")].toObject()[QStringLiteral("body")].toString(),
                  QStringLiteral("Line one\nLine two\n"));
    }
}

TEST_F(SendMailTest, HeaderValuesCannotAddHeadersAndNonAsciiIsEncoded)
{
    SmtpSink sink;
    if (!startSink(sink))
        return;
    m_mail.SetSubject(QStringLiteral("Sauvegarde r\u00E9ussie \u2013 \u20AC\r\nBcc: evil@tarnel.test"));
    m_mail.SetFrom(QStringLiteral("Jobs\r\nBcc: evil2@tarnel.test\r\n <jobs@tarnel.test>"));
    // The lone dot must not end the message, and the entry with a break inside arrives as two
    // lines, which makes four body lines out of three entries.
    m_mail.SetBodyText({QStringLiteral("R\u00E9sum\u00E9 \u2713"), QStringLiteral("."), QStringLiteral("bare\nbreak")});
    m_mail.SetCC(QStringLiteral("\"J\u00FCrgen M\u00FCller\" <jm@tarnel.test>"));
    m_mail.Send();
    const auto msgs = sink.messages();
    ASSERT_EQ(msgs.size(), 1);
    const QJsonObject p = msgs[0][QStringLiteral("parsed")].toObject();
    EXPECT_EQ(p[QStringLiteral("subject")].toString(),
              QStringLiteral("Sauvegarde r\u00E9ussie \u2013 \u20ACBcc: evil@tarnel.test"));
    EXPECT_TRUE(p[QStringLiteral("bcc")].isNull());
    // The two addresses after the line breaks did not become recipients either; only the preset
    // recipient and the copy are in the envelope.
    EXPECT_EQ(Strings(msgs[0][QStringLiteral("rcpt_tos")]), QStringList({"ops@tarnel.test", "jm@tarnel.test"}));
    EXPECT_EQ(p[QStringLiteral("cc")].toString(), QStringLiteral("J\u00FCrgen M\u00FCller <jm@tarnel.test>"));
    EXPECT_EQ(
        p[QStringLiteral("header_names")].toVariant().toStringList().filter(QStringLiteral("Bcc"), Qt::CaseInsensitive),
        QStringList());
    EXPECT_EQ(p[QStringLiteral("body")].toString(), QStringLiteral("R\u00E9sum\u00E9 \u2713\n.\nbare\nbreak\n"));
    // Looks for a line feed without a carriage return before it; even the bare one from the body
    // must go out as a pair.
    EXPECT_FALSE(msgs[0][QStringLiteral("data")].toString().contains(QRegularExpression(QStringLiteral("[^\r]\n"))));
    // The raw subject is plain ASCII on the wire.
    const QString raw = msgs[0][QStringLiteral("data")].toString();
    // This prefix marks a header word as UTF-8 text in Base64.
    EXPECT_TRUE(raw.contains(QStringLiteral("Subject: =?UTF-8?B?"))) << raw.toStdString();
}

TEST_F(SendMailTest, RefusedConnectionRaisesAndItsStatusLinesReachTheLog)
{
    // No sink is started here: the test needs a port where the connection is refused.
    m_mail.SetSMTPPort(RefusedPort());
    try {
        m_mail.Send();
        ADD_FAILURE() << "no error";
    } catch (const ESMTPError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("127.0.0.1"))) << e.message().toStdString();
    }
    EXPECT_EQ(m_lines, QStringList{connecting()}); // never connected, so never disconnected
}

TEST_F(SendMailTest, RefusalRaisesWithTheServersReason)
{
    SmtpSink sink;
    if (!startSink(sink))
        return;
    const QString clear =
        QStringLiteral("The connection to 127.0.0.1 is not encrypted: the password is sent in clear.");
    // The first two cases have no user, so the password set below stays unused and no warning
    // about it is logged. In the second, one refused recipient stops the mail for the accepted one
    // too. In the third the refusal comes at login, so "Sending message." is not reached.
    const struct {
        const char* recipients;
        const char* user;
        const char* reply;
        QStringList before; // status lines between "Connected." and the refusal
    } kCases[] = {
        {"refuse@tarnel.test", "", "550 5.1.1 mailbox unavailable", {"Sending message."}},
        {"ok@tarnel.test, refuse@tarnel.test", "", "550 5.1.1 mailbox unavailable", {"Sending message."}},
        {"ok@tarnel.test", "refuse", "535 5.7.8 Authentication credentials invalid", {clear}},
    };
    for (const auto& c : kCases) {
        // The lines add up over the fixture's life. The same mailer goes through all cases, so
        // each send after the first also shows that a refusal leaves it usable.
        m_lines.clear();
        m_mail.SetRecipients(QLatin1String(c.recipients));
        m_mail.SetSMTPUser(QLatin1String(c.user));
        m_mail.SetSMTPPassword(QStringLiteral("pw"));
        try {
            m_mail.Send();
            ADD_FAILURE() << "a refusal was taken as sent: " << c.recipients;
        } catch (const ESMTPError& e) {
            EXPECT_EQ(e.message(), QLatin1String(c.reply)) << c.recipients;
        }
        // The refusal is logged with the server's text, and the connection is still closed
        // afterwards.
        EXPECT_EQ(m_lines, QStringList({connecting(), "Connected."}) + c.before
                               + QStringList({QStringLiteral("The server refused: %1").arg(QLatin1String(c.reply)),
                                              "Disconnected."}))
            << c.recipients;
    }
    EXPECT_TRUE(sink.messages().isEmpty());
}

TEST_F(SendMailTest, StartTlsOfferedIsUsedAndAnUntrustedCertificateStopsTheSend)
{
    QTemporaryDir dir;
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    // Makes a self-signed certificate, valid for one day, which no authority vouches for although
    // its name matches the server's address. With -nodes the key has no passphrase, so the server
    // can load it unattended.
    const auto made = test::RunProgram(QStringLiteral("/usr/bin/openssl"),
                                       {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                        QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                                        key, QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("1"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    SmtpSink sink({cert, key});
    if (!startSink(sink))
        return;
    m_mail.SetSMTPUser(QStringLiteral("mailer"));
    m_mail.SetSMTPPassword(QStringLiteral("never-in-clear"));
    try {
        m_mail.Send();
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const ESMTPError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("certificate"))) << e.message().toStdString();
    }
    // The send ends before the login and does not fall back to the unencrypted connection, so the
    // password never leaves.
    EXPECT_EQ(sink.authAttempts(), 0);
    EXPECT_EQ(m_lines, QStringList({connecting(), "Connected.", "Disconnected."}));
    EXPECT_TRUE(sink.messages().isEmpty());
}

TEST(SendMail, LoadFromConfigAndAssign)
{
    QTemporaryDir dir;
    platform::RegistryStore::SetCurrentUserPath(dir.filePath(QStringLiteral("registry.reg")));
    TXMLConfig config;
    TXMLSubConfig* sub = config.SubConfigs().AddSubConfig(QStringLiteral("DISCOVERY"), true);
    sub->WriteString(QStringLiteral("Mail"), QStringLiteral("From"), QStringLiteral("f@t.test"));
    sub->WriteString(QStringLiteral("Mail"), QStringLiteral("Recipients"), QStringLiteral("r1@t.test,r2@t.test"));
    sub->WriteString(QStringLiteral("Mail"), QStringLiteral("SMTPServer"), QStringLiteral("smtp.t.test"));
    sub->WriteString(QStringLiteral("Mail"), QStringLiteral("SMTPUser"), QStringLiteral("u"));
    // The password is stored encoded; loading decodes it with the same key, so the mailer ends up
    // with "pw".
    sub->WriteString(QStringLiteral("Mail"), QStringLiteral("SMTPPwd"),
                     HexXorEncode(QStringLiteral("pw"), DefaultMailSettingsKey()));
    // The entry names sort opposite to the order they are written in: a load that sorted by name
    // would put "second" first.
    sub->WriteString(QStringLiteral("Mail-BodyText"), QStringLiteral("zLine"), QStringLiteral("first"));
    sub->WriteString(QStringLiteral("Mail-BodyText"), QStringLiteral("aLine"), QStringLiteral("second"));

    TSendMail mail;
    mail.SetAttachments({QStringLiteral("/kept.zip")});
    // The section has no entry for copies, so loading must clear this old value and not keep it.
    // Attachments behave differently, as checked below.
    mail.SetCC(QStringLiteral("old@t.test"));
    mail.LoadFromConfig(QStringLiteral("Mail"), *sub);
    EXPECT_EQ(mail.From(), QStringLiteral("f@t.test"));
    EXPECT_EQ(mail.Recipients(), QStringLiteral("r1@t.test,r2@t.test"));
    EXPECT_EQ(mail.CC(), QString());
    EXPECT_EQ(mail.SMTPUser(), QStringLiteral("u"));
    EXPECT_EQ(mail.SMTPPassword(), QStringLiteral("pw"));
    // The port used when the section names none.
    EXPECT_EQ(mail.SMTPPort(), 25);
    EXPECT_EQ(mail.BodyText(), QStringList({"first", "second"})); // document order
    EXPECT_EQ(mail.Attachments(), QStringList({"/kept.zip"}));    // no list section: kept

    // Text that is not a number raises an error and does not quietly fall back to port 25. Once
    // the entry is corrected, the same object loads normally.
    sub->WriteString(QStringLiteral("Mail"), QStringLiteral("SMTPPort"), QStringLiteral("twenty"));
    EXPECT_THROW(mail.LoadFromConfig(QStringLiteral("Mail"), *sub), EConvertError);
    sub->WriteString(QStringLiteral("Mail"), QStringLiteral("SMTPPort"), QStringLiteral("587"));
    mail.LoadFromConfig(QStringLiteral("Mail"), *sub);
    EXPECT_EQ(mail.SMTPPort(), 587);

    TTNLLogFile log1, log2;
    mail.SetLogFile(&log1);
    TSendMail copy;
    // Assign copies the settings but not the log: the copy keeps the one it was given here.
    copy.SetLogFile(&log2);
    copy.Assign(&mail);
    EXPECT_EQ(copy.LogFile(), &log2);
    EXPECT_EQ(copy.SMTPPassword(), QStringLiteral("pw"));
    EXPECT_EQ(copy.SMTPPort(), 587);
    EXPECT_EQ(copy.BodyText(), mail.BodyText());
    EXPECT_EQ(copy.Attachments(), mail.Attachments());
    // An object that is not a mailer leaves the copy's settings as they were.
    QObject other;
    copy.Assign(&other); // ignored
    EXPECT_EQ(copy.From(), QStringLiteral("f@t.test"));
}

TEST(SendMail, AddressLists)
{
    // Four commas, one of them inside quotes, give four parts; the blank one is dropped and the
    // others are trimmed, which leaves three.
    EXPECT_EQ(SplitAddressList(QStringLiteral(" a@x , ,\"Doe, J\" <j@x>,<k@x>")),
              QStringList({"a@x", "\"Doe, J\" <j@x>", "<k@x>"}));
    // With angle brackets the address is what stands between them; without them it is the whole
    // text, trimmed.
    EXPECT_EQ(EnvelopeAddress(QStringLiteral("\"Doe, J\" <j@x>")), QStringLiteral("j@x"));
    EXPECT_EQ(EnvelopeAddress(QStringLiteral(" plain@x ")), QStringLiteral("plain@x"));
}
