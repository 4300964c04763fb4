#include "Tarnel.Network.SNMP.Client.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.Network.SNMP.AgentList.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <sys/stat.h>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

namespace tarnel {

namespace {

constexpr size_t kMaxLogLines = 200;
constexpr int kMaxRetries = 100;
constexpr int kMaxTimeoutMs = 10 * 60 * 1000;

std::once_flag g_initOnce;
// Session open and close touch the library's session and transport set-up, which has no locks of its own.
std::mutex g_openLock;
// The library keeps version-3 users and their localised keys in process-wide lists and reuses a cached
// user of the same name and engine: one version-3 request at a time, its user forgotten before the next.
std::mutex g_v3Lock;
std::mutex g_logLock;
std::deque<QString> g_log;

int LogCallback(int, int, void* serverArg, void*)
{
    const auto* message = static_cast<const snmp_log_message*>(serverArg);
    if (!message || !message->msg)
        return 0;
    const QString line = QString::fromLocal8Bit(message->msg).trimmed();
    if (line.isEmpty())
        return 0;
    std::lock_guard lock(g_logLock);
    g_log.push_back(line);
    if (g_log.size() > kMaxLogLines)
        g_log.pop_front();
    return 0;
}

void InitLibrary()
{
    const QString folder = SNMPPersistentFolder();
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);

    snmp_disable_log();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogCallback, nullptr);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);

    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    set_persistent_directory(QFile::encodeName(folder).constData());
    // No MIB files: OIDs are parsed and values formatted by our own code.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
    netsnmp_set_mib_directory("");
    // The library reads the module list from the environment; none for us, and the variable as it was after.
    const QByteArray mibs = qgetenv("MIBS");
    const bool hadMibs = qEnvironmentVariableIsSet("MIBS");
    qputenv("MIBS", QByteArray());
    init_snmp("tarnel");
    if (hadMibs)
        qputenv("MIBS", mibs);
    else
        qunsetenv("MIBS");
}

QByteArray Bytes(const QString& text)
{
    return ToWindows1252(text);
}

QString BindingText(const netsnmp_variable_list& v)
{
    switch (v.type) {
    case ASN_INTEGER:
        return QString::number(int32_t(*v.val.integer));
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        return QString::number(uint32_t(*v.val.integer));
    case ASN_COUNTER64:
        return QString::number((uint64_t(v.val.counter64->high) << 32) | uint32_t(v.val.counter64->low));
    case ASN_IPADDRESS:
        if (v.val_len != 4)
            return {};
        return QStringLiteral("%1.%2.%3.%4")
            .arg(v.val.string[0])
            .arg(v.val.string[1])
            .arg(v.val.string[2])
            .arg(v.val.string[3]);
    case ASN_OBJECT_ID: {
        QStringList nodes;
        for (size_t i = 0; i < v.val_len / sizeof(oid); ++i)
            nodes << QString::number(uint32_t(v.val.objid[i]));
        return nodes.join(QLatin1Char('.'));
    }
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_NSAP:
    case ASN_BIT_STR:
        return FromWindows1252(QByteArray(reinterpret_cast<const char*>(v.val.string), qsizetype(v.val_len)));
    default:
        return {};
    }
}

bool IsException(u_char type)
{
    return type == SNMP_NOSUCHOBJECT || type == SNMP_NOSUCHINSTANCE || type == SNMP_ENDOFMIBVIEW;
}

// One opened session, closed (and its version-3 user forgotten) when it goes.
class SessionHandle {
public:
    SessionHandle(void* handle, bool v3) : m_handle(handle), m_v3(v3) {}
    ~SessionHandle()
    {
        if (!m_handle)
            return;
        if (m_v3) {
            // Caller holds g_v3Lock.
            netsnmp_session* s = snmp_sess_session(m_handle);
            if (s && s->securityName) {
                while (usmUser* user = usm_get_user(s->securityEngineID, s->securityEngineIDLen, s->securityName)) {
                    usm_remove_user(user);
                    usm_free_user(user);
                }
            }
        }
        std::lock_guard lock(g_openLock);
        snmp_sess_close(m_handle);
    }
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    void* get() const { return m_handle; }

private:
    void* m_handle;
    bool m_v3;
};

struct V3Protocols {
    const oid* auth;
    size_t authLen;
    const oid* priv;
    size_t privLen;
};

