// A database connection as its pool and the layer's users see it: the operations every kind of connection
// offers, the pool bookkeeping, the named parameter collection, and what a connection reports to its pool.
#pragma once

#include "FirebirdClient/FbValue.h"
#include "Tarnel.Firebird.Types.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel {

namespace platform {
class FbAttachment;
class FbDataSet;
class FbStatement;
}  // namespace platform

class TBaseDBConnection;
class TEditDataSetList;

// An editable data set a connection hands out. No program uses one; they stay part of the connection's
// interface. The statement texts are set by the user of the data set before it is opened.
class TEditDataSet {
public:
    explicit TEditDataSet(TEditDataSetList* list) : m_list(list) {}
    virtual ~TEditDataSet() = default;
    TEditDataSet(const TEditDataSet&) = delete;
    TEditDataSet& operator=(const TEditDataSet&) = delete;

    TEditDataSetList* GetList() const { return m_list; }
    QString SelectSQL;
    QString InsertSQL;
    QString UpdateSQL;
    QString DeleteSQL;

    virtual void Open(bool generateUpdateSQL) = 0;
    virtual void Close() = 0;
    virtual void ApplyUpdates() = 0;
    virtual platform::FbDataSet& GetDataSet() = 0;

private:
    TEditDataSetList* m_list;
};

// The editable data sets of one connection; owns them.
class TEditDataSetList {
public:
    explicit TEditDataSetList(TBaseDBConnection* connection) : m_connection(connection) {}
    TBaseDBConnection* GetConnection() const { return m_connection; }
    TEditDataSet* Add(std::unique_ptr<TEditDataSet> item);
    int Count() const { return static_cast<int>(m_items.size()); }
    TEditDataSet* operator[](int i) const { return m_items[static_cast<size_t>(i)].get(); }
    // Frees every data set, each exactly once.
    void Clear() { m_items.clear(); }

private:
    TBaseDBConnection* m_connection;
    std::vector<std::unique_ptr<TEditDataSet>> m_items;
};

// Attach and detach events a connection reports to its pool, in this order.
enum class TDBConnectionEventType {
    deBeforeConnect,
    deAfterConnect,
    deBeforeDisconnect,
    deAfterDisconnect,
    deLostConnection,
    deAfterLoadedSettings,  // raised by the session, never by a connection
};

enum class TDBParamType { ptInput, ptOutput };

struct TDBParam {
    QString Name;
    TFieldType DataType = TFieldType::ftUnknown;
    platform::FbValue Value;
    TDBParamType ParamType = TDBParamType::ptInput;
};

// Named, typed values for the next statement; after ExecProc the procedure's outputs. Names compare without
// regard to case.
class TDBParams {
public:
    void Clear() { m_items.clear(); }
    int Count() const { return static_cast<int>(m_items.size()); }
    TDBParam& Add(const QString& name, TFieldType dataType, const platform::FbValue& value,
                  TDBParamType paramType = TDBParamType::ptInput);
    TDBParam* FindParam(const QString& name);
    const TDBParam* FindParam(const QString& name) const;
    // Raises EFIBError "Parameter 'X' not found".
    TDBParam& ParamByName(const QString& name);
    TDBParam& operator[](int i) { return m_items[i]; }
    const TDBParam& operator[](int i) const { return m_items[i]; }
    QList<TDBParam>::const_iterator begin() const { return m_items.cbegin(); }
    QList<TDBParam>::const_iterator end() const { return m_items.cend(); }

private:
    QList<TDBParam> m_items;
};

// What a connection reports to the pool that created it. The pool (Tarnel.Database.ConnectionPool) implements
// it; a connection without a pool reports nothing.
class TDBConnectionOwner {
public:
    virtual ~TDBConnectionOwner() = default;
    // A pool log line (written only when the connection's LogSQL is set; the connection checks).
    virtual void Log(const QString& text) = 0;
    // Script statement texts and script error texts.
    virtual void DoStatus(const QString& text) = 0;
    virtual void DoDBConnectionEvent(TBaseDBConnection* connection, TDBConnectionEventType eventType) = 0;
    // A database event alert, on the thread the connection's event alerter lives on (the main thread).
    virtual void DoDBEventAlert(TBaseDBConnection* connection, const QString& eventName, int eventCount) = 0;
};

// A login: where to attach and as whom. The session, its pool, each connection, the administration object and
// the programs that pass a login on hold one of these and hand it over whole, so a field added here reaches
// every one of them.
struct TDBConnectionSettings {
    QString Server;  // empty: a local path through the embedded engine
    QString Database;
    QString Username;  // empty: the operating-system user (embedded only)
    QString Password;
    int Port = 0;  // 0: the default port 3050
    QString Role;
    QString CharSet;
};

class TBaseDBConnection {
public:
    TBaseDBConnection(TDBConnectionOwner* pool, const TDBConnectionSettings& settings);
    virtual ~TBaseDBConnection();
    TBaseDBConnection(const TBaseDBConnection&) = delete;
    TBaseDBConnection& operator=(const TBaseDBConnection&) = delete;

