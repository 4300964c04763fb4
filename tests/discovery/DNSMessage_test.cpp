/*
 * Checks the DNS answer decoder and the reverse lookup names against bytes built in memory,
 * without a network. Small builders produce big-endian integers, wire-form names and
 * length-prefixed strings, and Response joins them into a whole message that the tests decode as
 * it is or cut, patch and damage first. Good answers are compared with their expected text; bad
 * ones have to raise ETarnelError with a fixed message prefix. Compression pointers in the test
 * data are absolute offsets, so they depend on the header and question layout that Response
 * writes.
 */
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.DNS.Message.h"

#include <gtest/gtest.h>

#include <random>

using namespace tarnel;

namespace {

// High byte first, as DNS sends it; bits above the low 16 are dropped, so U16(5060) gives 13 C4.
QByteArray U16(int v)
{
    QByteArray out;
    out.append(static_cast<char>(v >> 8 & 0xFF));
    out.append(static_cast<char>(v & 0xFF));
    return out;
}
QByteArray U32(uint32_t v)
{
    return U16(static_cast<int>(v >> 16)) + U16(static_cast<int>(v & 0xFFFF));
}

// Each label gets a length byte and a zero byte ends the name: "ns1.tnl.test" becomes 03 ns1 03
// tnl 04 test 00. Empty labels are skipped, because a zero length in the middle would end the name
// early. Labels must stay within 63 bytes, as the top two bits of the length byte mark other label
// types.
QByteArray Name(const char* dotted)
{
    QByteArray out;
    for (const QByteArray& label : QByteArray(dotted).split('.'))
        if (!label.isEmpty())
            out += static_cast<char>(label.size()) + label;
    return out + '\0';
}

// The single length byte limits the input to 255 bytes. It also builds a label that contains a
// dot, which Name would split in two.
QByteArray Str(const QByteArray& s)
{
    return static_cast<char>(s.size()) + s;
}

// Holds just what varies between records; Response adds the class, the TTL of 300 and the data
// length, which it takes from Data.
struct Record {
    QByteArray Owner; // wire form
    int Type;
    QByteArray Data;
};

// A response to "peer.tnl.test" (the question's name sits at offset 12, so records may point at it).
QByteArray Response(const QList<Record>& records, int rcode = 0)
{
    // The response code goes into the low four bits of the flags, so 3 gives 0x8183. The answer
    // count, at offset 6, follows the list; tests that need a wrong count overwrite those two
    // bytes.
    QByteArray m = U16(0x4242) + U16(0x8180 | rcode) + U16(1) + U16(static_cast<int>(records.size())) + U16(0) + U16(0);
    m += Name("peer.tnl.test") + U16(255) + U16(1);
    for (const Record& r : records)
        m += r.Owner + U16(r.Type) + U16(1) + U32(300) + U16(static_cast<int>(r.Data.size())) + r.Data;
    return m;
}

const QByteArray kAtQuestion("\xC0\x0C", 2); // pointer to the question's name

// Returns an empty string when decoding succeeds, so a prefix check on the result fails for input
// that was wrongly accepted. Other exception types pass through and fail the test.
QString MalformedMessage(const QByteArray& bytes)
{
    try {
        DecodeDNSMessage(bytes);
    } catch (const ETarnelError& e) {
        return e.message();
    }
    return QString();
}

} // namespace

