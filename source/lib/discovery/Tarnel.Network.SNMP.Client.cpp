#include "Tarnel.Network.SNMP.Client.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.Network.SNMP.AgentList.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
// clang-format on

namespace tarnel {

namespace {

constexpr size_t kMaxLogLines = 200;
constexpr int kMaxRetries = 100;
constexpr int kMaxTimeoutMs = 10 * 60 * 1000;

std::once_flag g_initOnce;
// The library is built without its own locks: every call that touches its sessions, request ids, version-3
// users or engine times holds this one, and none holds it while waiting for an answer.
std::mutex g_libLock;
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

// One request and its answer. The library treats a session's callback data as its own wait state and clears
// `waiting` itself when a report ends a request, so that state comes first.
struct Exchange {
    synch_state sync{};
    int error = 0;                     // the library's error when sync.status is not STAT_SUCCESS
    netsnmp_pdu* response = nullptr;   // a copy of the answer, ours to free
};

// The session's callback, run inside a library call, so under g_libLock.
int OnInput(int op, netsnmp_session*, int reqid, netsnmp_pdu* pdu, void* magic)
{
    auto* x = static_cast<Exchange*>(magic);
    if (reqid != x->sync.reqid && pdu && pdu->command != SNMP_MSG_REPORT)
        return 0;
    x->sync.waiting = 0;
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) {
        if (pdu->command == SNMP_MSG_REPORT) {
            // A report the library could not answer itself (it sends a request again once with the agent's
            // time, without calling back): the request is refused.
            x->sync.status = STAT_ERROR;
            x->error = snmpv3_get_report_type(pdu);
        } else if (pdu->command == SNMP_MSG_RESPONSE) {
            x->response = snmp_clone_pdu(pdu);
            x->sync.status = STAT_SUCCESS;
        } else {
            x->sync.status = STAT_ERROR;
            x->error = SNMPERR_PROTOCOL;
        }
    } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
        x->sync.status = STAT_TIMEOUT;
        x->error = SNMPERR_TIMEOUT;
    } else {
        x->sync.status = STAT_ERROR;
        x->error = SNMPERR_GENERR;
    }
    return 1;
}

// Version-3 users: the library keeps one per engine id and user name, process-wide, and signs, checks and
// decrypts every message of that pair with its keys. A pair is lent at once to requests with the same keys;
// a request with other keys waits until the pair is free, and the last request out removes the user, so a
// key that once answered never answers for another password. Under g_libLock.
struct UserLease {
    QByteArray keys; // digest of the protocols and keys
    int holders = 0;
};
std::map<QByteArray, UserLease> g_leases;
std::condition_variable g_leaseFreed;

void ForgetUser(const QByteArray& engineID, const QByteArray& user)
{
    while (usmUser* u = usm_get_user(reinterpret_cast<const u_char*>(engineID.constData()), size_t(engineID.size()),
                                     user.constData())) {
        usm_remove_user(u);
        usm_free_user(u);
    }
}

