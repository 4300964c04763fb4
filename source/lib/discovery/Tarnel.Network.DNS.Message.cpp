/*
 * Decodes a DNS answer from its raw bytes into records with printable text, picks the texts of one
 * type, and builds the name for a reverse lookup. DecodeDNSMessage walks the message front to back
 * with one Reader, whose position is the shared state: RecordText reads on from where the record's
 * header ended, and the caller then checks that it stopped exactly at the record's end. A read
 * that would leave the message raises ETarnelError through Malformed, so no partly decoded message
 * is returned.
 */
#include "Tarnel.Network.DNS.Message.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.Address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tarnel {

namespace {

constexpr int kMaxNameLength = 255;

[[noreturn]] void Malformed(const char* what)
{
    throw ETarnelError(QStringLiteral("Malformed DNS answer: %1").arg(QLatin1String(what)));
}

// A dot or backslash inside a label is written with a backslash before it, as names are written in zone files,
// so the labels of a name can always be told apart.
QString EscapedLabel(QString label)
{
    // Backslashes go first: done after the dots, this would double the ones just added, and "a.b"
    // would become "a\\.b" instead of "a\.b".
    label.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    label.replace(QLatin1Char('.'), QStringLiteral("\\."));
    return label;
}

// A bounded reader over the whole message; names may point anywhere before themselves.
class Reader {
public:
    // Keeps a pointer into message without copying it, so message must outlive the reader and stay
    // unchanged.
    explicit Reader(const QByteArray& message)
        : m_data(reinterpret_cast<const uint8_t*>(message.constData())), m_size(message.size())
    {
    }

    qsizetype Position() const { return m_pos; }
    void Seek(qsizetype pos)
    {
        if (pos < 0 || pos > m_size)
            Malformed("record runs past the end");
        m_pos = pos;
    }
    uint8_t U8()
    {
        Need(1);
        return m_data[m_pos++];
    }
    uint16_t U16()
    {
        Need(2);
        const uint16_t v = static_cast<uint16_t>(m_data[m_pos] << 8 | m_data[m_pos + 1]);
        m_pos += 2;
        return v;
    }
    uint32_t U32()
    {
        // The high half is read in its own statement, because the operands of | are evaluated in
        // no fixed order. Bytes 00 01 51 80 give 1 << 16 | 0x5180 = 86400.
        const uint32_t high = U16();
        return high << 16 | U16();
    }
    QByteArray Bytes(qsizetype n)
    {
        Need(n);
        QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return out;
    }
    // A character-string: one length byte, then that many bytes.
    QString CharacterString()
    {
        const uint8_t n = U8();
        return QString::fromLatin1(Bytes(n));
    }
    // A domain name, following compression pointers; each pointer must lead to an earlier offset, so a
    // chain of them always ends.
    QString Name()
    {
        QStringList labels;
        qsizetype pos = m_pos;
        // Where reading goes on after the name: just behind the first pointer followed, however
        // far back the pointers lead. -1 means that none has been met yet.
        qsizetype resume = -1;
        int length = 0;
        for (;;) {
            if (pos >= m_size)
                Malformed("name runs past the end");
            const uint8_t n = m_data[pos];
            // Two set top bits mark a pointer whose other 14 bits are an offset from the message's
            // start: C0 0C leads to 12.
            if ((n & 0xC0) == 0xC0) {
                if (pos + 1 >= m_size)
                    Malformed("name runs past the end");
                const qsizetype target = (n & 0x3F) << 8 | m_data[pos + 1];
                if (target >= pos)
                    Malformed("compression pointer does not point back");
                if (resume < 0)
                    resume = pos + 2;
                pos = target;
                continue;
            }
            if (n & 0xC0)
                Malformed("unknown label type");
            if (n == 0) {
                ++pos;
                break;
            }
            if (pos + 1 + n > m_size)
                Malformed("label runs past the end");
            // The limit also ends loops that the pointer test lets through. With a 7-byte label at
            // 12 and a pointer at 20 back to 12, each round adds 8, and the 32nd label brings 256
            // and raises.
            length += n + 1;
            if (length > kMaxNameLength)
                Malformed("name longer than 255 bytes");
            labels << EscapedLabel(QString::fromLatin1(reinterpret_cast<const char*>(m_data + pos + 1), n));
            pos += 1 + n;
        }
        m_pos = resume >= 0 ? resume : pos;
        return labels.join(QLatin1Char('.'));
    }

private:
    void Need(qsizetype n)
    {
        // Callers run this before they touch the bytes, and move m_pos only after it has passed.
        if (n < 0 || m_pos + n > m_size)
            Malformed("record runs past the end");
    }

    const uint8_t* m_data;
    qsizetype m_size;
    qsizetype m_pos = 0;
};

QString AddressText(const QByteArray& bytes, int family)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes.constData(), buffer, sizeof buffer);
    return QString::fromLatin1(buffer);
}

