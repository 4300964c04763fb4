// The query data set: a select run with named parameters, read forward row by row.
#pragma once

#include "FbStatement.h"

#include <deque>
#include <functional>

namespace tarnel::platform {

class FbDataSet {
public:
    explicit FbDataSet(FbAttachment& db) : m_stmt(db) {}

    // Makes the call that reads further rows from the server and returns once it has ended, raising its error.
    // An owner whose thread must not wait on the server makes it elsewhere; the call then touches only the
    // statement, and the rows it read are taken on the owner's thread once it has returned.
    using FetchRunner = std::function<void(const std::function<void()>& fetch)>;
    // With a runner, rows are read kFetchBatch at a time, so the owner waits for a batch rather than each row; a
    // batch ends early once its rows hold about kFetchBatchBytes (a larger row comes alone).
    void setFetchRunner(FetchRunner runner) { m_fetchRunner = std::move(runner); }
    static constexpr int kFetchBatch = 256;
    static constexpr qsizetype kFetchBatchBytes = 8 * 1024 * 1024;

    // Prepares, binds (a missing parameter raises "Parameter 'X' not found" before anything runs), executes and
    // reads the first row (the first batch, with a runner). Closes an open cursor first.
    void open(FbTransaction& tr, const QString& sql, const FbStatement::ParamLookup& params = {});
    // Ends the cursor of rows left unread (through the runner) and forgets the rows.
    void close();
    bool isOpen() const { return m_open; }

    // No current row: the result was empty, next() went past the last row, or reading further rows failed.
    bool eof() const { return m_eof; }
    // A failed read (the runner gave up on it, the server went away) ends the rows and raises: the rows read
    // before stay counted, none is current.
    void next();
    // Rows read so far, the current one included.
    int recordCount() const { return m_count; }

    int fieldCount() const { return m_stmt.columnCount(); }
    const QStringList& fieldNames() const { return m_stmt.columnNames(); }
    // The current row's value of a field (case-insensitive name); raises "Field 'X' not found".
    const FbValue& fieldByName(const QString& name) const;
    const FbValue& field(int index) const;
    bool hasField(const QString& name) const { return m_stmt.columnIndex(name) >= 0; }

    FbStatement& statement() { return m_stmt; }
    void free() { close(); m_stmt.free(); }

private:
    // Reads the next rows into the ones waiting, through the runner unless inPlace.
    void readAhead(bool inPlace);
    // No rows, no cursor: what close() leaves, also when closing the cursor failed.
    void forget();
    void takeNextRow();

    FbStatement m_stmt;
    FetchRunner m_fetchRunner;
    QList<FbValue> m_row;
    std::deque<QList<FbValue>> m_ahead;
    bool m_cursorEnded = true;
    bool m_direct = false; // no runner: the current row is the statement's own, read one at a time
    bool m_open = false;
    bool m_eof = true;
    int m_count = 0;
};

}  // namespace tarnel::platform
