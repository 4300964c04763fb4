// The session set-up from the database switches, and the real dastrel running backup and SQL scripts against
// Firebird (embedded, and the run's server over TCP).
#include "../db/FbTestDatabase.h"
#include "DastrelRun.h"
#include "DastrelSession.h"
#include "SmtpSink.h"
#include "TestSupport.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Strings.Encryption.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tarnel;
using namespace tarnel::dastrel;
using namespace tarnel::test;

namespace {

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
public:
    // A null value unsets the variable, while an empty one sets it to an empty text. The names are
    // kept as pointers, so they must outlive the object, as string literals do. List each name
    // once: restoring runs in the order of saving, so a repeated name would end up with the value
    // its first entry had set.
    ScopedEnv(std::initializer_list<std::pair<const char*, QString>> values)
    {
        for (const auto& [name, value] : values) {
            // The old state is saved before the variable is touched. The separate flag tells an
            // unset variable from an empty one, so the destructor can bring back either.
            m_saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value.toUtf8());
        }
    }
    ~ScopedEnv()
    {
        for (const auto& s : m_saved) {
            if (s.wasSet)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    std::vector<Saved> m_saved;
};

QString ConsoleText(const QByteArray& line)
{
    // The stamp ends at the first tab and the rest is returned with any tabs it holds. A line
    // without a stamp fails the calling test and gives an empty text.
    static const QRegularExpression shape(QStringLiteral("^[^\\t]+:\\d{3}\\t(.*)$"));
    const auto m = shape.match(QString::fromLocal8Bit(line));
    EXPECT_TRUE(m.hasMatch()) << "not a console line: " << line.toStdString();
    return m.captured(1);
}

// The texts of the console lines; a message of several lines (a server error) continues its entry.
QStringList ConsoleTexts(const QByteArray& out)
{
    static const QRegularExpression stamped(QStringLiteral("^[^\\t]+:\\d{3}\\t"));
    QStringList texts;
    for (const QByteArray& line : SplitLines(out)) {
        // A line without a stamp is joined to the entry before it with a line feed: a stamped
        // "Error: a" followed by a bare "b" gives the single text "Error: a\nb". If the very first
        // line has no stamp there is nothing to join, so it goes to ConsoleText, which fails the
        // test.
        if (!texts.isEmpty() && !stamped.match(QString::fromLocal8Bit(line)).hasMatch())
            texts.last() += QLatin1Char('\n') + QString::fromLocal8Bit(line);
        else
            texts << ConsoleText(line);
    }
    return texts;
}

// Runs dastrel, or `wrapper` with dastrel's path and args after its own arguments.
ProgramResult RunDastrel(const QStringList& args, QProcessEnvironment env = {}, const QString& workingDir = {},
                         const QStringList& wrapper = {})
{
    // One runtime folder serves all runs of this process, kept apart from the user's own and open
    // to its owner alone, as the XDG convention wants.
    static QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // Secrets of the calling environment must not leak into a case.
    for (const char* name : {"DASTREL_PASSWORD", "DASTREL_ENCPWD", "DASTREL_SMTPPASSWORD"}) {
        // A variable the case has set itself keeps its value; the others are overwritten with an
        // empty one.
        if (!env.contains(QLatin1String(name)))
            env.insert(QLatin1String(name), QString());
    }
    if (wrapper.isEmpty())
        return RunProgram(QStringLiteral("dastrel"), args, env, 120000, workingDir);
    // The first wrapper entry becomes the program and the rest its arguments, followed by the full
    // path of dastrel and then its own switches. With strace this gives strace, its options,
    // .../dastrel, -script and the script. The full path is needed because it is now the wrapper
    // that starts dastrel.
    return RunProgram(wrapper.first(), wrapper.mid(1) + QStringList{BinDir() + QStringLiteral("/dastrel")} + args, env,
                      120000, workingDir);
}

// The MARKER rows as isql-fb reads them.
QString QueryWithIsql(const QString& database, const QString& sql)
{
    // Any query can be passed, but it must bring its own closing semicolon, or isql does not take
    // it as finished. Since isql is a process of its own with its own transaction, it sees only
    // what dastrel has committed.
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("q.sql"));
    WriteWholeFile(input, ("set heading off; " + sql + "\n").toUtf8());
    const auto r = RunProgram(QStringLiteral("/usr/bin/isql-fb"),
                              {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"),
                               QStringLiteral("-i"), input, database});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Switching headings off leaves the bare values, and simplified() folds the padding and blank
    // lines around them, so a count can be compared with plain "0".
    return QString::fromUtf8(r.out).simplified();
}

} // namespace