TEST(DNSAnswers, EachRecordTypeInItsTextForm)
{
    // Binary literals carry an explicit length because a zero byte would otherwise end them. In
    // the type 15 case, C0 11 points to offset 17, past the five bytes of "peer", and so yields
    // "tnl.test". In type 11, the bitmap 40 00 00 01 counts from the highest bit of its first
    // byte, which sets ports 1 and 31. Type 99 stands for types without a text form of their own,
    // shown as hex.
    const struct {
        int type;
        QByteArray data;
        const char* text;
    } kCases[] = {
        {1, QByteArray("\x0A\xC8\x00\x0A", 4), "10.200.0.10"},
        {28, QByteArray("\xFD\x54\x6E\x6C\x70\x72\0\0\0\0\0\0\0\0\0\x10", 16), "fd54:6e6c:7072::10"},
        {2, Name("ns1.tnl.test"), "ns1.tnl.test"},
        {3, Name("md.tnl.test"), "md.tnl.test"},
        {4, Name("mf.tnl.test"), "mf.tnl.test"},
        {5, Name("real.tnl.test"), "real.tnl.test"},
        {6, Name("ns1.tnl.test") + Name("admin.tnl.test") + U32(7) + U32(3600) + U32(600) + U32(86400) + U32(60),
         "ns1.tnl.test,admin.tnl.test,7,3600,600,86400,60"},
        {7, Name("mb.tnl.test"), "mb.tnl.test"},
        {8, Name("mg.tnl.test"), "mg.tnl.test"},
        {9, Name("mr.tnl.test"), "mr.tnl.test"},
        {11, QByteArray("\x0A\xC8\x00\x0A\x06\x40\x00\x00\x01", 9), "10.200.0.10,6,1,31"},
        {12, kAtQuestion, "peer.tnl.test"},
        // A dot or backslash inside a label is escaped, so the labels stay apart.
        {12, Str("a.b") + Str("c\\de") + QByteArray(1, '\0'), "a\\.b.c\\\\de"},
        {13, Str("x86") + Str("Linux"), "x86,Linux"},
        {14, Name("rmail.tnl.test") + Name("email.tnl.test"), "rmail.tnl.test,email.tnl.test"},
        {15, U16(10) + QByteArray("\x04mail\xC0\x11", 7), "10,mail.tnl.test"},
        {16, Str("first text") + Str("second"), "first textsecond"},
        {16, Str(""), ""},
        {33, U16(1) + U16(2) + U16(5060) + Name("sip.tnl.test"), "1,2,5060,sip.tnl.test"},
        {99, QByteArray("\x01\xAB", 2), "01AB"},
    };
    for (const auto& c : kCases) {
        const TDNSMessage m = DecodeDNSMessage(Response({{kAtQuestion, c.type, c.data}}));
        // Asserted rather than expected, since the lines below index the first answer.
        ASSERT_EQ(m.Answers.size(), 1) << c.type;
        EXPECT_EQ(m.Answers[0].Text, QLatin1String(c.text)) << c.type;
        EXPECT_EQ(m.Answers[0].Name, QStringLiteral("peer.tnl.test")) << c.type;
        EXPECT_EQ(m.Answers[0].TTL, 300u);
    }
}

TEST(DNSAnswers, AllRecordsGivesEveryAnswerAndATypeOnlyItsOwn)
{
    const TDNSMessage m = DecodeDNSMessage(Response({
        {kAtQuestion, 1, QByteArray("\x0A\xC8\x00\x0A", 4)},
        {kAtQuestion, 16, Str("hello")},
        {kAtQuestion, 1, QByteArray("\x0A\xC8\x00\x0B", 4)},
        {kAtQuestion, 13, Str("x86") + Str("Linux")},
    }));
    // Answers keep their order in the message, also when filtered by type; a type with no answers
    // gives an empty list.
    EXPECT_EQ(DNSAnswerLines(m, kDNSTypeAll), (QStringList{"10.200.0.10", "hello", "10.200.0.11", "x86,Linux"}));
    EXPECT_EQ(DNSAnswerLines(m, 1), (QStringList{"10.200.0.10", "10.200.0.11"}));
    EXPECT_EQ(DNSAnswerLines(m, 15), QStringList());
    // An error code with no records is still a well-formed message, so it is returned in RCode and
    // does not raise.
    EXPECT_EQ(DecodeDNSMessage(Response({}, 3)).RCode, 3);
}

TEST(DNSAnswers, MalformedAnswersRaiseWithoutReadingPastTheirEnd)
{
    // A pointer to itself, and one that points forward.
    QByteArray selfPointer = Response({{kAtQuestion, 12, QByteArray("\xC0\x00", 2)}});
    // The record data is the last thing in the message, so its offset is the size minus 2: here 45
    // - 2 = 43, making the pointer C0 2B. A decoder that followed it without a limit would loop
    // forever.
    const qsizetype self = selfPointer.size() - 2;
    selfPointer[self] = static_cast<char>(0xC0 | (self >> 8));
    selfPointer[self + 1] = static_cast<char>(self & 0xFF);
    QByteArray forward = Response({{QByteArray("\xC0\xFF", 2), 1, QByteArray(4, '\0')}});

    // Five labels of 64 bytes with their length bytes, plus the final zero, make 321 bytes; each
    // label is legal by itself and just the total is too long.
    QByteArray longName;
    for (int i = 0; i < 5; ++i)
        longName += '\x3F' + QByteArray(63, 'a');
    longName += '\0';

    // Every entry breaks one rule. For instance, left(16) keeps the 12-byte header and "pee" of
    // the first label, and the extra 'x' leaves a byte unread after a complete name.
    const struct {
        const char* what;
        QByteArray bytes;
    } kCases[] = {
        {"empty", QByteArray()},
        {"header cut short", Response({}).left(11)},
        {"question cut inside its name", Response({}).left(16)},
        {"answer count above the records", Response({}).replace(6, 2, U16(1))},
        {"record data length past the end", Response({{kAtQuestion, 1, QByteArray(4, '\0')}}).chopped(1)},
        {"A record of 5 bytes", Response({{kAtQuestion, 1, QByteArray(5, '\0')}})},
        {"AAAA record of 4 bytes", Response({{kAtQuestion, 28, QByteArray(4, '\0')}})},
        {"pointer to itself", selfPointer},
        {"pointer forward", forward},
        {"label type 01", Response({{QByteArray("\x40\x00", 2), 1, QByteArray(4, '\0')}})},
        {"label past the end", Response({}).replace(6, 2, U16(1))
                                   + QByteArray("\x3F"
                                                "abc",
                                                4)},
        {"name longer than 255 bytes", Response({{longName, 1, QByteArray(4, '\0')}})},
        {"name in the data runs past its length", Response({{kAtQuestion, 12, QByteArray("\x04peer", 5)}})},
        {"data longer than its fields", Response({{kAtQuestion, 12, kAtQuestion + QByteArray(1, 'x')}})},
        {"character-string past its record", Response({{kAtQuestion, 16, QByteArray("\x09short", 6)}})},
        {"MX without its name", Response({{kAtQuestion, 15, U16(10)}})},
        {"SOA cut inside its numbers", Response({{kAtQuestion, 6, kAtQuestion + kAtQuestion + U32(1)}})},
        {"WKS without its protocol", Response({{kAtQuestion, 11, QByteArray(4, '\0')}})},
    };
    for (const auto& c : kCases)
        EXPECT_TRUE(MalformedMessage(c.bytes).startsWith(QLatin1String("Malformed DNS answer: "))) << c.what;
}

