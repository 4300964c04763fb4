// MIB files parsed by the MIB database: objects in depth-first order with children sorted by sub-identifier,
// their types, access, status, syntax and descriptions, and the message of a file that does not parse.
#include "MibDatabase/MibDatabase.h"
#include "MibDatabase/MibFileGuard.h"
#include "Tarnel.Exceptions.h"
#include "TestMibs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::platform;

namespace {

// Lists the OIDs in the order of Nodes(), so comparing the result checks the order as well as the
// content.
QStringList Oids(const MibDatabase& db)
{
    QStringList out;
    for (const MibNode& n : db.Nodes())
        out << n.Oid;
    return out;
}

} // namespace

TEST(MibDatabase, ObjectsComeDepthFirstWithTheirProperties)
{
    QTemporaryDir dir;
    const QString test = test::WriteMib(QDir(dir.path()), "TARNEL-TEST-MIB.my", test::kTestMib);
    const QString other = test::WriteMib(QDir(dir.path()), "TARNEL-OTHER-MIB.mib", test::kOtherMib);
    MibDatabase db;
    db.Load({test, other}, {test::BaseModuleDir(), dir.path()});
    EXPECT_EQ(db.FileCount(), 2);
    // A parent comes right before its children, as 10, 10.1, 10.1.1 and 10.1.2 show for the table,
    // its entry and its columns.
    EXPECT_EQ(Oids(db), (QStringList{"1.3.6.1.4.1.1.1.2", "1.3.6.1.4.1.1.1.5", "1.3.6.1.4.1.1.10", "1.3.6.1.4.1.1.10.1",
                                     "1.3.6.1.4.1.1.10.1.1", "1.3.6.1.4.1.1.10.1.2", "1.3.6.1.4.1.11.1"}));
    const MibNode* name = db.Find("1.3.6.1.4.1.1.1.5");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Label, "tstName");
    EXPECT_EQ(name->Syntax, "DisplayString");
    EXPECT_EQ(name->ValueType, 2);
    EXPECT_EQ(name->Access, 3);
    EXPECT_EQ(name->Status, 4);
    EXPECT_TRUE(name->Description.startsWith("The name of the unit.")) << name->Description.toStdString();
    EXPECT_TRUE(name->Description.contains("Set by its owner."));

    const MibNode* count = db.Find("1.3.6.1.4.1.1.1.2");
    ASSERT_NE(count, nullptr);
    // Compared as one tuple, so a single expectation covers all four properties.
    EXPECT_EQ((std::tuple{count->ValueType, count->Access, count->Status, count->Syntax}),
              (std::tuple{5, 1, 3, QString("Counter32")}));
    EXPECT_EQ(db.Find("1.3.6.1.4.1.1.10")->Syntax, "SEQUENCE OF TstPortEntry");
    EXPECT_EQ(db.Find("1.3.6.1.4.1.1.10.1.2")->Syntax, "PhysAddress");
    EXPECT_EQ(db.Find("1.3.6.1.4.1.1.10.1.1")->Access, 1);
    // Plain OID assignments have labels but are no objects.
    EXPECT_EQ(db.Find("1.3.6.1.4.1.1.1"), nullptr);
    EXPECT_EQ(db.Label("1.3.6.1.4.1.1.1"), "tstSystem");
    EXPECT_EQ(db.Label("1.3.6.1.4.1"), "enterprises");
    EXPECT_EQ(db.Label("1.3.6.1"), "internet");

    // A second load replaces the first.
    db.Load({other}, {test::BaseModuleDir()});
    // Only the object of the second file is left; nothing from TARNEL-TEST-MIB.my may survive the
    // new load.
    EXPECT_EQ(Oids(db), QStringList{"1.3.6.1.4.1.11.1"});
}