TEST(DastrelSessionSetUp, DatabaseSwitchesFillTheSession)
{
    const QString key = CommandLineKey();
    const QString scrambled = HexXorEncode(QStringLiteral("scrambled-pw"), key);
    const QString fromEnv = HexXorEncode(QStringLiteral("env-scrambled"), key);
    // Taken together the rows fix the order in which a password is looked for: -encpwd, -password,
    // DASTREL_ENCPWD, DASTREL_PASSWORD. The expected settings list server, database, port, user
    // and password; without a port switch the port is 3050, Firebird's usual one. A Windows
    // authentication switch, in either case and with either slash, empties both user and password,
    // even though the word still counts as the server's name when it stands there.
    const struct {
        const char* what;
        QStringList params;
        QString envPassword; // null: unset
        QString envEncpwd;
        SessionSettings expected;
    } kCases[] = {
        {"plain password, no port",
         {"-server", "db1", "-database", "/d/a.fdb", "-username", "ADMIN", "-password", "plain"},
         {},
         {},
         {"db1", "/d/a.fdb", 3050, "ADMIN", "plain"}},
        {"both password switches: the scrambled one wins",
         {"-password", "plain", "-encpwd", scrambled, "-port", "3051"},
         {},
         {},
         {"", "", 3051, "", "scrambled-pw"}},
        {"no password switch: DASTREL_PASSWORD", {"-username", "U"}, "from-env", {}, {"", "", 3050, "U", "from-env"}},
        {"a plain password switch beats the scrambled variable",
         {"-password", "plain"},
         {},
         fromEnv,
         {"", "", 3050, "", "plain"}},
        {"a switch beats its variable", {"-password", "switch"}, "from-env", {}, {"", "", 3050, "", "switch"}},
        {"the scrambled switch beats both variables",
         {"-encpwd", scrambled},
         "from-env",
         fromEnv,
         {"", "", 3050, "", "scrambled-pw"}},
        {"no switch: the scrambled variable beats the plain one",
         {},
         "from-env",
         fromEnv,
         {"", "", 3050, "", "env-scrambled"}},
        {"windows authentication anywhere, even as a value",
         {"-server", "/WindowsAuth", "-username", "U", "-password", "p", "-encpwd", scrambled},
         "x",
         {},
         {"/WindowsAuth", "", 3050, "", ""}},
        {"\\windowsauth", {"\\windowsauth", "-username", "U"}, {}, {}, {"", "", 3050, "", ""}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Both variables are set or unset for every row, so neither the caller's environment nor
        // the row before can supply a password. They are restored at the end of each iteration.
        ScopedEnv env{{"DASTREL_PASSWORD", c.envPassword}, {"DASTREL_ENCPWD", c.envEncpwd}};
        const SessionSettings s = ReadSessionSettings(c.params);
        EXPECT_EQ(s.Servername, c.expected.Servername);
        EXPECT_EQ(s.Databasename, c.expected.Databasename);
        EXPECT_EQ(s.Port, c.expected.Port);
        EXPECT_EQ(s.Username, c.expected.Username);
        EXPECT_EQ(s.Password, c.expected.Password);
    }

    // The session itself: no server switch empties its default server name; no settings, no login dialog.
    ScopedEnv env{{"DASTREL_PASSWORD", QString()}, {"DASTREL_ENCPWD", QString()}};
    TTarnelDB session;
    // If the default server name were empty already, the later check that it has been emptied
    // would prove nothing.
    ASSERT_FALSE(session.Login.Server.isEmpty());
    PrepareSession(session, {QStringLiteral("-database"), QStringLiteral("/d/b.fdb")});
    EXPECT_EQ(session.Login.Server, QString());
    EXPECT_EQ(session.Login.Database, QStringLiteral("/d/b.fdb"));
    EXPECT_EQ(session.Login.Port, 3050);
    EXPECT_EQ(session.Login.Username, QString());
    EXPECT_FALSE(session.LoadUserSettings);
    EXPECT_FALSE(session.SaveSettings);
    EXPECT_FALSE(session.LoginPrompt);

    try {
        // The call has to throw; FAIL is reached only when it returns. An exception of another
        // type would leave the test and be reported as a failure as well.
        ReadSessionSettings({QStringLiteral("-port"), QStringLiteral("abc")});
        FAIL() << "a port that is not an integer";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("'abc' is not a valid integer value"));
    }
    EXPECT_EQ(ReadSecretSwitch({QStringLiteral("-x")}, QStringLiteral("smtppassword"), "DASTREL_SMTPPASSWORD"),
              QString());
    // The value consists of hex digits on purpose: it must come back as "4142" and not decoded,
    // because this function only finds the secret and leaves any unscrambling to its caller.
    ScopedEnv smtp{{"DASTREL_SMTPPASSWORD", QStringLiteral("4142")}};
    EXPECT_EQ(ReadSecretSwitch({QStringLiteral("-x")}, QStringLiteral("smtppassword"), "DASTREL_SMTPPASSWORD"),
              QStringLiteral("4142"));
}

