/*
 * Turns the client library's status vectors into exceptions and keeps count of the threads inside
 * a client call. An FbStatus enters the count when constructed and leaves it when destroyed;
 * between the two, a failure goes from check() through raise() to toError(), which copies the
 * vector into plain kind and value pairs. Those pairs are what the error's own queries and
 * IsLostConnection() read later, when the vector may be gone. CloseClientCalls() shares the
 * counter and the closing flag with EnterClientCall() and waits for the count to drain.
 */
#include "FbError.h"

#include <QStringList>

#include <atomic>
#include <thread>

namespace tarnel::platform {

namespace {

// Walks a status vector: calls f(kind, value) for every argument up to isc_arg_end.
template <typename F> void WalkStatus(const ISC_STATUS* v, F f)
{
    for (int i = 0; i < ISC_STATUS_LENGTH && v[i] != isc_arg_end;) {
        const ISC_STATUS kind = v[i];
        // A counted string takes three entries (kind, length, pointer), so f gets its length, not
        // its text; stepping by two would read the pointer as the next kind.
        if (kind == isc_arg_cstring) {
            f(kind, v[i + 1]);
            i += 3;
        } else {
            f(kind, v[i + 1]);
            i += 2;
        }
    }
}

} // namespace

bool IsLostConnection(const std::exception& error)
{
    // Errors raised by the client layer itself carry no status vector and so never count as a lost
    // connection.
    const auto* e = dynamic_cast<const EFIBInterBaseError*>(&error);
    if (!e)
        return false;
    const auto& v = e->statusVector();
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
        if (v[i] == isc_arg_end)
            break;
        if (v[i] == isc_arg_gds && IsLostConnectionCode(v[i + 1]))
            return true;
    }
    return false;
}

bool IsLostConnectionCode(int64_t code)
{
    switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_att_shutdown:
    case isc_shutdown:
        return true;
    default:
        return false;
    }
}

bool EFIBInterBaseError::hasCode(int64_t code) const
{
    for (size_t i = 0; i + 1 < m_status.size(); i += 2) {
        if (m_status[i] == isc_arg_end)
            break;
        if (m_status[i] == isc_arg_gds && m_status[i + 1] == code)
            return true;
    }
    return false;
}

std::vector<int64_t> EFIBInterBaseError::unixErrors() const
{
    std::vector<int64_t> out;
    for (size_t i = 0; i + 1 < m_status.size(); i += 2) {
        if (m_status[i] == isc_arg_end)
            break;
        if (m_status[i] == isc_arg_unix)
            out.push_back(m_status[i + 1]);
    }
    return out;
}

namespace {

std::atomic<int> g_callsInFlight{0};
std::atomic<bool> g_clientClosing{false};
// A call made within a call (the reaction to a lost connection) is part of the outer one.
thread_local int t_callDepth = 0;

} // namespace

void EnterClientCall()
{
    // Only the outermost call is counted and stopped at the gate. A nested one must pass even
    // while closing, or the outer call being waited for could not end.
    if (t_callDepth++ > 0)
        return;
    // Count first, then look at the flag; CloseClientCalls() sets the flag, then reads the count.
    // Whichever way the two interleave, either this thread sees the flag or the closer sees the
    // call.
    g_callsInFlight.fetch_add(1);
    if (g_clientClosing.load()) {
        g_callsInFlight.fetch_sub(1);
        // The client is being ended and the process with it: this thread makes no more calls.
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void LeaveClientCall()
{
    if (--t_callDepth == 0)
        g_callsInFlight.fetch_sub(1);
}

bool CloseClientCalls(std::chrono::milliseconds wait)
{
    g_clientClosing = true;
    // The closing thread's own call, if it is inside one, is not waited for.
    const int own = t_callDepth > 0 ? 1 : 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The count is tested before the deadline, so a wait of 0 still succeeds when nothing is
    // running. On a timeout the gate stays closed.
    while (g_callsInFlight.load() > own) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FbStatus::clear()
{
    for (auto& s : m_vector)
        s = 0;
}

void FbStatus::check(const char* what) const
{
    if (failed())
        raise(what);
}

void FbStatus::raise(const char* what) const
{
    throw toError(what);
}

EFIBInterBaseError FbStatus::toError(const char* what) const
{
    // Kind and value pairs only; the string pointers would dangle once the vector is reused.
    std::vector<int64_t> kept;
    // For example, {gds, code, cstring, length, pointer, end} becomes {gds, code, cstring, 0,
    // end}, which can be stepped through by twos.
    WalkStatus(m_vector, [&](ISC_STATUS kind, ISC_STATUS value) {
        kept.push_back(kind);
        const bool isText = kind == isc_arg_string || kind == isc_arg_cstring || kind == isc_arg_interpreted
                            || kind == isc_arg_sql_state;
        kept.push_back(isText ? 0 : value);
    });
    kept.push_back(isc_arg_end);

    QStringList lines;
    // fb_interpret advances the pointer it is given, so it gets a copy.
    const ISC_STATUS* cursor = m_vector;
    char buffer[1024];
    while (fb_interpret(buffer, sizeof buffer, &cursor) > 0)
        lines << QString::fromLocal8Bit(buffer);
    const QString serverText = lines.join(QStringLiteral("\r\n"));
    const int32_t sqlCode = static_cast<int32_t>(isc_sqlcode(m_vector));
    const int64_t first = m_vector[1];
    QString message = serverText.isEmpty()
                          ? QStringLiteral("%1 failed (error code %2)").arg(QLatin1String(what), QString::number(first))
                          : serverText;
    return EFIBInterBaseError(message, sqlCode, first, serverText, std::move(kept), QLatin1String(what));
}

namespace {
// `most` must fit T, which keeps the cast exact: unchecked, 70000 as an unsigned short would
// become 4464.
template <typename T> T CheckedLength(qsizetype length, qsizetype most, const char* what)
{
    if (length < 0 || length > most)
        throw EFIBError(QStringLiteral("The %1 is %2 bytes long; the Firebird client takes at most %3 bytes")
                            .arg(QLatin1String(what), QString::number(length), QString::number(most)));
    return static_cast<T>(length);
}
} // namespace

short FbShortLength(qsizetype length, const char* what)
{
    return CheckedLength<short>(length, 32767, what);
}

unsigned short FbUShortLength(qsizetype length, const char* what)
{
    return CheckedLength<unsigned short>(length, 65535, what);
}

bool FbStatus::isLostConnection() const
{
    if (!failed())
        return false;
    bool lost = false;
    // The whole vector is searched, since the telling code may follow a more general first one.
    WalkStatus(m_vector, [&](ISC_STATUS kind, ISC_STATUS value) {
        if (kind == isc_arg_gds && IsLostConnectionCode(value))
            lost = true;
    });
    return lost;
}

} // namespace tarnel::platform
