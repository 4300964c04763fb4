/*
 * Computes masks, subnet bounds and host walks on strings of '0' and '1', so that IPv4 and IPv6
 * share the same digit routines. An address is expanded, converted through hex digits to 32 or 128
 * binary digits, combined with a mask from the lookup tables and converted back. The length of a
 * binary text tells the versions apart on the way back, so each step has to preserve it. The
 * Get...Address functions choose the version from the address text, and TIPRange keeps their
 * expanded results so that Next can step and compare.
 */
#include "Tarnel.IP.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Strings.h"

namespace tarnel {

namespace {

QChar Bit(bool one)
{
    return QLatin1Char(one ? '1' : '0');
}

// Answers null instead of raising, and tests the range first because operator[] of std::array does
// not check its index.
const TMaskLookupRecord* MaskRow(int cidr, TIPVersion version)
{
    if (cidr < 0)
        return nullptr;
    if (version == avIPv4 && cidr <= 32)
        return &IPv4MaskLookup()[cidr];
    if (version == avIPv6 && cidr <= 128)
        return &IPv6MaskLookup()[cidr];
    return nullptr;
}

// Being noreturn, it lets the default branches of the address switches end without a return value.
[[noreturn]] void RaiseInvalidSubnet(const QString& address, int cidr)
{
    RaiseIPError(
        QStringLiteral("%1 is an invalid IP Address").arg(QStringLiteral("%1/%2").arg(address, QString::number(cidr))));
}

}  // namespace

bool IsBinaryString(const QString& text)
{
    // An empty text is refused here, while IsHexString accepts one.
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c != QLatin1Char('0') && c != QLatin1Char('1'))
            return false;
    return true;
}

void CheckBinaryString(const QString& text)
{
    if (!IsBinaryString(text))
        RaiseIPError(QStringLiteral("%1 is not a valid binary number").arg(text));
}