TEST(DastrelScripts, APortThatIsNoPortPrintsTheConversionErrorAndConnectsNothing)
{
    // The server switch names a port that listens, so a run that went on would connect.
    const struct {
        // Apart from the text that is no number, these are integers outside 1 to 65535. Some would
        // look usable if they were cut to 16 bits: 70000 would become 4464 and -1 would become
        // 65535. 4295032832 is 65536 times 65537, so cutting it to 32 bits leaves 65536 and to 16
        // bits leaves 0. The range must therefore be checked before the value is narrowed.
        const char* port;
        const char* line;
    } kCases[] = {
        {"abc", "'abc' is not a valid integer value"},
        {"70000", "'70000' is not a valid integer value"},
        {"-1", "'-1' is not a valid integer value"},
        {"0", "'0' is not a valid integer value"},
        {"4295032832", "'4295032832' is not a valid integer value"},
    };
    for (const auto& c : kCases) {
        const auto r = RunDastrel({QStringLiteral("-script"), QStringLiteral("fix.sql"), QStringLiteral("-server"),
                                   QStringLiteral("127.0.0.1"), QStringLiteral("-port"), QLatin1String(c.port)});
        EXPECT_EQ(r.exitCode, 1) << c.port;
        // The message must be the entire output. A "Connecting to database." line before it would
        // mean that the port was checked too late.
        EXPECT_EQ(ConsoleTexts(r.out), QStringList{QLatin1String(c.line)}) << c.port;
    }
}

TEST(DastrelScripts, ScriptsThatAreNoRegularFilesAreRefusedAtOnce)
{
    QTemporaryDir dir;
    // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here.
    // A runner that opened the script without checking its type first would hang. There is one
    // FIFO for each of two kinds, since the SQL and the backup runner are different code.
    const QString fifo = dir.filePath(QStringLiteral("blocking.sql"));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString fifoEbs = dir.filePath(QStringLiteral("blocking.ebs"));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifoEbs).constData(), 0600), 0);
    const QString zero = dir.filePath(QStringLiteral("zero.sql"));
    // Reading /dev/zero never reaches an end, so a runner that loaded it whole would not finish.
    // The link gives the device an .sql name, as the kind is chosen by extension, and it shows
    // that the check looks at the link's target.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    // The SQL runner connects before it opens its script, so without a database these cases would
    // stop at the connection and never reach the file check.
    auto db = FbTestDatabase::createEmbedded();
    db->createProductSchema();

    for (const QString& script : {fifo, fifoEbs, zero}) {
        const auto r = RunDastrel({QStringLiteral("-script"), script, QStringLiteral("-database"), db->path(),
                                   QStringLiteral("-username"), QStringLiteral("SYSDBA")});
        EXPECT_EQ(r.exitCode, 1) << script.toStdString();
        const QStringList texts = ConsoleTexts(r.out);
        ASSERT_FALSE(texts.isEmpty()) << script.toStdString();
        // Only the last line is compared because the kinds differ in what comes before it: an SQL
        // script has its connection lines first, a backup script does not.
        EXPECT_EQ(texts.last(), QStringLiteral("Cannot open file \"%1\". \"%1\" is not a regular file.").arg(script));
    }
}

// Gives each test a folder of its own and an embedded database with one marker row. The tests
// write an .ebs script into the folder, run dastrel on it and look at the console lines and at the
// files left behind.
class DastrelBackupScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = FbTestDatabase::createEmbedded();
        m_db->exec({QStringLiteral("create table MARKER (NOTE varchar(20))")});
        m_db->exec({QStringLiteral("insert into MARKER values ('from-dastrel')")});
    }

    // The first entry is the volume's name as it stands in the script. The extra text lands at the
    // end of the [Settings] section, so each of its lines must end with CR LF, or the
    // [BackupFiles] header would be glued to it. Every call writes the same nightly.ebs anew.
    QString writeScript(const QString& firstEntry, const QString& extra = {})
    {
        const QString script = m_dir.filePath(QStringLiteral("nightly.ebs"));
        WriteWholeFile(script,
                       QStringLiteral("[Settings]\r\nDatabasename=%1\r\nServername=\r\nUseDateTimeAsFilename=0\r\n%2"
                                      "[BackupFiles]\r\n0=%3\r\nCount=1\r\n")
                           .arg(m_db->path(), extra, firstEntry)
                           .toUtf8());
        return script;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<FbTestDatabase> m_db;
};

TEST_F(DastrelBackupScript, RunsWithoutDatabaseSwitchesAndNeverConnects)
{
    // The entry names out/ipam.fdb, but the run writes out/ipam.fbkz and out/ipam.log: folder and
    // base name are kept and the extension is replaced. The folder "out" does not exist
    // beforehand, so the run has to make it.
    const QString script =
        writeScript(m_dir.filePath(QStringLiteral("out/ipam.fdb")), QStringLiteral("TestBackup=1\r\n"));
    // Neither a database nor a user is given on the command line; the script's own settings must
    // be enough.
    const auto r = RunDastrel({QStringLiteral("-script"), script});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QStringList texts = ConsoleTexts(r.out);
    EXPECT_FALSE(texts.contains(QStringLiteral("Connecting to database.")));
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first(), QStringLiteral("Backup Started"));
    EXPECT_TRUE(texts.contains(QStringLiteral("Compressing")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Test restore completed successfully")));
    // With the test restore switched on, "Complete." still has to come last, after the line that
    // reports the restore.
    EXPECT_EQ(texts.last(), QStringLiteral("Complete."));
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath(QStringLiteral("out/ipam.fbkz"))));
    const QByteArray log = ReadWholeFile(m_dir.filePath(QStringLiteral("out/ipam.log")));
    EXPECT_TRUE(log.startsWith("# Tarnel Database Backup Log\r\n"));
}

