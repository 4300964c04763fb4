/*
 * Checks how IP address texts are validated, expanded to full width and shortened, first with
 * tables of fixed cases and then with generated addresses. The random tests use inet_pton as a
 * second opinion: a text goes through both parsers, Groups writes the parsed IPv6 bytes in the
 * form ExpandIPv6 returns, and the two strings must be equal. Agreement is required in one
 * direction, for texts inet_pton accepts. The generators have fixed seeds, so a failing text turns
 * up again on the next run.
 */
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>

using namespace tarnel;

namespace {

// The message an ETarnelError carries, or "" when the call did not raise one.
template <typename F> QString ErrorOf(F&& call)
{
    // Catching ETarnelError alone lets an exception of another kind escape and fail the test,
    // where a wider catch could hide it behind a message.
    try {
        call();
    } catch (const ETarnelError& e) {
        return e.message();
    }
    return QString();
}

// Writes 16 bytes in network order as eight upper-case groups of four digits, with no compression.
// The first byte of a pair is the high one, so 0x0D and 0xB8 give 0DB8. This is the full-width
// form of the library, which allows plain string comparison.
QString Groups(const unsigned char bytes[16])
{
    QStringList groups;
    for (int g = 0; g < 8; ++g)
        groups << QStringLiteral("%1").arg(bytes[2 * g] << 8 | bytes[2 * g + 1], 4, 16, QLatin1Char('0')).toUpper();
    return groups.join(QLatin1Char(':'));
}

}  // namespace

TEST(IPAddressTexts, IPv4ValidationAndForms)
{
    // An octet is judged by its value, so extra leading zeros pass as long as the number is at
    // most 255 and the trimmed text is not too long. Blanks around the address are ignored, but a
    // blank or a sign inside it makes the text invalid.
    const struct {
        const char* text;
        bool valid;
        const char* expanded;
        const char* shortForm;
    } kCases[] = {
        {"1.2.3.4", true, "001.002.003.004", "1.2.3.4"},
        {"10.0.0.1", true, "010.000.000.001", "10.0.0.1"},
        {"01.002.3.4", true, "001.002.003.004", "1.2.3.4"},
        {"255.255.255.255", true, "255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", true, "000.000.000.000", "0.0.0.0"},
        {"  192.168.1.7\t", true, "192.168.001.007", "192.168.1.7"},
        {"010.000.000.001", true, "010.000.000.001", "10.0.0.1"},
        // An octet with more than three digits is expanded by its value, keeping the fixed width.
        {"0010.1.1.1", true, "010.001.001.001", "10.1.1.1"},
        {"0000255.1.1.1", true, "255.001.001.001", "255.1.1.1"},
        {"1.2.3", false, "", ""},
        {"1.2.3.4.5", false, "", ""},
        {"256.1.1.1", false, "", ""},
        {".1.2.3", false, "", ""},
        {"+1.2.3.4", false, "", ""},
        {"1.2.3.", false, "", ""},
        {"1..2.3", false, "", ""},
        {"1.2.3.4.", false, "", ""},
        {"1.2.3.-4", false, "", ""},
        {"1.2.3.a", false, "", ""},
        {"1.2.3. 4", false, "", ""},
        {"1.2.3.4444", false, "", ""},
        {"1000000000.1.1.1", false, "", ""},  // 16 characters
        {"", false, "", ""},
    };
    for (const auto& c : kCases) {
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(IsIPv4Address(text), c.valid) << c.text;
        // Invalid rows stop here because the conversions below would raise. The message quotes the
        // text after trimming, so the expected message is trimmed too.
        if (!c.valid) {
            EXPECT_EQ(ErrorOf([&] { ExpandIPv4(text); }),
                      QStringLiteral("%1 is not a valid IPv4 address").arg(text.trimmed()))
                << c.text;
            continue;
        }
        EXPECT_EQ(GetIPVersion(text), avIPv4) << c.text;
        EXPECT_EQ(GetIPVersionNumber(text), 4) << c.text;
        EXPECT_EQ(ExpandIPv4(text), QLatin1String(c.expanded)) << c.text;
        EXPECT_EQ(ExpandIPAddress(text, true), QLatin1String(c.expanded)) << c.text;
        // Full width is four octets of three digits plus three dots, 15 characters for whatever
        // valid input.
        EXPECT_EQ(ExpandIPAddress(text, true).size(), 15) << c.text;
        EXPECT_EQ(ShortenIPv4(text), QLatin1String(c.shortForm)) << c.text;
        EXPECT_EQ(ShortenIPAddress(text, true), QLatin1String(c.shortForm)) << c.text;
    }
}