// The stored settings name no protocols: the agent's user decides, so each is offered in turn. A wrong
// authentication protocol is answered at once with a report; a wrong privacy protocol goes unanswered.
std::vector<V3Protocols> ProtocolsToTry(TSNMPAuthEncType level)
{
    const V3Protocols md5{usmHMACMD5AuthProtocol, USM_AUTH_PROTO_MD5_LEN, nullptr, 0};
    const V3Protocols sha{usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN, nullptr, 0};
    switch (level) {
    case snmpAuth:
        return {md5, sha};
    case snmpAuthEnc: {
        std::vector<V3Protocols> all;
        for (const V3Protocols& a : {md5, sha}) {
            all.push_back({a.auth, a.authLen, usmAESPrivProtocol, USM_PRIV_PROTO_AES_LEN});
            all.push_back({a.auth, a.authLen, usmDESPrivProtocol, USM_PRIV_PROTO_DES_LEN});
        }
        return all;
    }
    default:
        return {{nullptr, 0, nullptr, 0}};
    }
}

void DeriveKey(const oid* hash, size_t hashLen, const QString& password, u_char* key, size_t* keyLen)
{
    QByteArray bytes = Bytes(password);
    *keyLen = USM_AUTH_KU_LEN;
    const int rc = generate_Ku(hash, u_int(hashLen), reinterpret_cast<const u_char*>(bytes.constData()),
                               size_t(bytes.size()), key, keyLen);
    bytes.fill('\0');
    if (rc != SNMPERR_SUCCESS)
        throw ETarnelError(QStringLiteral("SNMP version 3 key generation failed: %1")
                               .arg(QString::fromLocal8Bit(snmp_api_errstring(rc))));
}

struct Request {
    QByteArray peer;
    std::vector<oid> name;
    QByteArray community;
    QByteArray user;
    TSNMPVersion version = snmpV1;
    TSNMPAuthEncType level = snmpAuthNone;
    QString authPassword;
    QString privPassword;
    long timeoutUs = 0;
    int attempts = 1;
};

enum class Outcome { Answered, NoReply, Refused };

// The retry loop over one session. status gets the last reply's error status.
Outcome Ask(void* session, const Request& r, int& status, QString& value)
{
    Outcome outcome = Outcome::NoReply;
    for (int attempt = 0; attempt < r.attempts; ++attempt) {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
        snmp_add_null_var(pdu, r.name.data(), r.name.size());
        netsnmp_pdu* response = nullptr;
        const int rc = snmp_sess_synch_response(session, pdu, &response);
        if (rc == STAT_SUCCESS && response) {
            outcome = Outcome::Answered;
            status = int(response->errstat);
            if (status == SNMP_ERR_NOERROR) {
                for (netsnmp_variable_list* v = response->variables; v; v = v->next_variable) {
                    if (snmp_oid_compare(v->name, v->name_length, r.name.data(), r.name.size()) != 0)
                        continue;
                    if (IsException(v->type))
                        status = kSNMPNoSuchName;
                    else
                        value = BindingText(*v);
                    break;
                }
            }
            snmp_free_pdu(response);
            if (status == SNMP_ERR_NOERROR)
                return outcome;
            continue;
        }
        if (response)
            snmp_free_pdu(response);
        outcome = Outcome::NoReply;
        if (rc == STAT_ERROR) {
            int libErr = 0;
            snmp_sess_error(session, nullptr, &libErr, nullptr);
            // A version-3 request whose engine discovery went unanswered times out this way.
            if (libErr == SNMPERR_TIMEOUT)
                continue;
            // A report instead of an answer (wrong user, key or protocol), or the port refused: asking again
            // changes nothing.
            snmp_log(LOG_INFO, "SNMP request to %s refused: %s\n", r.peer.constData(), snmp_api_errstring(libErr));
            return Outcome::Refused;
        }
    }
    return outcome;
}

