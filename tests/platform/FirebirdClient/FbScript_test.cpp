/*
 * Checks how a script is split into statements and then how it runs, first on text alone and then
 * against an embedded database. Split plays the parser's caller and feeds each new terminator back
 * to it, while Texts reduces the result to strings for comparison. The executor tests follow
 * terminator changes, commit and rollback within one run, and use hooks to record what ran and to
 * choose what a failing statement leads to.
 */
#include "../../db/FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbScript.h"

#include <gtest/gtest.h>

using namespace tarnel::platform;
using tarnel::test::FbTestDatabase;

namespace {
QList<FbScriptStatement> Split(const QString& script, const QString& term = ";")
{
    FbScriptParser p(script, term);
    QList<FbScriptStatement> out;
    FbScriptStatement s;
    while (p.next(s)) {
        // SET TERM comes out like any other statement. Its new terminator is passed on before the
        // next call, because the text that follows is split by it: "SET TERM ^" without its first
        // eight characters, trimmed, is "^".
        if (s.text.startsWith("SET TERM", Qt::CaseInsensitive))
            p.setTerminator(s.text.mid(8).trimmed());
        out << s;
    }
    return out;
}

QStringList Texts(const QList<FbScriptStatement>& l)
{
    QStringList t;
    for (const auto& s : l)
        t << s.text;
    return t;
}
}  // namespace

TEST(FbScriptParser, SplitsAtTheTerminatorOutsideStringsAndComments)
{
    const struct {
        const char* script;
        QStringList statements;
    } kCases[] = {
        {"a; b;", {"a", "b"}},
        {"a;\n b", {"a", "b"}},                                      // the last one may go without terminator
        {"insert into T values ('x;y');", {"insert into T values ('x;y')"}},
        {"insert into T values ('it''s;');", {"insert into T values ('it''s;')"}},
        {"select \"A;B\" from T;", {"select \"A;B\" from T"}},
        {"-- c;\na /* ; */ b; -- end", {"a /* ; */ b"}},
        {"SET TERM ^ ;\nx; y^\nSET TERM ; ^\nz;", {"SET TERM ^", "x; y", "SET TERM ;", "z"}},
        {"  ;;", {"", ""}},
        {"", {}},
    };
    // Comments ahead of a statement are dropped and those within it stay. A bare terminator gives
    // an empty statement, so "  ;;" yields two, but a comment after the last terminator yields
    // none.
    for (const auto& c : kCases)
        EXPECT_EQ(Texts(Split(QString::fromUtf8(c.script))), c.statements) << c.script;
}

TEST(FbScriptParser, ReportsLineIndexesAndUnterminatedText)
{
    const auto l = Split("\n/* head\n*/\nfirst;\n\n  second\n  continues;");
    ASSERT_EQ(l.size(), 2);
    EXPECT_EQ(l[0].line, 3);
    EXPECT_EQ(l[1].line, 5);

    for (const char* bad : {"a; select 'open", "a; /* open"}) {
        FbScriptParser p(QString::fromUtf8(bad));
        FbScriptStatement s;
        // The complete statement before the open string or comment is still handed out; the error
        // waits for the next call.
        ASSERT_TRUE(p.next(s));
        EXPECT_THROW(p.next(s), FbScriptParseError) << bad;
    }
}

TEST(FbScriptExecutor, RunsProcedureBodiesCommitsAndRollsBackInsideTheScript)
{
    auto tdb = FbTestDatabase::createEmbedded();
    FbAttachment db;
    db.attach(tdb->login());
    FbTransaction tr(db);
    FbScriptExecutor ex(db, tr);
    ex.setTerminator("^");
    QList<FbScriptStatement> done;
    FbScriptHooks hooks;
    hooks.statementDone = [&](const FbScriptStatement& s) { done << s; };
    ex.run("create table T (A integer)^\n"
           "SET TERM ; ^\n"
           "commit;\n"
           "insert into T values (1);\n"
           "rollback;\n"
           "insert into T values (2);\n"
           "SET TERM !! ;\n"
           "create procedure P returns (N integer) as\n"
           "begin\n"
           "  select count(*) from T into :N;  -- the body's own :N\n"
           "  suspend;\n"
           "end!!\n",
           hooks);
    // The two SET TERM lines, commit and rollback are reported as done too, beside the two creates
    // and two inserts.
    EXPECT_EQ(done.size(), 8);
    EXPECT_EQ(done.last().line, 7);
    // The last insert and the procedure are still uncommitted when the script ends; without this
    // the second transaction would not see them.
    tr.commit();
    FbTransaction rd(db);
    FbDataSet ds(db);
    ds.open(rd, "select N from P");
    EXPECT_EQ(ds.field(0).toInt64(), 1);  // 1 was rolled back inside the script, 2 kept
}

TEST(FbScriptExecutor, AFailingStatementReportsItsLineAndEndsTheScript)
{
    auto tdb = FbTestDatabase::createEmbedded();
    tdb->exec({"create table T (A integer)"});
    FbAttachment db;
    db.attach(tdb->login());
    FbTransaction tr(db);
    FbScriptExecutor ex(db, tr);
    FbScriptHooks hooks;
    QString reported;
    int reportedLine = -1;
    hooks.executeError = [&](const EFIBError& e, const FbScriptStatement& s) {
        reported = e.message();
        reportedLine = s.line;
        return FbScriptErrorAction::Abort;
    };
    EXPECT_THROW(ex.run("insert into T values (1);\ninsert into NOPE values (2);\ninsert into T values (3);", hooks),
                 EFIBInterBaseError);
    EXPECT_TRUE(reported.contains("NOPE"));
    EXPECT_EQ(reportedLine, 1);

    // Skip goes on with the next statement.
    hooks.executeError = [](const EFIBError&, const FbScriptStatement&) { return FbScriptErrorAction::Skip; };
    ex.run("insert into NOPE values (2);\ninsert into T values (4);", hooks);
    FbDataSet ds(db);
    ds.open(tr, "select list(A) from T");
    // The aborted run left its first insert in the open transaction and never reached the 3; the
    // skipping run added the 4.
    EXPECT_EQ(ds.field(0).toString(), "1,4");
}