// The volume is the only backup until the archive and its name are on the disk: the archive's folder is
// synced after the rename and before the volume goes.
TEST_F(DastrelBackupScript, TheVolumeGoesOnlyOnceTheArchiveAndItsNameAreOnTheDisk)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/strace")))
        GTEST_SKIP() << "strace is not installed";
    const QString trace = m_dir.filePath(QStringLiteral("trace.txt"));
    QProcessEnvironment env;
#if defined(__SANITIZE_ADDRESS__)
    // The leak check stops the process's threads with ptrace, which strace already holds: it cannot run here
    // (the other runs of this program check for leaks).
    env.insert(QStringLiteral("ASAN_OPTIONS"), qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":detect_leaks=0"));
#endif
    // Of the strace options, -f follows threads and child processes, and -y prints the path behind
    // each descriptor, without which a synced folder could not be told from a synced file. The
    // trace is limited to the calls whose order matters and goes to a file, so dastrel's own
    // output stays as it is.
    const auto r = RunDastrel({QStringLiteral("-script"), writeScript(m_dir.filePath(QStringLiteral("out/ipam.fdb")))},
                              env, {},
                              {QStringLiteral("/usr/bin/strace"), QStringLiteral("-f"), QStringLiteral("-y"),
                               QStringLiteral("-qq"), QStringLiteral("-o"), trace, QStringLiteral("-e"),
                               QStringLiteral("trace=rename,renameat,renameat2,fsync,fdatasync,unlink,unlinkat")});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    // The trace shows resolved paths for descriptors, so a temporary folder reached through a
    // symbolic link would not match otherwise. This has to follow the run, because
    // canonicalFilePath() gives an empty text for a folder that does not exist yet.
    const QString out = QFileInfo(m_dir.filePath(QStringLiteral("out"))).canonicalFilePath();
    const QList<QByteArray> calls = SplitLines(ReadWholeFile(trace));
    // Gives the index of the first matching call at or after the start index, or -1. Indices stand
    // for time here: a smaller one was traced earlier.
    const auto find = [&](qsizetype from, const QRegularExpression& call) {
        for (qsizetype i = from; i < calls.size(); ++i) {
            if (call.match(QString::fromLocal8Bit(calls[i])).hasMatch())
                return i;
        }
        return qsizetype(-1);
    };
    const QString quotedOut = QRegularExpression::escape(out);
    // The archive's name must be the last argument, right before the closing parenthesis, so only
    // a rename into that name matches and not one away from it. The folder is escaped because a
    // temporary path may hold characters with a meaning in a pattern.
    const qsizetype renamed = find(0, QRegularExpression(QStringLiteral("rename.*\"%1/ipam\\.fbkz\"\\) = 0").arg(quotedOut)));
    ASSERT_GE(renamed, 0) << "no rename into the archive's name:\n" << calls.join('\n').toStdString();
    // The search starts at the rename, as an earlier sync would not cover the new name. The
    // closing angle bracket right after the folder means that the folder itself was synced, not a
    // file in it.
    const qsizetype synced = find(renamed, QRegularExpression(QStringLiteral("^\\d+ +fsync\\(\\d+<%1>\\) = 0").arg(quotedOut)));
    // The quote right after .fbk keeps .fbkz out, so this finds the removal of the volume from its
    // temporary folder and not that of the archive.
    const qsizetype removed =
        find(renamed, QRegularExpression(QStringLiteral("unlink.*~tnlbck[^/]*/ipam\\.fbk\".*= 0")));
    ASSERT_GE(removed, 0) << calls.join('\n').toStdString();
    // Needed beside the next check: a missing sync gives -1, which is less than any index and
    // would let the comparison pass.
    EXPECT_GE(synced, 0) << "the archive's folder is never synced:\n" << calls.join('\n').toStdString();
    EXPECT_LT(synced, removed) << "the volume went before the archive's folder was synced";
}