void* OpenSession(const Request& r, const V3Protocols& protocols, u_char* authKey, size_t authKeyLen, u_char* privKey,
                  size_t privKeyLen, int& openError)
{
    netsnmp_session s;
    snmp_sess_init(&s);
    QByteArray peer = r.peer;
    s.peername = peer.data();
    s.retries = 0;
    s.timeout = r.timeoutUs;
    QByteArray community = r.community;
    QByteArray user = r.user;
    if (r.version == snmpV3) {
        s.version = SNMP_VERSION_3;
        s.securityName = user.data();
        s.securityNameLen = size_t(user.size());
        s.securityLevel = r.level == snmpAuthEnc ? SNMP_SEC_LEVEL_AUTHPRIV
                          : r.level == snmpAuth  ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                                 : SNMP_SEC_LEVEL_NOAUTH;
        if (protocols.auth) {
            s.securityAuthProto = const_cast<oid*>(protocols.auth);
            s.securityAuthProtoLen = protocols.authLen;
            std::copy(authKey, authKey + authKeyLen, s.securityAuthKey);
            s.securityAuthKeyLen = authKeyLen;
        }
        if (protocols.priv) {
            s.securityPrivProto = const_cast<oid*>(protocols.priv);
            s.securityPrivProtoLen = protocols.privLen;
            std::copy(privKey, privKey + privKeyLen, s.securityPrivKey);
            s.securityPrivKeyLen = privKeyLen;
        }
    } else {
        s.version = r.version == snmpV2c ? SNMP_VERSION_2c : SNMP_VERSION_1;
        s.community = reinterpret_cast<u_char*>(community.data());
        s.community_len = size_t(community.size());
    }
    void* handle;
    {
        std::lock_guard lock(g_openLock);
        handle = snmp_sess_open(&s);
    }
    openError = s.s_snmp_errno;
    std::fill(std::begin(s.securityAuthKey), std::end(s.securityAuthKey), u_char(0));
    std::fill(std::begin(s.securityPrivKey), std::end(s.securityPrivKey), u_char(0));
    return handle;
}

int GetV1V2c(const Request& r, QString& value)
{
    int openError = 0;
    SessionHandle session(OpenSession(r, {}, nullptr, 0, nullptr, 0, openError), false);
    if (!session.get())
        throw ETarnelError(
            QStringLiteral("Cannot open an SNMP session to %1: %2")
                .arg(QString::fromLatin1(r.peer), QString::fromLocal8Bit(snmp_api_errstring(openError))));
    int status = 0;
    const Outcome outcome = Ask(session.get(), r, status, value);
    return outcome == Outcome::Answered ? status : kSNMPNoReply;
}

// The protocols that last worked for an agent's user, tried first next time (under g_v3Lock).
std::map<QByteArray, size_t> g_knownProtocols;
constexpr size_t kMaxKnownProtocols = 4096;

int GetV3(const Request& r, QString& value)
{
    std::lock_guard v3(g_v3Lock);
    const std::vector<V3Protocols> protocols = ProtocolsToTry(r.level);
    const QByteArray agentKey = r.peer + '\0' + r.user + '\0' + char('0' + r.level);
    std::vector<size_t> order;
    const auto known = g_knownProtocols.find(agentKey);
    if (known != g_knownProtocols.end())
        order.push_back(known->second);
    for (size_t i = 0; i < protocols.size(); ++i)
        if (order.empty() || order.front() != i)
            order.push_back(i);

    int lastResult = kSNMPNoReply;
    for (size_t index : order) {
        const V3Protocols& p = protocols[index];
        u_char authKey[USM_AUTH_KU_LEN] = {};
        u_char privKey[USM_AUTH_KU_LEN] = {};
        size_t authKeyLen = 0;
        size_t privKeyLen = 0;
        if (p.auth)
            DeriveKey(p.auth, p.authLen, r.authPassword, authKey, &authKeyLen);
        if (p.priv)
            DeriveKey(p.auth, p.authLen, r.privPassword, privKey, &privKeyLen);

        // The open's engine discovery is one exchange with the agent, retried like a request.
        void* handle = nullptr;
        int openError = 0;
        for (int attempt = 0; attempt < r.attempts && !handle; ++attempt) {
            handle = OpenSession(r, p, authKey, authKeyLen, privKey, privKeyLen, openError);
            if (!handle && openError != SNMPERR_TIMEOUT)
                break;
        }
        std::fill(std::begin(authKey), std::end(authKey), u_char(0));
        std::fill(std::begin(privKey), std::end(privKey), u_char(0));
        if (!handle) {
            // No discovery answer: the agent is not there, whatever the protocols.
            if (openError == SNMPERR_TIMEOUT)
                return kSNMPNoReply;
            throw ETarnelError(
                QStringLiteral("Cannot open an SNMP session to %1: %2")
                    .arg(QString::fromLatin1(r.peer), QString::fromLocal8Bit(snmp_api_errstring(openError))));
        }
        SessionHandle session(handle, true);
        int status = 0;
        const Outcome outcome = Ask(session.get(), r, status, value);
        // Without an engine id the agent never answered its discovery: it is not there, whatever the protocols.
        if (outcome == Outcome::NoReply && snmp_sess_session(handle)->securityEngineIDLen == 0)
            return kSNMPNoReply;
        switch (outcome) {
        case Outcome::Answered:
            if (g_knownProtocols.size() >= kMaxKnownProtocols)
                g_knownProtocols.clear();
            g_knownProtocols[agentKey] = index;
            return status;
        case Outcome::Refused:
            // Wrong user, password or authentication protocol: reported at once.
            lastResult = SNMP_ERR_AUTHORIZATIONERROR;
            break;
        case Outcome::NoReply:
            // The agent answered its discovery but not the request: a privacy protocol it cannot decrypt goes
            // unanswered, so the next one is tried.
            lastResult = kSNMPNoReply;
            if (!p.priv)
                return lastResult;
            break;
        }
    }
    return lastResult;
}

} // namespace

