#include "../../db/FbTestDatabase.h"
#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbService.h"
#include "FirebirdClient/FbStatement.h"
#include "FirebirdClient/FbStoredProc.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tarnel::platform;
using tarnel::test::FbTestDatabase;

namespace {

// A parameter lookup over a name -> value table.
struct Values {
    QHash<QString, FbValue> map;
    FbStatement::ParamLookup lookup() const
    {
        return [this](const QString& n) -> const FbValue* {
            auto it = map.constFind(n);
            return it == map.constEnd() ? nullptr : &it.value();
        };
    }
};

int64_t CountRows(FbAttachment& db, const QString& table)
{
    FbTransaction tr(db);
    FbDataSet ds(db);
    ds.open(tr, QStringLiteral("select count(*) from ") + table);
    return ds.field(0).toInt64();
}

}  // namespace

TEST(FbStatement, TypedValuesRoundTripThroughNamedParameters)
{
    auto tdb = FbTestDatabase::createEmbedded();
    tdb->exec({QStringLiteral("create table T (ID bigint, N numeric(18,4), D double precision, S varchar(50), "
                              "C char(5), DT date, TM time, TS timestamp, B blob sub_type 0, TX blob sub_type 1, "
                              "FLAG char(1), BO boolean)")});
    FbAttachment db;
    db.attach(tdb->login());
    FbTransaction tr(db);
    FbStatement ins(db);
    ins.prepare(tr, QStringLiteral("insert into T values (:ID, :N, :D, :S, :C, :DT, :TM, :TS, :B, :TX, :FLAG, :BO)"));
    EXPECT_EQ(ins.paramNames(), QStringList({"ID", "N", "D", "S", "C", "DT", "TM", "TS", "B", "TX", "FLAG", "BO"}));

    QByteArray blob;
    for (int i = 0; i < 100000; ++i)
        blob.append(static_cast<char>(i % 251));
    const QDateTime ts(QDate(2024, 2, 29), QTime(23, 59, 58, 123));
    Values v;
    v.map = {{"ID", FbValue(int64_t(9007199254740993))},
             {"N", FbValue(QStringLiteral("-12345678901234.5678"))},
             {"D", FbValue(2.5)},
             {"S", FbValue(QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac"))},  // Windows-1252 holds both
             {"C", FbValue(QStringLiteral("ab"))},
             {"DT", FbValue(QDate(1858, 11, 16))},
             {"TM", FbValue(QTime(12, 34, 56, 789))},
             {"TS", FbValue(ts)},
             {"B", FbValue(blob)},
             {"TX", FbValue(QStringLiteral("text blob"))},
             {"FLAG", FbValue(true)},
             {"BO", FbValue(false)}};
    ins.bind(tr, v.lookup());
    ins.execute(tr);
    EXPECT_EQ(ins.rowsAffected(), 1);
    // A second row of Nulls and a scaled integer given as a number.
    v.map = {{"ID", FbValue(int64_t(-1))}, {"N", FbValue::scaled(150, -2)}};
    for (const char* n : {"D", "S", "C", "DT", "TM", "TS", "B", "TX", "FLAG", "BO"})
        v.map.insert(QString::fromLatin1(n), FbValue());
    ins.bind(tr, v.lookup());
    ins.execute(tr);
    tr.commit();

    FbTransaction rd(db);
    FbDataSet ds(db);
    ds.open(rd, QStringLiteral("select * from T order by ID desc"));
    ASSERT_FALSE(ds.eof());
    EXPECT_EQ(ds.fieldByName("id").toInt64(), 9007199254740993LL);
    EXPECT_EQ(ds.fieldByName("N").toString(), QStringLiteral("-12345678901234.5678"));
    EXPECT_EQ(ds.fieldByName("N").scale(), -4);
    EXPECT_DOUBLE_EQ(ds.fieldByName("D").toDouble(), 2.5);
    EXPECT_EQ(ds.fieldByName("S").toString(), QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac"));
    EXPECT_EQ(ds.fieldByName("C").toString(), QStringLiteral("ab"));  // CHAR padding trimmed
    EXPECT_EQ(ds.fieldByName("DT").toDateTime().date(), QDate(1858, 11, 16));
    EXPECT_EQ(ds.fieldByName("TM").toDateTime().time(), QTime(12, 34, 56, 789));
    EXPECT_EQ(ds.fieldByName("TS").toDateTime(), ts);
    EXPECT_EQ(ds.fieldByName("B").toBytes(), blob);
    EXPECT_EQ(ds.fieldByName("TX").toString(), QStringLiteral("text blob"));
    EXPECT_EQ(ds.fieldByName("FLAG").toString(), QStringLiteral("T"));
    EXPECT_EQ(ds.fieldByName("BO").kind(), FbValue::Kind::Boolean);
    EXPECT_FALSE(ds.fieldByName("BO").toBool());
    ds.next();
    ASSERT_FALSE(ds.eof());
    EXPECT_EQ(ds.fieldByName("N").toString(), QStringLiteral("1.5000"));
    for (const char* n : {"D", "S", "C", "DT", "TM", "TS", "B", "TX", "FLAG", "BO"})
        EXPECT_TRUE(ds.fieldByName(QString::fromLatin1(n)).isNull()) << n;
    ds.next();
    EXPECT_TRUE(ds.eof());
    EXPECT_EQ(ds.recordCount(), 2);
    EXPECT_THROW(ds.fieldByName("NOPE"), EFIBError);
}

TEST(FbStatement, MissingParameterRaisesBeforeAnythingRuns)
{
    auto tdb = FbTestDatabase::createEmbedded();
    tdb->exec({QStringLiteral("create table T (A integer, B integer)")});
    FbAttachment db;
    db.attach(tdb->login());
    FbTransaction tr(db);
    FbStatement st(db);
    st.prepare(tr, QStringLiteral("insert into T values (:A, :B)"));
    Values v;
    v.map = {{"A", FbValue(1)}};
    try {
        st.bind(tr, v.lookup());
        FAIL() << "no error";
    } catch (const EFIBError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Parameter 'B' not found"));
    }
    tr.commit();
    EXPECT_EQ(CountRows(db, "T"), 0);
}

TEST(FbTransaction, RollsBackUnlessCommitted)
{
    auto tdb = FbTestDatabase::createEmbedded();
    tdb->exec({QStringLiteral("create table T (A integer)")});
    FbAttachment db;
    db.attach(tdb->login());
    {
        FbTransaction tr(db);
        FbStatement st(db);
        st.prepare(tr, QStringLiteral("insert into T values (1)"));
        st.execute(tr);
    }  // no commit
    EXPECT_EQ(CountRows(db, "T"), 0);
    {
        FbTransaction tr(db);
        FbStatement st(db);
        st.prepare(tr, QStringLiteral("insert into T values (1)"));
        st.execute(tr);
        tr.commit();
        EXPECT_FALSE(tr.isActive());
        tr.commit();  // an ended transaction: nothing
    }
    EXPECT_EQ(CountRows(db, "T"), 1);
}

TEST(FbAttachment, ServerErrorsCarryTheirCodes)
{
    auto tdb = FbTestDatabase::createEmbedded();
    FbAttachment db;
    db.attach(tdb->login());
    FbTransaction tr(db);
    FbStatement st(db);
    try {
        st.prepare(tr, QStringLiteral("select * from NO_SUCH_TABLE"));
        FAIL() << "no error";
    } catch (const EFIBInterBaseError& e) {
        EXPECT_EQ(e.sqlCode(), -204);
        EXPECT_EQ(e.ibErrorCode(), isc_dsql_error);
        EXPECT_TRUE(e.hasCode(isc_dsql_relation_err));
        EXPECT_TRUE(e.ibMessage().contains("NO_SUCH_TABLE")) << e.what();
        EXPECT_EQ(e.statusVector().front(), isc_arg_gds);
    }

    FbLoginParams missing = tdb->login();
    missing.database = tdb->dir() + "/missing.fdb";
    FbAttachment other;
    try {
        other.attach(missing);
        FAIL() << "no error";
    } catch (const EFIBInterBaseError& e) {
        EXPECT_EQ(e.ibErrorCode(), isc_io_error);
        EXPECT_FALSE(other.isAttached());
    }
}

TEST(FbAttachment, InformationItems)
{
    auto tdb = FbTestDatabase::createEmbedded();
    FbAttachment a;
    a.attach(tdb->login());
    FbAttachment b;
    b.attach(tdb->login());
    EXPECT_TRUE(a.firebirdVersion().contains("V3.0")) << qPrintable(a.firebirdVersion());
    EXPECT_EQ(a.attachedUsers(), QStringList({"SYSDBA", "SYSDBA"}));
    EXPECT_GT(a.attachmentId(), 0);
    EXPECT_NE(a.attachmentId(), b.attachmentId());
}

// With a fetch runner the open brings the first batch and each further batch is one call of the runner; rows
// come whole and in order at every count around a batch. A failed read ends the rows and keeps their count.
TEST(FbDataSet, FurtherRowsAreReadInBatchesThroughTheRunner)
{
    auto tdb = FbTestDatabase::createEmbedded();
    FbAttachment db;
    db.attach(tdb->login());
    const int batch = FbDataSet::kFetchBatch;
    const struct {
        int rows;
        int calls; // of the runner, the end of the rows included
    } kCases[] = {{0, 0}, {1, 0}, {batch - 1, 0}, {batch, 1}, {batch + 1, 1}, {3 * batch + 7, 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rows);
        FbTransaction tr(db);
        FbDataSet ds(db);
        int calls = 0;
        ds.setFetchRunner([&](const std::function<void()>& fetch) {
            ++calls;
            fetch();
        });
        ds.open(tr, QStringLiteral("with recursive N (I) as (select 1 from RDB$DATABASE union all "
                                   "select I + 1 from N where I < %1) select I, 'row ' || I from N where I <= %2")
                        .arg(std::max(c.rows, 1))
                        .arg(c.rows));
        EXPECT_EQ(calls, 0) << "the first batch comes with the open";
        int seen = 0;
        for (; !ds.eof(); ds.next()) {
            ++seen;
            ASSERT_EQ(ds.field(0).toInt64(), seen);
            ASSERT_EQ(ds.field(1).toString(), QStringLiteral("row %1").arg(seen));
        }
        EXPECT_EQ(seen, c.rows);
        EXPECT_EQ(ds.recordCount(), c.rows);
        EXPECT_EQ(calls, c.calls);
        ds.next(); // past the end: nothing more is asked
        EXPECT_EQ(calls, c.calls);
    }

    // A runner that gives up on the read (as the Working window's Cancel does); so does closing the rest.
    FbTransaction tr(db);
    FbDataSet ds(db);
    bool giveUp = true;
    ds.setFetchRunner([&](const std::function<void()>& fetch) {
        if (giveUp)
            throw std::runtime_error("given up");
        fetch();
    });
    ds.open(tr, QStringLiteral("with recursive N (I) as (select 1 from RDB$DATABASE union all select I + 1 from N "
                               "where I < 1000) select I from N"));
    for (int i = 1; i < batch; ++i)
        ds.next();
    EXPECT_EQ(ds.field(0).toInt64(), batch);
    EXPECT_THROW(ds.next(), std::runtime_error);
    EXPECT_TRUE(ds.eof());
    EXPECT_EQ(ds.recordCount(), batch);
    EXPECT_TRUE(ds.field(0).isNull());
    ds.next(); // stays at the end
    EXPECT_TRUE(ds.eof());
    EXPECT_THROW(ds.close(), std::runtime_error); // the cursor is still the server's to end
    EXPECT_FALSE(ds.isOpen());
    giveUp = false;
    ds.open(tr, QStringLiteral("select 1 from RDB$DATABASE"));
    EXPECT_EQ(ds.field(0).toInt64(), 1);
}

// Rows of large texts and blobs come fewer than kFetchBatch at a time, a batch holding about kFetchBatchBytes;
// a row larger than that ends its batch and one after it comes alone. Every row comes whole, in order, once.
TEST(FbDataSet, BatchesOfLargeRowsEndOnTheirBytes)
{
    auto tdb = FbTestDatabase::createEmbedded();
    {
        // The engine writes the blob the rows share to the database's pages as it makes it: without forced
        // writes that takes a moment, not seconds.
        FbService svc;
        svc.attach({}, 0, tdb->login().user, {});
        FbParamBlock request(0);
        request.addTag(isc_action_svc_properties).addServiceString(isc_spb_dbname, tdb->path());
        request.addTag(isc_spb_prp_write_mode).addTag(isc_spb_prp_wm_async);
        svc.start(request);
        svc.readToEnd();
    }
    FbAttachment db;
    db.attach(tdb->login());
    // Made by the server as they are read, so nothing is stored first: two texts of 16,000 characters (about
    // 64 KB a row in memory), and in rows kBig and kBig + 1 a blob larger than a whole batch.
    constexpr int kRows = 200;
    constexpr int kBig = 150;
    constexpr qsizetype kRowPayload = 2 * 16000 * qsizetype(sizeof(QChar));
    constexpr qsizetype kBigBytes = 32765 * 257;
    static_assert(kBigBytes > FbDataSet::kFetchBatchBytes);
    const auto text = [](int id, char pad) { return QString::number(id).rightJustified(16000, QChar(pad + id % 26)); };
    FbTransaction tr(db);
    FbDataSet ds(db);
    QList<int> askedAt; // the rows taken when each further batch was asked for
    ds.setFetchRunner([&](const std::function<void()>& fetch) {
        askedAt << ds.recordCount();
        fetch();
    });
    ds.open(tr, QStringLiteral(
                    "execute block returns (ID integer, S1 varchar(16000), S2 varchar(16000), B blob sub_type 0) as "
                    "declare piece varchar(32765); declare big blob sub_type 0; declare i integer = 0; "
                    "begin "
                    "  piece = lpad('', 32765, 'z'); big = piece; "
                    "  while (i < 8) do begin big = big || big; i = i + 1; end "
                    "  big = big || piece; "
                    "  ID = 1; "
                    "  while (ID <= %1) do begin "
                    "    S1 = lpad(ID, 16000, ascii_char(97 + mod(ID, 26))); "
                    "    S2 = lpad(ID, 16000, ascii_char(65 + mod(ID, 26))); "
                    "    B = iif(ID in (%2, %2 + 1), big, null); "
                    "    suspend; "
                    "    ID = ID + 1; "
                    "  end "
                    "end")
                    .arg(kRows)
                    .arg(kBig));
    int seen = 0;
    for (; !ds.eof(); ds.next()) {
        ++seen;
        ASSERT_EQ(ds.field(0).toInt64(), seen);
        ASSERT_EQ(ds.field(1).toString(), text(seen, 'a'));
        ASSERT_EQ(ds.field(2).toString(), text(seen, 'A'));
        if (seen == kBig || seen == kBig + 1)
            ASSERT_EQ(ds.field(3).toBytes(), QByteArray(kBigBytes, 'z'));
        else
            ASSERT_TRUE(ds.field(3).isNull());
    }
    EXPECT_EQ(seen, kRows);
    EXPECT_EQ(ds.recordCount(), kRows);
    ASSERT_FALSE(askedAt.isEmpty()) << "all " << kRows << " rows came with the open";
    // The first batch holds at least half its bytes in payload, and at most one row beyond them.
    EXPECT_GT(askedAt.first(), FbDataSet::kFetchBatchBytes / (2 * kRowPayload)) << askedAt.first();
    EXPECT_LE(askedAt.first(), FbDataSet::kFetchBatchBytes / kRowPayload + 1) << askedAt.first();
    EXPECT_TRUE(askedAt.contains(kBig)) << "the large row did not end its batch";
    EXPECT_TRUE(askedAt.contains(kBig + 1)) << "the large row after it did not come alone";
    EXPECT_TRUE(std::is_sorted(askedAt.begin(), askedAt.end()));
    EXPECT_EQ(askedAt.size(), QSet<int>(askedAt.begin(), askedAt.end()).size()) << "a batch that read nothing";
}
