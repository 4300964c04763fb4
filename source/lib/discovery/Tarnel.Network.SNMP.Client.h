// The SNMP client: Net-SNMP behind one unit. GET requests of versions 1, 2c and 3, one session per call,
// with our own retry loop; OIDs are parsed and values turned into text here, without the MIB routines.
#pragma once

#include "Tarnel.Network.SNMP.Types.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace tarnel {

class TBaseSNMPAgentItem;

// What SNMPGet returns when the last attempt got no reply.
inline constexpr int kSNMPNoReply = 2147483647;
// The error status SNMPGet returns for a version 2c or 3 answer that carries no value (no such object or
// instance, end of the MIB view), as a version 1 agent reports a missing OID.
inline constexpr int kSNMPNoSuchName = 2;

// Initialises the library once; call on the main thread before any thread sends a request (SNMPGet calls it
// too). Reads no system configuration or MIB files; its persistent folder is the per-user one below; its log
// goes to SNMPLibraryLog instead of the console.
void InitSNMPLibrary();
// "$XDG_CONFIG_HOME/tarnel/snmp" (~/.config when unset), created 0700 by InitSNMPLibrary.
QString SNMPPersistentFolder();
// The library's latest log lines, oldest first.
QStringList SNMPLibraryLog();

// A dotted OID ("1.3.6.1.2.1.1.5.0", a leading "." allowed) as its sub-identifiers; raises ETarnelError
// "Invalid OID "%s"" for anything else.
std::vector<uint32_t> ParseDottedOID(const QString& text);

// One GET of one OID. Returns 0 with the value's text in value; the agent's error status when the last reply
// carried one; kSNMPNoReply when the last of retries + 1 attempts got no reply within timeout ms. value is
// empty unless the call succeeds. Raises ETarnelError when the request cannot be made (a bad OID or host,
// a password the version-3 key derivation refuses). Requests of every version run in parallel; version-3
// requests of one agent's user with different passwords take turns, as the library keeps one key per user.
// An empty privacy password means the authentication password.
// Value texts: integers, counters and time ticks as decimal digits, an OID dotted, an IP address dotted, an
// octet string one character per byte (Windows-1252).
int SNMPGet(const QString& host, const QString& oid, const QString& community, int retries, int timeout, int port,
            TSNMPVersion version, const QString& username, const QString& authPassword, const QString& encPassword,
            const QString& engineID, TSNMPAuthEncType authEncType, QString& value);
// The same with the settings of an agent entry.
int SNMPGet(const QString& host, const QString& oid, const TBaseSNMPAgentItem& agent, QString& value);

} // namespace tarnel
