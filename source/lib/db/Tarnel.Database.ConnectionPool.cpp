#include "Tarnel.Database.ConnectionPool.h"

#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.LogFile.h"

#include <exception>
#include <mutex>

namespace tarnel {

namespace {
// Process-wide, shared by every pool. The first guards every pool's connection list and the marks of its
// entries, and is held only while they are read or changed: never across an attach, a commit, a detach or a
// handler, so one pool waiting on its server holds up nobody else. The second makes the connection-event
// handlers of several threads run one at a time; re-entrant, as a handler may close a connection.
std::mutex g_poolLock;
std::recursive_mutex g_connectionEventLock;

// Frees a connection, or leaves that to a call given up on that still runs on it.
void Dispose(std::unique_ptr<TBaseDBConnection> connection)
{
    TBaseDBConnection::Dispose(std::move(connection));
}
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
    std::vector<Entry> doomed;
    {
        std::lock_guard lock(g_poolLock);
        m_destroying = true;
        doomed.swap(m_entries);
    }
    // Connections detach as they go; nobody is told any more. A call's thread may still be reporting to the
    // pool (a call given up on lets go of it itself): the handlers go once it has ended.
    for (Entry& e : doomed)
        e.connection->LetGoOfPool();
    OnDBConnectionEvent = nullptr;
    OnDBEventAlert = nullptr;
    OnStatus = nullptr;
    while (!doomed.empty()) {
        std::unique_ptr<TBaseDBConnection> c = std::move(doomed.back().connection);
        doomed.pop_back();
        Dispose(std::move(c));
    }
}

TDBConnectionPool::Entry* TDBConnectionPool::find(const TBaseDBConnection* connection)
{
    for (Entry& e : m_entries)
        if (e.connection.get() == connection)
            return &e;
    return nullptr;
}

std::unique_ptr<TBaseDBConnection> TDBConnectionPool::takeOut(Entry* entry)
{
    std::unique_ptr<TBaseDBConnection> owned = std::move(entry->connection);
    m_entries.erase(m_entries.begin() + (entry - m_entries.data()));
    return owned;
}

TBaseDBConnection* TDBConnectionPool::AcquireConnection(bool /*flag*/, bool silent)
{
    TBaseDBConnection* found = nullptr;
    bool created = false;
    {
        std::lock_guard lock(g_poolLock);
        for (Entry& e : m_entries) {
            if (!e.connection->GetInUse()) {
                found = e.connection.get();
                break;
            }
        }
        if (!found && (MaximumConnections == 0 || activeCount() < MaximumConnections)) {
            // Only the object: it attaches below, outside the lock.
            Entry e;
            e.connection = CreateConnection();
            found = e.connection.get();
            m_entries.push_back(std::move(e));
            created = true;
        }
        if (found) {
            // In use from here on, so no other thread takes it while it attaches.
            found->SetLogSQL(!silent);
            found->SetAutoHourGlass(AutoHourGlass);
            found->MarkInUse();
            Entry* e = find(found);
            e->user = std::this_thread::get_id();
            e->closeWhenReleased = false;
        }
    }
    if (found) {
        if (!silent)
            Log((created ? QStringLiteral("DB Pool Connection Created (ID: %1)")
                         : QStringLiteral("DB Pool Connection Acquired (ID: %1)"))
                    .arg(found->GetID()));
        DoAllocateConnection(found);
        try {
            found->RunHeld(QStringLiteral("Connecting to the server..."), [found] { found->Connect(); });
        } catch (const EAbort&) {
            // Given up on while it attaches: it goes on by itself on its own thread, is never used again, and
            // is freed once the attach has ended.
            std::unique_ptr<TBaseDBConnection> givenUp;
            {
                std::lock_guard lock(g_poolLock);
                if (Entry* e = find(found))
                    givenUp = takeOut(e);
            }
            Dispose(std::move(givenUp));
            throw;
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
    DoReleaseConnection(connection);
    // Each holds a statement handle of the connection; freed while the connection is still the caller's, so
    // the next user starts without them.
    connection->GetEditDataSets().Clear();
    const auto now = m_clock();
    bool logging = false;
    int64_t id = 0;
    {
        std::lock_guard lock(g_poolLock);
        Entry* e = find(connection);
        connection->MarkReleased();
        if (e) {
            e->lastUsed = now;
            e->everReleased = true;
            e->user = {};
            close = close || e->closeWhenReleased;
        }
        connection->SetCloseRequested(close);
        // Once free, another thread may take the connection or a sweep destroy it: read what the log needs now.
        logging = connection->GetLogSQL();
        id = connection->GetID();
    }
    if (logging)
        Log(QStringLiteral("DB Pool Connection Released (ID: %1)").arg(id));
    if (close)
        Sweep();
}

void TDBConnectionPool::CloseConnection(TBaseDBConnection* connection)
{
    std::unique_ptr<TBaseDBConnection> owned;
    {
        std::lock_guard lock(g_poolLock);
        Entry* e = find(connection);
        if (!e)
            return;
        owned = takeOut(e);
    }
    finishClose(std::move(owned));
}

void TDBConnectionPool::finishClose(std::unique_ptr<TBaseDBConnection> connection)
{
    // Out of the list already, so nobody takes it meanwhile and its detach events see the pool without it.
    const bool logging = connection->GetLogSQL();
    std::exception_ptr commitError;
    try {
        connection->Commit();
    } catch (...) {
        commitError = std::current_exception();
    }
    if (logging)
        Log(QStringLiteral("DB Pool Connection Closed (ID: %1)").arg(connection->GetID()));
    Dispose(std::move(connection));
    if (logging)
        Log(QStringLiteral("DB Pool Connections: %1").arg(GetStatusText()));
    if (commitError)
        std::rethrow_exception(commitError);
}

void TDBConnectionPool::CloseAllConnections()
{
    const std::thread::id self = std::this_thread::get_id();
    std::exception_ptr firstError;
    const auto keepFirstError = [&firstError](const auto& step) {
        try {
            step();
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    };
    // Every pass destroys a free connection, gives back one of the caller's (free for the next pass) or marks
    // one in use by another thread, so the loop ends.
    for (;;) {
        std::unique_ptr<TBaseDBConnection> unused;
        TBaseDBConnection* own = nullptr;
        {
            std::lock_guard lock(g_poolLock);
            for (Entry& e : m_entries) {
                if (e.connection->GetInUse() && e.user != self) {
                    e.closeWhenReleased = true;
                    continue;
                }
                if (e.connection->GetInUse())
                    own = e.connection.get();
                else
                    unused = takeOut(&e);
                break;
            }
        }
        if (unused) {
            keepFirstError([&] { finishClose(std::move(unused)); });
        } else if (own) {
            keepFirstError([&] { ReleaseConnection(own, true); });
            // A release whose handler failed left it in use: it goes all the same.
            std::unique_ptr<TBaseDBConnection> stuck;
            {
                std::lock_guard lock(g_poolLock);
                if (Entry* e = find(own); e && e->connection->GetInUse() && e->user == self)
                    stuck = takeOut(e);
            }
            if (stuck)
                keepFirstError([&] { finishClose(std::move(stuck)); });
        } else {
            break;
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

void TDBConnectionPool::Sweep()
{
    const auto now = m_clock();
    std::unique_ptr<TBaseDBConnection> doomed;
    {
        std::lock_guard lock(g_poolLock);
        for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
            TBaseDBConnection* c = it->connection.get();
            if (c->GetInUse())
                continue;
            const bool idle = it->everReleased && it->lastUsed + kIdleLimit < now;
            if (c->GetCloseRequested() || idle) {
                doomed = takeOut(&*it);
                break;
            }
        }
    }
    if (doomed)
        finishClose(std::move(doomed));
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

int TDBConnectionPool::activeCount() const
{
    int n = 0;
    for (const Entry& e : m_entries)
        n += e.connection->GetInUse() ? 1 : 0;
    return n;
}

int TDBConnectionPool::GetActiveCount() const
{
    std::lock_guard lock(g_poolLock);
    return activeCount();
}

int TDBConnectionPool::GetCount() const
{
    std::lock_guard lock(g_poolLock);
    return static_cast<int>(m_entries.size());
}

QString TDBConnectionPool::GetStatusText() const
{
    int active = 0;
    size_t total = 0;
    {
        std::lock_guard lock(g_poolLock);
        active = activeCount();
        total = m_entries.size();
    }
    return QStringLiteral("[Active: %1, Total: %2]").arg(active).arg(total);
}

std::unique_ptr<TBaseDBConnection> TDBConnectionPool::CreateConnection()
{
    return std::make_unique<TFirebirdDBConnection>(this, Settings);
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
