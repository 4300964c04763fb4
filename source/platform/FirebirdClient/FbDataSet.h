// The query data set: a select run with named parameters, read forward row by row.
#pragma once

#include "FbStatement.h"

namespace tarnel::platform {

class FbDataSet {
public:
    explicit FbDataSet(FbAttachment& db) : m_stmt(db) {}

    // Prepares, binds (a missing parameter raises "Parameter 'X' not found" before anything runs), executes and
    // reads the first row. Closes an open cursor first.
    void open(FbTransaction& tr, const QString& sql, const FbStatement::ParamLookup& params = {});
    void close();
    bool isOpen() const { return m_open; }

    // No current row: the result was empty or next() went past the last row.
    bool eof() const { return m_eof; }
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
    FbStatement m_stmt;
    bool m_open = false;
    bool m_eof = true;
    int m_count = 0;
};

}  // namespace tarnel::platform
