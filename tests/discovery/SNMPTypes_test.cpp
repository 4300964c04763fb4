/*
 * Checks the text helpers of the SNMP code with literal input: names to ordinals and back, answers
 * formatted by their value type, and dotted object identifiers taken apart. No agent, registry or
 * network takes part. Unknown names raise an error or fall back to a default, depending on the
 * converter. Formatting prefers to keep what it was given, so a tick count it cannot read comes
 * back as text instead of failing.
 */
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.SNMP.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

using test::ErrorOf;

} // namespace

TEST(SNMPNames, DisplayNamesConvertBackIgnoringCase)
{
    EXPECT_EQ(StrToSNMPVersion(QStringLiteral("snmp v2c")), snmpV2c);
    EXPECT_EQ(StrToSNMPVersion(QStringLiteral("SNMP V3")), snmpV3);
    // Near matches are refused: the text has to be a whole display name apart from case, and the
    // message repeats it as given.
    EXPECT_EQ(ErrorOf([] { StrToSNMPVersion(QStringLiteral("SNMPv2")); }),
              QStringLiteral("Unknown SNMP Version (SNMPv2)"));
    EXPECT_EQ(StrToSNMPRangeType(QStringLiteral("ipv6range")), rtIPV6Range);
    EXPECT_EQ(ErrorOf([] { StrToSNMPRangeType(QStringLiteral("Subnet")); }),
              QStringLiteral("Unknown Range Type (Subnet)"));
    // The security level never raises: anything unknown is "None".
    EXPECT_EQ(StrToSNMPAuthEncType(QStringLiteral("Auth")), snmpAuthNone);
    EXPECT_EQ(StrToSNMPAuthEncType(QStringLiteral("authenticationencryption")), snmpAuthEnc);

    // Every display name goes round, and an ordinal outside its table names the default.
    for (size_t i = 0; i < SNMPVersionNames.size(); ++i)
        EXPECT_EQ(StrToSNMPVersion(SNMPVersionName(uint8_t(i))), i);
    // The ordinal goes to its name and back. Two entries that differed only in case would break
    // this, because the search ignores case.
    for (size_t i = 0; i < SNMPRangeTypeNames.size(); ++i)
        EXPECT_EQ(StrToSNMPRangeType(SNMPRangeTypeName(uint8_t(i))), i);
    // An ordinal past the table gives the name of entry 0, so callers get a usable name and no
    // error.
    EXPECT_EQ(SNMPVersionName(7), QStringLiteral("SNMP V1"));
    EXPECT_EQ(SNMPRangeTypeName(200), QStringLiteral("ExactMatch"));

    // These are the version numbers carried in an SNMP message, not the ordinals: version 3 is
    // sent as 3, and 2 does not occur. An unknown ordinal is treated as version 1.
    EXPECT_EQ(GetSNMPProtocolVersion(snmpV1), 0);
    EXPECT_EQ(GetSNMPProtocolVersion(snmpV2c), 1);
    EXPECT_EQ(GetSNMPProtocolVersion(snmpV3), 3);
    EXPECT_EQ(GetSNMPProtocolVersion(9), 0);
    // The table holds this spelling, so code that compares against it needs the same letters.
    EXPECT_EQ(QString::fromLatin1(MibValueTypeNames[mvtGauge]), QStringLiteral("Guage"));
}

