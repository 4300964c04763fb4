// Subnet arithmetic: addresses become texts of binary digits (32 or 128), are combined digit by digit and
// turned back into address texts. Masks, network and last addresses, host counts, ordering, and TIPRange.
#pragma once

#include "Tarnel.IP.Types.h"

#include <QString>
#include <cstdint>

namespace tarnel {

// Digit texts
bool IsBinaryString(const QString& text);
void CheckBinaryString(const QString& text);
bool IsHexString(const QString& text);
void CheckHexString(const QString& text);
int HexDigitValue(QChar c);
QString BinaryNibbleToHex(const QString& text);
TBinString HexToBinary(const QString& text);
QString PadToNibbleBoundary(const QString& text);
QString BinaryToHex(const QString& text);
uint32_t BinaryToInteger(const QString& text);
TBinString InvertBinary(const QString& text);
void PadToSameLength(QString& a, QString& b);
TBinString BinaryAnd(QString a, QString b);
TBinString BinaryAdd(QString a, QString b, bool keepWidth);
TBinString BinaryAddFixedWidth(const QString& a, const QString& b);
TBinString BinarySubtract(QString a, QString b);
TBinString IncBinary(const QString& a);
TBinString DecBinary(const QString& a);
TBinString ApplyBinaryMask(const QString& a, const QString& mask);
TBinString BinaryBroadcast(const QString& a, const QString& mask);

// Address conversions
TBinString IPv4ToBinary(const QString& address);
TBinString IPv6ToBinary(const QString& address);
TIPString BinaryToIPv4(const QString& binary);
TIPString BinaryToIPv6(const QString& binary);
TIPString BinaryToIPAddress(const QString& binary, bool expanded);

// Prefixes, masks, counts
void CheckCIDR(int cidr, TIPVersion version);
TBinString IPv4CIDRToBinaryMask(int cidr);
TBinString IPv6CIDRToBinaryMask(int cidr);
TBinString CIDRToBinaryMask(int cidr, TIPVersion version);
TIPString CIDRToSubnetMask(int cidr, TIPVersion version, bool expanded);
// Empty for avNone and for a prefix outside the version's table.
TDecString GetHostCountText(int cidr, TIPVersion version);
// Raises EConvertError when the count does not fit a signed 32-bit integer.
int64_t GetHostCount(int cidr, TIPVersion version);

// Subnet addresses
TIPString IPv4NetworkAddress(const QString& address, int cidr);
TIPString IPv6NetworkAddress(const QString& address, int cidr);
TIPString IPv4BroadcastAddress(const QString& address, int cidr);
TIPString IPv6LastAddress(const QString& address, int cidr);
TIPString IncIPv4(const QString& address);
TIPString DecIPv4(const QString& address);
TIPString GetNetworkAddress(const QString& address, int cidr, bool expanded);
TIPString GetFirstHostAddress(const QString& address, int cidr, bool expanded);
TIPString GetLastHostAddress(const QString& address, int cidr, bool expanded);
void NormalizeComparands(QString& a, QString& b);
bool IPLessOrEqual(QString a, QString b);

// Walks the host addresses of one subnet: SetRange, First, then read Current and call Next until it
// returns false. One instance belongs to one thread.
class TIPRange {
public:
    void SetRange(const QString& address, int cidr);
    void First();
    bool Next();

    const TIPString& Current() const { return m_current; }
    const TIPString& FirstAddress() const { return m_firstAddress; }
    const TIPString& LastAddress() const { return m_lastAddress; }
    const TDecString& HostCount() const { return m_hostCount; }
    TCIDRMask CIDR() const { return m_cidr; }
    TIPVersion Version() const { return m_version; }

private:
    void CheckRange() const;

    TIPString m_current;
    TIPString m_firstAddress;
    TIPString m_lastAddress;
    TDecString m_hostCount;
    TCIDRMask m_cidr = 0;
    TIPVersion m_version = avNone;
};

// The unit's shared range, for callers on one thread.
TIPRange& IPRange();

}  // namespace tarnel
