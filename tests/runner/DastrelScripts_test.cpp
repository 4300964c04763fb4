// The session set-up from the database switches, and the real dastrel running backup and SQL scripts against
// Firebird (embedded, and the run's server over TCP).
#include "DastrelSession.h"
#include "TestSupport.h"
#include "../db/FbTestDatabase.h"

#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Strings.Encryption.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::dastrel;
using namespace tarnel::test;

namespace {

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, QString>> values)
    {
        for (const auto& [name, value] : values) {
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
        if (!texts.isEmpty() && !stamped.match(QString::fromLocal8Bit(line)).hasMatch())
            texts.last() += QLatin1Char('\n') + QString::fromLocal8Bit(line);
        else
            texts << ConsoleText(line);
    }
    return texts;
}

ProgramResult RunDastrel(const QStringList& args, QProcessEnvironment env = {})
{
    static QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // Secrets of the calling environment must not leak into a case.
    for (const char* name : {"DASTREL_PASSWORD", "DASTREL_ENCPWD", "DASTREL_SMTPPASSWORD"}) {
        if (!env.contains(QLatin1String(name)))
            env.insert(QLatin1String(name), QString());
    }
    return RunProgram(QStringLiteral("dastrel"), args, env, 120000);
}

// The MARKER rows as isql-fb reads them.
QString QueryWithIsql(const QString& database, const QString& sql)
{
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("q.sql"));
    WriteWholeFile(input, ("set heading off; " + sql + "\n").toUtf8());
    const auto r = RunProgram(QStringLiteral("/usr/bin/isql-fb"),
                              {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"), QStringLiteral("-i"),
                               input, database});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return QString::fromUtf8(r.out).simplified();
}

} // namespace