QString SNMPPersistentFolder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/tarnel/snmp");
}

void InitSNMPLibrary()
{
    std::call_once(g_initOnce, InitLibrary);
}

QStringList SNMPLibraryLog()
{
    std::lock_guard lock(g_logLock);
    return QStringList(g_log.begin(), g_log.end());
}

std::vector<uint32_t> ParseDottedOID(const QString& text)
{
    QStringView t(text);
    if (t.startsWith(QLatin1Char('.')))
        t = t.mid(1);
    std::vector<uint32_t> nodes;
    bool valid = !t.isEmpty();
    for (QStringView part : t.split(QLatin1Char('.'))) {
        bool ok = false;
        const qulonglong n = part.toULongLong(&ok, 10);
        if (!ok || part.isEmpty() || !part.front().isDigit() || n > 0xFFFFFFFFull) {
            valid = false;
            break;
        }
        nodes.push_back(uint32_t(n));
    }
    if (!valid || nodes.size() < 2 || nodes.size() > MAX_OID_LEN)
        throw ETarnelError(QStringLiteral("Invalid OID \"%1\"").arg(text));
    return nodes;
}

int SNMPGet(const QString& host, const QString& oidText, const QString& community, int retries, int timeout, int port,
            TSNMPVersion version, const QString& username, const QString& authPassword, const QString& encPassword,
            const QString& engineID, TSNMPAuthEncType authEncType, QString& value)
{
    // The engine id is learned from the agent before every version-3 request; a stored one is not needed.
    Q_UNUSED(engineID);
    value.clear();
    InitSNMPLibrary();
    if (port < 1 || port > 65535)
        throw ETarnelError(QStringLiteral("Invalid SNMP port %1").arg(port));
    const QString trimmedHost = host.trimmed();
    // An address or a host name, nothing the library would read as a transport or a second port.
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    if (!IsIPAddress(trimmedHost) && !hostName.match(trimmedHost).hasMatch())
        throw ETarnelError(QStringLiteral("Invalid SNMP host \"%1\"").arg(host));

    Request r;
    r.peer =
        (IsIPv6Address(trimmedHost) ? QStringLiteral("udp6:[%1]:%2").arg(ShortenIPAddress(trimmedHost, false)).arg(port)
                                    : QStringLiteral("udp:%1:%2").arg(trimmedHost).arg(port))
            .toLatin1();
    for (uint32_t n : ParseDottedOID(oidText))
        r.name.push_back(oid(n));
    r.community = Bytes(community);
    r.user = Bytes(username);
    r.version = version <= snmpV3 ? version : snmpV1;
    r.level = authEncType <= snmpAuthEnc ? authEncType : snmpAuthNone;
    r.authPassword = authPassword;
    r.privPassword = encPassword;
    r.timeoutUs = long(std::clamp(timeout, 1, kMaxTimeoutMs)) * 1000L;
    r.attempts = 1 + std::clamp(retries, 0, kMaxRetries);

    QString result;
    const int status = r.version == snmpV3 ? GetV3(r, result) : GetV1V2c(r, result);
    if (status == SNMP_ERR_NOERROR)
        value = result;
    return status;
}

int SNMPGet(const QString& host, const QString& oidText, const TBaseSNMPAgentItem& agent, QString& value)
{
    return SNMPGet(host, oidText, agent.ReadCommunity, agent.Retries, agent.Timeout, agent.Port, agent.SNMPVersion,
                   agent.Username, agent.Auth, agent.Enc, agent.EngineID, agent.SNMPV3AuthEncType, value);
}

} // namespace tarnel