TEST_F(DastrelBackupScript, FailuresExitWithOne)
{
    // The archive cannot replace what is there: the volume is kept, the run fails.
    QDir().mkpath(m_dir.filePath(QStringLiteral("out/ipam.fbkz/inside")));
    const auto r = RunDastrel({QStringLiteral("-script"), writeScript(m_dir.filePath(QStringLiteral("out/ipam.fdb")))});
    EXPECT_EQ(r.exitCode, 1);
    const QStringList texts = ConsoleTexts(r.out);
    EXPECT_TRUE(texts.contains(QStringLiteral("Zip File already exists.")));
    ASSERT_GE(texts.size(), 2);
    // "Complete." also ends a backup that failed, so it says nothing about success. The reason
    // follows it as the very last line, and the exit code is what tells a caller.
    EXPECT_EQ(texts[texts.size() - 2], QStringLiteral("Complete."));
    EXPECT_EQ(texts.last(), QStringLiteral("Zip File already exists.")) << "the reason is the last line";
    // The kept volume takes the name ipam-ipam.fbk in the target folder, so there is still a
    // backup although no archive could be made.
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath(QStringLiteral("out/ipam-ipam.fbk"))));

    // A database that is not there: the service's error, then the main block prints it once more.
    WriteWholeFile(m_dir.filePath(QStringLiteral("bad.ebs")),
                   QStringLiteral("[Settings]\r\nDatabasename=%1\r\n[BackupFiles]\r\n0=%2\r\nCount=1\r\n")
                       .arg(m_dir.filePath(QStringLiteral("missing.fdb")), m_dir.filePath(QStringLiteral("b/x.fdb")))
                       .toUtf8());
    const auto bad = RunDastrel({QStringLiteral("-script"), m_dir.filePath(QStringLiteral("bad.ebs"))});
    EXPECT_EQ(bad.exitCode, 1);
    const QStringList badTexts = ConsoleTexts(bad.out);
    // Three lines are needed because the checks count back from the end: the service's error,
    // "Complete." and the repeated message.
    ASSERT_GE(badTexts.size(), 3);
    EXPECT_TRUE(badTexts[badTexts.size() - 3].startsWith(QStringLiteral("Error: ")));
    EXPECT_EQ(badTexts[badTexts.size() - 2], QStringLiteral("Complete."));

    // Without a script file the backup does not start at all, so there is neither "Backup Started"
    // nor "Complete.", just the one line.
    const auto missing = RunDastrel({QStringLiteral("-script"), m_dir.filePath(QStringLiteral("none.ebs"))});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(ConsoleTexts(missing.out),
              QStringList{QStringLiteral("File not found (%1)").arg(m_dir.filePath(QStringLiteral("none.ebs")))});
}

// A test restore that fails is logged and mailed as failed, and the run exits 1: the backup it kept is unproved.
TEST_F(DastrelBackupScript, AFailedTestRestoreIsMailedAndExitsWithOne)
{
    SmtpSink sink;
    ASSERT_GT(sink.port(), 0);
    const auto server = FbTestServer::fromEnvironment();
    std::unique_ptr<FbTestDatabase> served;
    // The server case is optional. When a server is configured, its database gets the same table
    // as the embedded one; otherwise the row is skipped below and the two embedded rows still run.
    if (server) {
        served = FbTestDatabase::createOnServer(*server);
        served->exec({QStringLiteral("create table MARKER (NOTE varchar(20))")});
    }
    const struct {
        const char* what;
        bool onServer;
        bool zip;
    } kCases[] = {
        {"embedded, zipped", false, true},
        {"embedded, volumes", false, false},
        {"server, zipped", true, true},
    };
    // Counts the mails expected so far and also numbers the volumes, giving unproved0, unproved1
    // and unproved2, so a later case does not meet the files of an earlier one. A skipped case
    // must not raise it, which is why the skip comes first in the loop.
    int mails = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.onServer && !server)
            continue;
        // This object is never run here. It only carries the settings and writes them with
        // SaveToFile, and the separate dastrel process then has to read them back, mail settings
        // included.
        TTNLDBBackup backup;
        backup.Login.Database = m_db->path();
        if (c.onServer) {
            backup.Login.Server = server->host;
            backup.Login.Port = server->port;
            backup.Login.Username = QStringLiteral("SYSDBA");
            backup.Login.Password = server->password;
            backup.Login.Database = served->path();
        }
        backup.BackupFiles = QStringList{m_dir.filePath(QStringLiteral("out/unproved%1.fdb").arg(mails))};
        backup.ZipBackup = c.zip;
        backup.UseDateTimeAsFilename = false;
        backup.TestBackup = true;
        // Nowhere the test database can be made.
        backup.TestRestoreFilename = QStringLiteral("/nonexistent-tnl-dir/test");
        backup.SMTPSendEmailOnCompletion = true;
        backup.MailSettings()->SetFrom(QStringLiteral("backup@example.test"));
        backup.MailSettings()->SetRecipients(QStringLiteral("admin@example.test"));
        backup.MailSettings()->SetSMTPServer(QStringLiteral("127.0.0.1"));
        backup.MailSettings()->SetSMTPPort(sink.port());
        const QString script = m_dir.filePath(QStringLiteral("unproved.ebs"));
        backup.SaveToFile(script);

        const auto r = RunDastrel({QStringLiteral("-script"), script});
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
        const QStringList texts = ConsoleTexts(r.out);
        EXPECT_FALSE(texts.contains(QStringLiteral("Test restore completed successfully")));
        // The error is searched for anywhere in the output, as it is logged when the restore fails
        // and other lines, such as the one about the mail, come after it.
        EXPECT_FALSE(texts.filter(QRegularExpression(QStringLiteral("^Error: "))).isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(texts.contains(QStringLiteral("Email sent successfully.")));
        // Using value() instead of last() gives an empty text when nothing was printed, so the
        // check fails with a message instead of crashing.
        EXPECT_TRUE(texts.value(texts.size() - 1).startsWith(QStringLiteral("Test restore failed with the error message: ")))
            << "the reason is the last line: " << texts.value(texts.size() - 1).toStdString();
        // The counter is raised before waiting, so the first case waits for one mail and the
        // second for two. The sink keeps the earlier mails, which makes the last one this case's,
        // and the size check shows that each run sent exactly one.
        const auto received = sink.waitFor(++mails);
        ASSERT_EQ(received.size(), mails);
        // The subject keeps the two results apart: the backup itself succeeded and only the test
        // restore failed. The exit code has no such distinction and is 1 for both kinds of
        // failure.
        EXPECT_TRUE(MailHeader(received.last(), "Subject").startsWith(QStringLiteral("Backup Succeeded, Test Restore *FAILED* on ")))
            << MailHeader(received.last(), "Subject").toStdString();
        EXPECT_TRUE(received.last().contains("Test restore failed with the error message: "));
    }
}

