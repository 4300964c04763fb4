// The SNMP vocabulary: each enumeration is one byte holding the ordinal, with its table of display names.
// The display names are also the texts of the agent files, so they are part of that format.
#pragma once

#include <array>
#include <cstdint>

namespace tarnel {

using TSNMPVersion = uint8_t;
inline constexpr TSNMPVersion snmpV1 = 0;
inline constexpr TSNMPVersion snmpV2c = 1;
inline constexpr TSNMPVersion snmpV3 = 2;
inline constexpr std::array<const char*, 3> SNMPVersionNames = {"SNMP V1", "SNMP V2c", "SNMP V3"};

// Security level of a version-3 request.
using TSNMPAuthEncType = uint8_t;
inline constexpr TSNMPAuthEncType snmpAuthNone = 0;
inline constexpr TSNMPAuthEncType snmpAuth = 1;
inline constexpr TSNMPAuthEncType snmpAuthEnc = 2;
inline constexpr std::array<const char*, 3> SNMPAuthEncTypeNames = {"None", "Authentication",
                                                                    "AuthenticationEncryption"};

// Kind of an agent entry.
using TSNMPRangeType = uint8_t;
inline constexpr TSNMPRangeType rtExactMatch = 0;
inline constexpr TSNMPRangeType rtIPV4Range = 1;
inline constexpr TSNMPRangeType rtIPV6Range = 2;
inline constexpr TSNMPRangeType rtHostNameRange = 3;
inline constexpr std::array<const char*, 4> SNMPRangeTypeNames = {"ExactMatch", "IPV4Range", "IPV6Range",
                                                                  "HostNameRange"};

// A MIB node's access; the last two names are the same text.
using TMibAccess = uint8_t;
inline constexpr std::array<const char*, 7> MibAccessNames = {"Not Set/Get", "Get only",     "Set only",    "Set/Get",
                                                              "Get/Create",  "Notification", "Notification"};

using TMibStatus = uint8_t;
inline constexpr std::array<const char*, 5> MibStatusNames = {"Mandatory", "Obsolete", "Optional", "Deprecated",
                                                              "Current (version 2 MIBs)"};

// Value type of a MIB object and of an answer; "Guage" is the stored spelling.
using TMibValueType = uint8_t;
inline constexpr TMibValueType mvtNull = 0;
inline constexpr TMibValueType mvtInteger32 = 1;
inline constexpr TMibValueType mvtString = 2;
inline constexpr TMibValueType mvtOID = 3;
inline constexpr TMibValueType mvtIPAddress = 4;
inline constexpr TMibValueType mvtCounter = 5;
inline constexpr TMibValueType mvtGauge = 6;
inline constexpr TMibValueType mvtTimeTicks = 7;
inline constexpr TMibValueType mvtOpaque = 8;
inline constexpr TMibValueType mvtNSAPAddress = 9;
inline constexpr TMibValueType mvtUnsigned32 = 10;
inline constexpr TMibValueType mvtUnsigned64 = 11;
inline constexpr TMibValueType mvtMACAddress = 12;
inline constexpr std::array<const char*, 13> MibValueTypeNames = {"NULL",
                                                                  "Signed 32 bit integer",
                                                                  "String",
                                                                  "Object Identifier (OID)",
                                                                  "IP Address",
                                                                  "Counter",
                                                                  "Guage",
                                                                  "Time ticks",
                                                                  "Opaque",
                                                                  "NSAP Address",
                                                                  "Unsigned 32 bit integer",
                                                                  "Unsigned 64 bit integer",
                                                                  "MAC Address"};

} // namespace tarnel
