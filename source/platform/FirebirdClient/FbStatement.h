// A prepared DSQL statement with named ":NAME" parameters and typed result columns.
#pragma once

#include "FbParamScanner.h"
#include "FbTransaction.h"
#include "FbValue.h"

#include <ibase.h>

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace tarnel::platform {

// An XSQLDA with its own data and null-indicator buffers.
class FbSqlda {
public:
    explicit FbSqlda(int capacity = 8);
    XSQLDA* get() { return m_da.get(); }
    int count() const { return m_da->sqld; }
    XSQLVAR& var(int i) { return m_da->sqlvar[i]; }
    // Grows to hold `n` variables (a describe must be repeated afterwards).
    bool ensure(int n);
    // Gives every described variable a buffer that fits its current type and length.
    void allocateAll();
    void allocate(int i);

private:
    struct FreeDa {
        void operator()(XSQLDA* p) const { std::free(p); }
    };
    std::unique_ptr<XSQLDA, FreeDa> m_da;
    std::vector<std::vector<char>> m_data;
    std::vector<short> m_ind;
};

class FbStatement {
public:
    // Finds the value for a parameter name, or nullptr when there is none.
    using ParamLookup = std::function<const FbValue*(const QString& name)>;

    explicit FbStatement(FbAttachment& db); // `db` must outlive the statement
    ~FbStatement();                         // drops the statement handle
    FbStatement(FbStatement&& other) noexcept;
    FbStatement& operator=(FbStatement&&) = delete;
    FbStatement(const FbStatement&) = delete;
    FbStatement& operator=(const FbStatement&) = delete;

    // Parses the ":NAME" parameters (unless scanParams is false: a script statement or a procedure body whose
    // ":NAME"s are the server's own), prepares and describes. A prepared statement may be prepared again.
    void prepare(FbTransaction& tr, const QString& sql, bool scanParams = true);
    bool isPrepared() const { return m_handle != 0 && m_generation == m_db->generation(); }
    const QString& sql() const { return m_sql; }
    // One entry per parameter marker, in order (a name used twice appears twice).
    QStringList paramNames() const { return m_scanned.names(); }
    // isc_info_sql_stmt_select, ..._exec_procedure, ...
    int statementType() const { return m_type; }
    bool isSelect() const;

    // Binds every parameter through `lookup`. A missing name raises EFIBError "Parameter 'X' not found" before
    // anything is bound or run.
    void bind(FbTransaction& tr, const ParamLookup& lookup);
    // Binds one marker by position.
    void setParam(FbTransaction& tr, int index, const FbValue& value);

    // Runs the statement. A select opens its cursor (read rows with fetch()); EXECUTE PROCEDURE with outputs
    // leaves its one output row current.
    void execute(FbTransaction& tr);
    // The next row of an open cursor; false at the end (the cursor is then closed).
    bool fetch();
    void closeCursor();
    bool isCursorOpen() const { return m_cursorOpen; }
    // Rows inserted, updated or deleted by the last execute.
    int64_t rowsAffected();

    // Whether a result column is a blob.
    bool columnIsBlob(int i) { return i >= 0 && i < m_out.count() && (m_out.var(i).sqltype & ~1) == SQL_BLOB; }
    int columnCount() const { return static_cast<int>(m_columnNames.size()); }
    const QStringList& columnNames() const { return m_columnNames; }
    // Index of a column by name (case-insensitive), -1 when there is none.
    int columnIndex(const QString& name) const;
    // The current row.
    const QList<FbValue>& row() const { return m_row; }

    // Largest blob read into a value; a larger one raises instead of being cut.
    void setMaxBlobBytes(qsizetype n) { m_maxBlobBytes = n; }

    // Releases the statement handle (before its attachment detaches).
    void free();

private:
    void describeOutput();
    void dropIfStale();
    void readRow();
    FbValue readColumn(int i);
    QByteArray readBlob(ISC_QUAD id);
    ISC_QUAD writeBlob(FbTransaction& tr, const QByteArray& bytes);

    FbAttachment* m_db;
    isc_stmt_handle m_handle = 0;
    uint64_t m_generation = 0;
    QString m_sql;
    FbScannedSql m_scanned;
    int m_type = 0;
    FbSqlda m_in;
    FbSqlda m_out;
    QStringList m_columnNames;
    QList<FbValue> m_row;
    bool m_cursorOpen = false;
    isc_tr_handle* m_tr = nullptr; // the transaction of the open cursor, for its blobs
    qsizetype m_maxBlobBytes = 64 * 1024 * 1024;
};

// Why a statement with a NUL character is refused; `position` counts from 0.
QString StatementNulMessage(qsizetype position);

// ISC dates and times to and from Qt's.
QDate FbDecodeDate(ISC_DATE d);
ISC_DATE FbEncodeDate(const QDate& d);
QTime FbDecodeTime(ISC_TIME t);
ISC_TIME FbEncodeTime(const QTime& t);

} // namespace tarnel::platform
