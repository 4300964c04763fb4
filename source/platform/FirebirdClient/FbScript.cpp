/*
 * Splits an SQL script into statements and runs them one after another. The parser keeps a
 * position, a line number and the current terminator, and each call of next yields one statement;
 * run classifies it and then changes the terminator, ends and restarts the transaction, or
 * executes the text. Parsing goes step by step with execution, so the statements ahead of a syntax
 * error have already run when it is found. A parse error ends the run, while an execution error
 * can be passed over by the executeError hook.
 */
#include "FbScript.h"

#include <QRegularExpression>

namespace tarnel::platform {

namespace {

enum class Command { Sql, SetTerm, Commit, Rollback };

// Expects one trimmed statement without its terminator. "SET TERM ^" gives SetTerm with "^", and a
// bare "SET TERM" gives SetTerm with an empty terminator, which run refuses. The patterns are
// anchored at both ends, so "ROLLBACK TO SAVEPOINT A" remains Sql and goes to the server.
Command Classify(const QString& text, QString& newTerminator)
{
    // Most statements are plain SQL: only a text that begins like one of the commands is matched.
    const char16_t first = text.isEmpty() ? u'\0' : char16_t(text.front().unicode() | 0x20);
    // Setting bit 0x20 makes an ASCII capital small: 'S' (0x53) becomes 's' (0x73).
    if (first != u's' && first != u'c' && first != u'r')
        return Command::Sql;
    static const QRegularExpression setTerm(QStringLiteral("^SET\\s+TERM(?:\\s+(\\S+))?\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression commit(QStringLiteral("^COMMIT(?:\\s+WORK)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression rollback(QStringLiteral("^ROLLBACK(?:\\s+WORK)?$"),
                                             QRegularExpression::CaseInsensitiveOption);
    const auto m = setTerm.match(text);
    if (m.hasMatch()) {
        newTerminator = m.captured(1);
        return Command::SetTerm;
    }
    if (commit.match(text).hasMatch())
        return Command::Commit;
    if (rollback.match(text).hasMatch())
        return Command::Rollback;
    return Command::Sql;
}

// The server would run the statement only up to a NUL, while the script shows all of it.
void RefuseNul(const FbScriptStatement& statement)
{
    // The index counts from the start of the trimmed statement, not of the script.
    if (const qsizetype nul = statement.text.indexOf(QChar(0)); nul >= 0)
        throw FbScriptParseError(StatementNulMessage(nul), statement);
}

} // namespace

FbScriptParser::FbScriptParser(QString script, QString terminator)
    : m_script(std::move(script)), m_terminator(std::move(terminator))
{
}

// Moves one character at a time so that m_line grows with each newline passed. It stops at the end
// of the script, so n may overshoot.
void FbScriptParser::advance(int n)
{
    for (int i = 0; i < n && m_pos < m_script.size(); ++i, ++m_pos)
        if (m_script[m_pos] == QLatin1Char('\n'))
            ++m_line;
}

void FbScriptParser::skipBlanksAndComments()
{
    const int n = static_cast<int>(m_script.size());
    while (m_pos < n) {
        const QChar c = m_script[m_pos];
        if (c.isSpace()) {
            advance(1);
        } else if (c == QLatin1Char('-') && m_pos + 1 < n && m_script[m_pos + 1] == QLatin1Char('-')) {
            // Stops on the newline itself, which the next round takes as a blank and counts.
            while (m_pos < n && m_script[m_pos] != QLatin1Char('\n'))
                advance(1);
        } else if (c == QLatin1Char('/') && m_pos + 1 < n && m_script[m_pos + 1] == QLatin1Char('*')) {
            const int startLine = m_line;
            const int end = static_cast<int>(m_script.indexOf(QLatin1String("*/"), m_pos + 2));
            if (end < 0)
                throw FbScriptParseError(QStringLiteral("Unterminated comment"),
                                         {m_script.mid(m_pos).trimmed(), startLine});
            advance(end + 2 - m_pos);
        } else {
            return;
        }
    }
}

bool FbScriptParser::next(FbScriptStatement& out)
{
    // An empty terminator would match at every position, and next would return empty statements
    // without ever moving on.
    if (m_terminator.isEmpty())
        throw FbScriptParseError(QStringLiteral("Empty statement terminator"), {QString(), m_line});
    // Skipped first, so that startLine is the line where the statement's own text begins.
    skipBlanksAndComments();
    const int n = static_cast<int>(m_script.size());
    if (m_pos >= n)
        return false;
    const int start = m_pos;
    const int startLine = m_line;
    while (m_pos < n) {
        const QChar c = m_script[m_pos];
        // Tested only outside strings and comments. With "^" set, the semicolons in a procedure
        // body are plain text and only "^" ends the statement.
        if (QStringView(m_script).mid(m_pos, m_terminator.size()) == m_terminator) {
            out = {m_script.mid(start, m_pos - start).trimmed(), startLine};
            advance(static_cast<int>(m_terminator.size()));
            RefuseNul(out);
            return true;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            // Looks ahead with i while m_pos stays on the opening quote. The closing advance then
            // passes the whole string, counting its newlines, so the terminator in 'a;b' is not
            // seen.
            int i = m_pos + 1;
            for (;;) {
                if (i >= n)
                    throw FbScriptParseError(QStringLiteral("Unterminated string"),
                                             {m_script.mid(start).trimmed(), startLine});
                if (m_script[i] == c) {
                    if (i + 1 < n && m_script[i + 1] == c) {
                        i += 2;
                        continue;
                    }
                    break;
                }
                ++i;
            }
            advance(i + 1 - m_pos);
        } else if (c == QLatin1Char('-') && m_pos + 1 < n && m_script[m_pos + 1] == QLatin1Char('-')) {
            // A comment inside a statement stays in its text; it is passed over so that a quote or
            // terminator in it has no effect.
            while (m_pos < n && m_script[m_pos] != QLatin1Char('\n'))
                advance(1);
        } else if (c == QLatin1Char('/') && m_pos + 1 < n && m_script[m_pos + 1] == QLatin1Char('*')) {
            const int end = static_cast<int>(m_script.indexOf(QLatin1String("*/"), m_pos + 2));
            if (end < 0)
                throw FbScriptParseError(QStringLiteral("Unterminated comment"),
                                         {m_script.mid(start).trimmed(), startLine});
            advance(end + 2 - m_pos);
        } else {
            advance(1);
        }
    }
    // The last statement may go without its terminator.
    out = {m_script.mid(start).trimmed(), startLine};
    RefuseNul(out);
    return !out.text.isEmpty();
}

// Commits only on a COMMIT statement: work done after the last one is still uncommitted in m_tr
// when run returns.
void FbScriptExecutor::run(const QString& script, const FbScriptHooks& hooks)
{
    FbScriptParser parser(script, m_terminator);
    FbStatement stmt(m_db);
    for (;;) {
        FbScriptStatement s;
        Command cmd = Command::Sql;
        try {
            if (!parser.next(s))
                break;
            QString newTerminator;
            cmd = Classify(s.text, newTerminator);
            if (cmd == Command::SetTerm && newTerminator.isEmpty())
                throw FbScriptParseError(QStringLiteral("SET TERM without a terminator"), s);
            // Must happen before the next call of next, which already looks for the new
            // terminator.
            if (cmd == Command::SetTerm)
                parser.setTerminator(newTerminator);
        } catch (const FbScriptParseError& e) {
            if (hooks.parseError)
                hooks.parseError(e.message(), e.statement());
            throw;
        }

        try {
            switch (cmd) {
            case Command::SetTerm:
                break;
            case Command::Commit:
                // The statement is released before the transaction it was prepared in ends.
                stmt.free();
                m_tr.commit();
                m_tr.start();
                break;
            case Command::Rollback:
                stmt.free();
                m_tr.rollback();
                m_tr.start();
                break;
            case Command::Sql:
                // Also reached with the transaction still open from the statement before, so start
                // has to accept an active one.
                m_tr.start();
                stmt.prepare(m_tr, s.text, false);
                stmt.execute(m_tr);
                stmt.closeCursor();
                break;
            }
        } catch (const EFIBError& e) {
            // Without a hook the first failure ends the run. With one, an answer other than Abort
            // goes on to the next statement, and statementDone is not called for the failed one.
            if (!hooks.executeError || hooks.executeError(e, s) == FbScriptErrorAction::Abort)
                throw;
            continue;
        }
        if (hooks.statementDone)
            hooks.statementDone(s);
    }
}

} // namespace tarnel::platform
