#include "FirebirdClient/FbParamScanner.h"

#include <gtest/gtest.h>

using namespace tarnel::platform;

TEST(FbParamScanner, FindsNamesOutsideStringsQuotedNamesAndComments)
{
    const struct {
        const char* sql;
        QStringList names;
    } kCases[] = {
        {"select * from T where A = :A", {"A"}},
        {"select ':A' from T", {}},                                   // inside a string
        {"select 'it''s :A' from T where B = :b", {"B"}},             // doubled quote stays inside the string
        {"select \":A\" from T", {}},                                 // inside a quoted name
        {"select 1 /* :A */ from T where B = :B", {"B"}},             // inside a comment
        {"select 1 from T -- :A\nwhere C = :C", {"C"}},               // line comment ends at the line end
        {"update T set A = :A, B = :A where ID = :ID_2", {"A", "A", "ID_2"}},
        {"select :\"Mixed Case\" from T", {"Mixed Case"}},            // quoted parameter name keeps its case
        {"select a[1:2] from T", {}},                                 // a colon before a digit is no parameter
        {"select 1 from T where X = :X$Y", {"X$Y"}},
        {"select 'unterminated :A", {}},
        {"select 1 /* unterminated :A", {}},
        {"", {}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ScanParamNames(QString::fromUtf8(c.sql)), c.names) << c.sql;
}

TEST(FbParamScanner, ReplacesEachParameterByAMarker)
{
    const FbScannedSql s = ScanParams(QStringLiteral("insert into T (A, B) values (:A, ':B') -- :C\n returning :\"x\""));
    EXPECT_EQ(s.sql, QStringLiteral("insert into T (A, B) values (?, ':B') -- :C\n returning ?"));
    ASSERT_EQ(s.params.size(), 2);
    EXPECT_EQ(s.params[0].start, 29);
    EXPECT_EQ(s.params[0].length, 2);
    EXPECT_EQ(s.params[1].name, QStringLiteral("x"));
}
