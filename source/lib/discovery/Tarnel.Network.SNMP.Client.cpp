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
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/keytools.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/lcd_time.h>
// clang-format on

namespace tarnel {

namespace {

constexpr size_t kMaxLogLines = 200;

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
    QByteArray peer;                   // the agent's address, whose engine clock the exchange uses
};

// Boots and time of each agent's engine, by agent address and engine id. The library keeps one clock per
// engine id for the whole process and only ever moves it forward, so agents that share an engine id (cloned
// images) but not a clock would refuse each other's time and have their answers refused. Around each library
// call that builds or reads an authenticated message the agent's own clock goes in, and what the agent told
// comes back out. Under g_libLock.
struct EngineClock {
    u_int boots = 0;
    u_int time = 0;
    std::chrono::steady_clock::time_point at;
};
std::map<QByteArray, EngineClock> g_clocks;
constexpr size_t kMaxClocks = 65536;

class ClockSwap {
public:
    ClockSwap(void* handle, const QByteArray& peer)
    {
        const netsnmp_session* s = snmp_sess_session(handle);
        if (s->version != SNMP_VERSION_3 || s->securityLevel == SNMP_SEC_LEVEL_NOAUTH || s->securityEngineIDLen == 0)
            return;
        m_engine = QByteArray(reinterpret_cast<const char*>(s->securityEngineID), qsizetype(s->securityEngineIDLen));
        m_key = peer + '\0' + m_engine;
        // An agent not heard from yet starts at zero: whatever it tells is then taken as its clock.
        const auto known = g_clocks.find(m_key);
        if (known != g_clocks.end()) {
            m_boots = known->second.boots;
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now()
                                                                                  - known->second.at);
            m_time = known->second.time + u_int(elapsed.count());
        }
        set_enginetime(engine(), u_int(m_engine.size()), m_boots, m_time, TRUE);
        m_active = true;
    }
    ~ClockSwap()
    {
        if (!m_active)
            return;
        u_int boots = 0;
        u_int time = 0;
        u_int told = 0;
        // Kept only when a message of the agent set it: the estimate is never fed back into itself.
        if (get_enginetime_ex(const_cast<u_char*>(engine()), u_int(m_engine.size()), &boots, &time, &told, TRUE)
                != SNMPERR_SUCCESS
            || (boots == m_boots && told == m_time))
            return;
        if (g_clocks.size() >= kMaxClocks && !g_clocks.count(m_key))
            g_clocks.clear();
        g_clocks[m_key] = {boots, told, std::chrono::steady_clock::now()};
    }
    ClockSwap(const ClockSwap&) = delete;
    ClockSwap& operator=(const ClockSwap&) = delete;

private:
    const u_char* engine() const { return reinterpret_cast<const u_char*>(m_engine.constData()); }

    bool m_active = false;
    QByteArray m_engine;
    QByteArray m_key;
    u_int m_boots = 0;
    u_int m_time = 0;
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

// Version-3 sessions that answered, kept by the thread that opened them for its next request to the same
// agent with the same settings: a probe thread asks one agent for several OIDs, and opening a session (its
// socket and transport) costs about a quarter of a request. A session holds no keys: every request leases
// its user's keys anew (Session::leaseUser), so a kept session answers no other password than a new one
// would. Only this thread touches its list; the library calls run under g_libLock.
struct IdleSession {
    QByteArray key; // agent address, user, level, protocols, time-out and engine id
    void* handle = nullptr;
    std::unique_ptr<Exchange> exchange;
};
constexpr size_t kMaxIdleSessions = 4;

class IdleSessions {
public:
    IdleSessions() = default;
    IdleSessions(const IdleSessions&) = delete;
    IdleSessions& operator=(const IdleSessions&) = delete;
    ~IdleSessions()
    {
        std::lock_guard lock(g_libLock);
        for (IdleSession& s : m_sessions)
            snmp_sess_close(s.handle);
    }
    // The kept session of that key, taken out of the list; none when there is none.
    IdleSession take(const QByteArray& key)
    {
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->key != key)
                continue;
            IdleSession s = std::move(*it);
            m_sessions.erase(it);
            return s;
        }
        return {};
    }
    // Under g_libLock. The oldest goes when the list is full.
    void put(IdleSession s)
    {
        if (m_sessions.size() >= kMaxIdleSessions) {
            snmp_sess_close(m_sessions.front().handle);
            m_sessions.erase(m_sessions.begin());
        }
        m_sessions.push_back(std::move(s));
    }

private:
    std::vector<IdleSession> m_sessions;
};
thread_local IdleSessions t_idleSessions;

