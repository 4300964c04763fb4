// Recomputing the selectivity of every index, mixed-case and quoted names included.
#include "FirebirdClient/FbDataSet.h"
#include "MaintenanceSupport.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Database.IndexSelectivity.h"

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// The name is wrapped in double quotes and each quote inside it is doubled. The 12 characters of
// with "quote" become 16: two more for the inner quotes and two for the outer pair. Plain
// upper-case names are quoted as well.
TEST(IndexSelectivity, QuotedNames)
{
    const struct {
        const char* name;
        const char* quoted;
    } kCases[] = {
        {"T_A", "\"T_A\""},
        {"MixedCase", "\"MixedCase\""},
        {"with \"quote\"", "\"with \"\"quote\"\"\""},
        {"with blank", "\"with blank\""},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(QuoteIdentifier(c.name), c.quoted);
}

TEST(IndexSelectivity, EveryIndexInNameOrderEachRecomputed)
{
    auto db = test::FbTestDatabase::createEmbedded();
    db->exec({"create table T (A integer, B integer)", "create index T_A on T (A)",
              "create index \"MixedCase idx\" on T (B)"});
    // Rows after the indexes: their stored selectivity is that of an empty table until recomputed.
    QStringList rows;
    // A takes the 20 different values 0 to 19, B only the four values 0 to 3. Selectivity is one
    // divided by the number of different values, which gives the 1/20 and 1/4 expected below.
    for (int i = 0; i < 20; ++i)
        rows << QStringLiteral("insert into T values (%1, %2)").arg(i).arg(i % 4);
    db->exec(rows);

    TFirebirdDBConnection conn(nullptr, test::SettingsOf(db->login()));
    conn.Connect();
    const QStringList names = IndexNames(conn);
    EXPECT_TRUE(names.contains("MixedCase idx"));
    EXPECT_TRUE(names.contains("T_A"));
    QStringList sorted = names;
    // The expected order is that of the UTF-8 bytes, in which capitals sort before small letters,
    // and not that of a language's alphabet.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    EXPECT_EQ(names, sorted);
    // Still zero although 20 rows are in the table, which proves that the later value comes from
    // the recomputation.
    EXPECT_EQ(test::Selectivity(conn, "MixedCase idx"), 0.0);

    QStringList log;
    RecomputeIndexSelectivity(conn, [&](const QString& l) { log << l; });
    // The log shows names as stored, between plain quotes, with one line for each index between
    // the opening and closing lines.
    QStringList expected{"Getting index names..."};
    for (const QString& n : names)
        expected << QStringLiteral("Recomputing index \"%1\"").arg(n);
    expected << "Finished.";
    EXPECT_EQ(log, expected);
    EXPECT_NEAR(test::Selectivity(conn, "MixedCase idx"), 1.0 / 4, 1e-6);
    EXPECT_NEAR(test::Selectivity(conn, "T_A"), 1.0 / 20, 1e-6);
    EXPECT_FALSE(conn.GetInTransaction());
}

} // namespace

namespace {

TEST(IndexSelectivityServer, AFailureStopsTheRunAndKeepsTheIndexesDoneBeforeIt)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = test::FbTestDatabase::createOnServer(server);
    // Declared after the database, so the user is dropped before the database object goes.
    test::ServerTestUser user(server, "SEL", QStringLiteral("sel-pw"));
    // The user owns the tables of the first two indexes in name order; the third is SYSDBA's, which the user
    // may not alter.
    db->exec({QStringLiteral("grant create table to user %1").arg(user.name()), "create table T3 (A integer)",
              "create index A3 on T3 (A)"});
    const platform::FbLoginParams own = user.login(*db);
    {
        platform::FbAttachment a;
        a.attach(own);
        platform::FbTransaction tr(a);
        // The first commit in the script makes the new tables usable for the inserts. The rows
        // come after the indexes, so the stored selectivity is out of date when the run starts.
        platform::FbScriptExecutor(a, tr).run(
            "create table T1 (A integer); create index A1 on T1 (A); create table T2 (A integer); "
            "create index A2 on T2 (A); commit; insert into T1 values (1); insert into T1 values (2); "
            "insert into T2 values (1); insert into T2 values (2); commit;");
        tr.commit();
    }
    TFirebirdDBConnection conn(nullptr, test::SettingsOf(own));
    conn.Connect();
    QStringList log;
    EXPECT_THROW(RecomputeIndexSelectivity(conn, [&](const QString& l) { log << l; }), platform::EFIBError);
    // A3 appears because its line is logged before the attempt that fails; "Finished." is absent
    // because the exception ends the run.
    EXPECT_EQ(log, (QStringList{"Getting index names...", "Recomputing index \"A1\"", "Recomputing index \"A2\"",
                                "Recomputing index \"A3\""}));
    // A second connection sees only committed work, so the values read here show that A1 and A2
    // were committed before A3 failed. Two different values in each table give 1/2.
    TFirebirdDBConnection sysdba(nullptr, test::SettingsOf(db->login()));
    sysdba.Connect();
    EXPECT_NEAR(test::Selectivity(sysdba, "A1"), 0.5, 1e-6);
    EXPECT_NEAR(test::Selectivity(sysdba, "A2"), 0.5, 1e-6);
}

} // namespace
