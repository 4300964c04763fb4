// SNMP texts: display names back to ordinals, answers turned into display text by their value type, and
// helpers on dotted OID texts.
#pragma once

#include "Tarnel.Network.SNMP.Types.h"

#include <QString>
#include <cstdint>
#include <vector>

namespace tarnel {

// Ordinal of the display name (case ignored); raises ETarnelError "Unknown SNMP Version (%s)".
TSNMPVersion StrToSNMPVersion(const QString& name);
// Ordinal of the display name (case ignored); "None" for any other text. Never raises.
TSNMPAuthEncType StrToSNMPAuthEncType(const QString& name);
// Ordinal of the display name (case ignored); raises ETarnelError "Unknown Range Type (%s)".
TSNMPRangeType StrToSNMPRangeType(const QString& name);

// Display name of an ordinal; an ordinal outside its table gives the name of the default (ordinal 0).
QString SNMPVersionName(TSNMPVersion version);
QString SNMPAuthEncTypeName(TSNMPAuthEncType type);
QString SNMPRangeTypeName(TSNMPRangeType type);

// The version number a request carries: 1 for "SNMP V2c", 3 for "SNMP V3", 0 for anything else.
int GetSNMPProtocolVersion(TSNMPVersion version);

// Names of an enumerated integer, for a signed 32-bit answer.
struct TSNMPEnumName {
    QString Name;
    int64_t Value = 0;
};
using TSNMPEnumNames = std::vector<TSNMPEnumName>;

// Display text of an answer by its value type; the value unchanged when it cannot be formatted. Never raises.
QString FormatSNMPValue(const QString& value, int valueType, const TSNMPEnumNames* enumNames = nullptr);
// Hundredths of a second as "%d day%s, %dh %dm %ds %dms" (the last figure stays in hundredths). The text is an
// unsigned 32-bit count; a negative 32-bit number is read as its unsigned bit pattern; anything else raises
// EConvertError.
QString FormatTimeTicks(const QString& text);
// Six octets (one character each) as upper-case hex pairs joined by ":"; any other text with "." turned to ":";
// an empty one as "(zero length)".
QString FormatPhysAddress(const QString& text);

// The OID without its last node (the last "." and what follows it).
QString GetParentOID(const QString& oid);
// The text after the last "."; the whole text when there is none.
QString GetLastOIDNode(const QString& oid);
int CountOIDDots(const QString& text);
// Blanks removed at the start of the text and after every CR or LF; everything else kept.
QString TrimLineStarts(const QString& text);

} // namespace tarnel