// The text of one record's data, which spans [start, end) of the message. Names are written without their
// final dot; the fields of a record are joined by ",".
QString RecordText(Reader& r, int type, qsizetype end)
{
    // Bytes of this record still unread. It goes below zero when a name or string ran past the
    // record's end, which DecodeDNSMessage then refuses.
    const auto rest = [&] { return end - r.Position(); };
    switch (type) {
    case 1: // A
        if (rest() != 4)
            Malformed("A record is not 4 bytes");
        return AddressText(r.Bytes(4), AF_INET);
    case 28: // AAAA
        if (rest() != 16)
            Malformed("AAAA record is not 16 bytes");
        return AddressText(r.Bytes(16), AF_INET6);
    case 2:  // NS
    case 3:  // MD
    case 4:  // MF
    case 5:  // CNAME
    case 7:  // MB
    case 8:  // MG
    case 9:  // MR
    case 12: // PTR
        return r.Name();
    case 6: { // SOA
        QStringList fields{r.Name(), r.Name()};
        for (int i = 0; i < 5; ++i)
            fields << QString::number(r.U32());
        return fields.join(QLatin1Char(','));
    }
    case 11: { // WKS: address, protocol, then the ports of the bit map
        if (rest() < 5)
            Malformed("WKS record is shorter than 5 bytes");
        QStringList fields{AddressText(r.Bytes(4), AF_INET), QString::number(r.U8())};
        const QByteArray map = r.Bytes(rest());
        // The top bit of byte 0 stands for port 0: byte 3 with bit 0x40 set gives 3 * 8 + 1 = 25.
        for (qsizetype i = 0; i < map.size(); ++i)
            for (int bit = 0; bit < 8; ++bit)
                if (static_cast<uint8_t>(map[i]) & (0x80 >> bit))
                    fields << QString::number(i * 8 + bit);
        return fields.join(QLatin1Char(','));
    }
    case 13: { // HINFO
        // Read into a local first, as the operands of + are evaluated in no fixed order and the
        // fields must be read in turn.
        const QString cpu = r.CharacterString();
        return cpu + QLatin1Char(',') + r.CharacterString();
    }
    case 14: { // MINFO
        const QString mailbox = r.Name();
        return mailbox + QLatin1Char(',') + r.Name();
    }
    case 15: { // MX
        const uint16_t preference = r.U16();
        return QString::number(preference) + QLatin1Char(',') + r.Name();
    }
    case 16: { // TXT: the strings one after the other
        QString text;
        while (rest() > 0)
            text += r.CharacterString();
        return text;
    }
    case 33: { // SRV
        const uint16_t priority = r.U16();
        const uint16_t weight = r.U16();
        const uint16_t port = r.U16();
        return QStringLiteral("%1,%2,%3,%4").arg(priority).arg(weight).arg(port).arg(r.Name());
    }
    default: { // anything else: its bytes in hex
        return QString::fromLatin1(r.Bytes(rest()).toHex().toUpper());
    }
    }
}

} // namespace

TDNSMessage DecodeDNSMessage(const QByteArray& bytes)
{
    Reader r(bytes);
    TDNSMessage message;
    message.ID = r.U16();
    const uint16_t flags = r.U16();
    // Flags of 0x8183, for example, give a response that is not truncated, with RCode 3.
    message.IsResponse = flags & 0x8000;
    message.Truncated = flags & 0x0200;
    message.RCode = flags & 0x000F;
    const uint16_t questions = r.U16();
    const uint16_t answers = r.U16();
    r.U16(); // authority records
    r.U16(); // additional records
    // The questions are not kept, but they must be read to reach the answers, as their names vary
    // in length.
    for (int i = 0; i < questions; ++i) {
        r.Name();
        r.U16();
        r.U16();
    }
    for (int i = 0; i < answers; ++i) {
        TDNSRecord record;
        record.Name = r.Name();
        record.Type = r.U16();
        record.Class = r.U16();
        record.TTL = r.U32();
        const uint16_t length = r.U16();
        const qsizetype start = r.Position();
        const qsizetype end = start + length;
        if (end > bytes.size())
            Malformed("record data runs past the end");
        record.Text = RecordText(r, record.Type, end);
        // Catches bytes left over as well as fields that ran into the next record, such as an MX
        // of length 2 whose name would begin beyond its end.
        if (r.Position() != end)
            Malformed("record data length does not match its fields");
        message.Answers << record;
    }
    return message;
}

QStringList DNSAnswerLines(const TDNSMessage& message, int recordType)
{
    QStringList lines;
    // The type test drops records that come along with the answer, such as a CNAME ahead of the
    // PTR asked for.
    for (const TDNSRecord& record : message.Answers)
        if (recordType == kDNSTypeAll || record.Type == recordType)
            lines << record.Text;
    return lines;
}

QString ReverseLookupName(const QString& address)
{
    TSocketAddress socketAddress;
    if (!ToSocketAddress(address, 0, socketAddress))
        return {};
    QStringList labels;
    if (socketAddress.Family() == AF_INET) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&socketAddress.Storage)->sin_addr);
        for (int i = 3; i >= 0; --i)
            labels << QString::number(b[i]);
        labels << QStringLiteral("in-addr") << QStringLiteral("arpa");
    } else {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&socketAddress.Storage)->sin6_addr);
        for (int i = 15; i >= 0; --i) {
            labels << QString::number(b[i] & 0x0F, 16);
            labels << QString::number(b[i] >> 4, 16);
        }
        labels << QStringLiteral("ip6") << QStringLiteral("arpa");
    }
    return labels.join(QLatin1Char('.'));
}

} // namespace tarnel