TEST_F(DastrelBackupScript, ScriptsThatNameNoVolumeOrNoPortAreRefusedBeforeAnythingIsMade)
{
    // Run in a folder of its own, where a volume without a name would have left hidden files.
    QTemporaryDir work;
    // An entry has the form name=size, so "=5000" has a size and an empty name, and a path ending
    // in a slash has a folder and no name. The port rows add a server through the extra settings,
    // and their relative volume name would put any file into the working folder.
    const struct {
        const char* what;
        QString entry;
        QString extra;
        QString line;
    } kCases[] = {
        {"no file name before the size", QStringLiteral("=5000"), QString(),
         QStringLiteral("Backup file 0 has no file name (=5000)")},
        {"a folder only", work.path() + QStringLiteral("/sub/"), QString(),
         QStringLiteral("Backup file 0 has no file name (%1/sub/)").arg(work.path())},
        {"a port beyond 65535", QStringLiteral("x.fdb"), QStringLiteral("Servername=127.0.0.1\r\nPort=70000\r\n"),
         QStringLiteral("'70000' is not a valid integer value")},
        {"port 0", QStringLiteral("x.fdb"), QStringLiteral("Servername=localhost\r\nPort=0\r\n"),
         QStringLiteral("'0' is not a valid integer value")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const QString script = m_dir.filePath(QStringLiteral("refused.ebs"));
        WriteWholeFile(script, QStringLiteral("[Settings]\r\nDatabasename=%1\r\n%2[BackupFiles]\r\n0=%3\r\nCount=1\r\n")
                                   .arg(m_db->path(), c.extra, c.entry)
                                   .toUtf8());
        const auto r = RunDastrel({QStringLiteral("-script"), script}, {}, work.path());
        EXPECT_EQ(r.exitCode, 1);
        // One line is the entire output: the refusal comes before "Backup Started", and no
        // "Complete." follows it.
        EXPECT_EQ(ConsoleTexts(r.out), QStringList{c.line});
        // Hidden entries have to be asked for, since QDir leaves them out by default. The empty
        // list also shows that the folder "sub" was not made.
        EXPECT_EQ(QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
    }
}

// Gives each test an embedded database with the product schema. A test writes a script with
// write(), executes it through the real program with run() and then checks the console lines, or
// asks the database through isql.
class DastrelSQLScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = FbTestDatabase::createEmbedded();
        m_db->createProductSchema();
    }
    QString write(const QByteArray& text)
    {
        // The counter gives each script of a test its own name, change0.sql and then change1.sql,
        // so a second one does not overwrite the first.
        const QString path = m_dir.filePath(QStringLiteral("change%1.sql").arg(m_n++));
        WriteWholeFile(path, text);
        return path;
    }
    ProgramResult run(const QString& script)
    {
        // The database belongs to SYSDBA; without a user name the embedded engine takes the system user's.
        return RunDastrel({QStringLiteral("-script"), script, QStringLiteral("-database"), m_db->path(),
                           QStringLiteral("-username"), QStringLiteral("SYSDBA")});
    }

    QTemporaryDir m_dir;
    std::unique_ptr<FbTestDatabase> m_db;
    int m_n = 0;
};