// Five files go in, two load and three become problems. A refused file must neither stop the load
// nor leave nodes or labels behind.
TEST(MibDatabase, AFileThatDoesNotLoadIsNamedAndTheOthersLoad)
{
    QTemporaryDir dir;
    const QString test = test::WriteMib(QDir(dir.path()), "TARNEL-TEST-MIB.my", test::kTestMib);
    const QString broken = test::WriteMib(QDir(dir.path()), "BROKEN.my", test::kBrokenMib);
    const QString orphan = test::WriteMib(QDir(dir.path()), "ORPHAN.my", test::kOrphanMib);
    const QString other = test::WriteMib(QDir(dir.path()), "TARNEL-OTHER-MIB.mib", test::kOtherMib);
    const QString missing = dir.filePath("missing.my");
    MibDatabase db;
    db.Load({test, broken, orphan, missing, other}, {test::BaseModuleDir()});
    EXPECT_EQ(db.FileCount(), 2);
    EXPECT_NE(db.Find("1.3.6.1.4.1.1.1.5"), nullptr);
    EXPECT_NE(db.Find("1.3.6.1.4.1.11.1"), nullptr);
    EXPECT_EQ(db.Find("1.3.6.1.4.1.77"), nullptr);
    EXPECT_EQ(db.Label("1.3.6.1.4.1.78"), "") << "nothing of a module whose imports are missing stays";
    ASSERT_EQ(db.Problems().size(), 3u);
    QStringList named;
    for (const MibProblem& p : db.Problems())
        named << p.File;
    // The missing file is reported first although it was passed fourth; the two files with faulty
    // content follow in the order they were passed.
    EXPECT_EQ(named, (QStringList{missing, broken, orphan}));
    for (const MibProblem& p : db.Problems())
        EXPECT_FALSE(p.Reason.isEmpty()) << p.File.toStdString();
    EXPECT_TRUE(db.Problems()[2].Reason.contains("NO-SUCH-MIB")) << db.Problems()[2].Reason.toStdString();

    // A load of nothing but refused files loads nothing and names them.
    db.Load({broken}, {test::BaseModuleDir()});
    // The counts must fall back to zero here, so a load without any usable file still clears what
    // the previous load left.
    EXPECT_EQ(db.FileCount(), 0);
    EXPECT_TRUE(db.Nodes().empty());
    EXPECT_EQ(db.Problems().size(), 1u);
}