TEST(IPAddressTexts, IPv6ValidationAndExpansion)
{
    // Missing groups are filled with zeros at the first double colon. In 1::2::3 three groups are
    // given, so five zero groups go after the 1 and the second double colon adds none. With eight
    // groups present, as in 1:2:3:4:5:6:7::8, the double colon stands for nothing.
    const struct {
        const char* text;
        const char* expanded;  // "" when invalid
    } kCases[] = {
        {"fe80::1", "FE80:0000:0000:0000:0000:0000:0000:0001"},
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"1::", "0001:0000:0000:0000:0000:0000:0000:0000"},
        {"1:::2", "0001:0000:0000:0000:0000:0000:0000:0002"},
        {"1::2::3", "0001:0000:0000:0000:0000:0000:0002:0003"},
        {"1:2:3:4:5:6:7::8", "0001:0002:0003:0004:0005:0006:0007:0008"},
        {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
        {" 2001:DB8::aBc \r\n", "2001:0DB8:0000:0000:0000:0000:0000:0ABC"},
        {"::ffff:1:2", "0000:0000:0000:0000:0000:FFFF:0001:0002"},
        {"1:2:3:4:5:6:7:8:9", ""},  // nine groups
        {"1:2:3:4:5:6:7", ""},      // seven groups, no double colon
        {"1:00001::", ""},          // a five-digit group
        {"12345::", ""},
        {":1:2:3:4:5:6:7", ""},  // single leading colon
        {"1:2:3:4:5:6:7:", ""},  // single trailing colon
        {":::", ""},             // three empty parts
        {"1::2::3::4", ""},
        {"::ffff:1.2.3.4", ""},  // dotted IPv4 tail
        {"g::1", ""},
        {":", ""},
        {"1", ""},
        {"", ""},
        {"1:2", ""},  // one colon
    };
    for (const auto& c : kCases) {
        const QString text = QString::fromLatin1(c.text);
        // Validity is read from the table itself: an empty expected text starts with the
        // terminating zero.
        const bool valid = *c.expanded != 0;
        // With false as its second argument ExpandIPv6 reports bad input by returning an empty
        // text, so one comparison serves valid and invalid rows.
        EXPECT_EQ(ExpandIPv6(text, false), QLatin1String(c.expanded)) << c.text;
        EXPECT_EQ(IsIPv6Address(text), valid) << c.text;
        if (valid) {
            EXPECT_EQ(GetIPVersion(text), avIPv6) << c.text;
            EXPECT_EQ(ExpandIPAddress(text, true), QLatin1String(c.expanded)) << c.text;
        } else {
            // With true the same input raises. The message shows the text trimmed and in upper
            // case, unlike the IPv4 message, which keeps the case.
            EXPECT_EQ(ErrorOf([&] { ExpandIPv6(text, true); }),
                      QStringLiteral("%1 is not a valid IPv6 address").arg(text.trimmed().toUpper()))
                << c.text;
        }
    }
}

TEST(IPAddressTexts, IPv6TestRefusesTextsOfFortyCharacters)
{
    const QString longForm = QStringLiteral("0001:0002:0003:0004:0005:0006:0007:00008");
    // ExpandIPv6 takes this 40-character text, eight groups of four digits with eight colons, and
    // returns the normal 39 characters.
    EXPECT_TRUE(ExpandIPv6(QStringLiteral("0001:0002:0003:0004:0005:0006:0007::0008"), false).size() == 39);
    // IsIPv6Address refuses the same text for its length, so the two functions can disagree on
    // input longer than 39 characters.
    EXPECT_FALSE(IsIPv6Address(QStringLiteral("0001:0002:0003:0004:0005:0006:0007::0008")));  // 40 characters
    EXPECT_FALSE(IsIPv6Address(longForm));
    EXPECT_TRUE(IsIPv6Address(QStringLiteral("0001:0002:0003:0004:0005:0006:0007:0008")));
}