TEST(DastrelSessionSetUp, DatabaseSwitchesFillTheSession)
{
    const QString key = CommandLineKey();
    const QString scrambled = HexXorEncode(QStringLiteral("scrambled-pw"), key);
    const QString fromEnv = HexXorEncode(QStringLiteral("env-scrambled"), key);
    const struct {
        const char* what;
        QStringList params;
        QString envPassword;  // null: unset
        QString envEncpwd;
        SessionSettings expected;
    } kCases[] = {
        {"plain password, no port",
         {"-server", "db1", "-database", "/d/a.fdb", "-username", "ADMIN", "-password", "plain"}, {}, {},
         {"db1", "/d/a.fdb", 3050, "ADMIN", "plain"}},
        {"both password switches: the scrambled one wins",
         {"-password", "plain", "-encpwd", scrambled, "-port", "3051"}, {}, {}, {"", "", 3051, "", "scrambled-pw"}},
        {"no password switch: DASTREL_PASSWORD", {"-username", "U"}, "from-env", {}, {"", "", 3050, "U", "from-env"}},
        {"no scrambled switch: DASTREL_ENCPWD, and it still wins over -password",
         {"-password", "plain"}, {}, fromEnv, {"", "", 3050, "", "env-scrambled"}},
        {"a switch beats its variable", {"-password", "switch"}, "from-env", {}, {"", "", 3050, "", "switch"}},
        {"windows authentication anywhere, even as a value",
         {"-server", "/WindowsAuth", "-username", "U", "-password", "p", "-encpwd", scrambled}, "x", {},
         {"/WindowsAuth", "", 3050, "", ""}},
        {"\\windowsauth", {"\\windowsauth", "-username", "U"}, {}, {}, {"", "", 3050, "", ""}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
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
    ASSERT_FALSE(session.Servername.isEmpty());
    PrepareSession(session, {QStringLiteral("-database"), QStringLiteral("/d/b.fdb")});
    EXPECT_EQ(session.Servername, QString());
    EXPECT_EQ(session.Databasename, QStringLiteral("/d/b.fdb"));
    EXPECT_EQ(session.Port, 3050);
    EXPECT_EQ(session.Username, QString());
    EXPECT_FALSE(session.LoadUserSettings);
    EXPECT_FALSE(session.SaveSettings);
    EXPECT_FALSE(session.LoginPrompt);

    try {
        ReadSessionSettings({QStringLiteral("-port"), QStringLiteral("abc")});
        FAIL() << "a port that is not an integer";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("'abc' is not a valid integer value"));
    }
    EXPECT_EQ(ReadSecretSwitch({QStringLiteral("-x")}, QStringLiteral("smtppassword"), "DASTREL_SMTPPASSWORD"),
              QString());
    ScopedEnv smtp{{"DASTREL_SMTPPASSWORD", QStringLiteral("4142")}};
    EXPECT_EQ(ReadSecretSwitch({QStringLiteral("-x")}, QStringLiteral("smtppassword"), "DASTREL_SMTPPASSWORD"),
              QStringLiteral("4142"));
}

TEST(DastrelScripts, APortThatIsNoIntegerPrintsTheConversionErrorAndConnectsNothing)
{
    const auto r = RunDastrel({QStringLiteral("-script"), QStringLiteral("fix.sql"), QStringLiteral("-port"),
                               QStringLiteral("abc")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ConsoleTexts(r.out), QStringList{QStringLiteral("'abc' is not a valid integer value")});
}

class DastrelBackupScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = FbTestDatabase::createEmbedded();
        m_db->exec({QStringLiteral("create table MARKER (NOTE varchar(20))")});
        m_db->exec({QStringLiteral("insert into MARKER values ('from-dastrel')")});
    }

    QString writeScript(const QString& firstEntry, const QString& extra = {})
    {
        const QString script = m_dir.filePath(QStringLiteral("nightly.ebs"));
        WriteWholeFile(script, QStringLiteral("[Settings]\r\nDatabasename=%1\r\nServername=\r\nUseDateTimeAsFilename=0\r\n%2"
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
    const QString script = writeScript(m_dir.filePath(QStringLiteral("out/ipam.fdb")), QStringLiteral("TestBackup=1\r\n"));
    const auto r = RunDastrel({QStringLiteral("-script"), script});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QStringList texts = ConsoleTexts(r.out);
    EXPECT_FALSE(texts.contains(QStringLiteral("Connecting to database.")));
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first(), QStringLiteral("Backup Started"));
    EXPECT_TRUE(texts.contains(QStringLiteral("Compressing")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Test restore completed successfully")));
    EXPECT_EQ(texts.last(), QStringLiteral("Complete."));
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath(QStringLiteral("out/ipam.fbkz"))));
    const QByteArray log = ReadWholeFile(m_dir.filePath(QStringLiteral("out/ipam.log")));
    EXPECT_TRUE(log.startsWith("# Tarnel Database Backup Log\r\n"));
}

TEST_F(DastrelBackupScript, FailuresExitWithOne)
{
    // The archive cannot replace what is there: the volume is kept, the run fails.
    QDir().mkpath(m_dir.filePath(QStringLiteral("out/ipam.fbkz/inside")));
    const auto r = RunDastrel({QStringLiteral("-script"), writeScript(m_dir.filePath(QStringLiteral("out/ipam.fdb")))});
    EXPECT_EQ(r.exitCode, 1);
    const QStringList texts = ConsoleTexts(r.out);
    EXPECT_TRUE(texts.contains(QStringLiteral("Zip File already exists.")));
    EXPECT_EQ(texts.last(), QStringLiteral("Complete."));
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath(QStringLiteral("out/ipam-ipam.fbk"))));

    // A database that is not there: the service's error, then the main block prints it once more.
    WriteWholeFile(m_dir.filePath(QStringLiteral("bad.ebs")),
                   QStringLiteral("[Settings]\r\nDatabasename=%1\r\n[BackupFiles]\r\n0=%2\r\nCount=1\r\n")
                       .arg(m_dir.filePath(QStringLiteral("missing.fdb")), m_dir.filePath(QStringLiteral("b/x.fdb")))
                       .toUtf8());
    const auto bad = RunDastrel({QStringLiteral("-script"), m_dir.filePath(QStringLiteral("bad.ebs"))});
    EXPECT_EQ(bad.exitCode, 1);
    const QStringList badTexts = ConsoleTexts(bad.out);
    ASSERT_GE(badTexts.size(), 3);
    EXPECT_TRUE(badTexts[badTexts.size() - 3].startsWith(QStringLiteral("Error: ")));
    EXPECT_EQ(badTexts[badTexts.size() - 2], QStringLiteral("Complete."));

    const auto missing = RunDastrel({QStringLiteral("-script"), m_dir.filePath(QStringLiteral("none.ebs"))});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(ConsoleTexts(missing.out),
              QStringList{QStringLiteral("File not found (%1)").arg(m_dir.filePath(QStringLiteral("none.ebs")))});
}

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
    const QString script = write("create table T1 (ID integer)^\r\n"
                                 "insert into TNL_TABLES values ('T1', null, null, 'One', 'F')^\r\n"
                                 "insert into NO_SUCH_TABLE values (1)^\r\n"
                                 "insert into TNL_TABLES values ('T2', null, null, 'Two', 'F')^\r\n");
    const auto r = run(script);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList texts = ConsoleTexts(r.out);
    ASSERT_GE(texts.size(), 6) << r.out.toStdString();
    EXPECT_EQ(texts[0], QStringLiteral("Connecting to database."));
    EXPECT_EQ(texts[1], QStringLiteral("Connected to database."));
    EXPECT_TRUE(texts.contains(QStringLiteral("create table T1 (ID integer)")));
    EXPECT_TRUE(texts.contains(QStringLiteral("insert into TNL_TABLES values ('T1', null, null, 'One', 'F')")));
    const QString parse = texts[texts.size() - 2];
    EXPECT_TRUE(parse.startsWith(QStringLiteral("PARSE ERROR: "))) << parse.toStdString();
    EXPECT_TRUE(parse.endsWith(QStringLiteral(" line 2 [insert into NO_SUCH_TABLE values (1)]"))) << parse.toStdString();
    EXPECT_EQ(texts.last(), parse) << "the main block prints the message once more";
    EXPECT_FALSE(texts.join('\n').contains(QLatin1String("'T2'"))) << "nothing after the failure runs";

    EXPECT_EQ(QueryWithIsql(m_db->path(), QStringLiteral("select count(*) from TNL_TABLES where TABLE_NAME = 'T1';")),
              QStringLiteral("0"));
    EXPECT_EQ(QueryWithIsql(m_db->path(),
                            QStringLiteral("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'T1';")),
              QStringLiteral("0"));
}

TEST_F(DastrelSQLScript, AProcedureWithInnerSemicolonsIsCreatedAndCallable)
{
    const QString script = write("-- a procedure body keeps its own statements\n"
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
    const QStringList args{QStringLiteral("-script"), script, QStringLiteral("-server"), server.host,
                           QStringLiteral("-port"), QString::number(server.port), QStringLiteral("-database"),
                           db->path(), QStringLiteral("-username"), QStringLiteral("SYSDBA")};

    QProcessEnvironment wrong;
    wrong.insert(QStringLiteral("DASTREL_PASSWORD"), QStringLiteral("not-the-password"));
    const auto refused = RunDastrel(args, wrong);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(ConsoleTexts(refused.out).value(0), QStringLiteral("Connecting to database."));
    EXPECT_FALSE(ConsoleTexts(refused.out).contains(QStringLiteral("Connected to database.")));

    QProcessEnvironment env;
    env.insert(QStringLiteral("DASTREL_ENCPWD"), HexXorEncode(server.password, CommandLineKey()));
    const auto r = RunDastrel(args, env);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(ConsoleTexts(r.out).contains(QStringLiteral("Connected to database.")));
}