TEST(MibDatabase, FilesTheParserCannotCopeWithNeverReachIt)
{
    QTemporaryDir dir;
    const QDir d(dir.path());
    const QString good = test::WriteMib(d, "TARNEL-TEST-MIB.my", test::kTestMib);
    const struct {
        const char* name;
        QByteArray text;
        const char* reason;
    } kCases[] = {
        // Run through the parser, an 8 MB chain overflows its stack and an empty timestamp is read before
        // its start.
        {"CHAIN8M.my", test::ChainMib(200000), "The file is larger than 4194304 bytes."},
        {"CHAIN200.my", test::ChainMib(200), "its OID definitions nest more than 128 deep"},
        {"STAMP.my", test::kEmptyTimestampMib, "its LAST-UPDATED is empty"},
    };
    // The good file takes index 0, so the file of kCases[i] is files[i + 1], which the loop at the
    // end relies on.
    QStringList files{good};
    for (const auto& c : kCases) {
        // The file object lives for one pass of the loop, and its destructor flushes and closes
        // the file before Load reads it.
        QFile f(d.filePath(c.name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.text);
        files << f.fileName();
    }
    MibDatabase db;
    db.Load(files, {test::BaseModuleDir()});
    EXPECT_EQ(db.FileCount(), 1);
    EXPECT_NE(db.Find("1.3.6.1.4.1.1.1.5"), nullptr);
    ASSERT_EQ(db.Problems().size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        EXPECT_EQ(db.Problems()[i].File, files[qsizetype(i) + 1]);
        // Only the end is compared, since the reason may carry text in front of the part that
        // belongs to the case.
        EXPECT_TRUE(db.Problems()[i].Reason.endsWith(kCases[i].reason)) << db.Problems()[i].Reason.toStdString();
    }
}

TEST(MibDatabase, AParserThatFailsOnAFileCostsOnlyThatFile)
{
    // The real parser, ended by SIGSEGV the moment it starts on a file named CRASH.my, as a fault inside the
    // parser would end it.
    QTemporaryDir dir;
    const QDir d(dir.path());
    const QString wrapper = d.filePath("crashing-parser");
    {
        QFile f(wrapper);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The script numbers the arguments after "--" from 0 and keeps the index of CRASH.my in n;
        // for broken, good, crash that is 2. It passes the parser's lines on until "F", a tab and
        // that index appear, then kills the parser and itself with SIGSEGV, so the caller sees a
        // crashed program. A run without CRASH.my goes straight to the real parser. The core size
        // limit of 0 avoids dump files.
        f.write("#!/bin/bash\nulimit -c 0\nparser='" + QFile::encodeName(MibDatabase::ParserProgram()) + "'\n" + R"(
n=-1; i=0; files=0
for a in "$@"; do
  if [ $files = 1 ]; then [ "${a##*/}" = CRASH.my ] && n=$i; i=$((i + 1)); fi
  [ "$a" = -- ] && files=1
done
[ $n -lt 0 ] && exec "$parser" "$@"
# A named pipe rather than a coprocess: bash drops a coprocess's pipe once it ends, and the parser may end
# before its lines are read.
out="${0%/*}/parser-out.$$"
mkfifo "$out"
"$parser" "$@" >"$out" &
pid=$!
while IFS= read -r line; do
  printf '%s\n' "$line"
  if [ "$line" = "F	$n" ]; then kill -SEGV $pid; wait $pid; rm -f "$out"; kill -SEGV $$; fi
done <"$out"
rm -f "$out"
wait $pid
)");
        // The script has to be flushed and closed before it can be run, and it needs the execute
        // permission set next.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString good = test::WriteMib(d, "TARNEL-TEST-MIB.my", test::kTestMib);
    const QString crash = test::WriteMib(d, "CRASH.my", test::kOtherMib);
    const QString broken = test::WriteMib(d, "BROKEN.my", test::kBrokenMib);
    // The parser path is shared by all MibDatabase objects, so it is saved here and put back after
    // the load; otherwise later tests would run the wrapper. The script above had to be written
    // first, while ParserProgram() still named the real parser, or it would have called itself.
    const QString program = MibDatabase::ParserProgram();
    MibDatabase::SetParserProgram(wrapper);
    MibDatabase db;
    db.Load({broken, good, crash}, {test::BaseModuleDir()});
    MibDatabase::SetParserProgram(program);
    EXPECT_EQ(db.FileCount(), 1);
    EXPECT_NE(db.Find("1.3.6.1.4.1.1.1.5"), nullptr);
    // CRASH.my holds the text of kOtherMib, which is valid, so this object would be here had the
    // file been loaded.
    EXPECT_EQ(db.Find("1.3.6.1.4.1.11.1"), nullptr);
    ASSERT_EQ(db.Problems().size(), 2u);
    EXPECT_EQ(db.Problems()[0].File, broken);
    EXPECT_EQ(db.Problems()[1].File, crash);
    EXPECT_EQ(db.Problems()[1].Reason, "the MIB parser failed on it");

    // A parser that cannot be started at all is an error of the load.
    MibDatabase::SetParserProgram(d.filePath("no-such-parser"));
    // EXPECT_THROW catches the exception, so the line that restores the real parser is reached in
    // any case.
    EXPECT_THROW(db.Load({good}, {test::BaseModuleDir()}), ETarnelError);
    MibDatabase::SetParserProgram(program);
}

namespace {

// The real parser behind a script that counts its runs in a file and passes everything on.
struct CountedParser {
    // The script is written before SetParserProgram is called, so the path inside it is that of
    // the real parser and not of the script itself.
    explicit CountedParser(const QDir& d) : wrapper(d.filePath("counted-parser")), log(d.filePath("runs"))
    {
        QFile f(wrapper);
        // An ASSERT macro returns from the function it is in, which a constructor does not allow,
        // so this is an EXPECT.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // Each run appends one line to the log. exec then replaces the shell with the parser, so
        // the caller gets the parser's own output and exit status.
        f.write("#!/bin/sh\necho run >>'" + QFile::encodeName(log) + "'\nexec '"
                + QFile::encodeName(MibDatabase::ParserProgram()) + "' \"$@\"\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        program = MibDatabase::ParserProgram();
        MibDatabase::SetParserProgram(wrapper);
    }
    // Restoring in the destructor also covers a test that an ASSERT leaves early.
    ~CountedParser() { MibDatabase::SetParserProgram(program); }
    int runs() const
    {
        QFile f(log);
        // One line per run makes the number of newlines the number of runs. A log that does not
        // exist yet means the parser was never started.
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    }
    // The first two are paths in the test's directory; program keeps the parser path to put back.
    QString wrapper, log, program;
};

} // namespace

TEST(MibDatabase, EveryFailingFileIsNamedByOneRunOfTheParser)
{
    QTemporaryDir dir;
    const QDir d(dir.path());
    // The positions matter below: index 0 is good, 1 to 500 are the orphans, 501 is BROKEN.my and
    // 502 is good again.
    QStringList files{test::WriteMib(d, "TARNEL-TEST-MIB.my", test::kTestMib)};
    for (int i = 0; i < 500; ++i)
        files << test::WriteMib(d, QStringLiteral("ORPHAN%1.my").arg(i), test::OrphanMib(i).constData());
    files << test::WriteMib(d, "BROKEN.my", test::kBrokenMib)
          << test::WriteMib(d, "TARNEL-OTHER-MIB.mib", test::kOtherMib);
    const CountedParser parser(d);
    MibDatabase db;
    db.Load(files, {test::BaseModuleDir()});
    // With 501 failing files, starting the parser again after each failure would take hundreds of
    // runs. A single run has to report them all and still deliver the two good files.
    EXPECT_EQ(parser.runs(), 1);
    EXPECT_EQ(db.FileCount(), 2);
    EXPECT_NE(db.Find("1.3.6.1.4.1.1.1.5"), nullptr);
    EXPECT_NE(db.Find("1.3.6.1.4.1.11.1"), nullptr);
    EXPECT_EQ(db.Label("1.3.6.1.4.1.78.7"), "") << "nothing of a refused file links into the tree";
    ASSERT_EQ(db.Problems().size(), 501u);
    // The first file loads, so problem i belongs to files[i + 1]; the last one, problem 500, is
    // therefore files[501].
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(db.Problems()[size_t(i)].File, files[i + 1]);
        EXPECT_TRUE(db.Problems()[size_t(i)].Reason.contains("NO-SUCH-MIB"))
            << db.Problems()[size_t(i)].Reason.toStdString();
    }
    EXPECT_EQ(db.Problems()[500].File, files[501]);
}

// Neither module of the circle can be loaded before the other, so both are refused with the same
// reason, while the unrelated file between them still loads.
TEST(MibDatabase, ModulesThatImportFromEachOtherAreNamed)
{
    QTemporaryDir dir;
    const QDir d(dir.path());
    const QString good = test::WriteMib(d, "TARNEL-TEST-MIB.my", test::kTestMib);
    const QString a = test::WriteMib(d, "CIRCLE-A.mib", test::kCircleAMib);
    const QString b = test::WriteMib(d, "CIRCLE-B.mib", test::kCircleBMib);
    const CountedParser parser(d);
    MibDatabase db;
    // The directory of the files is on the search path as well, so the two modules can also be
    // looked up there by name.
    db.Load({a, good, b}, {test::BaseModuleDir(), dir.path()});
    EXPECT_EQ(parser.runs(), 1);
    EXPECT_EQ(db.FileCount(), 1);
    EXPECT_NE(db.Find("1.3.6.1.4.1.1.1.5"), nullptr);
    ASSERT_EQ(db.Problems().size(), 2u);
    EXPECT_EQ(db.Problems()[0].File, a);
    EXPECT_EQ(db.Problems()[1].File, b);
    for (const MibProblem& p : db.Problems())
        EXPECT_EQ(p.Reason, "the modules TARNEL-CIRCLE-A-MIB and TARNEL-CIRCLE-B-MIB import from each other");
}

// When the parser dies after the last file was read, no file can be held responsible. The load as
// a whole must then throw instead of reporting a problem for the file that happened to be read
// last.
TEST(MibDatabase, AFailureAfterEveryFileWasReadIsPinnedOnNoFile)
{
    // The real parser, ended by SIGSEGV once it writes the first node of the tree, after reading every file.
    QTemporaryDir dir;
    const QDir d(dir.path());
    const QString wrapper = d.filePath("late-crash");
    {
        // The script passes the parser's lines on until the first one that begins with L or O. At
        // that point it kills the parser and then itself with SIGSEGV, so that the caller sees the
        // signal and not an ordinary exit.
        QFile f(wrapper);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A sanitizer build's parser must die of the SIGSEGV as the plain one does, not report it.
        f.write("#!/bin/bash\nulimit -c 0\nexport ASAN_OPTIONS=\"$ASAN_OPTIONS:handle_segv=0\"\n"
                "out=\"${0%/*}/out.$$\"\nmkfifo \"$out\"\n'"
                + QFile::encodeName(MibDatabase::ParserProgram()) + R"(' "$@" >"$out" &
pid=$!
while IFS= read -r line; do
  case "$line" in
    L*|O*) kill -SEGV $pid; wait $pid; rm -f "$out"; kill -SEGV $$ ;;
  esac
  printf '%s
' "$line"
done <"$out"
)");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString good = test::WriteMib(d, "TARNEL-TEST-MIB.my", test::kTestMib);
    const QString other = test::WriteMib(d, "TARNEL-OTHER-MIB.mib", test::kOtherMib);
    const QString program = MibDatabase::ParserProgram();
    MibDatabase::SetParserProgram(wrapper);
    MibDatabase db;
    // A plain try block is used so that the message can be checked too.
    try {
        db.Load({good, other}, {test::BaseModuleDir()});
        // ADD_FAILURE goes on where FAIL would return, so the real parser is put back below even
        // if the load wrongly succeeds.
        ADD_FAILURE() << "loaded; problems: " << db.Problems().size();
    } catch (const ETarnelError& e) {
        EXPECT_TRUE(e.message().startsWith("The MIB parser failed after reading the files")) << e.message().toStdString();
    }
    MibDatabase::SetParserProgram(program);
    for (const MibProblem& p : db.Problems())
        EXPECT_NE(p.File, other) << "the last file is blamed for a failure that is none of its own";
}

// Checks the guard from both sides: the module files installed on the machine must pass, and the
// cases sit right at its limits, such as 32 brackets accepted and 33 refused.
TEST(MibFileGuard, RealModulesPassAndWhatTheParserCannotTakeIsRefused)
{
    QStringList real;
    // The system folder need not exist; entryList is then empty and only the base modules are
    // checked.
    for (const QString& folder : {test::BaseModuleDir(), QStringLiteral("/usr/share/snmp/mibs")})
        for (const QString& name : QDir(folder).entryList(QDir::Files))
            real << QDir(folder).filePath(name);
    for (const QString& file : real)
        EXPECT_EQ(CheckMibFile(file), "") << file.toStdString();
    // The orphan passes here although loading it fails: an import that cannot be found is not the
    // guard's concern but shows up in the load.
    for (const char* text : {test::kTestMib, test::kOtherMib, test::kOrphanMib})
        EXPECT_EQ(CheckMibText(text), "") << text;

    // The common opening of the short cases; each adds its definitions and the closing END.
    const QByteArray head = "X-MIB DEFINITIONS ::= BEGIN\nIMPORTS enterprises FROM SNMPv2-SMI;\n";
    // Limits are tested in pairs: a chain of 127 passes and one of 128 is refused. In the case
    // with repeated numbers, 128 of them after enterprises are already too deep, so the label they
    // start from takes a level too. In the case that defines chain64 again, the new definition is
    // shallow; if it replaced the old one, the chain would be cut to about half and pass.
    const struct {
        QByteArray text;
        // The whole reason is compared; an empty one means the text is accepted.
        const char* reason;
    } kCases[] = {
        {test::ChainMib(127), ""},
        {test::ChainMib(128), "its OID definitions nest more than 128 deep"},
        {head + "a OBJECT IDENTIFIER ::= { b 1 }\nb OBJECT IDENTIFIER ::= { a 1 }\nEND\n",
         "its OID definitions refer to each other in a circle"},
        // Several numbers in one value are as many levels.
        {head + "a OBJECT IDENTIFIER ::= { enterprises" + QByteArray(" 1").repeated(128) + " }\nEND\n",
         "its OID definitions nest more than 128 deep"},
        {head + "x OBJECT IDENTIFIER ::= " + QByteArray(33, '{') + QByteArray(33, '}') + "\nEND\n",
         "its brackets nest more than 32 deep"},
        {head + "x OBJECT IDENTIFIER ::= " + QByteArray(32, '{') + QByteArray(32, '}') + "\nEND\n", ""},
        {test::kEmptyTimestampMib, "its LAST-UPDATED is empty"},
        {head + "m MODULE-IDENTITY LAST-UPDATED \"200001010000Z\" ORGANIZATION \"\" CONTACT-INFO \"\"\n"
                "DESCRIPTION \"\" REVISION \"\" DESCRIPTION \"\" ::= { enterprises 1 }\nEND\n",
         "its REVISION is empty"},
        // Comments and strings hide what they hold; a syntax of OBJECT IDENTIFIER defines nothing.
        {head + "-- LAST-UPDATED \"\"\nt OBJECT-TYPE SYNTAX OBJECT IDENTIFIER DESCRIPTION \"::= { t 1 } {{{{\"\n"
                "::= { enterprises 2 }\nEND\n",
         ""},
        // A label defined again, here by a definition that runs on past a misspelt one, keeps its deepest.
        {test::ChainMib(128) + "\nY-MIB DEFINITIONS ::= BEGIN\nchain64 OBJECT-TYPE, x OBJECT IDENTIFIE R ::= { enterprises 1 }\n",
         "its OID definitions nest more than 128 deep"},
        {QByteArray(kMaxMibFileBytes + 1, ' '), "it is larger than 4194304 bytes"},
    };
    // The text shown on failure is cut to 300 bytes because the last case is over 4 MB long.
    for (const auto& c : kCases)
        EXPECT_EQ(CheckMibText(c.text), c.reason) << c.text.left(300).constData();
}