// One opened session, with its version-3 user lease; when it goes, closed, or kept for the thread's next
// request when keep() was called.
class Session {
public:
    Session(void* handle, std::unique_ptr<Exchange> exchange) : m_handle(handle), m_exchange(std::move(exchange)) {}
    ~Session()
    {
        std::lock_guard lock(g_libLock);
        if (m_exchange->response) {
            snmp_free_pdu(m_exchange->response);
            m_exchange->response = nullptr;
        }
        releaseUser();
        if (!m_handle)
            return;
        if (m_keepKey.isEmpty())
            snmp_sess_close(m_handle);
        else
            t_idleSessions.put({m_keepKey, m_handle, std::move(m_exchange)});
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    void* get() const { return m_handle; }
    Exchange& exchange() const { return *m_exchange; }
    // The session answered: kept under key for the next request of this thread instead of being closed.
    void keep(const QByteArray& key) { m_keepKey = key; }

    // After the engine discovery: the session's user, made from the keys derived from its passwords, or shared
    // with requests that hold the same keys. Waits while another request holds the pair with other keys.
    void leaseUser(const QByteArray& keys, const QByteArray& authKey, const QByteArray& privKey)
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
            // Keys localised already: the user takes copies, the session keeps no pointer to ours.
            QByteArray auth = authKey;
            QByteArray priv = privKey;
            s->securityAuthLocalKey = auth.isEmpty() ? nullptr : reinterpret_cast<u_char*>(auth.data());
            s->securityAuthLocalKeyLen = size_t(auth.size());
            s->securityPrivLocalKey = priv.isEmpty() ? nullptr : reinterpret_cast<u_char*>(priv.data());
            s->securityPrivLocalKeyLen = size_t(priv.size());
            s->securityAuthKeyLen = 0;
            s->securityPrivKeyLen = 0;
            s->flags &= ~SNMP_FLAGS_USER_CREATED;
            usm_create_user_from_session(s);
            s->securityAuthLocalKey = nullptr;
            s->securityAuthLocalKeyLen = 0;
            s->securityPrivLocalKey = nullptr;
            s->securityPrivLocalKeyLen = 0;
            auth.fill('\0');
            priv.fill('\0');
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
    std::unique_ptr<Exchange> m_exchange;
    QByteArray m_keepKey;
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

// Keys made from passwords, kept per agent user: the derivation hashes a megabyte per password and protocol,
// so each is made once per authentication protocol and localised once per engine id. The caches are found
// by a digest of user, protocol, password (and engine id), so a wrong password never finds a right key.
struct KeyCache {
    std::mutex lock;
    std::map<QByteArray, QByteArray> derived;   // user, protocol, password -> Ku
    std::map<QByteArray, QByteArray> localised; // the same and the engine id -> Kul
};
KeyCache g_keys;
constexpr size_t kMaxCachedKeys = 4096;

QByteArray CacheKey(const QByteArray& user, const oid* hash, size_t hashLen, const QByteArray& password,
                    const QByteArray& engineID = {})
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (const QByteArray& part : {user, QByteArray(reinterpret_cast<const char*>(hash), qsizetype(hashLen * sizeof(oid))),
                                   password, engineID}) {
        h.addData(QByteArray::number(part.size()) + ':');
        h.addData(part);
    }
    return h.result();
}

void Remember(std::map<QByteArray, QByteArray>& cache, const QByteArray& key, const QByteArray& value)
{
    if (cache.size() >= kMaxCachedKeys)
        cache.clear();
    cache[key] = value;
}

[[noreturn]] void RaiseKeyError(int rc)
{
    throw ETarnelError(QStringLiteral("SNMP version 3 key generation failed: %1")
                           .arg(QString::fromLocal8Bit(snmp_api_errstring(rc))));
}

// The password's key for the agent's engine, derived and localised as the user's settings ask.
QByteArray LocalisedKey(const QByteArray& user, const oid* hash, size_t hashLen, const QString& passwordText,
                        const QByteArray& engineID)
{
    QByteArray password = Bytes(passwordText);
    const QByteArray localKey = CacheKey(user, hash, hashLen, password, engineID);
    {
        std::lock_guard lock(g_keys.lock);
        if (const auto it = g_keys.localised.find(localKey); it != g_keys.localised.end()) {
            password.fill('\0');
            return it->second;
        }
    }
    // Not localised for this engine yet: the derived key, when the password was used before.
    const QByteArray derivedKey = CacheKey(user, hash, hashLen, password);
    QByteArray ku;
    {
        std::lock_guard lock(g_keys.lock);
        if (const auto it = g_keys.derived.find(derivedKey); it != g_keys.derived.end())
            ku = it->second;
    }
    if (ku.isEmpty()) {
        // Pure computation on the password: no lock.
        u_char key[USM_AUTH_KU_LEN] = {};
        size_t keyLen = sizeof key;
        const int rc = generate_Ku(hash, u_int(hashLen), reinterpret_cast<const u_char*>(password.constData()),
                                   size_t(password.size()), key, &keyLen);
        password.fill('\0');
        if (rc != SNMPERR_SUCCESS)
            RaiseKeyError(rc);
        ku = QByteArray(reinterpret_cast<const char*>(key), qsizetype(keyLen));
        std::fill(std::begin(key), std::end(key), u_char(0));
        std::lock_guard lock(g_keys.lock);
        Remember(g_keys.derived, derivedKey, ku);
    }
    password.fill('\0');
    u_char kul[USM_AUTH_KU_LEN] = {};
    size_t kulLen = sizeof kul;
    const int rc = generate_kul(hash, u_int(hashLen), reinterpret_cast<const u_char*>(engineID.constData()),
                                size_t(engineID.size()), reinterpret_cast<const u_char*>(ku.constData()),
                                size_t(ku.size()), kul, &kulLen);
    ku.fill('\0');
    if (rc != SNMPERR_SUCCESS)
        RaiseKeyError(rc);
    const QByteArray local(reinterpret_cast<const char*>(kul), qsizetype(kulLen));
    std::fill(std::begin(kul), std::end(kul), u_char(0));
    std::lock_guard lock(g_keys.lock);
    Remember(g_keys.localised, localKey, local);
    return local;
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
        ClockSwap clock(handle, x.peer);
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
        ClockSwap clock(handle, x.peer);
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
    bool resent = false;
    for (int attempt = 0; attempt < r.attempts; ++attempt) {
        SendAndWait(session, GetPdu(r), x);
        // The agent's clock is not the one the request carried: its report set the right one, so once more
        // with that, as the time-window rules ask; this is no retry of the agent settings.
        if (x.sync.status == STAT_ERROR && x.error == SNMPERR_NOT_IN_TIME_WINDOW && !resent) {
            resent = true;
            SendAndWait(session, GetPdu(r), x);
        }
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
void* OpenSession(const Request& r, Exchange& x, const V3Protocols& protocols, int& openError,
                  const QByteArray& engineID = {})
{
    netsnmp_session s;
    QByteArray peer = r.peer;
    QByteArray community = r.community;
    QByteArray user = r.user;
    QByteArray engine = engineID;
    x.peer = r.peer;
    std::lock_guard lock(g_libLock);
    snmp_sess_init(&s);
    s.peername = peer.data();
    s.retries = 0;
    s.timeout = r.timeoutUs;
    s.callback = OnInput;
    s.callback_magic = &x;
    if (r.version == snmpV3) {
        s.version = SNMP_VERSION_3;
        // The engine discovery is Discover's, outside the lock; an agent whose engine id is known needs none.
        s.flags |= SNMP_FLAGS_DONT_PROBE;
        if (!engine.isEmpty()) {
            s.securityEngineID = reinterpret_cast<u_char*>(engine.data());
            s.securityEngineIDLen = size_t(engine.size());
            s.contextEngineID = reinterpret_cast<u_char*>(engine.data());
            s.contextEngineIDLen = size_t(engine.size());
        }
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
    auto x = std::make_unique<Exchange>();
    int openError = 0;
    void* handle = OpenSession(r, *x, {}, openError);
    if (!handle)
        RaiseOpenError(r, openError);
    Session session(handle, std::move(x));
    int status = 0;
    const Outcome outcome = Ask(session.get(), session.exchange(), r, status, value);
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

QByteArray KeysDigest(const V3Protocols& p, const QByteArray& authKey, const QByteArray& privKey)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(QByteArrayView(reinterpret_cast<const char*>(p.auth), qsizetype(p.auth ? p.authLen * sizeof(oid) : 0)));
    h.addData("|");
    h.addData(QByteArrayView(reinterpret_cast<const char*>(p.priv), qsizetype(p.priv ? p.privLen * sizeof(oid) : 0)));
    h.addData("|");
    h.addData(authKey);
    h.addData("|");
    h.addData(privKey);
    return h.result();
}

// The engine id each agent address told last, so that a request to it needs no discovery first; an agent
// that no longer knows it says so, and is discovered again. Under g_libLock.
std::map<QByteArray, QByteArray> g_engineIDs;
constexpr size_t kMaxEngineIDs = 65536;

QByteArray KnownEngineID(const QByteArray& peer)
{
    std::lock_guard lock(g_libLock);
    const auto it = g_engineIDs.find(peer);
    return it != g_engineIDs.end() ? it->second : QByteArray();
}

void SetKnownEngineID(const QByteArray& peer, const QByteArray& engineID)
{
    std::lock_guard lock(g_libLock);
    if (engineID.isEmpty()) {
        g_engineIDs.erase(peer);
        return;
    }
    if (g_engineIDs.size() >= kMaxEngineIDs)
        g_engineIDs.clear();
    g_engineIDs[peer] = engineID;
}

QByteArray SessionEngineID(void* handle)
{
    std::lock_guard lock(g_libLock);
    const netsnmp_session* s = snmp_sess_session(handle);
    return QByteArray(reinterpret_cast<const char*>(s->securityEngineID), qsizetype(s->securityEngineIDLen));
}

// What a kept session is found by: everything its opening took from the request, and the engine it found.
QByteArray ReuseKey(const Request& r, size_t protocols, const QByteArray& engineID)
{
    QByteArray key;
    for (const QByteArray& part : {r.peer, r.user, engineID}) {
        key += QByteArray::number(part.size()) + ':';
        key += part;
    }
    return key + QByteArray::number(int(r.level)) + ':' + QByteArray::number(qulonglong(protocols)) + ':'
           + QByteArray::number(qlonglong(r.timeoutUs));
}

int GetV3(const Request& r, QString& value)
{
    const std::vector<V3Protocols> protocols = ProtocolsToTry(r.level);
    const QByteArray agentKey = r.peer + '\0' + r.user + '\0' + char('0' + r.level);
    // Agents of one sweep are mostly set up alike: what worked for the user on another agent comes next.
    const QByteArray userKey = QByteArray(1, '\0') + r.user + '\0' + char('0' + r.level);
    std::vector<size_t> order;
    {
        std::lock_guard lock(g_libLock);
        for (const QByteArray& key : {agentKey, userKey}) {
            const auto known = g_knownProtocols.find(key);
            if (known != g_knownProtocols.end()
                && std::find(order.begin(), order.end(), known->second) == order.end())
                order.push_back(known->second);
        }
    }
    for (size_t i = 0; i < protocols.size(); ++i)
        if (std::find(order.begin(), order.end(), i) == order.end())
            order.push_back(i);

    QByteArray engineID = KnownEngineID(r.peer);
    bool discovered = false;
    int lastResult = kSNMPNoReply;
    for (size_t step = 0; step < order.size(); ++step) {
        const size_t index = order[step];
        const V3Protocols& p = protocols[index];
        // A session this thread kept after an answer of the agent's engine with these settings, else a new one.
        IdleSession idle = engineID.isEmpty() ? IdleSession{} : t_idleSessions.take(ReuseKey(r, index, engineID));
        void* handle = idle.handle;
        std::unique_ptr<Exchange> exchange =
            handle ? std::move(idle.exchange) : std::make_unique<Exchange>();
        if (!handle) {
            int openError = 0;
            handle = OpenSession(r, *exchange, p, openError, engineID);
            if (!handle)
                RaiseOpenError(r, openError);
        }
        Session session(handle, std::move(exchange));
        Exchange& x = session.exchange();
        if (engineID.isEmpty()) {
            // No discovery answer: the agent is not there, whatever the protocols.
            if (!Discover(handle, x, r))
                return kSNMPNoReply;
            engineID = SessionEngineID(handle);
            discovered = true;
            SetKnownEngineID(r.peer, engineID);
        }
        // The keys only for an agent that is there, from the caches when this user asked before.
        const QByteArray authKey = p.auth ? LocalisedKey(r.user, p.auth, p.authLen, r.authPassword, engineID) : QByteArray();
        const QByteArray privKey = p.priv ? LocalisedKey(r.user, p.auth, p.authLen, r.privPassword, engineID) : QByteArray();
        session.leaseUser(KeysDigest(p, authKey, privKey), authKey, privKey);
        int status = 0;
        const Outcome outcome = Ask(session.get(), x, r, status, value);
        switch (outcome) {
        case Outcome::Answered: {
            std::lock_guard lock(g_libLock);
            if (g_knownProtocols.size() >= kMaxKnownProtocols)
                g_knownProtocols.clear();
            g_knownProtocols[agentKey] = index;
            g_knownProtocols[userKey] = index;
            session.keep(ReuseKey(r, index, engineID));
            return status;
        }
        case Outcome::Refused:
            if (x.error == SNMPERR_UNKNOWN_ENG_ID && !discovered) {
                // The address answers with another engine now: discover it and ask with these protocols again.
                SetKnownEngineID(r.peer, {});
                engineID.clear();
                --step;
                discovered = true;
                break;
            }
            // Wrong user, password or authentication protocol: reported at once.
            lastResult = SNMP_ERR_AUTHORIZATIONERROR;
            break;
        case Outcome::NoReply:
            if (!discovered) {
                // Silence at an engine id known from before: whether the agent is still there, its discovery
                // tells.
                SetKnownEngineID(r.peer, {});
                engineID.clear();
                --step;
                discovered = true;
                break;
            }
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
    // The engine id is learned from the agent and kept per address; a stored one is not needed.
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
    r.timeoutUs = long(std::clamp(timeout, 1, kMaxSNMPTimeoutMs)) * 1000L;
    r.attempts = 1 + std::clamp(retries, 0, kMaxSNMPRetries);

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
