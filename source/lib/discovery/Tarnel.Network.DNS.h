// The DNS routines of the discovery probes: reverse (PTR) lookups with retries, the clean-up of host names,
// the system's DNS servers, a general query and the table of record types offered to the user.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace tarnel {

struct TDNSRecordID {
    const char* Name;
    int RecordType;
    bool Supported;
};

// The whole table, supported and unsupported rows, in its order.
const QList<TDNSRecordID>& DNSRecordTable();

// The message a reverse lookup recognises as "no such name".
extern const char* const kDNSQueryNameError;

// True with hostName set when the server gave at least one PTR answer; a name error after the last
// attempt gives false, any other failure of the last attempt raises ETarnelError with its message. An answer
// that is no host name (IsHostName) raises ETarnelError naming it: the owner of the reverse zone decides
// what it holds.
bool ReverseDNSLookup(const QString& ipAddress, const QString& dnsServer, int timeoutMs, int attempts,
                      QString& hostName);

// Control characters become "."; one leading and one trailing "." are removed.
QString CleanHostName(const QString& name);

// Labels of 1 to 63 letters, digits, hyphens and underscores (ASCII), joined by single dots, at most 253
// characters in all; the empty name of the root counts too.
bool IsHostName(const QString& name);

// The servers named in resolv.conf, in its order (read by us: an empty list stays empty).
QStringList GetSystemDNSServers(const QString& resolvConf = QStringLiteral("/etc/resolv.conf"));
QString GetPrimaryDNSServer();

// The supported rows: display name and record type.
QList<QPair<QString, int>> GetDNSRecordTypes();

// Answer holds each answer line followed by CR LF; true when the query was answered with at least one
// line. Never raises for an unanswered query.
bool DNSQuery(const QString& name, int recordType, const QString& dnsServer, int timeoutMs, QString& answer);

} // namespace tarnel