    // Pool bookkeeping.
    // Process-unique number of this connection (from a counter), the "ID" of every log line.
    int64_t GetID() const { return m_id; }
    void MarkInUse() { m_inUse = true; }
    void MarkReleased();
    bool GetInUse() const { return m_inUse; }
    bool GetLogSQL() const { return m_logSQL; }
    void SetLogSQL(bool v) { m_logSQL = v; }
    bool GetAutoHourGlass() const { return m_autoHourGlass; }
    void SetAutoHourGlass(bool v) { m_autoHourGlass = v; }
    bool GetCloseRequested() const { return m_closeRequested; }
    void SetCloseRequested(bool v) { m_closeRequested = v; }
    // The moment of the last release; invalid until the first.
    const QDateTime& GetLastUsed() const { return m_lastUsed; }
    TDBConnectionOwner* GetPool() const { return m_pool.load(); }
    // A call on the connection was given up on while it waited for the server (the user cancelled it, the
    // program is ending): that call goes on by itself on its own thread. Such a connection counts as not
    // connected and is never used again; its pool lets go of it (Dispose) and the call frees it as it ends.
    bool GetGivenUp() const { return m_givenUp.load(); }
    // The owner lets go of a connection: it is freed at once, or, while a call made through RunHeld still runs
    // on it, by that call as it ends. Never waits for the call; the connection reports to nobody any more.
    static void Dispose(std::unique_ptr<TBaseDBConnection> connection);
    // Stops reporting to the pool; returns once no other thread's report to it is under way, so the pool may go
    // then. Waits for a report, never for a call.
    void LetGoOfPool();
    // Runs call through RunBlockingCall, holding the connection until call has ended (even after the runner
    // gave up on it), so a Dispose meanwhile leaves the freeing to this call.
    void RunHeld(const QString& what, const std::function<void()>& call);
    // A call on the connection is waiting for the server, while the window's events run meanwhile: whatever
    // those events do must leave the connection alone until it has returned.
    bool GetCallRunning() const { return m_callsRunning.load() > 0; }
    const TDBConnectionSettings& GetSettings() const { return m_settings; }
    const QString& GetServer() const { return m_settings.Server; }
    const QString& GetDatabaseName() const { return m_settings.Database; }
    int GetPort() const { return m_settings.Port; }

    // Clears Params, then adds one input parameter per index. Arrays of different lengths raise
    // "Number of elements of each array must be equal" and leave Params empty.
    void SetParams(const QStringList& names, const QList<TFieldType>& dataTypes,
                   const QList<platform::FbValue>& values);

    virtual void Connect() = 0;
    // Runs a select; read its rows through GetDataSet. A failed select leaves the transaction open.
    virtual void OpenQuery(const QString& sql, bool noRollbackOnError = false) = 0;
    // Runs any other statement. On failure the transaction is rolled back unless noRollbackOnError.
    virtual void ExecSQL(const QString& sql, bool noRollbackOnError = false) = 0;
    // Runs a stored procedure with Params as inputs; afterwards Params holds its outputs as texts.
    virtual void ExecProc(const QString& procName, bool noRollbackOnError = false) = 0;
    // Runs a script; neither commits nor rolls back (COMMIT and ROLLBACK inside the script do).
    virtual void ExecScript(const QString& scriptText, const QString& terminator) = 0;
    virtual platform::FbDataSet& GetDataSet() = 0;
    virtual platform::FbStatement& GetQuery() = 0;
    virtual platform::FbAttachment& GetDatabase() = 0;
    virtual void StartTransaction() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    virtual bool GetConnected() const = 0;
    virtual TDBParams& GetParams() { return m_params; }
    virtual bool GetInTransaction() const = 0;
    // A new editable data set in EditDataSets, bound to this connection's database and transaction.
    virtual TEditDataSet* NewEditDataSet() = 0;
    // The pool frees them all when the connection is released.
    TEditDataSetList& GetEditDataSets() { return m_editDataSets; }
    // Bytes of a blob field of the data set's current row; 0 for any other field.
    virtual int GetBlobSize(const QString& fieldName) = 0;
    // Replaces the list's contents with the user of every attachment of the database (nothing without a list).
    virtual void GetAttachedUsers(QStringList* list) = 0;
    virtual void RegisterEvents(const QStringList& names) = 0;
    // False (the values untouched) when not attached.
    virtual bool GetServerVersion(int& major, int& minor, int& release, int& build) = 0;
    // The user text of an error; the base returns the message unchanged.
    virtual QString TranslateError(const std::exception& error, bool detailed) const;

protected:
    // Marks the connection given up on, tells the pool (as a lost connection) and stops reporting to it
    // (LetGoOfPool).
    void GiveUp();
    void Log(const QString& text) const;
    void ReportStatus(const QString& text) const;
    void ReportEvent(TDBConnectionEventType eventType);
    void ReportEventAlert(const QString& eventName, int eventCount);

    TDBParams m_params;
    TEditDataSetList m_editDataSets{this};
    std::atomic<int> m_callsRunning{0};

private:
    // Hands report the pool, unless the connection was let go of.
    void ToPool(const std::function<void(TDBConnectionOwner&)>& report) const;

    // Atomic: read by GetPool without the lock.
    std::atomic<TDBConnectionOwner*> m_pool;
    // A call's thread may report while the owner lets go of the pool: the pool is read and each report under
    // way noted (by its thread) under m_reportLock, and LetGoOfPool waits for those of other threads.
    mutable std::mutex m_reportLock;
    mutable std::condition_variable m_reportEnded;
    mutable std::vector<std::thread::id> m_reporting;
    std::atomic<bool> m_givenUp{false};
    // The owner, and each call made through RunHeld that has not ended; the last to go frees the connection.
    std::atomic<int> m_holders{1};
    TDBConnectionSettings m_settings;
    int64_t m_id;
    bool m_inUse = false;
    bool m_closeRequested = false;
    bool m_logSQL = false;
    bool m_autoHourGlass = false;
    QDateTime m_lastUsed;
};

// The first column of every row of `sql` as text, without the blanks that pad a CHAR column (a quoted name
// may hold blanks of its own, never trailing ones). Commits afterwards, so the next call sees a new snapshot.
QStringList QueryNames(TBaseDBConnection& connection, const QString& sql);

// Removes the leading characters that are not decimal digits, then the run of digits after them, and returns
// that run as a number (0 when there is none).
int ExtractVersionNumber(QString& text);

}  // namespace tarnel