TEST_F(DastrelSQLScript, AFailingThirdStatementLeavesNothingApplied)
{
    // Statements end with a caret, not a semicolon. The third one fails after a table and a row
    // have already been made, and the fourth is there to show that the script stops.
    const QString script = write("create table T1 (ID integer)^\r\n"
                                 "insert into TNL_TABLES values ('T1', null, null, 'One', 'F')^\r\n"
                                 "insert into NO_SUCH_TABLE values (1)^\r\n"
                                 "insert into TNL_TABLES values ('T2', null, null, 'Two', 'F')^\r\n");
    const auto r = run(script);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList texts = ConsoleTexts(r.out);
    // Counts two connection lines, the two statements that worked and the error printed twice. The
    // later checks index from both ends of the list and need them.
    ASSERT_GE(texts.size(), 6) << r.out.toStdString();
    EXPECT_EQ(texts[0], QStringLiteral("Connecting to database."));
    EXPECT_EQ(texts[1], QStringLiteral("Connected to database."));
    EXPECT_TRUE(texts.contains(QStringLiteral("create table T1 (ID integer)")));
    EXPECT_TRUE(texts.contains(QStringLiteral("insert into TNL_TABLES values ('T1', null, null, 'One', 'F')")));
    const QString parse = texts[texts.size() - 2];
    EXPECT_TRUE(parse.startsWith(QStringLiteral("PARSE ERROR: "))) << parse.toStdString();
    EXPECT_TRUE(parse.endsWith(QStringLiteral(" line 2 [insert into NO_SUCH_TABLE values (1)]")))
        << parse.toStdString();
    EXPECT_EQ(texts.last(), parse) << "the main block prints the message once more";
    EXPECT_FALSE(texts.join('\n').contains(QLatin1String("'T2'"))) << "nothing after the failure runs";

    // Both kinds of change must be gone, the inserted row here and the created table below.
    // Firebird treats the creation of a table as part of the transaction, so one rollback undoes
    // both, and RDB$RELATIONS is its own list of tables.
    EXPECT_EQ(QueryWithIsql(m_db->path(), QStringLiteral("select count(*) from TNL_TABLES where TABLE_NAME = 'T1';")),
              QStringLiteral("0"));
    EXPECT_EQ(QueryWithIsql(m_db->path(),
                            QStringLiteral("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'T1';")),
              QStringLiteral("0"));
}

TEST_F(DastrelSQLScript, AHugeFailingStatementIsCutInBothConsoleLines)
{
    const QString longValue(200000, QLatin1Char('x'));
    const QString script = write("insert into NO_SUCH_TABLE values ('" + longValue.toLatin1() + "')^\n");
    const auto r = run(script);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList texts = ConsoleTexts(r.out);
    ASSERT_GE(texts.size(), 4) << r.out.left(2000).toStdString();
    // The 100 characters of the value show that the start of the statement survives the cut, not
    // just its first words.
    const QString statementStart = QStringLiteral("insert into NO_SUCH_TABLE values ('") + longValue.left(100);
    for (const QString& line : {texts[texts.size() - 2], texts.last()}) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("PARSE ERROR: "))) << line.left(200).toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral(" line 0 [") + statementStart)) << line.left(200).toStdString();
        // The number is the length of the uncut statement: 35 characters up to and including the
        // opening quote, 200000 of the value and 2 for the closing quote and parenthesis, 200037
        // in all. The 100 is taken off because statementStart already holds that much of the
        // value.
        EXPECT_TRUE(line.endsWith(QStringLiteral("... (statement cut, %1 characters in all)]")
                                      .arg(statementStart.size() - 100 + longValue.size() + 2)))
            << line.right(200).toStdString();
        EXPECT_LT(line.size(), 8192);
    }
    // Two cut lines below 8192 characters fit into this limit, while a single uncut copy of the
    // statement, echoed or in an error, would be ten times over it.
    EXPECT_LT(r.out.size(), 20000) << "the statement is not printed whole";
}

TEST_F(DastrelSQLScript, LinesReachTheConsoleWhileALongStatementRuns)
{
    // Lines that come in a burst are written together, never held back until the next one: the first
    // statement's line shows while the second runs on.
    const QString script = write("select 1 from RDB$DATABASE^\n"
                                 "execute block as declare variable i bigint = 0; begin while (1 = 1) do i = i + 1; "
                                 "end^\n");
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // RunDastrel returns the result of a finished run, which this script never gives, so the
    // process is started and read here directly.
    QProcess dastrel;
    dastrel.setProcessEnvironment(env);
    dastrel.start(QDir(BinDir()).filePath(QStringLiteral("dastrel")),
                  {QStringLiteral("-script"), script, QStringLiteral("-database"), m_db->path(),
                   QStringLiteral("-username"), QStringLiteral("SYSDBA")});
    ASSERT_TRUE(dastrel.waitForStarted());
    QByteArray out;
    QDeadlineTimer guard(60000);
    // The loop ends when the line is seen, when the process has stopped or after 60 seconds. The
    // tab in front and the line feed behind make sure that a complete console line has arrived and
    // not a part of one.
    while (!out.contains("\tselect 1 from RDB$DATABASE\n") && dastrel.state() == QProcess::Running
           && !guard.hasExpired()) {
        // The short wait lets the loop look at the state and the time limit again. It also lets
        // QProcess take in new output and notice an exit, as no event loop runs here.
        dastrel.waitForReadyRead(100);
        out += dastrel.readAllStandardOutput();
    }
    // The state must be read before the kill. It proves that the line arrived while the second
    // statement was still busy, and not because the run had ended and emptied its buffers.
    const bool stillRunning = dastrel.state() == QProcess::Running;
    dastrel.kill();
    dastrel.waitForFinished();
    EXPECT_TRUE(out.contains("\tselect 1 from RDB$DATABASE\n")) << out.toStdString();
    EXPECT_TRUE(stillRunning) << "the endless statement ended: " << out.toStdString();
}

