// The connection pool: hands out attached connections to one database, takes them back for reuse and closes
// them when asked or after 30 seconds idle (a one-second sweep, one connection per tick). Connections report
// their log lines, script texts, attach and detach events and database alerts through it.
// Every pool's list is guarded by one process-wide lock that is held only while a list changes: attaching,
// committing, detaching and every handler run outside it, from any thread. Connection-event handlers of all
// pools run one at a time.
#pragma once

#include "Tarnel.Database.Connection.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarnel {

class TTNLLogFile;
class TDBConnectionPool;

using TDBPoolConnectionEvent = std::function<void(TDBConnectionPool* sender, TBaseDBConnection* connection)>;
using TDBConnectionEvent =
    std::function<void(QObject* sender, TBaseDBConnection* connection, TDBConnectionEventType eventType)>;
// Sender: the connection that received the alert.
using TDBEventAlert =
    std::function<void(TBaseDBConnection* sender, const QString& eventName, int eventCount)>;
using TOnStatus = std::function<void(QObject* sender, const QString& statusMsg)>;

class TDBConnectionPool : public QObject, public TDBConnectionOwner {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // A released connection older than this is closed by the sweep.
    static constexpr std::chrono::seconds kIdleLimit{30};

    explicit TDBConnectionPool(QObject* owner = nullptr);
    // Stops the sweep and destroys every connection, in use or not; no events are fired meanwhile.
    ~TDBConnectionPool() override;

    // A connection in use by the caller and attached, or null when MaximumConnections forbids another.
    // An attach failure releases the new connection with a close request and propagates.
    TBaseDBConnection* AcquireConnection(bool flag = false, bool silent = false);
    // Gives a connection back (null: nothing). Close asks for its destruction, which the sweep run right
    // away carries out.
    void ReleaseConnection(TBaseDBConnection* connection, bool close = false);
    // Commits and destroys one connection; a failed commit propagates after the connection is gone.
    void CloseConnection(TBaseDBConnection* connection);
    // Destroys every connection that is free or in use by the calling thread. A connection in use by another
    // thread is marked and destroyed when that thread releases it. A failing commit does not stop the others
    // from being closed; the first error is raised at the end.
    void CloseAllConnections();
    // The timer's tick: from the last connection to the first, closes the first one asked to close or idle
    // past the limit, and stops.
    void Sweep();

    int GetActiveCount() const;
    int GetCount() const;
    // "[Active: %d, Total: %d]"
    QString GetStatusText() const;

    // The monotonic clock for idle ages; tests replace it.
    void SetClock(Clock clock) { m_clock = std::move(clock); }
    QTimer& SweepTimer() { return m_sweepTimer; }

    // The login given whole to new connections.
    TDBConnectionSettings Settings;
    int MaximumConnections = 0;  // connections in use; 0 = no bound
    bool AutoHourGlass = false;
    TTNLLogFile* LogFile = nullptr;

    TDBPoolConnectionEvent OnAllocateConnection;
    TDBPoolConnectionEvent OnReleaseConnection;
    TDBConnectionEvent OnDBConnectionEvent;
    TDBEventAlert OnDBEventAlert;
    TOnStatus OnStatus;

    // What connections report (TDBConnectionOwner).
    void Log(const QString& text) override;
    void DoStatus(const QString& text) override;
    void DoDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType) override;
    void DoDBEventAlert(TBaseDBConnection* connection, const QString& eventName, int eventCount) override;

protected:
    virtual void DoAllocateConnection(TBaseDBConnection* connection);
    virtual void DoReleaseConnection(TBaseDBConnection* connection);
    // Runs under the pools' lock: makes the object only; it attaches later, outside the lock.
    virtual std::unique_ptr<TBaseDBConnection> CreateConnection();

private:
    struct Entry {
        std::unique_ptr<TBaseDBConnection> connection;
        std::chrono::steady_clock::time_point lastUsed{};  // monotonic; epoch until the first release
        bool everReleased = false;
        std::thread::id user;            // the thread that acquired it, while in use
        bool closeWhenReleased = false;  // close-all met it in use by another thread
    };
    // These three under the pools' lock.
    Entry* find(const TBaseDBConnection* connection);
    std::unique_ptr<TBaseDBConnection> takeOut(Entry* entry);
    int activeCount() const;
    // Commits, logs and destroys a connection already out of the list; a failed commit propagates at the end.
    void finishClose(std::unique_ptr<TBaseDBConnection> connection);
    void onSweepTimer();

    std::vector<Entry> m_entries;
    QTimer m_sweepTimer;
    Clock m_clock;
    bool m_destroying = false;
};

}  // namespace tarnel