TEST(IPAddressTexts, IPv6ShortFormChoosesTheRunAsTheOriginalDid)
{
    // One run of zero groups becomes the double colon, and the longest does not necessarily win.
    // In 0:0:0:1:0:0:1:0 the run of two replaces the earlier run of three, being one shorter,
    // while the last single zero stays as it is because a run at the end must be at least as long
    // as the one chosen.
    const struct {
        const char* text;
        const char* shortForm;
    } kCases[] = {
        {"fe80::1", "FE80::1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"1:0:0:2:0:3:4:5", "1:0:0:2::3:4:5"},  // a later run one shorter wins
        {"0:0:1:2:3:4:0:0", "0:0:1:2:3:4::"},   // an equal run at the end wins
        {"0:0:0:1:2:3:0:0", "::1:2:3:0:0"},     // a shorter run at the end does not
        {"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},  // a single zero group is compressed
        {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1::"},
        {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6::8"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"0:0:0:1:0:0:1:0", "0:0:0:1::1:0"},
        {"0001:00a0:0000:0000:0000:0000:0000:0000", "1:A0::"},
        {"2001:db8:0:0:1:0:0:1", "2001:DB8:0:0:1::1"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(CompressIPv6(QLatin1String(c.text)), QLatin1String(c.shortForm)) << c.text;
        EXPECT_EQ(ShortenIPAddress(QLatin1String(c.text), true), QLatin1String(c.shortForm)) << c.text;
    }
    // CompressIPv6 has no flag for quiet failure: it validates its input and raises on a bad text.
    EXPECT_EQ(ErrorOf([] { CompressIPv6(QStringLiteral("1:2")); }), QStringLiteral("1:2 is not a valid IPv6 address"));
}

TEST(IPAddressTexts, NonAddressesPassThroughUnlessAskedToRaise)
{
    // With the flag false a text that is no address comes back untouched, so host names and empty
    // fields can be passed through the same call. With it true, the same texts raise.
    for (const QString& text : {QStringLiteral("host.example"), QString(), QStringLiteral("AS 1234")}) {
        EXPECT_EQ(GetIPVersion(text), avNone);
        EXPECT_EQ(GetIPVersionNumber(text), 0);
        EXPECT_EQ(ExpandIPAddress(text, false), text);
        EXPECT_EQ(ShortenIPAddress(text, false), text);
        EXPECT_EQ(ErrorOf([&] { ExpandIPAddress(text, true); }),
                  QStringLiteral("%1 is an invalid IP Address").arg(text));
        EXPECT_EQ(ErrorOf([&] { ShortenIPAddress(text, true); }),
                  QStringLiteral("%1 is an invalid IP Address").arg(text));
    }
}

TEST(IPAddressTexts, FieldAndPaddingHelpers)
{
    // 256 is too large for an octet but is a valid hexadecimal group. 0255 fails as an octet here
    // although whole addresses may carry such zeros, so the helper is stricter than the address
    // parser. Signs and blanks fail in both columns.
    const struct {
        const char* text;
        bool octet;
        bool group;
    } kFields[] = {
        {"0", true, true},     {"255", true, true},     {"256", false, true}, {"1a", false, true},
        {"+1", false, false},  {" 1", false, false},    {"", false, false},   {"0255", false, true},
        {"fFfF", false, true}, {"12345", false, false}, {"g", false, false},
    };
    for (const auto& c : kFields) {
        EXPECT_EQ(IsIPv4Octet(QLatin1String(c.text)), c.octet) << c.text;
        EXPECT_EQ(IsIPv6Group(QLatin1String(c.text)), c.group) << c.text;
    }
    // Padding adds zeros up to the width and does not cut a text that is already longer.
    EXPECT_EQ(PadWithZeros(QStringLiteral("7"), 3), QStringLiteral("007"));
    EXPECT_EQ(PadWithZeros(QStringLiteral("12345"), 3), QStringLiteral("12345"));
    // The flag settles what is left of a text made of zeros: one 0 when false, nothing when true.
    EXPECT_EQ(StripLeadingZeros(QStringLiteral("000"), false), QStringLiteral("0"));
    EXPECT_EQ(StripLeadingZeros(QStringLiteral("000"), true), QString());
    EXPECT_EQ(StripLeadingZeros(QStringLiteral("0010"), false), QStringLiteral("10"));

    // One list serves as output for these calls, and the last check finds just the new parts in
    // it, so earlier contents do not pile up.
    QStringList parts;
    EXPECT_TRUE(SplitIPv4Octets(QStringLiteral("1.02.3.4"), parts));
    EXPECT_EQ(parts, QStringList({"1", "02", "3", "4"}));
    // The splitter does not trim, so the caller has to do that first.
    EXPECT_FALSE(SplitIPv4Octets(QStringLiteral(" 1.2.3.4"), parts));  // untrimmed
    // The gap in the middle yields an empty part, but the single colon at the end adds none, so
    // three parts are counted.
    EXPECT_EQ(SplitIPv6Groups(QStringLiteral("1::2:"), parts), 3);
    EXPECT_EQ(parts, QStringList({"1", "", "2"}));
}

// glibc's parser is the independent oracle: every text it reads as IPv6 we must read the same way
// (we accept a few more texts, such as two double colons, on purpose).
TEST(IPAddressTexts, IPv6ExpansionAgreesWithInetPton)
{
    std::mt19937_64 random(20261217);
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        unsigned char bytes[16];
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random() % 4 == 0 ? 0 : random());  // zero runs are common
        // Write it in a random allowed way: case, leading zeros kept or not, one run compressed or not.
        QStringList groups;
        for (int g = 0; g < 8; ++g) {
            const int value = bytes[2 * g] << 8 | bytes[2 * g + 1];
            QString group = QString::number(value, 16);
            if (random() % 2)
                group = group.rightJustified(int(random() % 5), QLatin1Char('0'));
            if (random() % 2)
                group = group.toUpper();
            groups << group;
        }
        QString text = groups.join(QLatin1Char(':'));
        int zeroStart = -1;
        for (int g = 0; g < 8; ++g)
            if (groups[g].toInt(nullptr, 16) == 0) {
                zeroStart = g;
                break;
            }
        // Two times out of three a text with a zero group is considered for compression; the rest
        // keep their zeros written out.
        if (zeroStart >= 0 && random() % 3) {
            int end = zeroStart;
            // The run may end early by chance, so the double colon can cover part of it. For
            // 1:0:0:0:5:6:7:8 with end at 3 the text is 1::0:5:6:7:8. If end does not move at all,
            // nothing is compressed.
            while (end < 8 && groups[end].toInt(nullptr, 16) == 0 && random() % 4)
                ++end;
            if (end > zeroStart)
                text = groups.mid(0, zeroStart).join(QLatin1Char(':')) + QLatin1String("::")
                       + groups.mid(end).join(QLatin1Char(':'));
        }

        unsigned char parsed[16];
        ASSERT_EQ(inet_pton(AF_INET6, text.toLatin1().constData(), parsed), 1) << text.toStdString();
        ASSERT_EQ(ExpandIPv6(text, false), Groups(parsed)) << text.toStdString();
        // Compares with the starting bytes as well, which shows that the random spelling did not
        // change the address. Without it, both parsers could agree on a text that tests something
        // else.
        ASSERT_EQ(Groups(parsed), Groups(bytes));
        // The short form reads back to the same address, by us and by glibc.
        const QString shortForm = CompressIPv6(text);
        ASSERT_EQ(ExpandIPv6(shortForm, true), Groups(bytes)) << shortForm.toStdString();
        ASSERT_EQ(inet_pton(AF_INET6, shortForm.toLatin1().constData(), parsed), 1) << shortForm.toStdString();
        ASSERT_EQ(Groups(parsed), Groups(bytes));
        ++compared;
    }
    EXPECT_EQ(compared, 20000);
}

TEST(IPAddressTexts, RandomTextsInetPtonAcceptsWeReadAlike)
{
    std::mt19937 random(42);
    // The colon is repeated so that random texts form addresses often enough. The index leaves out
    // the terminating zero that sizeof counts.
    const char alphabet[] = "0123456789abcdefABCDEF::::";
    int accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        QString text;
        const int length = 2 + int(random() % 20);
        for (int i = 0; i < length; ++i)
            text += QLatin1Char(alphabet[random() % (sizeof alphabet - 1)]);
        unsigned char parsed[16];
        // Texts inet_pton rejects are skipped and not expected to fail, because the library
        // accepts some of them.
        if (inet_pton(AF_INET6, text.toLatin1().constData(), parsed) != 1)
            continue;
        ++accepted;
        ASSERT_EQ(ExpandIPv6(text, false), Groups(parsed)) << text.toStdString();
        ASSERT_TRUE(IsIPv6Address(text)) << text.toStdString();
    }
    // Guards against an empty success: if hardly any text were accepted, the loop would have
    // compared nothing.
    EXPECT_GT(accepted, 100);

    const char digits[] = "0123456789....";
    accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        QString text;
        const int length = 7 + int(random() % 9);
        for (int i = 0; i < length; ++i)
            text += QLatin1Char(digits[random() % (sizeof digits - 1)]);
        in_addr parsed;
        if (inet_pton(AF_INET, text.toLatin1().constData(), &parsed) != 1)
            continue;
        ++accepted;
        // The address arrives in network byte order; after ntohl the first octet is the top byte,
        // so v >> 24 yields it on any machine.
        const uint32_t v = ntohl(parsed.s_addr);
        ASSERT_EQ(ExpandIPAddress(text, true), QStringLiteral("%1.%2.%3.%4")
                                                   .arg(v >> 24, 3, 10, QLatin1Char('0'))
                                                   .arg(v >> 16 & 255, 3, 10, QLatin1Char('0'))
                                                   .arg(v >> 8 & 255, 3, 10, QLatin1Char('0'))
                                                   .arg(v & 255, 3, 10, QLatin1Char('0')))
            << text.toStdString();
    }
    EXPECT_GT(accepted, 100);
}

TEST(IPAddressTexts, ExpandOfShortenIsIdentityOverRandomAddresses)
{
    std::mt19937_64 random(7);
    for (int round = 0; round < 20000; ++round) {
        unsigned char v6[16];
        for (auto& b : v6)
            b = static_cast<unsigned char>(random() % 3 == 0 ? 0 : random());
        const QString expanded6 = Groups(v6);
        // The round trip starts from the full-width form because that has one spelling per
        // address; starting from a short text could return a different but equal spelling.
        ASSERT_EQ(ExpandIPAddress(ShortenIPAddress(expanded6, true), true), expanded6) << expanded6.toStdString();

        const uint32_t v4 = static_cast<uint32_t>(random());
        const QString expanded4 = QStringLiteral("%1.%2.%3.%4")
                                      .arg(v4 >> 24, 3, 10, QLatin1Char('0'))
                                      .arg(v4 >> 16 & 255, 3, 10, QLatin1Char('0'))
                                      .arg(v4 >> 8 & 255, 3, 10, QLatin1Char('0'))
                                      .arg(v4 & 255, 3, 10, QLatin1Char('0'));
        const QString shortForm4 = ShortenIPAddress(expanded4, true);
        ASSERT_EQ(ExpandIPAddress(shortForm4, true), expanded4);
        in_addr parsed;
        ASSERT_EQ(inet_pton(AF_INET, shortForm4.toLatin1().constData(), &parsed), 1);
        // Checks the value through inet_pton too, since matching mistakes in shortening and
        // expanding would cancel out in the round trip.
        ASSERT_EQ(ntohl(parsed.s_addr), v4);
    }
}