// Random damage to well-formed answers: every result is a decoded message or the decoder's own error, never
// a crash or a read outside the buffer (the sanitizer builds catch those). Bounded and repeatable.
TEST(DNSAnswers, DamagedAnswersDecodeOrRaise)
{
    const QList<QByteArray> seeds = {
        Response({{kAtQuestion, 1, QByteArray("\x0A\xC8\x00\x0A", 4)}, {kAtQuestion, 16, Str("txt")}}),
        Response({{kAtQuestion, 6, Name("ns1.tnl.test") + kAtQuestion + U32(1) + U32(2) + U32(3) + U32(4) + U32(5)}}),
        Response(
            {{kAtQuestion, 15, U16(10) + QByteArray("\x04mail\xC0\x11", 7)}, {kAtQuestion, 13, Str("a") + Str("b")}}),
        Response({{kAtQuestion, 11, QByteArray("\x0A\xC8\x00\x0A\x06\xFF", 6)}, {kAtQuestion, 12, kAtQuestion}}),
    };
    // The fixed seed and plain modulo, instead of a library distribution whose results vary
    // between implementations, repeat the same damage on every platform.
    std::mt19937 random(20261217);
    int decoded = 0;
    int rejected = 0;
    for (int round = 0; round < 40000; ++round) {
        QByteArray bytes = seeds[round % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        // Truncation can empty the buffer, and the modulo below would then divide by zero.
        for (int e = 0; e < edits && !bytes.isEmpty(); ++e) {
            const auto at = static_cast<qsizetype>(random() % static_cast<uint32_t>(bytes.size()));
            switch (random() % 4) {
            case 0:
                bytes[at] = static_cast<char>(random());
                break;
            case 1:
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
                break;
            case 2:
                bytes.truncate(at);
                break;
            default:
                bytes.insert(at, static_cast<char>(random()));
                break;
            }
        }
        try {
            const TDNSMessage m = DecodeDNSMessage(bytes);
            for (const TDNSRecord& r : m.Answers)
                ASSERT_LE(r.Name.size(), 255);
            ++decoded;
        } catch (const ETarnelError& e) {
            ASSERT_TRUE(e.message().startsWith(QLatin1String("Malformed DNS answer: ")));
            ++rejected;
        }
    }
    // Both outcomes must occur, or the loop would have exercised just one side of the decoder.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(rejected, 0);
}

TEST(DNSAnswers, ReverseLookupNames)
{
    EXPECT_EQ(ReverseLookupName(QStringLiteral("10.200.0.10")), QStringLiteral("10.0.200.10.in-addr.arpa"));
    // Leading zeros are read as decimal, not octal: 010 is 10, not 8.
    EXPECT_EQ(ReverseLookupName(QStringLiteral("010.200.000.010")), QStringLiteral("10.0.200.10.in-addr.arpa"));
    // IPv6 is expanded to all 32 hex digits, which are then reversed one by one, so the final 0010
    // comes first as 0.1.0.0.
    EXPECT_EQ(ReverseLookupName(QStringLiteral("fd54:6e6c:7072::10")),
              QStringLiteral("0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.7.0.7.c.6.e.6.4.5.d.f.ip6.arpa"));
    // Text that is not an address gives an empty name instead of an error.
    EXPECT_EQ(ReverseLookupName(QStringLiteral("peer.tnl.test")), QString());
}
