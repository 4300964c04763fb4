#include "FbAttachment.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace tarnel::platform {

namespace {

// The attachments a stop may cancel. A handle leaves before it is detached, so a cancel never meets one
// that is going.
struct LiveAttachments {
    std::mutex lock;
    std::set<isc_db_handle> handles;
};

LiveAttachments& Live()
{
    static auto* live = new LiveAttachments; // a stop may come while the program ends
    return *live;
}

void AddLive(isc_db_handle handle)
{
    std::lock_guard guard(Live().lock);
    Live().handles.insert(handle);
}

void RemoveLive(isc_db_handle handle)
{
    std::lock_guard guard(Live().lock);
    Live().handles.erase(handle);
}

std::atomic<bool> g_engineCannotClose{false};
std::atomic<bool> g_embeddedUsed{false};
std::atomic<int> g_embeddedServiceActions{0};

// The engine's own words for a thread it could not start: "operating system directive pthread_create failed".
bool IsEngineThreadFailure(const FbStatus& status)
{
    const ISC_STATUS* v = status.vector();
    for (int i = 0; i < ISC_STATUS_LENGTH - 3 && v[i] != isc_arg_end; i += 2) {
        if (v[i] == isc_arg_gds && v[i + 1] == isc_sys_request && v[i + 2] == isc_arg_string
            && std::strcmp(reinterpret_cast<const char*>(v[i + 3]), "pthread_create") == 0)
            return true;
        if (v[i] == isc_arg_cstring)
            ++i; // length, then the text: one more slot
    }
    return false;
}

} // namespace

bool FbEngineCannotClose()
{
    return g_engineCannotClose.load();
}

void FbCancelAllOperations()
{
    std::lock_guard guard(Live().lock);
    for (isc_db_handle handle : Live().handles) {
        FbStatus st;
        fb_cancel_operation(st.vector(), &handle, fb_cancel_raise);
    }
}

void FbNoteEmbeddedEngineUse()
{
    g_embeddedUsed = true;
}

void FbCountEmbeddedServiceAction(int delta)
{
    g_embeddedServiceActions += delta;
}

bool FbEmbeddedServiceActionMayRun()
{
    return g_embeddedServiceActions.load() > 0;
}

bool FbShutdownEngine(unsigned timeoutMs)
{
    // Closing an engine that lost a thread of its own would crash the process.
    if (FbEngineCannotClose())
        return false;
    // Only the embedded engine has pages of its own to write. A server rolls back what a process that ended
    // left, and the client's shutdown crashes on a remote attachment whose fetch was cancelled under way.
    if (!g_embeddedUsed.load())
        return true;
    // The engine ends every attachment, its own service thread's among them, before it ends the services: that
    // thread's next call into the database then crashes the process.
    if (FbEmbeddedServiceActionMayRun())
        return false;
    // No call starts any more; those under way (a rollback writing its pages) get most of the time to end. The
    // engine ends the ones that do not (cancelled, they are inside it), and their threads make no further call
    // into what it freed. Whatever is left, the engine gets at least a quarter of the time to write.
    const auto start = std::chrono::steady_clock::now();
    const auto total = std::chrono::milliseconds(timeoutMs);
    CloseClientCalls(total - total / 4);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto left = std::max(total - spent, total / 4);
    return fb_shutdown(static_cast<unsigned>(left.count()), fb_shutrsn_signal) == 0;
}

QString FbTargetName(const QString& server, int port, const QString& path)
{
    if (server.isEmpty())
        return path;
    return QStringLiteral("%1/%2:%3").arg(server, QString::number(port > 0 ? port : 3050), path);
}

FbAttachment::~FbAttachment()
{
    if (m_handle == 0)
        return;
    try {
        detach();
    } catch (const std::exception& e) {
        qWarning("Detaching from %s failed: %s", qPrintable(m_target), e.what());
        closeBroken();
    }
}

FbAttachment::FbAttachment(FbAttachment&& other) noexcept
    : m_handle(other.m_handle), m_hooks(std::move(other.m_hooks)), m_codec(other.m_codec),
      m_target(std::move(other.m_target)), m_lostReported(other.m_lostReported), m_embedded(other.m_embedded),
      m_generation(other.m_generation),
      m_handleUsers(other.m_handleUsers.load())
{
    other.m_handle = 0;
}

void FbAttachment::attach(const FbLoginParams& login)
{
    if (m_handle != 0)
        return;
    attachOrCreate(login, false, 0);
}

