// The Firebird connection: one attachment with its transaction, query data set, statement, stored-procedure
// caller and, on demand, event alerter; and the translation of database errors into texts users can act on.
#pragma once

#include "Tarnel.Database.Connection.h"

#include <atomic>
#include <functional>
#include <memory>

namespace tarnel {

namespace platform {
class FbTransaction;
class FbStoredProc;
class FbEventAlerter;
}  // namespace platform

// An editable data set over the connection's database and transaction. Our data sets are read forward
// without an edit buffer, so there are never cached updates to apply; the modify statements are kept as set.
class TFBEditDataSet : public TEditDataSet {
public:
    TFBEditDataSet(TEditDataSetList* list, platform::FbAttachment& db, platform::FbTransaction& tr);
    ~TFBEditDataSet() override;
    // Opens SelectSQL (starting the transaction when needed). A generated modify statement would be replaced
    // by UpdateSQL at once, so none is generated.
    void Open(bool generateUpdateSQL) override;
    void Close() override;
    void ApplyUpdates() override;
    platform::FbDataSet& GetDataSet() override { return *m_dataSet; }

private:
    platform::FbTransaction& m_transaction;
    std::unique_ptr<platform::FbDataSet> m_dataSet;
};

class TFirebirdDBConnection : public TBaseDBConnection {
public:
    TFirebirdDBConnection(TDBConnectionOwner* pool, const TDBConnectionSettings& settings);
    // Frees the event alerter, the statements and the transaction (uncommitted work is lost), then detaches.
    ~TFirebirdDBConnection() override;

    // Attaches unless attached: "server/port:path" over TCP, or the path alone through the embedded engine
    // when Server is empty. The attach hooks report to the pool; a lost attachment reports deLostConnection
    // and is closed without waiting for the server.
    void Connect() override;
    void OpenQuery(const QString& sql, bool noRollbackOnError = false) override;
    void ExecSQL(const QString& sql, bool noRollbackOnError = false) override;
    void ExecProc(const QString& procName, bool noRollbackOnError = false) override;
    // Each statement's text goes to the pool's status; a parse or execution error sends
    // "PARSE ERROR: <error> line <index> [<statement>]" there and is raised as ETarnelError with that text.
    void ExecScript(const QString& scriptText, const QString& terminator) override;
    platform::FbDataSet& GetDataSet() override { return *m_dataSet; }
    platform::FbStatement& GetQuery() override { return *m_query; }
    platform::FbAttachment& GetDatabase() override { return *m_database; }
    platform::FbTransaction& GetTransaction() { return *m_transaction; }
    // Write, nowait, record versions, read committed.
    void StartTransaction() override;
    // Hard commit / rollback of an active transaction; nothing otherwise. The data set is closed first.
    void Commit() override;
    void Rollback() override;
    bool GetConnected() const override;
    bool GetInTransaction() const override;
    TEditDataSet* NewEditDataSet() override;
    int GetBlobSize(const QString& fieldName) override;
    void GetAttachedUsers(QStringList* list) override;
    // Appends the names to the alerter's (names already there stay, so a name given twice is registered
    // twice) and registers them all; alerts go to the pool's DoDBEventAlert on the main thread.
    void RegisterEvents(const QStringList& names) override;
    bool GetServerVersion(int& major, int& minor, int& release, int& build) override;
    QString TranslateError(const std::exception& error, bool detailed) const override;

private:
    // Runs a call that waits on the server through RunBlockingCall; one given up on gives the connection up
    // (GiveUp). The call must hold copies of what it uses beyond the connection. A connection given up on
    // raises EAbort at once.
    void Blocking(const std::function<void()>& call);
    // The server's side of a connection given up on, once its call has ended: rolled back and detached.
    void LetGoOfServer();
    void RunStatement(const QString& sql, bool isSelect, bool isProc, bool noRollbackOnError);
    platform::FbValue ParamValue(const TDBParam& p) const;

    // Declared in teardown order reversed: the attachment goes last.
    std::unique_ptr<platform::FbAttachment> m_database;
    std::unique_ptr<platform::FbTransaction> m_transaction;
    std::unique_ptr<platform::FbDataSet> m_dataSet;
    std::unique_ptr<platform::FbStatement> m_query;
    std::unique_ptr<platform::FbStoredProc> m_storedProc;
    std::unique_ptr<platform::FbEventAlerter> m_eventAlerter;
    std::atomic<bool> m_letGo{false};
};

// The friendly (detailed false) or detailed text of any error, by the rules of the Firebird connection.
QString TranslateDatabaseError(const std::exception& error, bool detailed);
// The same for callers without a connection at hand; detailed 0 gives the friendly text, 1 the detailed one.
QString GetDatabaseErrorText(const std::exception& error, int detailed);
// Trims blanks and control characters at both ends, then drops trailing blanks and full stops.
QString TrimErrorText(const QString& text);

}  // namespace tarnel
