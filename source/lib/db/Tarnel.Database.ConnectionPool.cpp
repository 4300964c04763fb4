#include "Tarnel.Database.ConnectionPool.h"

#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.LogFile.h"

#include <exception>
#include <mutex>

namespace tarnel {

namespace {
// Process-wide, shared by every pool: one over every change of a pool's connection list, re-entrant because a
// release with close sweeps while holding it; one around every connection-event handler call.
std::recursive_mutex g_poolLock;
std::recursive_mutex g_connectionEventLock;
} // namespace

TDBConnectionPool::TDBConnectionPool(QObject* owner)
    : QObject(owner), m_clock([] { return std::chrono::steady_clock::now(); })
{
    m_sweepTimer.setInterval(1000);
    connect(&m_sweepTimer, &QTimer::timeout, this, &TDBConnectionPool::onSweepTimer);
    m_sweepTimer.start();
}

TDBConnectionPool::~TDBConnectionPool()
{
    m_sweepTimer.stop();
    std::lock_guard lock(g_poolLock);
    m_destroying = true;
    // Connections detach as they go; nobody is told any more.
    OnDBConnectionEvent = nullptr;
    OnDBEventAlert = nullptr;
    OnStatus = nullptr;
    while (!m_entries.empty()) {
        std::unique_ptr<TBaseDBConnection> c = std::move(m_entries.back().connection);
        m_entries.pop_back();
        c.reset();
    }
}

TDBConnectionPool::Entry* TDBConnectionPool::find(const TBaseDBConnection* connection)
{
    for (Entry& e : m_entries)
        if (e.connection.get() == connection)
            return &e;
    return nullptr;
}

TBaseDBConnection* TDBConnectionPool::AcquireConnection(bool /*flag*/, bool silent)
{
    std::lock_guard lock(g_poolLock);
    TBaseDBConnection* found = nullptr;
    for (Entry& e : m_entries) {
        if (!e.connection->GetInUse()) {
            found = e.connection.get();
            if (!silent)
                Log(QStringLiteral("DB Pool Connection Acquired (ID: %1)").arg(found->GetID()));
            break;
        }
    }
    if (!found && (MaximumConnections == 0 || GetActiveCount() < MaximumConnections)) {
        Entry e;
        e.connection = CreateConnection();
        found = e.connection.get();
        m_entries.push_back(std::move(e));
        if (!silent)
            Log(QStringLiteral("DB Pool Connection Created (ID: %1)").arg(found->GetID()));
    }
    if (found) {
        found->SetLogSQL(!silent);
        found->SetAutoHourGlass(AutoHourGlass);
        found->MarkInUse();
        Entry* e = find(found);
        e->user = std::this_thread::get_id();
        e->closeWhenReleased = false;
        DoAllocateConnection(found);
        try {
            found->Connect();
        } catch (...) {
            ReleaseConnection(found, true);
            throw;
        }
    } else if (!silent) {
        Log(QStringLiteral("Attempt to acquire a DB Pool connection failed"));
    }
    if (!silent)
        Log(QStringLiteral("DB Pool Connections: %1").arg(GetStatusText()));
    return found;
}

void TDBConnectionPool::ReleaseConnection(TBaseDBConnection* connection, bool close)
{
    if (!connection)
        return;
    std::lock_guard lock(g_poolLock);
    Entry* e = find(connection);
    DoReleaseConnection(connection);
    connection->MarkReleased();
    if (e) {
        e->lastUsed = m_clock();
        e->everReleased = true;
        e->user = {};
        close = close || e->closeWhenReleased;
    }
    connection->SetCloseRequested(close);
    if (connection->GetLogSQL())
        Log(QStringLiteral("DB Pool Connection Released (ID: %1)").arg(connection->GetID()));
    // Each holds a statement handle of the connection; the next user starts without them.
    connection->GetEditDataSets().Clear();
    if (close)
        Sweep();
}

void TDBConnectionPool::CloseConnection(TBaseDBConnection* connection)
{
    std::lock_guard lock(g_poolLock);
    Entry* e = find(connection);
    if (!e)
        return;
    const bool logging = connection->GetLogSQL();
    std::exception_ptr commitError;
    try {
        connection->Commit();
    } catch (...) {
        commitError = std::current_exception();
    }
    if (logging)
        Log(QStringLiteral("DB Pool Connection Closed (ID: %1)").arg(connection->GetID()));
    // Out of the list before it detaches, so its detach events see the pool without it.
    std::unique_ptr<TBaseDBConnection> owned = std::move(e->connection);
    m_entries.erase(m_entries.begin() + (e - m_entries.data()));
    owned.reset();
    if (logging)
        Log(QStringLiteral("DB Pool Connections: %1").arg(GetStatusText()));
    if (commitError)
        std::rethrow_exception(commitError);
}

void TDBConnectionPool::CloseAllConnections()
{
    std::lock_guard lock(g_poolLock);
    const std::thread::id self = std::this_thread::get_id();
    std::exception_ptr firstError;
    // Every pass destroys one connection or marks one, so the loop ends.
    for (;;) {
        TBaseDBConnection* next = nullptr;
        for (Entry& e : m_entries) {
            if (e.connection->GetInUse() && e.user != self) {
                e.closeWhenReleased = true;
                continue;
            }
            next = e.connection.get();
            break;
        }
        if (!next)
            break;
        try {
            if (next->GetInUse())
                ReleaseConnection(next, true);
            else
                CloseConnection(next);
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
        // A release whose sweep closed another connection first leaves this one asked to close.
        if (Entry* e = find(next); e && !e->connection->GetInUse()) {
            try {
                CloseConnection(next);
            } catch (...) {
                if (!firstError)
                    firstError = std::current_exception();
            }
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

void TDBConnectionPool::Sweep()
{
    std::lock_guard lock(g_poolLock);
    const auto now = m_clock();
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        TBaseDBConnection* c = it->connection.get();
        if (c->GetInUse())
            continue;
        const bool idle = it->everReleased && it->lastUsed + kIdleLimit < now;
        if (c->GetCloseRequested() || idle) {
            CloseConnection(c);
            return;
        }
    }
}

void TDBConnectionPool::onSweepTimer()
{
    // Nothing leaves through the event loop: a failed commit while closing is reported and dropped.
    try {
        Sweep();
    } catch (const std::exception& e) {
        const QString text = QStringLiteral("DB Pool sweep failed: %1").arg(QString::fromUtf8(e.what()));
        Log(text);
        DoStatus(text);
    }
}

int TDBConnectionPool::GetActiveCount() const
{
    std::lock_guard lock(g_poolLock);
    int n = 0;
    for (const Entry& e : m_entries)
        n += e.connection->GetInUse() ? 1 : 0;
    return n;
}

int TDBConnectionPool::GetCount() const
{
    std::lock_guard lock(g_poolLock);
    return static_cast<int>(m_entries.size());
}

QString TDBConnectionPool::GetStatusText() const
{
    std::lock_guard lock(g_poolLock);
    return QStringLiteral("[Active: %1, Total: %2]").arg(GetActiveCount()).arg(m_entries.size());
}

std::unique_ptr<TBaseDBConnection> TDBConnectionPool::CreateConnection()
{
    TDBConnectionSettings s;
    s.Server = Server;
    s.Database = Database;
    s.Username = Username;
    s.Password = Password;
    s.Role = Role;
    s.Port = Port;
    s.CharSet = CharSet;
    return std::make_unique<TFirebirdDBConnection>(this, s);
}

void TDBConnectionPool::Log(const QString& text)
{
    if (LogFile && !m_destroying)
        LogFile->Log(QStringList{text}, true);
}

void TDBConnectionPool::DoAllocateConnection(TBaseDBConnection* connection)
{
    if (OnAllocateConnection)
        OnAllocateConnection(this, connection);
}

void TDBConnectionPool::DoReleaseConnection(TBaseDBConnection* connection)
{
    if (OnReleaseConnection)
        OnReleaseConnection(this, connection);
}

void TDBConnectionPool::DoStatus(const QString& text)
{
    if (OnStatus)
        OnStatus(this, text);
}

void TDBConnectionPool::DoDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType)
{
    if (!OnDBConnectionEvent)
        return;
    std::lock_guard lock(g_connectionEventLock);
    OnDBConnectionEvent(this, connection, eventType);
}

void TDBConnectionPool::DoDBEventAlert(TBaseDBConnection* connection, const QString& eventName, int eventCount)
{
    if (OnDBEventAlert)
        OnDBEventAlert(connection, eventName, eventCount);
}

} // namespace tarnel