void FbAttachment::create(const FbLoginParams& login, int pageSize)
{
    if (m_handle != 0)
        throw EFIBError(QStringLiteral("Cannot create a database on an attached connection"));
    attachOrCreate(login, true, pageSize);
}

void FbAttachment::attachOrCreate(const FbLoginParams& login, bool create, int pageSize)
{
    FbParamBlock dpb(isc_dpb_version1);
    dpb.addBytes(isc_dpb_utf8_filename, {}); // the path and the texts below are UTF-8
    if (!login.user.isEmpty())
        dpb.add(isc_dpb_user_name, login.user);
    if (!login.password.isEmpty())
        dpb.addSecret(isc_dpb_password, login.password);
    if (!login.role.isEmpty())
        dpb.add(isc_dpb_sql_role_name, login.role);
    const QString charSet = login.charSet.isEmpty() ? QStringLiteral("NONE") : login.charSet;
    dpb.add(isc_dpb_lc_ctype, charSet);
    dpb.addInt(isc_dpb_sql_dialect, login.dialect);
    if (create) {
        if (pageSize > 0)
            dpb.addInt(isc_dpb_page_size, pageSize);
        dpb.addInt(isc_dpb_set_db_sql_dialect, login.dialect);
    }

    const QString target = FbTargetName(login.server, login.port, login.database);
    const QByteArray name = target.toUtf8();
    const short nameLength = FbShortLength(name.size(), "database name");
    const short dpbLength = FbShortLength(dpb.size(), "database parameter block");
    if (m_hooks.beforeConnect)
        m_hooks.beforeConnect();
    m_embedded = login.server.isEmpty();
    if (m_embedded)
        FbNoteEmbeddedEngineUse();
    FbStatus st;
    if (create) {
        isc_create_database(st.vector(), nameLength, name.constData(), &m_handle, dpbLength, dpb.data(), 0);
        st.check("isc_create_database");
    } else {
        isc_attach_database(st.vector(), nameLength, name.constData(), &m_handle, dpbLength, dpb.data());
        noteEngineFailure(st);
        st.check("isc_attach_database");
    }
    AddLive(m_handle);
    m_target = target;
    ++m_generation;
    m_codec = FbTextCodec(charSet);
    m_lostReported = false;
    if (m_hooks.afterConnect)
        m_hooks.afterConnect();
}

void FbAttachment::detach()
{
    if (m_handle == 0)
        return;
    if (m_hooks.beforeDisconnect)
        m_hooks.beforeDisconnect();
    warnIfStillUsed();
    RemoveLive(m_handle);
    if (leaveToDyingEngine())
        return;
    FbStatus st;
    isc_detach_database(st.vector(), &m_handle);
    if (st.failed()) {
        // A detach that fails because the attachment is already gone still ends it.
        if (st.isLostConnection()) {
            closeBroken();
        } else {
            AddLive(m_handle);
            st.raise("isc_detach_database");
        }
    }
    m_handle = 0;
    ++m_generation;
    if (m_hooks.afterDisconnect)
        m_hooks.afterDisconnect();
}

void FbAttachment::dropDatabase()
{
    RemoveLive(m_handle);
    FbStatus st;
    isc_drop_database(st.vector(), &m_handle);
    check(st, "isc_drop_database");
    m_handle = 0;
    ++m_generation;
}

void FbAttachment::warnIfStillUsed() const
{
    if (const int users = m_handleUsers.load(); users > 0)
        qWarning("The handle of %s is released while %d event request thread(s) still use it", qPrintable(m_target),
                 users);
}

void FbAttachment::closeBroken()
{
    if (m_handle == 0)
        return;
    warnIfStillUsed();
    // Whatever the answer, the client library has let the handle go or will not serve it again.
    RemoveLive(m_handle);
    if (leaveToDyingEngine())
        return;
    FbStatus st;
    isc_detach_database(st.vector(), &m_handle);
    m_handle = 0;
    ++m_generation;
}

bool FbAttachment::leaveToDyingEngine()
{
    if (!m_embedded || !g_engineCannotClose.load())
        return false;
    // Closing the last attachment would close the database, and the engine would join its thread that never ran.
    m_handle = 0;
    ++m_generation;
    if (m_hooks.afterDisconnect)
        m_hooks.afterDisconnect();
    return true;
}

void FbAttachment::noteEngineFailure(const FbStatus& status)
{
    if (m_embedded && IsEngineThreadFailure(status))
        g_engineCannotClose = true;
}