TEST(SNMPFormat, ValuesByTheirType)
{
    // Carries raw octets in a string, one character for each byte, which lets the formatter
    // recover them as hexadecimal pairs. The dotted form of an address is handled differently: its
    // decimal numbers stay and only the dots become colons.
    const QString sixOctets = FromWindows1252(QByteArray::fromHex("000C29AB01FF"));
    // Ticks are hundredths of a second. 123456789 is 1234567 seconds and 89 ticks: 14 days take
    // 1209600 seconds, and the remaining 24967 are 6h 56m 7s. The figure before "ms" is the
    // leftover tick count, 0 to 99. The text -1 is read as the 32-bit pattern of 4294967295, while
    // 4294967296 no longer fits and is returned unchanged.
    const struct {
        QString value;
        // A plain int, so that 99, a number outside the table of types, can be passed too; such a
        // value is just trimmed.
        int type;
        QString expected;
    } kCases[] = {
        {QStringLiteral("anything"), mvtNull, QStringLiteral("<null>")},
        {QStringLiteral(" 42"), mvtInteger32, QStringLiteral(" 42")}, // not trimmed
        {QStringLiteral("  router one \t"), mvtString, QStringLiteral("router one")},
        {QStringLiteral("0.0"), mvtOID, QStringLiteral("<null>")},
        {QStringLiteral("1.3.6.1.4.1.8072.3.2.10"), mvtOID, QStringLiteral("1.3.6.1.4.1.8072.3.2.10")},
        {QStringLiteral(" 10.0.0.1 "), mvtIPAddress, QStringLiteral("10.0.0.1")},
        {QStringLiteral("0"), mvtTimeTicks, QStringLiteral("0 days, 0h 0m 0s 0ms")},
        {QStringLiteral("8640000"), mvtTimeTicks, QStringLiteral("1 day, 0h 0m 0s 0ms")},
        {QStringLiteral("123456789"), mvtTimeTicks, QStringLiteral("14 days, 6h 56m 7s 89ms")},
        // Past the signed 32-bit range (248 days) and at the top of the counter.
        {QStringLiteral("2147483648"), mvtTimeTicks, QStringLiteral("248 days, 13h 13m 56s 48ms")},
        {QStringLiteral("4294967295"), mvtTimeTicks, QStringLiteral("497 days, 2h 27m 52s 95ms")},
        {QStringLiteral("-1"), mvtTimeTicks, QStringLiteral("497 days, 2h 27m 52s 95ms")},
        {QStringLiteral("4294967296"), mvtTimeTicks, QStringLiteral("4294967296")},
        {QStringLiteral("up a while"), mvtTimeTicks, QStringLiteral("up a while")},
        {sixOctets, mvtMACAddress, QStringLiteral("00:0C:29:AB:01:FF")},
        {QStringLiteral("0.12.41.171.1.255"), mvtMACAddress, QStringLiteral("0:12:41:171:1:255")},
        {QString(), mvtMACAddress, QStringLiteral("(zero length)")},
        {QStringLiteral("\x01 opaque\n"), mvtOpaque, QStringLiteral("opaque")},
        {QStringLiteral(" 18446744073709551615 "), mvtUnsigned64, QStringLiteral("18446744073709551615")},
        {QStringLiteral(" out of table "), 99, QStringLiteral("out of table")},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(FormatSNMPValue(c.value, c.type), c.expected) << c.value.toStdString() << " type " << c.type;
}

TEST(SNMPFormat, EnumeratedIntegersAreNamedWhenNamesAreGiven)
{
    // Two names share the number 2; the first one in the list wins.
    const TSNMPEnumNames names = {{QStringLiteral("up"), 1}, {QStringLiteral("down"), 2}, {QStringLiteral("again"), 2}};
    EXPECT_EQ(FormatSNMPValue(QStringLiteral("2"), mvtInteger32, &names), QStringLiteral("down (2)"));
    EXPECT_EQ(FormatSNMPValue(QStringLiteral("7"), mvtInteger32, &names), QStringLiteral("7"));
    EXPECT_EQ(FormatSNMPValue(QStringLiteral("up"), mvtInteger32, &names), QStringLiteral("up"));
    // A leading blank or a $ keeps the text from being looked up as a number, so it comes back
    // untouched.
    EXPECT_EQ(FormatSNMPValue(QStringLiteral(" 2"), mvtInteger32, &names), QStringLiteral(" 2"));
    EXPECT_EQ(FormatSNMPValue(QStringLiteral("$2"), mvtInteger32, &names), QStringLiteral("$2"));
    EXPECT_EQ(FormatSNMPValue(QStringLiteral("1"), mvtInteger32), QStringLiteral("1"));
}

TEST(SNMPOID, NodeHelpers)
{
    // The last dot divides parent from last node. Without a dot the parent is empty and the whole
    // text is the last node; a trailing dot, as in "1.3.", gives "1.3" and an empty node.
    const struct {
        QString oid;
        QString parent;
        QString last;
        int dots;
    } kCases[] = {
        {QStringLiteral("1.3.6.1"), QStringLiteral("1.3.6"), QStringLiteral("1"), 3},
        {QStringLiteral("1.3.6.1.2.1.1.5.0"), QStringLiteral("1.3.6.1.2.1.1.5"), QStringLiteral("0"), 8},
        {QStringLiteral("iso"), QString(), QStringLiteral("iso"), 0},
        {QStringLiteral("1.3."), QStringLiteral("1.3"), QString(), 2},
        {QString(), QString(), QString(), 0},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(GetParentOID(c.oid), c.parent) << c.oid.toStdString();
        EXPECT_EQ(GetLastOIDNode(c.oid), c.last) << c.oid.toStdString();
        EXPECT_EQ(CountOIDDots(c.oid), c.dots) << c.oid.toStdString();
    }
    // Blanks are removed at line starts only. Blanks at line ends, the empty line and both kinds
    // of line break stay as they were.
    EXPECT_EQ(TrimLineStarts(QStringLiteral("  first\r\n   second  \n\n \tthird x")),
              QStringLiteral("first\r\nsecond  \n\nthird x"));
}