bool IsHexString(const QString& text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

void CheckHexString(const QString& text)
{
    if (!IsHexString(text))
        RaiseIPError(QStringLiteral("%1 is not a valid hex number").arg(text));
}

int HexDigitValue(QChar c)
{
    const int value = AsciiHexValue(c.unicode());
    if (value >= 0)
        return value;
    RaiseIPError(QStringLiteral("%1 is not a valid hex number").arg(c));
}

QString BinaryNibbleToHex(const QString& text)
{
    if (text.size() != 4)
        RaiseIPError(QStringLiteral("A Binary Nibble must be 4 characters long"));
    CheckBinaryString(text);
    int value = 0;
    // The leftmost digit weighs most: "1010" runs through 1, 2, 5 and 10, which selects 'A'.
    for (QChar c : text)
        value = value * 2 + (c == QLatin1Char('1'));
    return QString(QLatin1Char(HexNibbleLookup[value].Hex));
}

// The lookup goes by digit value, so letter case does not matter: "2f" and "2F" both give
// "00101111". An empty text gives an empty result.
TBinString HexToBinary(const QString& text)
{
    CheckHexString(text);
    QString result;
    result.reserve(text.size() * 4);
    for (QChar c : text)
        result += QLatin1String(HexNibbleLookup[HexDigitValue(c)].Binary);
    return result;
}

// The zeros go in front so that the value stays the same: "101101" has 2 digits over, gets 2 zeros
// and becomes "00101101", which BinaryToHex turns into "2D".
QString PadToNibbleBoundary(const QString& text)
{
    const qsizetype rest = text.size() % 4;
    return rest ? QString(4 - rest, QLatin1Char('0')) + text : text;
}

QString BinaryToHex(const QString& text)
{
    const QString padded = PadToNibbleBoundary(text);
    QString result;
    for (qsizetype i = 0; i < padded.size(); i += 4)
        result += BinaryNibbleToHex(padded.mid(i, 4));
    return result;
}

uint32_t BinaryToInteger(const QString& text)
{
    CheckBinaryString(text);
    // The result holds 32 bits, so the leading digits of a longer text are shifted out.
    // BinaryToIPv4 passes eight digits at a time.
    uint32_t value = 0;
    for (QChar c : text)
        value = (value << 1) | (c == QLatin1Char('1') ? 1u : 0u);
    return value;
}

// Expects digits that are already checked, since every character other than '1' comes out as '1'.
TBinString InvertBinary(const QString& text)
{
    QString result(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        result[i] = Bit(text[i] != QLatin1Char('1'));
    return result;
}

// The digit loops below index both texts with one counter and rely on the equal lengths set here.
void PadToSameLength(QString& a, QString& b)
{
    if (a.size() < b.size())
        a = PadWithZeros(a, int(b.size()));
    else if (b.size() < a.size())
        b = PadWithZeros(b, int(a.size()));
}

TBinString BinaryAnd(QString a, QString b)
{
    PadToSameLength(a, b);
    QString result(a.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < a.size(); ++i)
        result[i] = Bit(a[i] == QLatin1Char('1') && b[i] == QLatin1Char('1'));
    return result;
}

// Adds from the last digit to the first. "11" + "01" leaves "00" and a carry, giving "00" with
// keepWidth and "100" without it.
TBinString BinaryAdd(QString a, QString b, bool keepWidth)
{
    CheckBinaryString(a);
    CheckBinaryString(b);
    PadToSameLength(a, b);
    QString result(a.size(), Qt::Uninitialized);
    int carry = 0;
    for (qsizetype i = a.size() - 1; i >= 0; --i) {
        const int sum = (a[i] == QLatin1Char('1')) + (b[i] == QLatin1Char('1')) + carry;
        result[i] = Bit(sum % 2);
        carry = sum / 2;
    }
    // Dropping the carry makes the sum wrap: all ones plus 1 becomes all zeros of the same length.
    if (carry && !keepWidth)
        result.prepend(QLatin1Char('1'));
    return result;
}

TBinString BinaryAddFixedWidth(const QString& a, const QString& b)
{
    return BinaryAdd(a, b, true);
}

TBinString BinarySubtract(QString a, QString b)
{
    CheckBinaryString(a);
    CheckBinaryString(b);
    PadToSameLength(a, b);
    QString result(a.size(), Qt::Uninitialized);
    int borrow = 0;
    for (qsizetype i = a.size() - 1; i >= 0; --i) {
        // The difference lies between -2 and 1; adding 2 to a negative one yields the digit, and
        // the borrow moves left. "100" - "001" gives "011". A borrow out of the first digit is
        // dropped, so zero minus one becomes all ones.
        int diff = (a[i] == QLatin1Char('1')) - (b[i] == QLatin1Char('1')) - borrow;
        borrow = diff < 0;
        if (diff < 0)
            diff += 2;
        result[i] = Bit(diff);
    }
    return result;
}

TBinString IncBinary(const QString& a)
{
    // The width has to stay fixed because BinaryToIPv4 accepts exactly 32 digits.
    return BinaryAddFixedWidth(a, QStringLiteral("1"));
}

TBinString DecBinary(const QString& a)
{
    return BinarySubtract(a, QStringLiteral("1"));
}

TBinString ApplyBinaryMask(const QString& a, const QString& mask)
{
    return BinaryAnd(a, mask);
}

TBinString BinaryBroadcast(const QString& a, const QString& mask)
{
    return BinaryAddFixedWidth(BinaryAnd(a, mask), InvertBinary(mask));
}

TBinString IPv4ToBinary(const QString& address)
{
    if (!IsIPv4Address(address))
        RaiseIPError(QStringLiteral("%1 is not a valid IPv%2 address").arg(address, QStringLiteral("4")));
    const QStringList octets = ExpandIPv4(address).split(QLatin1Char('.'));
    QString result;
    result.reserve(32);
    // Octets are read as decimal even with leading zeros, and the two-digit hex width keeps the
    // total at 32: 10 becomes "0a", then "00001010".
    for (const QString& octet : octets)
        result += HexToBinary(QStringLiteral("%1").arg(octet.toInt(), 2, 16, QLatin1Char('0')));
    return result;
}

TBinString IPv6ToBinary(const QString& address)
{
    // Expansion must come before the colons are removed, because only fully written groups leave
    // 32 hex digits.
    return HexToBinary(ExpandIPv6(address, true).remove(QLatin1Char(':')));
}

TIPString BinaryToIPv4(const QString& binary)
{
    if (!IsBinaryString(binary) || binary.size() != 32)
        RaiseIPError(QStringLiteral("Invalid IPv4 Binary String"));
    QStringList octets;
    for (int i = 0; i < 4; ++i)
        octets << QString::number(BinaryToInteger(binary.mid(i * 8, 8)));
    return octets.join(QLatin1Char('.'));
}

// The groups keep their leading zeros, so the result is already the expanded form; callers
// compress it when they want the short one.
TIPString BinaryToIPv6(const QString& binary)
{
    CheckBinaryString(binary);
    if (binary.size() != 128)
        RaiseIPError(QStringLiteral("IPv6 Addresses must be 128 bit long"));
    const QString hex = BinaryToHex(binary);
    QStringList groups;
    for (int g = 0; g < 8; ++g)
        groups << hex.mid(g * 4, 4);
    return groups.join(QLatin1Char(':'));
}

TIPString BinaryToIPAddress(const QString& binary, bool expanded)
{
    CheckBinaryString(binary);
    QString result;
    // The digit count alone selects the version, so leading zeros must not be trimmed before this
    // call.
    if (binary.size() == 32)
        result = BinaryToIPv4(binary);
    else if (binary.size() == 128)
        result = BinaryToIPv6(binary);
    else
        RaiseIPError(QStringLiteral("%1 is not a valid binary IP Address").arg(binary));
    return expanded ? ExpandIPAddress(result, false) : result;
}

// Guards the unchecked table lookups in the mask functions below. avNone passes without a test.
void CheckCIDR(int cidr, TIPVersion version)
{
    if (version == avIPv4 && (cidr < 0 || cidr > 32))
        RaiseIPError(QStringLiteral("%1 is not a valid IPv%2 CIDR value").arg(cidr).arg(4));
    if (version == avIPv6 && (cidr < 0 || cidr > 128))
        RaiseIPError(QStringLiteral("%1 is not a valid IPv%2 CIDR value").arg(cidr).arg(6));
}

TBinString IPv4CIDRToBinaryMask(int cidr)
{
    CheckCIDR(cidr, avIPv4);
    return IPv4MaskLookup()[cidr].BinaryMask;
}

TBinString IPv6CIDRToBinaryMask(int cidr)
{
    CheckCIDR(cidr, avIPv6);
    return IPv6MaskLookup()[cidr].BinaryMask;
}

TBinString CIDRToBinaryMask(int cidr, TIPVersion version)
{
    switch (version) {
    case avIPv4:
        return IPv4CIDRToBinaryMask(cidr);
    case avIPv6:
        return IPv6CIDRToBinaryMask(cidr);
    default:
        return QString();
    }
}

// For avNone the mask text is empty, which BinaryToIPAddress refuses, so the call raises instead
// of returning an empty mask.
TIPString CIDRToSubnetMask(int cidr, TIPVersion version, bool expanded)
{
    return BinaryToIPAddress(CIDRToBinaryMask(cidr, version), expanded);
}

TDecString GetHostCountText(int cidr, TIPVersion version)
{
    const TMaskLookupRecord* row = MaskRow(cidr, version);
    return row ? row->HostCount : QString();
}

// For IPv4 a /1 with 2147483646 hosts still fits, while a /0 with 4294967294 does not.
int64_t GetHostCount(int cidr, TIPVersion version)
{
    return StrToInt(GetHostCountText(cidr, version));
}

TIPString IPv4NetworkAddress(const QString& address, int cidr)
{
    return BinaryToIPv4(ApplyBinaryMask(IPv4ToBinary(address), IPv4CIDRToBinaryMask(cidr)));
}

TIPString IPv6NetworkAddress(const QString& address, int cidr)
{
    return BinaryToIPv6(ApplyBinaryMask(IPv6ToBinary(address), IPv6CIDRToBinaryMask(cidr)));
}

TIPString IPv4BroadcastAddress(const QString& address, int cidr)
{
    const TBinString mask = IPv4CIDRToBinaryMask(cidr);
    // A single-address subnet is its own broadcast address, so no arithmetic is needed.
    if (cidr == 32)
        return ShortenIPv4(address);
    return BinaryToIPv4(BinaryBroadcast(IPv4ToBinary(address), mask));
}

TIPString IPv6LastAddress(const QString& address, int cidr)
{
    return BinaryToIPv6(BinaryBroadcast(IPv6ToBinary(address), IPv6CIDRToBinaryMask(cidr)));
}

TIPString IncIPv4(const QString& address)
{
    return BinaryToIPv4(IncBinary(IPv4ToBinary(address)));
}

TIPString DecIPv4(const QString& address)
{
    return BinaryToIPv4(DecBinary(IPv4ToBinary(address)));
}

// The branches treat expanded in opposite ways because BinaryToIPv4 writes octets without leading
// zeros, while BinaryToIPv6 keeps them.
TIPString GetNetworkAddress(const QString& address, int cidr, bool expanded)
{
    switch (GetIPVersion(address)) {
    case avIPv4: {
        const TIPString network = IPv4NetworkAddress(address, cidr);
        return expanded ? ExpandIPv4(network) : network;
    }
    case avIPv6: {
        const TIPString network = IPv6NetworkAddress(address, cidr);
        return expanded ? network : CompressIPv6(network);
    }
    default:
        RaiseInvalidSubnet(address, cidr);
    }
}

TIPString GetFirstHostAddress(const QString& address, int cidr, bool expanded)
{
    switch (GetIPVersion(address)) {
    case avIPv4: {
        const TIPString network = IPv4NetworkAddress(address, cidr);
        const TIPString first = cidr >= 31 ? network : IncIPv4(network);
        return expanded ? ExpandIPv4(first) : first;
    }
    case avIPv6: {
        // IPv6 reserves nothing here, so the network address itself counts as the first host.
        const TIPString network = IPv6NetworkAddress(address, cidr);
        return expanded ? network : CompressIPv6(network);
    }
    default:
        RaiseInvalidSubnet(address, cidr);
    }
}

TIPString GetLastHostAddress(const QString& address, int cidr, bool expanded)
{
    switch (GetIPVersion(address)) {
    case avIPv4: {
        const TIPString broadcast = IPv4BroadcastAddress(address, cidr);
        const TIPString last = cidr >= 31 ? broadcast : DecIPv4(broadcast);
        return expanded ? ExpandIPv4(last) : last;
    }
    case avIPv6: {
        const TIPString last = IPv6LastAddress(address, cidr);
        return expanded ? last : CompressIPv6(last);
    }
    default:
        RaiseInvalidSubnet(address, cidr);
    }
}

// Brings both texts to one form and width so that they can be compared as strings. Both must be of
// the same kind; a mixed pair such as an IPv4 and an IPv6 address raises.
void NormalizeComparands(QString& a, QString& b)
{
    if (IsBinaryString(a) && IsBinaryString(b)) {
        PadToSameLength(a, b);
    } else if (IsHexString(a) && IsHexString(b)) {
        PadToSameLength(a, b);
    } else if (IsIPv4Address(a) && IsIPv4Address(b)) {
        a = ExpandIPv4(a);
        b = ExpandIPv4(b);
    } else if (IsIPv6Address(a) && IsIPv6Address(b)) {
        a = ExpandIPv6(a, true);
        b = ExpandIPv6(b, true);
    } else {
        RaiseIPError(QStringLiteral("Invalid comparison varaiables."));
    }
}

bool IPLessOrEqual(QString a, QString b)
{
    NormalizeComparands(a, b);
    return QString::compare(a, b, Qt::CaseSensitive) <= 0;
}

void TIPRange::CheckRange() const
{
    // The version is avNone until SetRange has been given a text recognised as an address.
    if (m_version == avNone)
        RaiseIPError(QStringLiteral("Invalid IP Address/Subnet Mask combination."));
}

void TIPRange::SetRange(const QString& address, int cidr)
{
    m_version = GetIPVersion(address);
    const TIPString first = GetFirstHostAddress(address, cidr, true);
    m_current = first;
    // The cast loses nothing, because GetFirstHostAddress has already raised for a prefix outside
    // the version's range.
    m_cidr = static_cast<TCIDRMask>(cidr);
    m_firstAddress = first;
    m_lastAddress = GetLastHostAddress(address, cidr, true);
    m_hostCount = GetHostCountText(cidr, m_version);
}

void TIPRange::First()
{
    CheckRange();
    // The original address is not kept, but the current one lies in the same subnet and therefore
    // masks to the same start.
    m_current = GetFirstHostAddress(m_current, m_cidr, true);
}

bool TIPRange::Next()
{
    CheckRange();
    const TBinString binary = m_version == avIPv4 ? IPv4ToBinary(m_current) : IPv6ToBinary(m_current);
    // Without the fixed width a carry out shows the top of the address space, which must end the walk
    // instead of wrapping to the lowest address.
    const TBinString next = BinaryAdd(binary, QStringLiteral("1"), false);
    if (next.size() != binary.size())
        return false;
    // Expanded, to match the form in which SetRange stores the bounds.
    const TIPString candidate = BinaryToIPAddress(next, true);
    // On either false return m_current stays at the last host, so further calls keep returning
    // false.
    if (!IPLessOrEqual(candidate, m_lastAddress))
        return false;
    m_current = candidate;
    return true;
}

TIPRange& IPRange()
{
    // Created on first use and shared by all callers, so a nested SetRange replaces the range of
    // an outer walk.
    static TIPRange range;
    return range;
}

}  // namespace tarnel