void FbAttachment::check(const FbStatus& status, const char* what)
{
    if (!status.failed())
        return;
    noteEngineFailure(status);
    if (m_handle != 0 && status.isLostConnection()) {
        EFIBInterBaseError error = status.toError(what);
        // The caller must still learn why its call failed, whatever the reaction does.
        const auto react = [this](const std::function<void()>& hook) {
            try {
                if (hook)
                    hook();
            } catch (const std::exception& e) {
                qWarning("The reaction to the lost connection to %s failed: %s", qPrintable(m_target), e.what());
            }
        };
        const bool first = !std::exchange(m_lostReported, true);
        // Threads that still use the handle stop before it is released.
        if (first)
            react(m_hooks.stopUsers);
        closeBroken();
        if (first)
            react(m_hooks.lostConnection);
        throw error;
    }
    status.raise(what);
}

QByteArray FbAttachment::databaseInfo(char item, int maxBytes)
{
    if (m_handle == 0)
        throw EFIBError(QStringLiteral("Database not attached"));
    // The buffer's length is a signed 16-bit field: the last round asks with the most it can say.
    constexpr int kLargest = 32767;
    for (int size = 256;; size = qMin(size * 4, kLargest)) {
        QByteArray buffer(size, '\0');
        FbStatus st;
        isc_database_info(st.vector(), &m_handle, 1, &item, FbShortLength(size, "information buffer"), buffer.data());
        check(st, "isc_database_info");
        // A truncated answer carries isc_info_truncated where the data ran out; ask again with more room.
        bool truncated = false;
        for (int i = 0; i < size;) {
            const auto tag = static_cast<unsigned char>(buffer[i]);
            if (tag == isc_info_end)
                break;
            if (tag == isc_info_truncated) {
                truncated = true;
                break;
            }
            if (i + 3 > size)
                break;
            const int len = static_cast<int>(isc_vax_integer(buffer.constData() + i + 1, 2));
            i += 3 + len;
        }
        if (!truncated)
            return buffer;
        if (size >= kLargest || size >= maxBytes)
            throw EFIBError(QStringLiteral("Database information item %1 exceeds %2 bytes")
                                .arg(int(item))
                                .arg(qMin(kLargest, maxBytes)));
    }
}

QString FbAttachment::firebirdVersion()
{
    const QByteArray buf = databaseInfo(isc_info_firebird_version, 65536);
    // item, 2-byte length, count, then count texts each with a one-byte length
    if (buf.size() < 5 || static_cast<unsigned char>(buf[0]) != isc_info_firebird_version)
        return {};
    const int len = static_cast<int>(isc_vax_integer(buf.constData() + 1, 2));
    const int first = static_cast<unsigned char>(buf[4]);
    if (len < 2 || 5 + first > buf.size() || first + 2 > len)
        return {};
    return QString::fromLatin1(buf.constData() + 5, first);
}

QStringList FbAttachment::attachedUsers()
{
    QStringList users;
    const QByteArray buf = databaseInfo(isc_info_user_names, 1 << 20);
    for (int i = 0; i + 3 <= buf.size();) {
        const auto tag = static_cast<unsigned char>(buf[i]);
        if (tag != isc_info_user_names)
            break;
        const int len = static_cast<int>(isc_vax_integer(buf.constData() + i + 1, 2));
        if (len < 1 || i + 3 + len > buf.size())
            break;
        const int nameLen = static_cast<unsigned char>(buf[i + 3]);
        if (nameLen + 1 > len)
            break;
        users << m_codec.decode(QByteArray(buf.constData() + i + 4, nameLen));
        i += 3 + len;
    }
    return users;
}

void FbAttachment::cancelOperation()
{
    std::lock_guard guard(Live().lock);
    // Only a handle still counted live: one being detached is not touched.
    if (m_handle != 0 && Live().handles.count(m_handle) > 0) {
        FbStatus st;
        fb_cancel_operation(st.vector(), &m_handle, fb_cancel_raise);
    }
}

int64_t FbAttachment::attachmentId()
{
    const QByteArray buf = databaseInfo(isc_info_attachment_id, 1024);
    if (buf.size() < 3 || static_cast<unsigned char>(buf[0]) != isc_info_attachment_id)
        throw EFIBError(QStringLiteral("No attachment id in the database information"));
    const int len = static_cast<int>(isc_vax_integer(buf.constData() + 1, 2));
    if (len < 1 || len > 8 || 3 + len > buf.size())
        throw EFIBError(QStringLiteral("Malformed attachment id in the database information"));
    return isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(buf.constData() + 3), static_cast<short>(len));
}

} // namespace tarnel::platform
