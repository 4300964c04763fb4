// Runs the real dastrel binary and compares exit codes and exact console output.
#include "../db/FbTestDatabase.h"
#include "DastrelConsole.h"
#include "DastrelRun.h"
#include "TestSupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel::test;

namespace {

// The whole text is compared byte for byte, so a changed space, line end or switch order in the
// program's usage output fails the test until this constant is changed with it.
const QByteArray kUsage = "Dastrel \n"
                          "  -script \"TNL Script File Path\"\n"
                          "  [-server \"Database ServerName\"]\n"
                          "  [-username Server Username\"]\n"
                          "  [-password || -encpwd \"Server Password\"]\n"
                          "  [-database \"Database File Path\"]\n"
                          "  [-objectfile \"Object File Path\"]\n"
                          "  [-objectfileid \"Object File ID\"]\n"
                          "  [-logfile \"Log File Name\"]\n"
                          "  [-port \"Database Server TCP Port\"]\n"
                          "  [-report || -export \"Export/Report name\"]\n"
                          "  [-reportformat \"pdf\" || \"html\"]\n"
                          "  [-reportfilename \"Report filename\"]\n";

// The console line's text after "<date> <time>:<ms>\t", failing when the stamp is malformed.
QString TextOfConsoleLine(const QByteArray& line)
{
    // The part before the first tab must end in a colon and three digits. The capture takes the
    // rest, further tabs included, so a stamped "Scanning" and a second field come back as one
    // text with the tab between them. A line without the stamp fails the test and yields an empty
    // string.
    static const QRegularExpression shape(QStringLiteral("^[^\\t]+:\\d{3}\\t(.*)$"));
    const auto m = shape.match(QString::fromLocal8Bit(line));
    EXPECT_TRUE(m.hasMatch()) << "not a console line: " << line.toStdString();
    return m.captured(1);
}

ProgramResult RunDastrel(const QStringList& args)
{
    QProcessEnvironment env;
    // A private runtime folder, so the lock file of a parallel test run does not matter.
    static QTemporaryDir runtime;
    // The XDG convention wants the runtime folder open to its owner alone, hence mode 0700. The
    // folder is static, so the runs of this process share it and it is removed when the process
    // ends.
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    return RunProgram(QStringLiteral("dastrel"), args, env);
}

} // namespace

