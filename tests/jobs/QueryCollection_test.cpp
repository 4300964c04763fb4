// The query-collection reader over files built byte by byte, its bounds on damaged and hostile files, and the
// query run with saved parameters against the embedded engine.
#include "../db/FbTestDatabase.h"
#include "EqcWriter.h"
#include "TestSupport.h"

#include "FirebirdClient/FbDataSet.h"
#include "ReportEngine/ReportTemplateReader.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.ReportsAndExports.h"
#include "Tarnel.Streams.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// The bytes are taken by value because QBuffer wants a pointer to a non-const QByteArray; the
// local copy also lets callers pass temporaries, and it outlives the buffer that reads it. No
// designer is passed, so a test that needs one must call LoadFromStream itself.
void Load(TReportExport& rx, QByteArray bytes)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    rx.LoadFromStream(buffer);
}

// Folds the outcome of a load into one string, so a single EXPECT_EQ checks both the error class
// and its text. An exception of class E, or derived from it, yields its bare message; another
// std::exception gets a prefix that can't equal an expected message, and a load that succeeds
// yields "no error".
template <class E> QString LoadError(const QByteArray& bytes)
{
    TReportExport rx;
    try {
        Load(rx, bytes);
    } catch (const E& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("wrong class: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

const QString kLaterVersion = QStringLiteral(
    "You are attempting to open a file that was created with a later version of Tarnel. Please upgrade your "
    "Tarnel installation and try again.");

// A version-1 collection: two reports, an export without a specification, then one with it.
QByteArray FullCollection(int version = 1)
{
    // The version changes only the number in the header; the body stays the same. The tests below
    // rely on details here, such as the report names that differ only in case and the order of the
    // two exports, so an edit must be checked against their expectations.
    EqcWriter w;
    w.header(version).body("select ID, NAME from T where D > :D", "Addresses");
    // The second integer is the number of parameters. In the record, the 9 is the field type and
    // decides how the value is written, here as a double counting days from 1899-12-30, so 45000
    // is 2023-03-15. The last two integers are the relative kind and its count: 6 and 3 mean three
    // days before the run.
    w.integer(1)
        .integer(1)
        .string("D")
        .string("Since")
        .string("Dates")
        .string("lower bound")
        .integer(9)
        .boolean(false)
        .dbl(45000)
        .integer(6)
        .integer(3);
    w.integer(2).report("Summary", SmallTemplate("First")).report("summary", SmallTemplate("Second"));
    w.integer(2).exportWithout("CSV Out").exportWith("xml out", "TableType=teXML\r\nFileName=out.xml\r\n");
    return w.bytes();
}

} // namespace

// Each row goes through one try block whose two arms both consult the expected error. A row that
// loads must have an empty one, and a row that throws must match it exactly, so neither an
// unexpected success nor an unexpected failure can pass. Version 0 ends after the header and
// leaves an empty collection with the visual flag on.
TEST(QueryCollectionReader, HeaderAndVersion)
{
    const struct {
        const char* what;
        QByteArray bytes;
        QString error; // empty: loads
    } kCases[] = {
        {"wrong magic", EqcWriter().header(1, 0x0E13EFCD, 0x038A0410).bytes(),
         QStringLiteral("Unsupported stream format")},
        {"wrong format id", EqcWriter().header(1, 0x0E13EFCE).bytes(),
         QStringLiteral("Unexpected Tarnel stream format")},
        {"version 3", EqcWriter().header(3).bytes(), kLaterVersion},
        {"version 0: header only", EqcWriter().header(0).bytes(), {}},
        {"a header cut short", EqcWriter().header(1).bytes().left(10), QStringLiteral("Stream end reached")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TReportExport rx;
        try {
            Load(rx, c.bytes);
            EXPECT_TRUE(c.error.isEmpty());
            EXPECT_EQ(rx.Reports.Count(), 0);
            EXPECT_EQ(rx.SQL, QString());
            EXPECT_TRUE(rx.GetVisualQuery());
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // The loop above catches the base class and so compares messages only; these two calls also
    // pin the exception classes.
    EXPECT_EQ(LoadError<ETNLBrokenStream>(EqcWriter().header(1, 1).bytes()),
              QStringLiteral("Unexpected Tarnel stream format"));
    EXPECT_EQ(LoadError<ETarnelError>(EqcWriter().header(3).bytes()), kLaterVersion);
}

TEST(QueryCollectionReader, Version1BodyReportsAndExports)
{
    TReportExport rx;
    Load(rx, FullCollection());
    EXPECT_TRUE(rx.GetVisualQuery());
    EXPECT_EQ(rx.SQL, QStringLiteral("select ID, NAME from T where D > :D"));
    EXPECT_EQ(rx.Title, QStringLiteral("Addresses"));
    // FullCollection doesn't pass the extra texts, nor the info and numbers checked on the report
    // below. They come from EqcWriter, so changing its fixed values breaks these lines.
    EXPECT_EQ(rx.ExtraText1, QStringLiteral("extra 1"));
    EXPECT_EQ(rx.ExtraText2, QStringLiteral("extra 2"));
    EXPECT_EQ(rx.ExtraText3, QStringLiteral("extra 3"));
    ASSERT_EQ(rx.Params.Count(), 1);
    EXPECT_EQ(rx.Params.Items(0)->Name, QStringLiteral("D"));
    // This is the next to last integer of the parameter record, the relative kind.
    EXPECT_EQ(rx.Params.Items(0)->CalculatedType, 6);

    // The first template ends exactly where the second report begins.
    ASSERT_EQ(rx.Reports.Count(), 2);
    // Comparing the whole template byte for byte shows that the reader neither dropped its tail
    // nor ran on into the second report.
    EXPECT_EQ(rx.Reports.GetItem(0)->Report, SmallTemplate("First"));
    EXPECT_EQ(rx.Reports.GetItem(1)->Name, QStringLiteral("summary"));
    EXPECT_EQ(rx.Reports.GetItem(1)->Report, SmallTemplate("Second"));
    EXPECT_EQ(rx.Reports.GetItem(1)->Info, QStringLiteral("info"));
    EXPECT_EQ(rx.Reports.GetItem(1)->Number1, 1.5);
    EXPECT_EQ(rx.Reports.GetItem(1)->Number2, -2.0);
    // Names ignore ASCII case; of two with the same name the first wins.
    EXPECT_EQ(rx.Reports.FindByName(QStringLiteral("SUMMARY")), rx.Reports.GetItem(0));
    EXPECT_EQ(rx.Reports.FindByName(QStringLiteral("none")), nullptr);
    EXPECT_TRUE(SameTextAscii(QStringLiteral("Résumé-a"), QStringLiteral("RéSUMé-A")));
    EXPECT_FALSE(SameTextAscii(QStringLiteral("é"), QStringLiteral("É"))); // only ASCII letters fold

    // The four bytes after the first export are given back; the second export carries the specification.
    ASSERT_EQ(rx.Exports.Count(), 2);
    EXPECT_FALSE(rx.Exports.GetItem(0)->Export->HasSpecification);
    EXPECT_EQ(rx.Exports.GetItem(1)->Name, QStringLiteral("xml out"));
    EXPECT_EQ(rx.Exports.FindByName(QStringLiteral("XML OUT")), rx.Exports.GetItem(1));
    // The specification was written as one string of Name=Value lines separated by CR LF; the
    // reader splits it into fields.
    const auto& spec = rx.Exports.GetItem(1)->Export->Specification;
    EXPECT_EQ(spec.TableType, QStringLiteral("teXML"));
    EXPECT_EQ(spec.FileName, QStringLiteral("out.xml"));
    EXPECT_EQ(rx.Exports.GetItem(0)->Export->UserAccess.ActionAfter, TSMERestriction::erDisabled);
}

namespace {

// Stands in for the visual designer and keeps what the loader hands over, so the test can inspect
// it after the load returns.
class RecordingDesigner : public TQueryDesigner {
public:
    void LoadDiagramFromFile(const QString& fileName) override
    {
        diagramFile = fileName;
        // The content must be copied during the call, because the loader has removed the file by
        // the time LoadFromStream returns.
        diagram = ReadWholeFile(fileName);
    }
    void SetSQL(const QString& sql) override
    {
        // The query is stored before the possible throw, so it is recorded even when the designer
        // refuses it.
        this->sql = sql;
        if (refuse)
            throw ETarnelError(QStringLiteral("cannot show it"));
    }
    QString diagramFile;
    QByteArray diagram;
    QString sql;
    bool refuse = false;
};

} // namespace

TEST(QueryCollectionReader, Version2DiagramOnlyForADesigner)
{
    EqcWriter w;
    w.header(2).body("select 1 from RDB$DATABASE", "T").noParams().integer(0).integer(1).exportWithout("E");
    // The diagram is a plain string after the last export, so the reader meets it only once all
    // the exports have been read.
    w.string("<diagram/>");

    TReportExport plain;
    Load(plain, w.bytes()); // without a designer the diagram is not read
    EXPECT_EQ(plain.Exports.Count(), 1);

    RecordingDesigner designer;
    TReportExport rx;
    QByteArray bytes = w.bytes();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    rx.LoadFromStream(buffer, &designer);
    EXPECT_EQ(designer.diagram, QByteArray("<diagram/>"));
    // The diagram reaches the designer through a temporary file, which must not be left behind.
    EXPECT_FALSE(QFile::exists(designer.diagramFile));
    EXPECT_EQ(designer.sql, QStringLiteral("select 1 from RDB$DATABASE"));
    EXPECT_TRUE(rx.GetVisualQuery());

    // A designer that cannot show the query turns the visual flag off and the error goes no further.
    designer.refuse = true;
    // The first load left the buffer at its end, so it has to be rewound before the same bytes can
    // be read again.
    buffer.seek(0);
    rx.LoadFromStream(buffer, &designer);
    EXPECT_FALSE(rx.GetVisualQuery());

    // A version-2 file whose last export carries a specification: what follows it is never a diagram.
    EqcWriter s;
    s.header(2)
        .body("select 1 from RDB$DATABASE", "T")
        .noParams()
        .integer(0)
        .integer(1)
        .exportWith("E", "TableType=teText\r\nFileName=a.txt\r\n")
        .string("<diagram/>");
    TReportExport withSpec;
    Load(withSpec, s.bytes());
    EXPECT_EQ(withSpec.Exports.GetItem(0)->Export->Specification.FileName, QStringLiteral("a.txt"));
    // Had the trailing string been taken for more specification lines, its text would show up here
    // as an unknown name.
    EXPECT_TRUE(withSpec.Exports.GetItem(0)->Export->Specification.UnknownNames.isEmpty());
}

TEST(QueryCollectionReader, DamagedFilesRaiseTheStreamErrors)
{
    // Every cut of a file whose last item is an export without specification fails with the stream error.
    EqcWriter w;
    w.header(1).body("select 1 from RDB$DATABASE", "T").noParams();
    w.integer(1).report("R", SmallTemplate("x")).integer(1).exportWithout("E");
    const QByteArray whole = w.bytes();
    {
        // The uncut file must load first; otherwise the failures in the loop below would prove
        // nothing about the cuts.
        TReportExport rx;
        Load(rx, whole);
        EXPECT_EQ(rx.Exports.Count(), 1);
    }
    // The cuts run from 12 bytes up to one byte short of the whole file. A cut inside the header
    // is covered by the 10-byte row in HeaderAndVersion.
    for (qsizetype cut = 12; cut < whole.size(); ++cut)
        EXPECT_EQ(LoadError<ETNLEndOfStream>(whole.left(cut)), QStringLiteral("Stream end reached"))
            << "cut at " << cut;

    // Lengths and counts larger than the file fail before anything is allocated for them.
    const struct {
        const char* what;
        QByteArray bytes;
    } kHostile[] = {
        {"SQL length 2^31-1", EqcWriter().header(1).boolean(true).integer(0x7FFFFFFF).bytes()},
        {"report count 2^31-1", EqcWriter().header(1).body("s", "t").noParams().integer(0x7FFFFFFF).bytes()},
        {"negative report count", EqcWriter().header(1).body("s", "t").noParams().integer(-5).bytes()},
        {"parameter count 2^31-1", EqcWriter().header(1).body("s", "t").integer(1).integer(0x7FFFFFFF).bytes()},
        {"a template that never ends", EqcWriter()
                                           .header(1)
                                           .body("s", "t")
                                           .noParams()
                                           .integer(1)
                                           .itemHead("R")
                                           .raw("<?xml version=\"1.0\"?><TfrxReport><a>")
                                           .bytes()},
        {"string count 0", EqcWriter().header(1).boolean(true).integer(0).bytes()},
    };
    for (const auto& c : kHostile) {
        SCOPED_TRACE(c.what);
        TReportExport rx;
        // Any class derived from Exception will do here, since these inputs break the file in
        // different ways and only the refusal matters.
        EXPECT_THROW(Load(rx, c.bytes), Exception);
    }
}

// Each template is tried twice, inside a collection and directly through ParseReportTemplate, and
// both paths must raise the same class. The second template has an entity declaration but no
// DOCTYPE, so looking for DOCTYPE alone would not be enough to explain its refusal.
TEST(QueryCollectionReader, TemplatesWithADtdOrEntityAreRefused)
{
    const QByteArray kCases[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><TfrxReport/>",
        "<?xml version=\"1.0\"?><TfrxReport><!ENTITY x \"y\"></TfrxReport>",
    };
    for (const QByteArray& t : kCases) {
        EqcWriter w;
        w.header(1).body("s", "t").noParams().integer(1).report("R", t).integer(0);
        TReportExport rx;
        EXPECT_THROW(Load(rx, w.bytes()), platform::EReportTemplateError) << t.constData();
        EXPECT_THROW(platform::ParseReportTemplate(t), platform::EReportTemplateError) << t.constData();
    }
}

TEST(QueryCollectionReader, MutatedFilesNeverCrash)
{
    // A bounded fuzz run over the reader: random byte changes, cuts and insertions of a valid collection end
    // as a loaded collection or one of the system's errors, never anything else.
    const QByteArray seed = FullCollection(2);
    // The fixed seed makes the sequence of mutations the same in each execution. The time limit
    // only decides how far along that sequence a machine gets.
    QRandomGenerator rng(20261217);
    QElapsedTimer timer;
    timer.start();
    int runs = 0;
    while (timer.elapsed() < 3000 && runs < 20000) {
        QByteArray bytes = seed;
        const int edits = 1 + int(rng.bounded(8));
        for (int e = 0; e < edits; ++e) {
            // The position is drawn anew for each edit, because earlier edits may have shortened
            // or lengthened the data.
            const qsizetype at = qsizetype(rng.bounded(quint32(bytes.size())));
            switch (rng.bounded(4)) {
            case 0:
                bytes[at] = char(rng.bounded(256));
                break;
            case 1:
                bytes.truncate(at);
                break;
            case 2:
                bytes.insert(at, char(rng.bounded(256)));
                break;
            default:
                // A quarter of the edits write 0xFF, which in a length or count field tends to
                // give a huge or negative number.
                bytes[at] = char(0xFF);
                break;
            }
            // A cut at position 0 leaves nothing to edit, and the next draw needs a non-empty
            // range. The empty input is still loaded below.
            if (bytes.isEmpty())
                break;
        }
        TReportExport rx;
        try {
            Load(rx, bytes);
            // What was read is then parsed as the renderer would.
            for (int i = 0; i < rx.Reports.Count(); ++i) {
                try {
                    // A refused template is an accepted outcome and the next report is still
                    // tried; other exceptions leave the loop and reach the outer handlers.
                    platform::ParseReportTemplate(rx.Reports.GetItem(i)->Report);
                } catch (const platform::EReportTemplateError&) {
                }
            }
        } catch (const Exception&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not one of the system's errors: " << e.what();
        }
        ++runs;
    }
    // Keeps the test from passing after hardly any work: with a 3000 ms limit, it fails if runs
    // take about 30 ms or more on average.
    EXPECT_GT(runs, 100);
}

TEST(QueryCollectionReader, FilesAreReadWithinTheLimit)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.eqc"));
    WriteWholeFile(path, FullCollection());
    TReportExport rx;
    rx.LoadFromFile(path);
    EXPECT_EQ(rx.Reports.Count(), 2);
    try {
        // A folder exists and has a valid path, so this checks that the reader looks at the kind
        // of file and not just at its presence.
        rx.LoadFromFile(dir.path());
        FAIL() << "a folder is no collection";
    } catch (const EFileError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("not a regular file"))) << e.message().toStdString();
    }
}

TEST(QueryCollectionParams, RelativeDatesAreComputedForTheRun)
{
    // A fixed "now" is passed in, so the expected values don't depend on the clock. Kind 2 counts
    // minutes back (90 is 5400 seconds), 4 and 5 count hours back and forward, 6 and 7 days, 8 and
    // 9 weeks: kind 8 with 2 gives 17 - 14 = 3 December. Kind 1 is the moment itself.
    const QDateTime now(QDate(2026, 12, 17), QTime(8, 30, 0));
    const struct {
        TFieldType type;
        uint8_t kind;
        int n;
        QVariant stored;
        QVariant expected;
    } kCases[] = {
        {TFieldType::ftDate, 6, 3, QDate(2020, 1, 1), QDate(2026, 12, 14)},
        {TFieldType::ftDateTime, 1, 0, QDateTime(QDate(2020, 1, 1), QTime(0, 0)), now},
        {TFieldType::ftDateTime, 2, 90, QDateTime(QDate(2020, 1, 1), QTime(0, 0)), now.addSecs(-5400)},
        {TFieldType::ftDateTime, 5, 2, QDateTime(QDate(2020, 1, 1), QTime(0, 0)), now.addSecs(7200)},
        {TFieldType::ftDate, 7, 1, QDate(2020, 1, 1), QDate(2026, 12, 18)},
        {TFieldType::ftDate, 8, 2, QDate(2020, 1, 1), QDate(2026, 12, 3)},
        {TFieldType::ftDate, 9, 1, QDate(2020, 1, 1), QDate(2026, 12, 24)},
        {TFieldType::ftTime, 4, 1, QTime(1, 0), QTime(7, 30)},
        {TFieldType::ftDate, 0, 3, QDate(2020, 1, 1), QDate(2020, 1, 1)},    // a fixed value
        {TFieldType::ftDate, 6, 3, QVariant(), QVariant()},                  // Null stays Null
        {TFieldType::ftInteger, 6, 3, QVariant(5), QVariant(5)},             // not a date
        {TFieldType::ftDate, 42, 3, QDate(2020, 1, 1), QDate(1899, 12, 30)}, // unknown kind: day zero
    };
    for (const auto& c : kCases) {
        TParamList list;
        list.Add(QStringLiteral("P"), {}, {}, {}, c.stored, c.type, c.kind, c.n);
        // Replaces the value inside the list, so the stored value is gone afterwards.
        ApplyRelativeDates(list, now);
        // The kind is a uint8_t, which a stream would print as a character without the cast.
        EXPECT_EQ(list.Items(0)->Value, c.expected) << int(c.kind) << " " << c.n;
    }
}

TEST(QueryCollectionParams, SavedValuesBindTheQuery)
{
    auto db = FbTestDatabase::createEmbedded();
    // The table gets a call of its own, as Firebird can't insert into a table before its creation
    // is committed.
    db->exec({QStringLiteral("create table EVENTS (ID integer, AT_DAY date, NOTE varchar(20))")});
    db->exec({QStringLiteral("insert into EVENTS values (1, current_date - 10, 'old')"),
              QStringLiteral("insert into EVENTS values (2, current_date - 1, 'new')"),
              QStringLiteral("insert into EVENTS values (3, current_date, 'today')")});

    // The file was saved long ago with "3 days before": the run uses 3 days before today, not the saved date.
    EqcWriter w;
    w.header(1).body("select ID from EVENTS where AT_DAY > :SINCE and NOTE <> :SKIP order by ID", "Events");
    w.integer(1).integer(2);
    // The saved 40000 is 2009-07-06. With that date event 1, ten days old, would pass as well;
    // with three days before today it drops out, so the result tells the two apart.
    w.string("SINCE").string("").string("").string("").integer(9).boolean(false).dbl(40000).integer(6).integer(3);
    // A text parameter writes its value as a string, and kind 0 keeps it fixed. It removes event
    // 3, which the date condition lets through, leaving only event 2.
    w.string("SKIP").string("").string("").string("").integer(1).boolean(false).string("today").integer(0).integer(0);
    w.integer(0).integer(0);

    TReportExport rx;
    Load(rx, w.bytes());
    TDBConnectionSettings settings;
    // No password is set, since the embedded engine opens the file without checking one.
    settings.Database = db->path();
    settings.Username = QStringLiteral("SYSDBA");
    TFirebirdDBConnection connection(nullptr, settings);
    connection.Connect();
    // An assertion that stops the test, because the loop below would otherwise read a data set
    // that no query has filled.
    ASSERT_TRUE(rx.RunQuery(connection, false));
    QList<int64_t> ids;
    for (auto& ds = connection.GetDataSet(); !ds.eof(); ds.next())
        ids << ds.fieldByName(QStringLiteral("ID")).toInt64();
    EXPECT_EQ(ids, QList<int64_t>{2});

    // Nothing was loaded into this collection, so its SQL is empty and the run must be refused
    // with a message even though the connection is open.
    TReportExport empty;
    try {
        empty.RunQuery(connection, false);
        FAIL();
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("It is not possible to run the query as it is empty."));
    }
    // Ends the work on the connection before it is destroyed; being declared after the database,
    // it goes first.
    connection.Rollback();
}
