/*
 * Builds complete lookups on single DNS exchanges: ReverseDNSLookup finds the host name of an
 * address and repeats failed attempts, while DNSQuery asks once and returns the answer as text
 * lines. Both hand a name, a type and a server to DNSExchange and then judge its outcome and the
 * response code separately, since an answered query can still carry an error. The rest supplies
 * the table of record types, the host name checks and the servers from resolv.conf.
 */
#include "Tarnel.Network.DNS.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.Network.DNS.Client.h"
#include "Tarnel.ReadFile.h"

namespace tarnel {

// ReverseDNSLookup compares error texts with this one to tell a missing name from other failures,
// so RCodeMessage must return this very text for code 3.
const char* const kDNSQueryNameError = "DNS Server Reports Query Name Error";

namespace {

constexpr int kTypePTR = 12;
constexpr qint64 kMaxResolvConf = 1 << 20;

QString RCodeMessage(int rcode)
{
    switch (rcode) {
    case 1:
        return QStringLiteral("DNS Server Reports Query Format Error");
    case 2:
        return QStringLiteral("DNS Server Reports Query Server Failure Error");
    case 3:
        return QString::fromLatin1(kDNSQueryNameError);
    case 4:
        return QStringLiteral("DNS Server Reports Query Not Implemented Error");
    case 5:
        return QStringLiteral("DNS Server Reports Query Refused Error");
    default:
        return QStringLiteral("DNS Server Reports Error %1").arg(rcode);
    }
}

} // namespace

const QList<TDNSRecordID>& DNSRecordTable()
{
    // Built at the first call and kept, so the returned reference stays valid. Supported decides
    // only what GetDNSRecordTypes lists; DNSQuery does not look at it and takes type 28 as well.
    static const QList<TDNSRecordID> table = {
        {"[All Records]", 255, true},
        {"A     [IP Address]", 1, true},
        {"NS    [Name Server]", 2, true},
        {"MD    [Mail Destination]", 3, true},
        {"MF    [Mail Forwarder]", 4, true},
        {"CNAME [Alias]", 5, true},
        {"SOA   [SOA Record]", 6, true},
        {"MB    [Mailbox domain name]", 7, true},
        {"MG    [Mail group]", 8, true},
        {"MR    [Mail server rename]", 9, true},
        {"NULL  [Null]", 10, false},
        {"WKS   [Well known service description]", 11, true},
        {"PTR   [Domain name pointer]", 12, true},
        {"HINFO [Machine information]", 13, true},
        {"MINFO [Mail server information]", 14, true},
        {"MX    [Mail Exchange Server]", 15, true},
        {"TXT   [Text record]", 16, true},
        {"RP", 17, false},
        {"AFSDB", 18, false},
        {"X25", 19, false},
        {"ISDN", 20, false},
        {"RT", 21, false},
        {"NSAP", 22, false},
        {"NSAPPTR", 23, false},
        {"SIG", 24, false},
        {"KEY", 25, false},
        {"PX", 26, false},
        {"GPOS", 27, false},
        {"AAAA", 28, false},
        {"LOC", 29, false},
        {"NXT", 30, false},
        {"SRV", 33, false},
        {"NAPTR", 35, false},
        {"KX", 36, false},
        {"SPF", 99, false},
        {"AXFR", 252, false},
        {"MAILB", 253, false},
        {"MAILA", 254, false},
    };
    return table;
}

QList<QPair<QString, int>> GetDNSRecordTypes()
{
    QList<QPair<QString, int>> list;
    for (const TDNSRecordID& row : DNSRecordTable())
        if (row.Supported)
            list.append({QString::fromLatin1(row.Name), row.RecordType});
    return list;
}

QString CleanHostName(const QString& name)
{
    QString text = name;
    // Control characters turn into dots before the ends are trimmed, so a single one at either end
    // vanishes: "host" followed by a line feed gives "host". Only one dot goes at each end, so
    // "..host" keeps one.
    for (QChar& c : text)
        if (c.unicode() < 32)
            c = QLatin1Char('.');
    if (text.startsWith(QLatin1Char('.')))
        text.remove(0, 1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

bool IsHostName(const QString& name)
{
    if (name.isEmpty())
        return true;
    if (name.size() > 253)
        return false;
    // split gives an empty part for a leading, trailing or doubled dot, so "host." and "a..b" are
    // refused.
    for (const QStringView label : QStringView(name).split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63)
            return false;
        for (const QChar c : label) {
            // Compared by ASCII ranges, because QChar's own letter test accepts other alphabets
            // too.
            const char16_t u = c.unicode();
            const bool ok =
                (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
            if (!ok)
                return false;
        }
    }
    return true;
}

namespace {

// A name as an error line can show it: printable ASCII as it is, every other character as \DDD.
QString VisibleName(const QString& name)
{
    QString out;
    for (const QChar c : name) {
        // A space becomes \032 and a line feed \010, so the name cannot break up the error line.
        const char16_t u = c.unicode();
        if (u > 32 && u < 127)
            out += c;
        else
            out += QStringLiteral("\\%1").arg(int(u), 3, 10, QLatin1Char('0'));
    }
    return out;
}

} // namespace

QStringList GetSystemDNSServers(const QString& resolvConf)
{
    QByteArray content;
    try {
        content = ReadLimitedFile(resolvConf, kMaxResolvConf);
    } catch (const EFileError&) {
        return {};
    }
    QStringList servers;
    for (const QByteArray& rawLine : content.split('\n')) {
        // simplified turns tabs and runs of blanks into single spaces and drops a trailing
        // carriage return, so that splitting at spaces finds both words.
        const QString line = QString::fromLatin1(rawLine).simplified();
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2 || words[0] != QLatin1String("nameserver"))
            continue;
        if (IsIPAddress(words[1]))
            servers << words[1];
    }
    return servers;
}

QString GetPrimaryDNSServer()
{
    const QStringList servers = GetSystemDNSServers();
    return servers.isEmpty() ? QString() : servers.first();
}

bool ReverseDNSLookup(const QString& ipAddress, const QString& dnsServer, int timeoutMs, int attempts,
                      QString& hostName)
{
    const QString name = ReverseLookupName(ipAddress);
    if (name.isEmpty())
        throw ETarnelError(QStringLiteral("\"%1\" is not an IP address").arg(ipAddress.trimmed()));
    TDNSMessage answered;
    for (;;) {
        // Counted down before asking, so 0 or a negative number still asks once, and 3 asks at
        // most three times.
        --attempts;
        const TDNSExchange exchange = DNSExchange(name, kTypePTR, dnsServer, timeoutMs);
        QString error = exchange.Error;
        if (exchange.Result == TDNSExchange::Answered) {
            if (exchange.Message.RCode == 0) {
                answered = exchange.Message;
                break;
            }
            error = RCodeMessage(exchange.Message.RCode);
        }
        // While attempts are left, each failure is retried, a name error too; only the last error
        // decides the outcome.
        if (attempts > 0)
            continue;
        // Leaves answered without records, so the test for names below returns false.
        if (error == QLatin1String(kDNSQueryNameError))
            break;
        throw ETarnelError(error);
    }
    const QStringList names = DNSAnswerLines(answered, kTypePTR);
    if (names.isEmpty())
        return false;
    // Runs before hostName is set, so a refused answer leaves it unchanged. A dot inside a label
    // comes from the decoder as "\." and fails here on the backslash.
    if (!IsHostName(names.first()))
        throw ETarnelError(
            QStringLiteral("The reverse DNS answer \"%1\" is not a host name").arg(VisibleName(names.first())));
    hostName = CleanHostName(names.first());
    return true;
}

bool DNSQuery(const QString& name, int recordType, const QString& dnsServer, int timeoutMs, QString& answer)
{
    // Cleared first, so that a failed query does not leave an earlier answer behind.
    answer.clear();
    const TDNSExchange exchange = DNSExchange(name.trimmed(), recordType, dnsServer, timeoutMs);
    if (exchange.Result != TDNSExchange::Answered || exchange.Message.RCode != 0)
        return false;
    const QStringList lines = DNSAnswerLines(exchange.Message, recordType);
    for (const QString& line : lines)
        answer += line + QStringLiteral("\r\n");
    // Counts records, not characters: one whose text is empty still gives true, with a bare CR LF
    // in answer.
    return !lines.isEmpty();
}

} // namespace tarnel