TEST(DastrelParseError, OnlyALongStatementIsCut)
{
    // The two lengths lie on either side of the limit: exactly kMaxStatementChars stays whole and
    // one more is cut. The cut text keeps the first kMaxStatementChars characters and states the
    // full length, here the limit plus one.
    const QString big(kMaxStatementChars + 1, QLatin1Char('s'));
    const QString fits(kMaxStatementChars, QLatin1Char('s'));
    const QString cut = fits + QStringLiteral("... (statement cut, %1 characters in all)]").arg(big.size());
    const struct {
        QString text;
        QString shown;
    } kCases[] = {
        {QStringLiteral("PARSE ERROR: bad line 3 [") + fits + QLatin1Char(']'),
         QStringLiteral("PARSE ERROR: bad line 3 [") + fits + QLatin1Char(']')},
        {QStringLiteral("PARSE ERROR: bad line 3 [") + big + QLatin1Char(']'),
         QStringLiteral("PARSE ERROR: bad line 3 [") + cut},
        // The error text may itself mention a line; the statement starts at the first " line <n> [".
        {QStringLiteral("PARSE ERROR: Token unknown - line 1, column 2 line 12 [") + big + QLatin1Char(']'),
         QStringLiteral("PARSE ERROR: Token unknown - line 1, column 2 line 12 [") + cut},
        {QStringLiteral("PARSE ERROR: x line 1 [a [") + big + QLatin1Char(']'),
         QStringLiteral("PARSE ERROR: x line 1 [a [") + big.left(kMaxStatementChars - 3)
             + QStringLiteral("... (statement cut, %1 characters in all)]").arg(big.size() + 3)},
        {big, big}, // any other text as it stands
        {QStringLiteral("PARSE ERROR: no statement ") + big, QStringLiteral("PARSE ERROR: no statement ") + big},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ShortenParseError(c.text), c.shown) << c.text.left(60).toStdString();
}

TEST_F(DastrelSQLScript, AProcedureWithInnerSemicolonsIsCreatedAndCallable)
{
    // Only the caret ends a statement, so the semicolons in the body reach the server as part of
    // one create procedure. The comment line in front must not get in the way, and the update
    // after it carries a UTF-8 character outside ASCII.
    const QString script =
        write("-- a procedure body keeps its own statements\n"
              "create procedure SEVEN returns (R integer) as\n"
              "begin\n"
              "  R = 3;\n"
              "  R = R + 4;\n"
              "  suspend;\n"
              "end^\n"
              "update TNL_TABLES set DISPLAY_NAME = 'Subnets \xc3\xa9' where TABLE_NAME = 'SUBNETS'^\n");
    const auto r = run(script);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QStringList texts = ConsoleTexts(r.out);
    EXPECT_EQ(texts.value(0), QStringLiteral("Connecting to database."));
    EXPECT_EQ(texts.value(1), QStringLiteral("Connected to database."));
    // The result 7 needs both assignments, 3 and then 3 + 4, so the body was neither cut at its
    // first semicolon nor stored in part. It also shows that the procedure was committed.
    EXPECT_EQ(QueryWithIsql(m_db->path(), QStringLiteral("select R from SEVEN;")), QStringLiteral("7"));

    const auto missing = run(m_dir.filePath(QStringLiteral("none.sql")));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(ConsoleTexts(missing.out).last().startsWith(QStringLiteral("Cannot open file \"")));
}

TEST(DastrelSQLScriptOnServer, PasswordFromTheEnvironmentConnectsOverTCP)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = FbTestDatabase::createOnServer(server);
    db->createProductSchema();
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("x.sql"));
    WriteWholeFile(script, "insert into TNL_TABLES values ('T9', null, null, 'Nine', 'F')^\n");
    // No password switch is among the arguments, so what the two runs below share is everything
    // except the password, which comes from the environment alone.
    const QStringList args{QStringLiteral("-script"),   script,
                           QStringLiteral("-server"),   server.host,
                           QStringLiteral("-port"),     QString::number(server.port),
                           QStringLiteral("-database"), db->path(),
                           QStringLiteral("-username"), QStringLiteral("SYSDBA")};

    QProcessEnvironment wrong;
    wrong.insert(QStringLiteral("DASTREL_PASSWORD"), QStringLiteral("not-the-password"));
    // This run shows that the server does check the password; without it, the successful
    // connection below would not prove that the variable was read.
    const auto refused = RunDastrel(args, wrong);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(ConsoleTexts(refused.out).value(0), QStringLiteral("Connecting to database."));
    EXPECT_FALSE(ConsoleTexts(refused.out).contains(QStringLiteral("Connected to database.")));

    QProcessEnvironment env;
    // The scrambled variable is used this time, encoded with the same key that the program decodes
    // with. RunDastrel blanks DASTREL_PASSWORD because this environment does not set it, so the
    // plain variable cannot be what lets the run in.
    env.insert(QStringLiteral("DASTREL_ENCPWD"), HexXorEncode(server.password, CommandLineKey()));
    const auto r = RunDastrel(args, env);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(ConsoleTexts(r.out).contains(QStringLiteral("Connected to database.")));
}
