// Runs SQL scripts: statements split at a settable terminator (strings, quoted names and comments respected),
// SET TERM, and COMMIT and ROLLBACK inside the script.
#pragma once

#include "FbStatement.h"

#include <functional>

namespace tarnel::platform {

struct FbScriptStatement {
    QString text;  // trimmed, without its terminator
    int line = 0;  // index (from 0) of the script line where the statement begins
};

// Splits a script one statement at a time. Raises FbScriptParseError on an unterminated string or comment
// or a SET TERM without a terminator.
class FbScriptParser {
public:
    explicit FbScriptParser(QString script, QString terminator = QStringLiteral(";"));
    // The next statement, false at the end. SET TERM is returned like any statement; the caller applies it.
    bool next(FbScriptStatement& out);
    void setTerminator(const QString& terminator) { m_terminator = terminator; }
    const QString& terminator() const { return m_terminator; }

private:
    void skipBlanksAndComments();
    void advance(int n);
    QString m_script;
    QString m_terminator;
    int m_pos = 0;
    int m_line = 0;
};

class FbScriptParseError : public EFIBError {
public:
    FbScriptParseError(const QString& message, FbScriptStatement statement)
        : EFIBError(message), m_statement(std::move(statement)) {}
    const FbScriptStatement& statement() const { return m_statement; }

private:
    FbScriptStatement m_statement;
};

// What to do after a statement failed.
enum class FbScriptErrorAction { Abort, Skip };

struct FbScriptHooks {
    // Each statement after it was parsed and run (SET TERM, COMMIT and ROLLBACK included).
    std::function<void(const FbScriptStatement&)> statementDone;
    // A parse error; the script ends with the error afterwards unless the hook raises its own.
    std::function<void(const QString& message, const FbScriptStatement&)> parseError;
    // A statement the server refused; without a hook the error ends the script.
    std::function<FbScriptErrorAction(const EFIBError& error, const FbScriptStatement&)> executeError;
};

// Runs a script in a transaction it is given. COMMIT and ROLLBACK in the script end that transaction and
// start it again; the script's own work is otherwise left for the caller to commit or roll back.
class FbScriptExecutor {
public:
    FbScriptExecutor(FbAttachment& db, FbTransaction& tr) : m_db(db), m_tr(tr) {}
    void setTerminator(const QString& terminator) { m_terminator = terminator; }
    void run(const QString& script, const FbScriptHooks& hooks = {});

private:
    FbAttachment& m_db;
    FbTransaction& m_tr;
    QString m_terminator = QStringLiteral(";");
};

}  // namespace tarnel::platform