// One opened session, with its version-3 user lease; closed and returned when it goes.
class Session {
public:
    Session(void* handle, Exchange& exchange) : m_handle(handle), m_exchange(exchange) {}
    ~Session()
    {
        std::lock_guard lock(g_libLock);
        if (m_exchange.response) {
            snmp_free_pdu(m_exchange.response);
            m_exchange.response = nullptr;
        }
        releaseUser();
        if (m_handle)
            snmp_sess_close(m_handle);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    void* get() const { return m_handle; }

    // After the engine discovery: the session's user, made from the keys derived from its passwords, or shared
    // with requests that hold the same keys. Waits while another request holds the pair with other keys.
    void leaseUser(const QByteArray& keys, const u_char* authKey, size_t authKeyLen, const u_char* privKey,
                   size_t privKeyLen)
    {
        std::unique_lock lock(g_libLock);
        netsnmp_session* s = snmp_sess_session(m_handle);
        m_engineID = QByteArray(reinterpret_cast<const char*>(s->securityEngineID), qsizetype(s->securityEngineIDLen));
        m_user = QByteArray(s->securityName, qsizetype(s->securityNameLen));
        m_leaseKey = QByteArray::number(m_engineID.size()) + ':' + m_engineID + m_user;
        g_leaseFreed.wait(lock, [&] {
            const auto it = g_leases.find(m_leaseKey);
            return it == g_leases.end() || it->second.keys == keys;
        });
        UserLease& lease = g_leases[m_leaseKey];
        if (lease.holders == 0) {
            ForgetUser(m_engineID, m_user);
            lease.keys = keys;
            std::copy(authKey, authKey + authKeyLen, s->securityAuthKey);
            s->securityAuthKeyLen = authKeyLen;
            std::copy(privKey, privKey + privKeyLen, s->securityPrivKey);
            s->securityPrivKeyLen = privKeyLen;
            s->flags &= ~SNMP_FLAGS_USER_CREATED;
            usm_create_user_from_session(s);
            // The user holds its localised keys now; the session's copies are not needed.
            std::fill(std::begin(s->securityAuthKey), std::end(s->securityAuthKey), u_char(0));
            std::fill(std::begin(s->securityPrivKey), std::end(s->securityPrivKey), u_char(0));
        }
        ++lease.holders;
        m_leased = true;
    }

private:
    void releaseUser()
    {
        if (!m_leased)
            return;
        m_leased = false;
        const auto it = g_leases.find(m_leaseKey);
        if (it == g_leases.end() || --it->second.holders > 0)
            return;
        ForgetUser(m_engineID, m_user);
        g_leases.erase(it);
        g_leaseFreed.notify_all();
    }

    void* m_handle;
    Exchange& m_exchange;
    bool m_leased = false;
    QByteArray m_engineID;
    QByteArray m_user;
    QByteArray m_leaseKey;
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

// Pure computation on the password: no lock.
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

// Sends pdu (which the library then owns) and waits for its answer or its time-out, holding the library's
// lock only inside its calls.
void SendAndWait(void* handle, netsnmp_pdu* pdu, Exchange& x)
{
    int fd = -1;
    {
        std::lock_guard lock(g_libLock);
        if (x.response) {
            snmp_free_pdu(x.response);
            x.response = nullptr;
        }
        x.sync.status = STAT_SUCCESS;
        x.error = 0;
        x.sync.reqid = int(pdu->reqid);
        x.sync.waiting = 1;
        if (snmp_sess_send(handle, pdu) == 0) {
            snmp_free_pdu(pdu);
            x.sync.waiting = 0;
            x.sync.status = STAT_ERROR;
            x.error = snmp_sess_session(handle)->s_snmp_errno;
            return;
        }
        fd = snmp_sess_transport(handle)->sock;
    }
    while (x.sync.waiting) {
        int waitMs = -1;
        {
            std::lock_guard lock(g_libLock);
            netsnmp_large_fd_set fds;
            netsnmp_large_fd_set_init(&fds, fd + 1);
            int numfds = 0;
            int block = 1;
            timeval tv{};
            snmp_sess_select_info2_flags(handle, &numfds, &fds, &tv, &block, NETSNMP_SELECT_NOALARMS);
            netsnmp_large_fd_set_cleanup(&fds);
            if (block) {
                // Nothing outstanding: the request is gone without an answer.
                x.sync.waiting = 0;
                x.sync.status = STAT_TIMEOUT;
                x.error = SNMPERR_TIMEOUT;
                break;
            }
            waitMs = int(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, waitMs);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard lock(g_libLock);
        if (n > 0) {
            netsnmp_large_fd_set fds;
            netsnmp_large_fd_set_init(&fds, fd + 1);
            netsnmp_large_fd_setfd(fd, &fds);
            snmp_sess_read2(handle, &fds);
            netsnmp_large_fd_set_cleanup(&fds);
        } else if (n == 0) {
            snmp_sess_timeout(handle);
        } else {
            x.sync.waiting = 0;
            x.sync.status = STAT_ERROR;
            x.error = SNMPERR_GENERR;
        }
    }
}

netsnmp_pdu* GetPdu(const Request& r)
{
    std::lock_guard lock(g_libLock);
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    snmp_add_null_var(pdu, r.name.data(), r.name.size());
    return pdu;
}

enum class Outcome { Answered, NoReply, Refused };

// The retry loop over one session. status gets the last reply's error status.
Outcome Ask(void* session, Exchange& x, const Request& r, int& status, QString& value)
{
    Outcome outcome = Outcome::NoReply;
    for (int attempt = 0; attempt < r.attempts; ++attempt) {
        SendAndWait(session, GetPdu(r), x);
        if (x.sync.status == STAT_SUCCESS && x.response) {
            std::lock_guard lock(g_libLock);
            outcome = Outcome::Answered;
            status = int(x.response->errstat);
            if (status == SNMP_ERR_NOERROR) {
                for (netsnmp_variable_list* v = x.response->variables; v; v = v->next_variable) {
                    if (snmp_oid_compare(v->name, v->name_length, r.name.data(), r.name.size()) != 0)
                        continue;
                    if (IsException(v->type))
                        status = kSNMPNoSuchName;
                    else
                        value = BindingText(*v);
                    break;
                }
            }
            snmp_free_pdu(x.response);
            x.response = nullptr;
            if (status == SNMP_ERR_NOERROR)
                return outcome;
            continue;
        }
        outcome = Outcome::NoReply;
        if (x.sync.status == STAT_ERROR && x.error != SNMPERR_TIMEOUT) {
            // A report instead of an answer (wrong user, key or protocol), or the port refused: asking again
            // changes nothing.
            std::lock_guard lock(g_libLock);
            snmp_log(LOG_INFO, "SNMP request to %s refused: %s\n", r.peer.constData(), snmp_api_errstring(x.error));
            return Outcome::Refused;
        }
    }
    return outcome;
}

// A session without a network exchange: version-3 sessions leave the engine discovery to Discover and get
// their keys once it found the agent (leaseUser).
void* OpenSession(const Request& r, Exchange& x, const V3Protocols& protocols, int& openError)
{
    netsnmp_session s;
    QByteArray peer = r.peer;
    QByteArray community = r.community;
    QByteArray user = r.user;
    std::lock_guard lock(g_libLock);
    snmp_sess_init(&s);
    s.peername = peer.data();
    s.retries = 0;
    s.timeout = r.timeoutUs;
    s.callback = OnInput;
    s.callback_magic = &x;
    if (r.version == snmpV3) {
        s.version = SNMP_VERSION_3;
        // The engine discovery is Discover's, outside the lock.
        s.flags |= SNMP_FLAGS_DONT_PROBE;
        s.securityName = user.data();
        s.securityNameLen = size_t(user.size());
        s.securityLevel = r.level == snmpAuthEnc ? SNMP_SEC_LEVEL_AUTHPRIV
                          : r.level == snmpAuth  ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                                 : SNMP_SEC_LEVEL_NOAUTH;
        if (protocols.auth) {
            s.securityAuthProto = const_cast<oid*>(protocols.auth);
            s.securityAuthProtoLen = protocols.authLen;
        }
        if (protocols.priv) {
            s.securityPrivProto = const_cast<oid*>(protocols.priv);
            s.securityPrivProtoLen = protocols.privLen;
        }
    } else {
        s.version = r.version == snmpV2c ? SNMP_VERSION_2c : SNMP_VERSION_1;
        s.community = reinterpret_cast<u_char*>(community.data());
        s.community_len = size_t(community.size());
    }
    void* handle = snmp_sess_open(&s);
    openError = s.s_snmp_errno;
    return handle;
}

[[noreturn]] void RaiseOpenError(const Request& r, int openError)
{
    throw ETarnelError(QStringLiteral("Cannot open an SNMP session to %1: %2")
                           .arg(QString::fromLatin1(r.peer), QString::fromLocal8Bit(snmp_api_errstring(openError))));
}

int GetV1V2c(const Request& r, QString& value)
{
    Exchange x;
    int openError = 0;
    void* handle = OpenSession(r, x, {}, openError);
    if (!handle)
        RaiseOpenError(r, openError);
    Session session(handle, x);
    int status = 0;
    const Outcome outcome = Ask(session.get(), x, r, status, value);
    return outcome == Outcome::Answered ? status : kSNMPNoReply;
}

// The engine discovery: an unauthenticated probe whose report carries the agent's engine id, which the
// library keeps in the session. Retried like a request; false when the agent never answered.
bool Discover(void* handle, Exchange& x, const Request& r)
{
    for (int attempt = 0; attempt < r.attempts; ++attempt) {
        netsnmp_pdu* probe;
        {
            std::lock_guard lock(g_libLock);
            // The open clears the flag; without it a send would probe by itself, waiting inside the library.
            snmp_sess_session(handle)->flags |= SNMP_FLAGS_DONT_PROBE;
            probe = snmp_pdu_create(SNMP_MSG_GET);
            probe->version = SNMP_VERSION_3;
            probe->securityName = strdup("");
            probe->securityNameLen = 0;
            probe->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
            probe->securityModel = SNMP_SEC_MODEL_USM;
        }
        SendAndWait(handle, probe, x);
        std::lock_guard lock(g_libLock);
        if (snmp_sess_session(handle)->securityEngineIDLen > 0)
            return true;
        if (x.sync.status != STAT_TIMEOUT)
            return false;
    }
    return false;
}

// The protocols that last worked for an agent's user, tried first next time (under g_libLock).
std::map<QByteArray, size_t> g_knownProtocols;
constexpr size_t kMaxKnownProtocols = 4096;

QByteArray KeysDigest(const V3Protocols& p, const u_char* authKey, size_t authKeyLen, const u_char* privKey,
                      size_t privKeyLen)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(QByteArrayView(reinterpret_cast<const char*>(p.auth), qsizetype(p.auth ? p.authLen * sizeof(oid) : 0)));
    h.addData("|");
    h.addData(QByteArrayView(reinterpret_cast<const char*>(p.priv), qsizetype(p.priv ? p.privLen * sizeof(oid) : 0)));
    h.addData("|");
    h.addData(QByteArrayView(reinterpret_cast<const char*>(authKey), qsizetype(authKeyLen)));
    h.addData("|");
    h.addData(QByteArrayView(reinterpret_cast<const char*>(privKey), qsizetype(privKeyLen)));
    return h.result();
}

int GetV3(const Request& r, QString& value)
{
    const std::vector<V3Protocols> protocols = ProtocolsToTry(r.level);
    const QByteArray agentKey = r.peer + '\0' + r.user + '\0' + char('0' + r.level);
    std::vector<size_t> order;
    {
        std::lock_guard lock(g_libLock);
        const auto known = g_knownProtocols.find(agentKey);
        if (known != g_knownProtocols.end())
            order.push_back(known->second);
    }
    for (size_t i = 0; i < protocols.size(); ++i)
        if (order.empty() || order.front() != i)
            order.push_back(i);

    int lastResult = kSNMPNoReply;
    for (size_t index : order) {
        const V3Protocols& p = protocols[index];
        Exchange x;
        int openError = 0;
        void* handle = OpenSession(r, x, p, openError);
        if (!handle)
            RaiseOpenError(r, openError);
        Session session(handle, x);
        // No discovery answer: the agent is not there, whatever the protocols.
        if (!Discover(handle, x, r))
            return kSNMPNoReply;
        // The keys only for an agent that is there: the derivation is a megabyte of hashing per password.
        u_char authKey[USM_AUTH_KU_LEN] = {};
        u_char privKey[USM_AUTH_KU_LEN] = {};
        size_t authKeyLen = 0;
        size_t privKeyLen = 0;
        struct Wipe {
            u_char* a;
            u_char* b;
            ~Wipe()
            {
                std::fill(a, a + USM_AUTH_KU_LEN, u_char(0));
                std::fill(b, b + USM_AUTH_KU_LEN, u_char(0));
            }
        } wipe{authKey, privKey};
        if (p.auth)
            DeriveKey(p.auth, p.authLen, r.authPassword, authKey, &authKeyLen);
        if (p.priv)
            DeriveKey(p.auth, p.authLen, r.privPassword, privKey, &privKeyLen);
        session.leaseUser(KeysDigest(p, authKey, authKeyLen, privKey, privKeyLen), authKey, authKeyLen, privKey,
                          privKeyLen);
        int status = 0;
        const Outcome outcome = Ask(session.get(), x, r, status, value);
        switch (outcome) {
        case Outcome::Answered: {
            std::lock_guard lock(g_libLock);
            if (g_knownProtocols.size() >= kMaxKnownProtocols)
                g_knownProtocols.clear();
            g_knownProtocols[agentKey] = index;
            return status;
        }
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
    // Without a privacy password of its own the agent's user takes its authentication password for both.
    r.privPassword = encPassword.isEmpty() ? authPassword : encPassword;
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