TEST(DastrelEndToEnd, UsageTextByteForByte)
{
    // Usage is an ordinary result with exit code 0 and nothing on the error stream. It appears
    // without parameters and for "/?" standing alone; the next test shows "/?" losing that meaning
    // beside other parameters.
    for (const QStringList& args : {QStringList{}, QStringList{QStringLiteral("/?")}}) {
        const ProgramResult r = RunDastrel(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
}

TEST(DastrelEndToEnd, UnsupportedExtensionsEndWithTheErrorAndExitCodeOne)
{
    // Each row pairs a command line with the extension the error must quote. The quoted extension
    // is empty when the name has no dot, and also when no script name is found, as with "/script":
    // the slash form is not taken as the switch, so its .ebs name does not count.
    const struct {
        QStringList args;
        const char* extension;
    } kCases[] = {
        {{"-script", "x.txt"}, ".txt"},
        {{"-script", "x"}, ""},
        {{"-logfile", "run.log", "-script"}, ""}, // the script switch as the last parameter
        {{"/script", "x.ebs"}, ""},
        {{"/?", "-script", "y.doc"}, ".doc"}, // "/?" with other parameters is a normal run
    };
    for (const auto& c : kCases) {
        const ProgramResult r = RunDastrel(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args.join(QLatin1Char(' ')).toStdString();
        const QList<QByteArray> lines = SplitLines(r.out);
        // This has to be an ASSERT, because the next check indexes the first line. It also shows
        // that the error is printed once and nothing else is.
        ASSERT_EQ(lines.size(), 1) << r.out.toStdString();
        EXPECT_EQ(
            TextOfConsoleLine(lines[0]),
            QStringLiteral("ERROR: Unsupported Tarnel script file extension (%1).").arg(QLatin1String(c.extension)));
    }
}

TEST(DastrelEndToEnd, KnownKindsInUpperCaseReachTheirRunner)
{
    // With a database to connect to, each kind gets past the main block to its own runner: the backup runner
    // looks for its script without connecting, the SQL and discovery runners read their files after connecting,
    // and the query-collection runner checks its switches after connecting.
    auto db = FbTestDatabase::createEmbedded();
    db->createProductSchema();
    // None of the scripts is expected to exist, so the last line tells which runner was reached.
    // The mixed-case names, together with the upper-case switch below, show that neither the
    // extension nor the switch name depends on case.
    const struct {
        const char* script;
        bool connects;
        QString lastLine;
    } kCases[] = {
        {"BACKUP.EBS", false, QStringLiteral("File not found (BACKUP.EBS)")},
        {"scan.XHD", true, QStringLiteral("Cannot open file \"scan.XHD\". No such file or directory")},
        {"report.Eqc", true, QStringLiteral("Invalid report format")},
        {"fix.SQL", true, QStringLiteral("Cannot open file \"fix.SQL\". No such file or directory")},
    };
    for (const auto& c : kCases) {
        const ProgramResult r =
            RunDastrel({QStringLiteral("-SCRIPT"), QLatin1String(c.script), QStringLiteral("-database"), db->path(),
                        QStringLiteral("-username"), QStringLiteral("SYSDBA")});
        EXPECT_EQ(r.exitCode, 1) << c.script;
        QStringList texts;
        for (const QByteArray& line : SplitLines(r.out))
            texts << TextOfConsoleLine(line);
        // The complete list is compared, not just its end. A backup script that opened a
        // connection, or a runner that printed an extra line, would therefore fail here.
        const QStringList expected = c.connects ? QStringList{QStringLiteral("Connecting to database."),
                                                              QStringLiteral("Connected to database."), c.lastLine}
                                                : QStringList{c.lastLine};
        EXPECT_EQ(texts, expected) << c.script << " got: " << texts.join(QLatin1Char('|')).toStdString();
    }
}

TEST(DastrelRunLog, EntriesReachTheConsoleAndTheLogFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The first path lies in a "logs" folder that does not exist yet, so the run has to make it.
    // The second is a bare name without a folder, for which the entry goes to the console alone.
    const struct {
        QString logSwitch;
        QString expectedFile; // empty: no file written
    } kCases[] = {
        {dir.path() + QStringLiteral("/logs/run.log"), dir.path() + QStringLiteral("/logs/run.log")},
        {QStringLiteral("nodir.log"), QString()},
    };
    for (const auto& c : kCases) {
        QByteArray console;
        // The sink holds a reference to this iteration's buffer, so it must be taken away again
        // before the buffer goes out of scope.
        tarnel::dastrel::SetConsoleSink([&](const QByteArray& b) { console += b; });
        {
            // The run lives in a block of its own, so it is gone before the sink is reset and
            // before the log file is read.
            tarnel::dastrel::DastrelRun run;
            run.Params = {QStringLiteral("-script"), QStringLiteral("scan.xhd"), QStringLiteral("-logfile"),
                          c.logSwitch};
            run.EventHandler = std::make_unique<tarnel::dastrel::TEventHandler>();
            run.RunLog = std::make_unique<tarnel::TTNLLogFile>();
            // The kind is settled from the .xhd extension and the connection need from the kind;
            // no database switch is given here.
            tarnel::dastrel::PrepareRun(run);
            EXPECT_EQ(run.ScriptKind, tarnel::dastrel::TScriptKind::HostDiscovery);
            EXPECT_TRUE(run.NeedsConnection);
            run.RunLog->Log({QStringLiteral("Scanning"), QStringLiteral("10.0.0.1")});
        }
        tarnel::dastrel::SetConsoleSink({});

        const QList<QByteArray> lines = SplitLines(console);
        // An ASSERT leaves the whole test, so it must come after the sink was reset; otherwise the
        // sink would outlive the buffer it writes to.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(TextOfConsoleLine(lines[0]), QStringLiteral("Scanning\t10.0.0.1"));
        if (c.expectedFile.isEmpty()) {
            EXPECT_FALSE(QFile::exists(QStringLiteral("nodir.log")));
        } else {
            const QByteArray file = ReadWholeFile(c.expectedFile);
            // In the file every field is followed by a tab, the last one too, and the entry ends
            // with CR LF. The console text has no such trailing tab. The separators within the
            // date and time may be any non-digit, and the anchors allow just this one entry in the
            // file.
            static const QRegularExpression logLine(QStringLiteral(
                "^\\d{4}\\D\\d{2}\\D\\d{2} \\d{2}\\D\\d{2}\\D\\d{2}\\D\\d{3}\\tScanning\\t10\\.0\\.0\\.1\\t\\r\\n$"));
            EXPECT_TRUE(logLine.match(QString::fromUtf8(file)).hasMatch()) << file.toStdString();
        }
    }
}
