// Executes a stored procedure whose parameter names and order come from the system tables.
#pragma once

#include "FbStatement.h"

namespace tarnel::platform {

struct FbProcOutput {
    QString name;
    FbValue value;
};

class FbStoredProc {
public:
    explicit FbStoredProc(FbAttachment& db) : m_stmt(db), m_meta(db) {}

    // Looks the procedure up (an unquoted name is upper-cased, a "quoted" one kept), binds every input by
    // its name through `params` (a missing one raises "Parameter 'X' not found" before anything runs) and runs
    // it with EXECUTE PROCEDURE. Raises EFIBError "Procedure 'X' not found" for an unknown name.
    void execute(FbTransaction& tr, const QString& procName, const FbStatement::ParamLookup& params = {});

    const QStringList& inputNames() const { return m_inputs; }
    // The outputs of the last execute, in the procedure's order.
    const QList<FbProcOutput>& outputs() const { return m_outputs; }
    const FbValue* output(const QString& name) const;

    void close() { m_stmt.closeCursor(); }
    void free() { m_stmt.free(); m_meta.free(); }

private:
    void describe(FbTransaction& tr, const QString& name);

    FbStatement m_stmt;
    FbStatement m_meta;
    QString m_name;
    QStringList m_inputs;
    QStringList m_outputNames;
    QList<FbProcOutput> m_outputs;
};

// An identifier as a quoted SQL name: "NAME", inner quotes doubled.
QString FbQuoteIdentifier(const QString& name);
// A name as the system tables hold it: "Quoted" keeps its text, anything else is trimmed and upper-cased.
QString FbNormalizeIdentifier(const QString& name);

}  // namespace tarnel::platform
