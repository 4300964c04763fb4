/*
 * Checks subnet arithmetic against tables of fixed answers: network and host addresses, masks,
 * host counts, error texts, binary digit strings, ordering and range walks. The table tests call
 * the functions for a row and compare the text that comes back, in short form when the flag is
 * false and in full width when it is true. Errors become text through ErrorOf, so they fit in a
 * table as well. The range tests also depend on call order: SetRange must succeed before First and
 * Next work, and Next advances before Current is read again.
 */
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarnel;

namespace {

// Gives back the message of a thrown Exception, or a null string when the call returns normally. A
// row whose call raises nothing therefore fails against its non-empty message, and an exception of
// another type escapes and fails the test.
template <typename F> QString ErrorOf(F&& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

}  // namespace

TEST(SubnetArithmetic, NetworkFirstAndLastHosts)
{
    const struct {
        const char* address;
        int cidr;
        const char* network;
        const char* first;
        const char* last;
        const char* count;
    } kCases[] = {
        {"192.168.1.77", 26, "192.168.1.64", "192.168.1.65", "192.168.1.126", "62"},
        {"192.168.1.77", 24, "192.168.1.0", "192.168.1.1", "192.168.1.254", "254"},
        {"10.0.0.5", 30, "10.0.0.4", "10.0.0.5", "10.0.0.6", "2"},
        {"10.0.0.5", 31, "10.0.0.4", "10.0.0.4", "10.0.0.5", "2"},
        {"10.0.0.5", 32, "10.0.0.5", "10.0.0.5", "10.0.0.5", "1"},
        {"10.0.0.5", 0, "0.0.0.0", "0.0.0.1", "255.255.255.254", "4294967294"},
        {"255.255.255.255", 24, "255.255.255.0", "255.255.255.1", "255.255.255.254", "254"},
        {"255.255.255.255", 31, "255.255.255.254", "255.255.255.254", "255.255.255.255", "2"},
        {"255.255.255.255", 32, "255.255.255.255", "255.255.255.255", "255.255.255.255", "1"},
        {"2001:db8::77", 64, "2001:DB8::", "2001:DB8::", "2001:DB8::FFFF:FFFF:FFFF:FFFF", "18446744073709551616"},
        {"2001:db8::77", 127, "2001:DB8::76", "2001:DB8::76", "2001:DB8::77", "2"},
        {"2001:db8::77", 128, "2001:DB8::77", "2001:DB8::77", "2001:DB8::77", "0"},
        {"2001:db8::77", 0, "::", "::", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF",
         "340282366920938463463374607431768211455"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 120, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FF00",
         "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FF00", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "256"},
    };
    for (const auto& c : kCases) {
        const QString a = QString::fromLatin1(c.address);
        // The version comes from the address itself because GetHostCountText receives just the
        // prefix length and has to be told the family.
        const TIPVersion v = GetIPVersion(a);
        EXPECT_EQ(GetNetworkAddress(a, c.cidr, false), QLatin1String(c.network)) << c.address << "/" << c.cidr;
        EXPECT_EQ(GetFirstHostAddress(a, c.cidr, false), QLatin1String(c.first)) << c.address << "/" << c.cidr;
        EXPECT_EQ(GetLastHostAddress(a, c.cidr, false), QLatin1String(c.last)) << c.address << "/" << c.cidr;
        EXPECT_EQ(GetNetworkAddress(a, c.cidr, true), ExpandIPAddress(QLatin1String(c.network), true));
        EXPECT_EQ(GetFirstHostAddress(a, c.cidr, true), ExpandIPAddress(QLatin1String(c.first), true));
        EXPECT_EQ(GetLastHostAddress(a, c.cidr, true), ExpandIPAddress(QLatin1String(c.last), true));
        EXPECT_EQ(GetHostCountText(c.cidr, v), QLatin1String(c.count)) << c.address << "/" << c.cidr;
    }
}

TEST(SubnetArithmetic, MasksAndCounts)
{
    EXPECT_EQ(CIDRToSubnetMask(24, avIPv4, false), QStringLiteral("255.255.255.0"));
    // The flag pads the octets of an IPv4 mask, so the last 0 becomes 000.
    EXPECT_EQ(CIDRToSubnetMask(24, avIPv4, true), QStringLiteral("255.255.255.000"));
    EXPECT_EQ(CIDRToSubnetMask(0, avIPv4, false), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(CIDRToSubnetMask(32, avIPv4, false), QStringLiteral("255.255.255.255"));
    EXPECT_EQ(CIDRToSubnetMask(30, avIPv4, false), QStringLiteral("255.255.255.252"));
    // IPv6 masks are written in full with the flag either way. At /127 the last group has 15 of
    // its 16 bits set, which gives FFFE.
    for (bool expanded : {false, true}) {
        EXPECT_EQ(CIDRToSubnetMask(64, avIPv6, expanded), QStringLiteral("FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000"));
        EXPECT_EQ(CIDRToSubnetMask(0, avIPv6, expanded), QStringLiteral("0000:0000:0000:0000:0000:0000:0000:0000"));
        EXPECT_EQ(CIDRToSubnetMask(127, avIPv6, expanded), QStringLiteral("FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFE"));
    }
    // Without an address family the mask is an empty text and no error is raised.
    EXPECT_EQ(CIDRToBinaryMask(24, avNone), QString());
    // The lookup index is the prefix length itself, so entry 0 exists and entry 24 is /24. Masks
    // are stored in full width; IPv6 entry 4 has its top four bits set, hence F000.
    EXPECT_EQ(IPv4MaskLookup()[24].Mask, QStringLiteral("255.255.255.000"));
    EXPECT_EQ(IPv6MaskLookup()[4].Mask, QStringLiteral("F000:0000:0000:0000:0000:0000:0000:0000"));

    // Counts depend on prefix and family alone. IPv4 /1 gives 2^31 - 2 = 2147483646, and IPv6 /64
    // gives 2^64 with nothing taken off. The IPv6 ends have values of their own, so 2^(128 - cidr)
    // does not cover them.
    const struct {
        int cidr;
        TIPVersion version;
        const char* count;
    } kCounts[] = {
        {0, avIPv4, "4294967294"},
        {1, avIPv4, "2147483646"},
        {24, avIPv4, "254"},
        {30, avIPv4, "2"},
        {31, avIPv4, "2"},
        {32, avIPv4, "1"},
        {0, avIPv6, "340282366920938463463374607431768211455"},
        {1, avIPv6, "170141183460469231731687303715884105728"},
        {64, avIPv6, "18446744073709551616"},
        {127, avIPv6, "2"},
        {128, avIPv6, "0"},
        {24, avNone, ""},
    };
    for (const auto& c : kCounts)
        EXPECT_EQ(GetHostCountText(c.cidr, c.version), QLatin1String(c.count)) << c.cidr;
    // The numeric form covers counts up to the signed 32-bit range: 2147483646 still fits, but the
    // 4294967294 of IPv4 /0 and the 2^64 of IPv6 /64 do not, and they raise EConvertError instead
    // of wrapping.
    EXPECT_EQ(GetHostCount(1, avIPv4), 2147483646);
    EXPECT_EQ(GetHostCount(24, avIPv4), 254);
    EXPECT_THROW(GetHostCount(0, avIPv4), EConvertError);
    EXPECT_THROW(GetHostCount(64, avIPv6), EConvertError);
}

TEST(SubnetArithmetic, ErrorMessages)
{
    // The lambdas have different types, so std::function lets them share one table. Messages are
    // compared character by character and quote the input as given, which is why an empty text
    // leaves a message that starts with a blank or with "/0".
    const struct {
        std::function<void()> call;
        const char* message;
    } kCases[] = {
        {[] { CheckCIDR(33, avIPv4); }, "33 is not a valid IPv4 CIDR value"},
        {[] { CheckCIDR(129, avIPv6); }, "129 is not a valid IPv6 CIDR value"},
        {[] { GetNetworkAddress(QStringLiteral("10.0.0.1"), 33, false); }, "33 is not a valid IPv4 CIDR value"},
        {[] { GetNetworkAddress(QStringLiteral("host"), 24, false); }, "host/24 is an invalid IP Address"},
        {[] { GetFirstHostAddress(QStringLiteral("1.2.3"), 8, true); }, "1.2.3/8 is an invalid IP Address"},
        {[] { GetLastHostAddress(QString(), 0, true); }, "/0 is an invalid IP Address"},
        {[] { CheckBinaryString(QStringLiteral("012")); }, "012 is not a valid binary number"},
        {[] { CheckBinaryString(QString()); }, " is not a valid binary number"},
        {[] { CheckHexString(QStringLiteral("0G")); }, "0G is not a valid hex number"},
        {[] { HexDigitValue(QLatin1Char('x')); }, "x is not a valid hex number"},
        {[] { HexToBinary(QStringLiteral("1z")); }, "1z is not a valid hex number"},
        {[] { BinaryNibbleToHex(QStringLiteral("101")); }, "A Binary Nibble must be 4 characters long"},
        {[] { BinaryToIPv4(QString(31, QLatin1Char('1'))); }, "Invalid IPv4 Binary String"},
        {[] { BinaryToIPv6(QString(127, QLatin1Char('1'))); }, "IPv6 Addresses must be 128 bit long"},
        {[] { BinaryToIPAddress(QStringLiteral("1010"), false); }, "1010 is not a valid binary IP Address"},
        {[] { IPv4ToBinary(QStringLiteral("1.2.3.256")); }, "1.2.3.256 is not a valid IPv4 address"},
        {[] { IPv6ToBinary(QStringLiteral("1:2")); }, "1:2 is not a valid IPv6 address"},
        {[] { IPLessOrEqual(QStringLiteral("10.0.0.1"), QStringLiteral("::1")); }, "Invalid comparison varaiables."},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ErrorOf(c.call), QLatin1String(c.message));
}

TEST(SubnetArithmetic, BinaryDigitRoutines)
{
    // The last argument decides what happens to the carry: 11 + 1 grows to 100 when it is false
    // and is cut back to the two digits 00 when it is true.
    EXPECT_EQ(BinaryAdd(QStringLiteral("11"), QStringLiteral("1"), false), QStringLiteral("100"));
    EXPECT_EQ(BinaryAdd(QStringLiteral("11"), QStringLiteral("1"), true), QStringLiteral("00"));
    EXPECT_EQ(BinaryAddFixedWidth(QStringLiteral("0101"), QStringLiteral("0011")), QStringLiteral("1000"));
    // The result keeps the width of the left operand, so 1000 - 1 is 0111 with its leading zero.
    EXPECT_EQ(BinarySubtract(QStringLiteral("1000"), QStringLiteral("1")), QStringLiteral("0111"));
    EXPECT_EQ(BinarySubtract(QStringLiteral("0000"), QStringLiteral("1")), QStringLiteral("1111"));  // wraps
    EXPECT_EQ(IncBinary(QStringLiteral("1111")), QStringLiteral("0000"));
    EXPECT_EQ(DecBinary(QStringLiteral("0100")), QStringLiteral("0011"));
    // The shorter operand is padded on the left, so this is 1101 and 0011, giving 0001.
    EXPECT_EQ(BinaryAnd(QStringLiteral("1101"), QStringLiteral("11")), QStringLiteral("0001"));
    EXPECT_EQ(InvertBinary(QStringLiteral("1100")), QStringLiteral("0011"));
    // Six digits do not fill two nibbles; padded to 0011 1110 they read as 3E.
    EXPECT_EQ(BinaryToHex(QStringLiteral("111110")), QStringLiteral("3E"));
    EXPECT_EQ(HexToBinary(QStringLiteral("aF")), QStringLiteral("10101111"));
    EXPECT_EQ(BinaryToInteger(QStringLiteral("11111111")), 255u);
    // The two tests differ on empty text: it passes as hexadecimal but not as binary, which
    // matches the CheckBinaryString error for an empty string.
    EXPECT_TRUE(IsHexString(QString()));
    EXPECT_FALSE(IsBinaryString(QString()));
    EXPECT_EQ(IPv4ToBinary(QStringLiteral("128.0.0.255")), QStringLiteral("10000000000000000000000011111111"));
    // Stepping past either end of the 32-bit space wraps around without an error, so a walk has to
    // test for its last address before it increments.
    EXPECT_EQ(IncIPv4(QStringLiteral("255.255.255.255")), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(DecIPv4(QStringLiteral("0.0.0.0")), QStringLiteral("255.255.255.255"));
    // With /32 no host bits are left to set, so the address returns unchanged in value. Its
    // leading zero is dropped and 010 is read as decimal ten, not as octal.
    EXPECT_EQ(IPv4BroadcastAddress(QStringLiteral("010.1.2.3"), 32), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(IPv4BroadcastAddress(QStringLiteral("10.1.2.3"), 8), QStringLiteral("10.255.255.255"));
}

TEST(SubnetArithmetic, Ordering)
{
    // Addresses compare by value; as plain text "9" would sort after "10".
    EXPECT_TRUE(IPLessOrEqual(QStringLiteral("9.0.0.1"), QStringLiteral("10.0.0.1")));
    EXPECT_FALSE(IPLessOrEqual(QStringLiteral("10.0.0.1"), QStringLiteral("9.0.0.1")));
    // Both spellings name the same address, so the "or equal" half of the test has to hold.
    EXPECT_TRUE(IPLessOrEqual(QStringLiteral("10.0.0.1"), QStringLiteral("010.000.000.001")));
    EXPECT_TRUE(IPLessOrEqual(QStringLiteral("::ff"), QStringLiteral("::1:0")));
    // Padded to equal width these are 0011 and 0100, that is 3 and 4.
    EXPECT_TRUE(IPLessOrEqual(QStringLiteral("11"), QStringLiteral("0100")));  // binary texts, padded
    EXPECT_FALSE(IPLessOrEqual(QStringLiteral("F"), QStringLiteral("0E")));    // hexadecimal texts
}

TEST(SubnetArithmetic, RangeWalks)
{
    const struct {
        const char* address;
        int cidr;
        QStringList walk;
    } kCases[] = {
        {"10.0.0.0", 30, {"010.000.000.001", "010.000.000.002"}},
        {"10.0.0.9", 31, {"010.000.000.008", "010.000.000.009"}},
        {"10.0.0.9", 32, {"010.000.000.009"}},
        {"255.255.255.255", 31, {"255.255.255.254", "255.255.255.255"}},
        {"255.255.255.255", 32, {"255.255.255.255"}},
        {"255.255.255.250",
         29,
         {"255.255.255.249", "255.255.255.250", "255.255.255.251", "255.255.255.252", "255.255.255.253",
          "255.255.255.254"}},
        {"2001:db8::5",
         126,
         {"2001:0DB8:0000:0000:0000:0000:0000:0004", "2001:0DB8:0000:0000:0000:0000:0000:0005",
          "2001:0DB8:0000:0000:0000:0000:0000:0006", "2001:0DB8:0000:0000:0000:0000:0000:0007"}},
        {"2001:db8::5", 128, {"2001:0DB8:0000:0000:0000:0000:0000:0005"}},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         127,
         {"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFE", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"}},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128, {"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"}},
    };
    for (const auto& c : kCases) {
        TIPRange range;
        range.SetRange(QLatin1String(c.address), c.cidr);
        range.First();
        // Current is read before the loop because Next moves first; starting with Next would lose
        // the first address.
        QStringList walk{range.Current()};
        while (range.Next())
            walk << range.Current();
        EXPECT_EQ(walk, c.walk) << c.address << "/" << c.cidr;
        EXPECT_EQ(range.Current(), c.walk.back()) << "Current stays on the last address";
        // A finished range stays finished: another Next returns false again and does not restart
        // the walk.
        EXPECT_FALSE(range.Next());
        EXPECT_EQ(range.FirstAddress(), c.walk.front());
        EXPECT_EQ(range.LastAddress(), c.walk.back());
        EXPECT_EQ(range.CIDR(), c.cidr);
    }

    TIPRange range;
    range.SetRange(QStringLiteral("10.0.0.0"), 30);
    EXPECT_EQ(range.HostCount(), QStringLiteral("2"));
    EXPECT_EQ(range.Version(), avIPv4);
}

TEST(SubnetArithmetic, RangeBeforeSetRangeOrAfterABadOne)
{
    TIPRange range;
    EXPECT_EQ(range.Version(), avNone);
    // A range that was never set has no version, and both First and Next raise an error instead of
    // returning an empty result.
    EXPECT_EQ(ErrorOf([&] { range.First(); }), QStringLiteral("Invalid IP Address/Subnet Mask combination."));
    EXPECT_EQ(ErrorOf([&] { range.Next(); }), QStringLiteral("Invalid IP Address/Subnet Mask combination."));

    // First is not called here, yet Current later gives the first host, so a successful SetRange
    // already places the range there.
    range.SetRange(QStringLiteral("10.0.0.0"), 30);
    EXPECT_EQ(ErrorOf([&] { range.SetRange(QStringLiteral("no address"), 24); }),
              QStringLiteral("no address/24 is an invalid IP Address"));
    // After a failed SetRange the version is cleared but Current still holds the address of the
    // earlier range. Callers must therefore go by the exception or the version, not by Current.
    EXPECT_EQ(range.Version(), avNone);
    EXPECT_EQ(range.Current(), QStringLiteral("010.000.000.001"));
    EXPECT_THROW(range.Next(), ETarnelError);

    // IPRange returns a reference to one shared object, so a range set through one caller is seen
    // by the next.
    TIPRange& shared = IPRange();
    EXPECT_EQ(&shared, &IPRange());
}
