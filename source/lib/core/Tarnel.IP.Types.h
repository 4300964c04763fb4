// Types and constant tables of the address units. Addresses are always texts, never numbers.
#pragma once

#include <QString>
#include <array>
#include <cstdint>

namespace tarnel {

enum class TIPVersion : uint8_t { avNone = 0, avIPv4 = 1, avIPv6 = 2 };
using enum TIPVersion;

using TIPString = QString;   // an address text
using TBinString = QString;  // digits "0" and "1", most significant first
using TDecString = QString;  // a decimal number
using TCIDRMask = uint8_t;   // a prefix length, 0 to 128

struct THexNibble {
    char Hex;
    const char* Binary;
};
// The sixteen hexadecimal digits with their four binary digits, indexed by value.
extern const std::array<THexNibble, 16> HexNibbleLookup;

struct TMaskLookupRecord {
    TIPString Mask;              // expanded form
    TBinString BinaryMask;       // n ones, then zeros to the full width
    TDecString HostCount;        // what the subnet views show
    TBinString BinaryHostCount;  // the same count in binary digits
};

// Rows 0 to 32 and 0 to 128, one per prefix length.
const std::array<TMaskLookupRecord, 33>& IPv4MaskLookup();
const std::array<TMaskLookupRecord, 129>& IPv6MaskLookup();

}  // namespace tarnel
