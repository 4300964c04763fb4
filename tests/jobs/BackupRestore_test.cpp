// Backup and restore against the real Firebird services manager (embedded, and the run's server over TCP),
// archives checked with unzip and Python's zipfile and restored with gbak, mail received by a real SMTP server.
#include "../db/FbTestDatabase.h"
#include "SmallFileSystem.h"
#include "SmtpSink.h"
#include "Tarnel.Database.Firebird.BackupRestore.Zip.h"
#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Database.Session.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

using namespace tarnel;
using namespace tarnel::test;
using ::testing::HasSubstr;

namespace {

// Every test gets its own temporary folder as TMPDIR, so the work folders it leaves (or not) can be seen.
class BackupRestoreTest : public ::testing::Test {
protected:
    // The redirection works because m_tmp is a member: it is created before this method runs,
    // still in the ordinary temporary folder, and what asks for a temporary folder afterwards gets
    // one inside it. That includes the helper programs, which inherit the changed environment.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        // QTemporaryDir creates its folder with mode 0700, so a server running under another
        // account could not reach a file below it. Mode 0755 lets that account pass through and
        // read names, but not create or delete files here.
        chmod(QFile::encodeName(m_tmp.path()).constData(), 0755); // the server's user passes through
        // qgetenv gives an empty array both for an unset variable and for one set to nothing.
        // TearDown treats both as unset.
        m_oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        // Results go one level below TMPDIR so that they never mix with the work folders:
        // workFoldersLeft lists the top level alone, and the tests can compare the contents of
        // m_out exactly.
        m_out = m_tmp.path() + QStringLiteral("/out");
        QDir().mkpath(m_out);
        // A locale whose long time is not the 24-hour "HH:mm:ss", so its use shows in log and mail.
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    }
    void TearDown() override
    {
        // The default locale is global to the process, so the en_US setting has to be undone here
        // or later tests would inherit it. It goes back to the system's locale, not to a saved
        // earlier default.
        QLocale::setDefault(QLocale::system());
        if (m_oldTmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
    }

    // A database with a marker row the restores must bring back; random filler compresses little.
    std::unique_ptr<FbTestDatabase> markedDatabase(int fillerRows = 0, bool randomFiller = false)
    {
        // The caller owns the returned object and keeps it for the whole test, since the
        // components under test know the database by its path alone.
        auto db = FbTestDatabase::createEmbedded(QStringLiteral("source.fdb"));
        fill(*db, fillerRows, randomFiller);
        return db;
    }

    // Creates the two tables, then one MARKER row and the requested number of FILLER rows. The
    // marker proves that a restore brought data back; the filler decides how large the volumes and
    // archives become.
    static void fill(FbTestDatabase& db, int fillerRows, bool randomFiller)
    {
        QStringList sql{QStringLiteral("create table MARKER (ID integer, NOTE varchar(40))"),
                        QStringLiteral("create table FILLER (ID integer, PAD varchar(400))")};
        // Tables and rows go in two exec calls, in this order: in Firebird a new table can be used
        // only once the statement creating it has been committed.
        db.exec(sql);
        QStringList rows{QStringLiteral("insert into MARKER values (1, 'marker-7f3a')")};
        // The seed is fixed, so each call produces the same letters. The embedded and the served
        // database of bothEngines therefore hold equal content, and sizes do not change from run
        // to run.
        QRandomGenerator rng(42);
        for (int i = 0; i < fillerRows; ++i) {
            // 300 of the 400 characters of PAD are used. Without random filler a row is one
            // repeated letter, chosen by its number: row 27 is all 'b', as 27 % 26 is 1. Such rows
            // shrink to almost nothing when compressed.
            QString pad(300, QChar(u'a' + i % 26));
            // A random letter out of 26 carries about 4.7 bits, so 300 of them need about 176
            // bytes however well they are packed. 2000 rows thus stay above 350,000 bytes, which
            // is what lets the tests overfill file systems of 64 and 128 KiB.
            if (randomFiller) {
                for (QChar& c : pad)
                    c = QChar(u'a' + rng.bounded(26));
            }
            // The padding is letters alone, so it needs no quoting inside the SQL text. The number
            // is put in first and holds no percent sign, so the second arg finds just the %2 of
            // the pattern.
            rows << QStringLiteral("insert into FILLER values (%1, '%2')").arg(i).arg(pad);
        }
        db.exec(rows);
    }

    // The same marked database through the embedded engine and, when the run has one, on the server.
    struct BothEngines {
        // Read when the struct is created and left empty when the run has no server; served is
        // then null as well. Members are destroyed in reverse order, so the served database goes
        // before the server's details.
        std::optional<FbTestServer> server = FbTestServer::fromEnvironment();
        std::unique_ptr<FbTestDatabase> embedded;
        std::unique_ptr<FbTestDatabase> served;
        // Points the backup at one of them.
        void use(TTNLDBBackup& backup, bool onServer) const
        {
            // The embedded case sets the path alone and relies on the other login fields still
            // having their defaults. Call this on a fresh component: one pointed at the server
            // before would keep its host, port and password. For onServer the caller must first
            // have checked that server holds a value.
            if (!onServer) {
                backup.Login.Database = embedded->path();
                return;
            }
            backup.Login.Server = server->host;
            backup.Login.Port = server->port;
            backup.Login.Username = QStringLiteral("SYSDBA");
            backup.Login.Password = server->password;
            backup.Login.Database = served->path();
        }
    };
    // Both databases are filled with the same arguments, so a test can run the same case against
    // either and expect the same volumes to overflow or fit.
    BothEngines bothEngines(int fillerRows, bool randomFiller)
    {
        BothEngines both;
        both.embedded = markedDatabase(fillerRows, randomFiller);
        if (both.server) {
            both.served = FbTestDatabase::createOnServer(*both.server);
            fill(*both.served, fillerRows, randomFiller);
        }
        return both;
    }

    // Looks for names beginning with "~tnl" directly in the fixture's folder. It uses m_tmp and
    // not the current TMPDIR, so a test that points TMPDIR elsewhere has to check that other place
    // itself.
    QStringList workFoldersLeft() const
    {
        return QDir(m_tmp.path()).entryList({QStringLiteral("~tnl*")}, QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    // The marker as isql-fb reads it from a database file.
    static QString markerOf(const QString& database)
    {
        // Holds the query file for isql-fb and vanishes with it on return. Its name does not match
        // the pattern of workFoldersLeft, so it would not be mistaken for a leftover.
        QTemporaryDir dir;
        const QString input = dir.filePath(QStringLiteral("q.sql"));
        // With headings off, the output is the value of the single row plus blank space, which the
        // trimming below removes, so callers can compare the result directly with the marker text.
        WriteWholeFile(input, "set heading off; select NOTE from MARKER;\n");
        // The database is opened by its bare path with a user name and no password, which
        // Firebird's embedded engine accepts. A failure is reported without ending the helper; the
        // caller's comparison then fails as well.
        const auto r = RunProgram(QStringLiteral("/usr/bin/isql-fb"),
                                  {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"),
                                   QStringLiteral("-i"), input, database});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QString::fromUtf8(r.out).trimmed();
    }

    // gbak creates a database from backup files, as an administrator would.
    static void gbakRestore(const QStringList& backupFiles, const QString& database)
    {
        // The switch -c creates a new database and refuses one that exists, so each call needs an
        // unused target name. Several volumes must be given in the order they were written,
        // followed by the database as the last argument.
        QStringList args{QStringLiteral("-c"), QStringLiteral("-user"), QStringLiteral("SYSDBA")};
        args << backupFiles << database;
        const auto r = RunProgram(QStringLiteral("/usr/bin/gbak"), args);
        // A fatal assertion in a helper returns from the helper only. The test itself goes on, and
        // reading the marker from the missing database then fails too.
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    }

    // Item names of an archive, read by Python's zipfile.
    static QStringList zipNames(const QString& archive)
    {
        // The names come from the archive's central directory in stored order, so tests can check
        // the order of volumes as well as their names. The path is passed as an argument rather
        // than put into the script text, so no character in it needs escaping.
        const auto r = RunProgram(
            QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import sys, zipfile; print('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))"),
             archive});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // unzip's own test of every item and its CRC.
    static void expectUnzipTestPasses(const QString& archive)
    {
        const auto r = RunProgram(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-t"), archive});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    }

    // Extracted by unzip, as an administrator would before restoring with gbak.
    static void unzipInto(const QString& archive, const QString& dir)
    {
        // Option -o overwrites without asking, since a prompt would leave the program waiting for
        // input. The target folder need not exist: unzip creates it, and the tests then restore
        // their databases into it.
        const auto r = RunProgram(QStringLiteral("/usr/bin/unzip"),
                                  {QStringLiteral("-q"), QStringLiteral("-o"), archive, QStringLiteral("-d"), dir});
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    }

    // The fixture object is destroyed after TearDown, so TMPDIR has its old value again by the
    // time this folder and all that is left in it are removed.
    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
    QString m_out;
};

// Whether text is the locale's default date-time form of a moment between from and to.
bool IsDateTimeBetween(const QString& text, const QDateTime& from, const QDateTime& to)
{
    // Tries one candidate for each second of the range. Dropping the milliseconds of from matters:
    // from 10:00:00.700 to 10:00:02.100, steps starting at .700 would end at 10:00:01.700 and miss
    // second 2, while steps from .000 reach 10:00:02.000.
    for (QDateTime t = from.addMSecs(-from.time().msec()); t <= to; t = t.addSecs(1)) {
        if (text == DefaultDateTimeText(t.addMSecs(1)))
            return true;
    }
    return false;
}

// Permission bits of a file.
mode_t ModeOf(const QString& path)
{
    // stat follows links, so for a link this is the mode of the file it points to. The mask keeps
    // the set-id and sticky bits next to the nine permission bits, so a comparison with 0600 fails
    // if one of them is set. When stat fails, the zeroed struct yields 0.
    struct stat st {};
    EXPECT_EQ(stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Sets the process umask for one scope.
struct ScopedUmask {
    // umask returns the mask it replaces, which is all that is needed to undo it. The mask belongs
    // to the whole process and is inherited by started programs. With a mask of 0 nothing is
    // filtered, so the modes seen on disk are exactly those the code asked for.
    explicit ScopedUmask(mode_t mask) : old(umask(mask)) {}
    ~ScopedUmask() { umask(old); }
    mode_t old;
};

// Collects the status texts in order, without their time stamps, so tests can look for a line or
// compare the last two. Several tests use their own lambda instead when they must act on a line as
// well.
struct StatusRecorder {
    QStringList lines;
    TOnStatus handler()
    {
        // The handler holds a pointer to this recorder. The recorder must therefore stay where it
        // is, neither moved nor destroyed, for as long as the component may still report.
        return [this](QObject*, const QString& text) { lines << text; };
    }
};

} // namespace

// Zipping, the date-time name and the log are not switched on here, so the test also pins them as
// the component's defaults. The result is then read back with programs that share no code with the
// component: Python, unzip, gbak and isql-fb.
TEST_F(BackupRestoreTest, ZippedBackupWithDateTimeNamesHoldsOneVolumeAndRestoresWithGbak)
{
    auto db = markedDatabase();
    TTNLDBBackup backup;
    StatusRecorder status;
    backup.OnStatus = status.handler();
    backup.Login.Database = db->path();
    // The entry names the database-like file the outputs are derived from: nightly.fdb becomes
    // nightly.fbk for the volume, nightly-<stamp>.fbkz for the archive and nightly-<stamp>.log for
    // the log. No file called nightly.fdb is made.
    backup.BackupFiles = QStringList{m_out + QStringLiteral("/nightly.fdb")};

    const QDateTime before = QDateTime::currentDateTime();
    ASSERT_TRUE(backup.Execute());

    const QString archive = backup.ArchiveFileName();
    // The whole stamp is captured, down to the milliseconds, because the log is looked up below by
    // the very same text. Its separators are dots and a blank, without the colons of a usual time.
    const QRegularExpression name(
        QStringLiteral("^nightly-(\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3})\\.fbkz$"));
    const auto match = name.match(QFileInfo(archive).fileName());
    ASSERT_TRUE(match.hasMatch()) << archive.toStdString();
    EXPECT_EQ(QFileInfo(archive).absolutePath(), m_out);
    const QDateTime stamped = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy.MM.dd HH.mm.ss.zzz"));
    EXPECT_GE(stamped.msecsTo(before), -1) << "the start time, not a later one";
    EXPECT_LE(before.msecsTo(stamped), 5000);

    // Inside the archive the volume keeps its plain name; the stamp appears in the names of the
    // archive and the log only.
    EXPECT_EQ(zipNames(archive), QStringList{QStringLiteral("nightly.fbk")});
    expectUnzipTestPasses(archive);

    // Archive and log share one stamp. Had each taken the time for itself, the names could differ
    // by some milliseconds and this file would not be found.
    const QString log = m_out + QStringLiteral("/nightly-") + match.captured(1) + QStringLiteral(".log");
    const QByteArray logText = ReadWholeFile(log);
    EXPECT_TRUE(logText.startsWith("# Tarnel Database Backup Log\r\n# ")) << logText.left(80).toStdString();
    // The lines are split at the line feed, so the carriage return is still there: chopped removes
    // it and mid(2) removes the leading "# ", leaving just the date and time.
    const QString header = QString::fromUtf8(SplitLines(logText).value(1)).chopped(1).mid(2);
    EXPECT_TRUE(IsDateTimeBetween(header, before, stamped.addSecs(1))) << "the locale's form: " << header.toStdString();
    // The fixture's en_US locale writes AM or PM at the end of the time. A fixed 24-hour format
    // would end in a digit and fail here.
    EXPECT_TRUE(header.endsWith(QLatin1String("M"))) << header.toStdString();
    EXPECT_THAT(logText.toStdString(), HasSubstr(": Backup Started\r\n"));
    EXPECT_THAT(logText.toStdString(), HasSubstr(": Compressing\r\n"));
    EXPECT_TRUE(logText.endsWith(": Complete.\r\n"));
    EXPECT_TRUE(status.lines.contains(QStringLiteral("Backup Started")));
    EXPECT_GT(status.lines.size(), 10) << "the service's verbose lines reach the status";

    EXPECT_EQ(workFoldersLeft(), QStringList{}) << "the work folder is removed";
    EXPECT_EQ(QDir(m_out).entryList(QDir::Files).size(), 2) << "archive and log only";

    const QString unpacked = m_tmp.path() + QStringLiteral("/check");
    // The restore is done by unzip and gbak, so an archive that only the component itself could
    // read back would not pass.
    unzipInto(archive, unpacked);
    gbakRestore({unpacked + QStringLiteral("/nightly.fbk")}, unpacked + QStringLiteral("/restored.fdb"));
    EXPECT_EQ(markerOf(unpacked + QStringLiteral("/restored.fdb")), QStringLiteral("marker-7f3a"));
}

// Covers the plain-volume way: no archive, no date in the names, no log. The order of the volumes
// is significant from the entries through VolumeFiles to the gbak command line.
TEST_F(BackupRestoreTest, TwoVolumesWithASizeOnTheFirstKeepTheComponentsListAndRestoreInOrder)
{
    auto db = markedDatabase(2000);
    TTNLDBBackup backup;
    backup.ZipBackup = false;
    backup.UseDateTimeAsFilename = false;
    backup.WriteLogFile = false;
    backup.Login.Database = db->path();
    // The number after "=" is the largest size of that volume in bytes. The last entry has none
    // because it takes whatever remains. It also has no extension, and still becomes part2.fbk.
    const QStringList entries{m_out + QStringLiteral("/part1.fdb=200000"), m_out + QStringLiteral("/part2")};
    backup.BackupFiles = entries;
    // No status handler: the service's output is still read to its end, or the backup would never finish.
    ASSERT_TRUE(backup.Execute());

    const QString v1 = m_out + QStringLiteral("/part1.fbk");
    const QString v2 = m_out + QStringLiteral("/part2.fbk");
    ASSERT_EQ(backup.VolumeFiles().size(), 2u);
    // text() gives the entry form back, size included, while the path is the derived .fbk name.
    // The entry without a size comes back without a trailing "=".
    EXPECT_EQ(backup.VolumeFiles()[0].text(), v1 + QStringLiteral("=200000"));
    EXPECT_EQ(backup.VolumeFiles()[1].text(), v2);
    ASSERT_TRUE(QFileInfo::exists(v1));
    ASSERT_TRUE(QFileInfo::exists(v2));
    EXPECT_LE(QFileInfo(v1).size(), 200000);
    EXPECT_GT(QFileInfo(v2).size(), 0) << "the second volume holds the rest";
    EXPECT_FALSE(QFileInfo::exists(m_out + QStringLiteral("/part1.log"))) << "no log without WriteLogFile";

    // VolumeFiles holds the derived names and BackupFiles the entries as given. If a run stripped
    // the sizes from BackupFiles, the script saved next would describe one unlimited volume
    // followed by another, and later runs would no longer split the backup.
    EXPECT_EQ(backup.BackupFiles, entries) << "running does not rewrite the list, so a later save keeps the sizes";
    const QString script = m_out + QStringLiteral("/saved.ebs");
    backup.SaveToFile(script);
    TTNLDBBackup reread;
    reread.LoadFromFile(script);
    EXPECT_EQ(reread.BackupFiles, entries);

    gbakRestore({v1, v2}, m_out + QStringLiteral("/restored.fdb"));
    EXPECT_EQ(markerOf(m_out + QStringLiteral("/restored.fdb")), QStringLiteral("marker-7f3a"));
}

// Both entries lead to the volume name db.fbk, since folder and extension are dropped inside an
// archive. Without distinct names the second item would clash with the first when the archive is
// unpacked.
TEST_F(BackupRestoreTest, EntriesWithOneFileNameGetDistinctVolumesInTheArchive)
{
    auto db = markedDatabase(2000);
    TTNLDBBackup backup;
    backup.UseDateTimeAsFilename = false;
    backup.Login.Database = db->path();
    // The first entry decides where the archive goes and what it is called. The folder "other" of
    // the second is not created by the test, and the run succeeds all the same.
    backup.BackupFiles = QStringList{m_out + QStringLiteral("/db.fdb=200000"), m_out + QStringLiteral("/other/db.gdb")};
    ASSERT_TRUE(backup.Execute());
    EXPECT_EQ(backup.ArchiveFileName(), m_out + QStringLiteral("/db.fbkz"));
    EXPECT_EQ(zipNames(backup.ArchiveFileName()), (QStringList{QStringLiteral("db.fbk"), QStringLiteral("db-2.fbk")}));

    // The restore component takes the archive back in archive order.
    TTNLDBRestore restore;
    // The restore is given the archive alone and has to find the volumes and their order in it.
    // Feeding db-2.fbk first would not restore, as the first volume carries the start of the
    // backup.
    restore.BackupFiles = QStringList{backup.ArchiveFileName()};
    restore.RestoreFiles = QStringList{m_out + QStringLiteral("/back.fdb")};
    restore.Execute(QString());
    // With two items the volumes are unpacked, and their paths are listed here. The list still
    // names them after the run although the files themselves are gone by then.
    ASSERT_EQ(restore.RestoredFiles().size(), 2);
    EXPECT_TRUE(restore.RestoredFiles()[0].endsWith(QStringLiteral("/db.fbk")));
    EXPECT_TRUE(restore.RestoredFiles()[1].endsWith(QStringLiteral("/db-2.fbk")));
    for (const QString& f : restore.RestoredFiles())
        EXPECT_FALSE(QFileInfo::exists(f)) << "unpacked files are removed: " << f.toStdString();
    EXPECT_EQ(workFoldersLeft(), QStringList{});
    EXPECT_EQ(markerOf(m_out + QStringLiteral("/back.fdb")), QStringLiteral("marker-7f3a"));
}

// One component goes through three failing runs in turn, with one missing setting supplied after
// each. This shows the order of the checks, files before database, and that a failed run leaves
// the component usable.
TEST_F(BackupRestoreTest, CheckSettingsAndServiceFailuresEndTheRunAsFailed)
{
    TTNLDBBackup backup;
    try {
        backup.Execute();
        FAIL() << "no files";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("No backup files assigned"));
    }
    backup.BackupFiles = QStringList{m_out + QStringLiteral("/x.fdb")};
    try {
        backup.Execute();
        FAIL() << "no database";
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("No database name assigned"));
    }

    // A database that is not there: the service's error is reported, logged, and raised.
    StatusRecorder status;
    backup.OnStatus = status.handler();
    backup.UseDateTimeAsFilename = false;
    backup.Login.Database = m_out + QStringLiteral("/missing.fdb");
    EXPECT_ANY_THROW(backup.Execute());
    // The size is asserted first because the next check indexes the line before the last. The
    // order is fixed: the error, then the closing "Complete.", and the exception reaches the
    // caller after both.
    ASSERT_GE(status.lines.size(), 2);
    EXPECT_TRUE(status.lines[status.lines.size() - 2].startsWith(QStringLiteral("Error: ")))
        << status.lines.join('|').toStdString();
    EXPECT_EQ(status.lines.last(), QStringLiteral("Complete."));
    EXPECT_EQ(workFoldersLeft(), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(m_out + QStringLiteral("/x.fbkz")));
}

TEST_F(BackupRestoreTest, AnEntryWithoutAFileNameIsRefusedBeforeAnythingIsMade)
{
    const QString old = QDir::currentPath();
    // An entry such as "=5000" or an empty one names no folder, so a file made from it would land
    // in the current folder. Making m_out current puts such a file where the listing below would
    // see it.
    QDir::setCurrent(m_out);
    // Four ways to lack a file name: a size alone, nothing at all, a path ending in a slash, and
    // an extension with no name before it.
    for (const QString& entry :
         {QStringLiteral("=5000"), QString(), m_out + QStringLiteral("/sub/"), m_out + QStringLiteral("/.fdb")}) {
        SCOPED_TRACE(entry.toStdString());
        TTNLDBBackup backup;
        StatusRecorder status;
        backup.OnStatus = status.handler();
        backup.Login.Database = m_out + QStringLiteral("/any.fdb");
        // The bad entry comes second, after a good one. A check made while working through the
        // list would already have started on first.fdb, so this shows that the whole list is
        // checked beforehand. The message counts from 0, hence "Backup file 1".
        backup.BackupFiles = QStringList{m_out + QStringLiteral("/first.fdb"), entry};
        try {
            backup.Execute();
            ADD_FAILURE() << "accepted";
        } catch (const ETarnelError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Backup file 1 has no file name (%1)").arg(entry));
        }
        EXPECT_EQ(status.lines, QStringList{});
        // Hidden entries are included because a volume derived from "/.fdb" would be called ".fbk"
        // and be left out of an ordinary listing. Logs count too: none may exist for a refused
        // run.
        EXPECT_EQ(QDir(m_out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
        EXPECT_EQ(workFoldersLeft(), QStringList{});
    }
    // The fixture removes m_out later on, so the process must not be left with it as the current
    // folder.
    QDir::setCurrent(old);
}

TEST_F(BackupRestoreTest, ScriptCountIsBoundByTheLinesOfTheFile)
{
    const QString file = m_out + QStringLiteral("/huge-count.ebs");
    // The text has six lines, so the list read from it may have at most seven entries. Taken at
    // its word, the Count would ask for more than two billion strings.
    const QByteArray text =
        "[Settings]\r\nDatabasename=db.fdb\r\n[BackupFiles]\r\n0=a.fdb\r\n1=b.fdb\r\nCount=2147483647\r\n";
    WriteWholeFile(file, text);
    TTNLDBBackup backup;
    backup.LoadFromFile(file);
    EXPECT_LE(backup.BackupFiles.size(), text.count('\n') + 1);
    ASSERT_GE(backup.BackupFiles.size(), 2);
    // The bound limits the number of entries and must not cost any real one: the two that have
    // keys come first and unchanged, whatever empty entries follow.
    EXPECT_EQ(backup.BackupFiles.mid(0, 2), (QStringList{QStringLiteral("a.fdb"), QStringLiteral("b.fdb")}));

    // A Count within the lines still reads missing keys as empty entries; a negative one reads none.
    WriteWholeFile(file, "[BackupFiles]\r\nCount=3\r\n2=c.fdb\r\n");
    // The same component is loaded again and again, so these checks also show that loading
    // replaces the file list instead of adding to it.
    backup.LoadFromFile(file);
    EXPECT_EQ(backup.BackupFiles, (QStringList{QString(), QString(), QStringLiteral("c.fdb")}));
    WriteWholeFile(file, "[BackupFiles]\r\nCount=-4\r\n0=c.fdb\r\n");
    backup.LoadFromFile(file);
    EXPECT_EQ(backup.BackupFiles, QStringList{});

    // A server port outside 1 to 65535 is refused; without a server the port is not used.
    WriteWholeFile(file, "[Settings]\r\nServername=dbhost\r\nPort=65536\r\n");
    // 65536 is the first number past the valid range and 65535 the last within it, so the two
    // cases together pin the border exactly.
    EXPECT_THROW(backup.LoadFromFile(file), EConvertError);
    WriteWholeFile(file, "[Settings]\r\nServername=dbhost\r\nPort=65535\r\n");
    backup.LoadFromFile(file);
    EXPECT_EQ(backup.Login.Port, 65535);
    WriteWholeFile(file, "[Settings]\r\nPort=0\r\n");
    backup.LoadFromFile(file);
    // The value is still taken over as it stands, although 0 would be refused next to a server
    // name.
    EXPECT_EQ(backup.Login.Port, 0);
}

// Walks through each kind of file that holds data or passwords: plain volumes, a volume replacing
// a link, an archive, a volume kept after a failure, and scripts both new and rewritten. All have
// to end up readable and writable by their owner alone.
TEST_F(BackupRestoreTest, BackupFilesAndScriptsAreOwnerOnlyWhateverTheUmask)
{
    ScopedUmask noMask(0);
    auto db = markedDatabase();

    // Volumes kept as they are: the embedded engine writes them as this user.
    TTNLDBBackup volumes;
    volumes.ZipBackup = false;
    // The test restore reads the volumes back before their modes are checked, so the narrow mode
    // is shown not to hinder the embedded engine, which runs as this same user.
    volumes.TestBackup = true;
    volumes.Login.Database = db->path();
    volumes.BackupFiles =
        QStringList{m_out + QStringLiteral("/plain.fdb=200000"), m_out + QStringLiteral("/plain2.fdb")};
    WriteWholeFile(m_out + QStringLiteral("/old.fbk"), "an older volume of another run");
    ASSERT_TRUE(volumes.Execute());
    ASSERT_EQ(volumes.VolumeFiles().size(), 2u);
    for (const auto& v : volumes.VolumeFiles()) {
        EXPECT_GT(QFileInfo(v.path).size(), 0);
        EXPECT_EQ(ModeOf(v.path), 0600u) << v.path.toStdString();
    }

    // An old volume of the same name is replaced, and a link in its place is not followed.
    const QString target = m_out + QStringLiteral("/elsewhere.txt");
    WriteWholeFile(target, "not a backup");
    QFile::link(target, m_out + QStringLiteral("/linked.fbk"));
    TTNLDBBackup linked;
    linked.ZipBackup = false;
    linked.UseDateTimeAsFilename = false;
    linked.Login.Database = db->path();
    linked.BackupFiles = QStringList{m_out + QStringLiteral("/linked.fdb")};
    ASSERT_TRUE(linked.Execute());
    // Opening the name for writing would have followed the link and overwritten this text. The
    // volume has to take the place of the link itself.
    EXPECT_EQ(ReadWholeFile(target), QByteArray("not a backup"));
    EXPECT_FALSE(QFileInfo(m_out + QStringLiteral("/linked.fbk")).isSymLink());
    EXPECT_EQ(ModeOf(m_out + QStringLiteral("/linked.fbk")), 0600u);

    // The archive.
    TTNLDBBackup zipped;
    zipped.Login.Database = db->path();
    zipped.BackupFiles = QStringList{m_out + QStringLiteral("/zipped.fdb")};
    ASSERT_TRUE(zipped.Execute());
    EXPECT_EQ(ModeOf(zipped.ArchiveFileName()), 0600u);

    // Volumes kept because the archive could not be written.
    QDir().mkpath(m_out + QStringLiteral("/busy.fbkz/inside"));
    TTNLDBBackup kept;
    kept.UseDateTimeAsFilename = false;
    kept.Login.Database = db->path();
    kept.BackupFiles = QStringList{m_out + QStringLiteral("/busy.fdb")};
    // The database was backed up and just the archive failed, so the run returns false. Compare
    // the missing database further down, where there is no backup at all and the run throws.
    EXPECT_FALSE(kept.Execute());
    ASSERT_EQ(kept.VolumeFiles().size(), 1u);
    EXPECT_EQ(ModeOf(kept.VolumeFiles()[0].path), 0600u);

    // A backup that fails leaves no empty volume behind.
    TTNLDBBackup failing;
    failing.ZipBackup = false;
    failing.UseDateTimeAsFilename = false;
    failing.Login.Database = m_out + QStringLiteral("/missing.fdb");
    failing.BackupFiles = QStringList{m_out + QStringLiteral("/never.fdb")};
    EXPECT_ANY_THROW(failing.Execute());
    // The volume's name was free before the run, so a file found here could only have been made by
    // the failed attempt. It would look like a backup in a folder listing.
    EXPECT_FALSE(QFileInfo::exists(m_out + QStringLiteral("/never.fbk")));

    // Scripts hold passwords: new ones and rewritten ones.
    const QString script = m_out + QStringLiteral("/saved.ebs");
    volumes.SaveToFile(script);
    EXPECT_EQ(ModeOf(script), 0600u);
    const QString older = m_out + QStringLiteral("/older.ebs");
    WriteWholeFile(older, "[Custom]\r\nKeep=me\r\n");
    // The mode is widened to 0644 on purpose. Rewriting a file in place would keep its old mode,
    // so the check below shows that saving narrows an existing script too.
    QFile::setPermissions(older, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                     | QFileDevice::ReadOther);
    volumes.SaveToFile(older);
    EXPECT_EQ(ModeOf(older), 0600u);
    // Saving over an existing script keeps the sections it does not know, even though the file's
    // permissions change.
    EXPECT_TRUE(ReadWholeFile(older).startsWith("[Custom]\r\nKeep=me\r\n"));
}

// The archive cannot be written: the fresh volumes are the only backup and stay beside where the archive was
// meant to go, where they can; the run fails without raising.
TEST_F(BackupRestoreTest, AnArchiveThatCannotBeWrittenKeepsTheVolumesAndFails)
{
    auto db = markedDatabase();
    // The two cases differ in whether the archive's folder can still take a file. If it can, the
    // volume is moved there and kept; if not, the volume is lost with the work folder and the
    // status has to say so.
    struct Case {
        const char* what;
        std::function<QString(const QString& out)> prepare; // returns the first backup entry
        // Does double duty: a text is the exact status line expected and means that the volume is
        // kept; an empty string means that any line beginning with "Error: " will do and that the
        // volume is gone.
        QString expectedError;
    };
    const std::vector<Case> cases = {
        {"the old archive cannot be replaced",
         [](const QString& out) {
             QDir().mkpath(out + QStringLiteral("/a/busy.fbkz/inside"));
             return out + QStringLiteral("/a/busy.fdb");
         },
         QStringLiteral("Zip File already exists.")},
        {"the archive's folder is a file",
         [](const QString& out) {
             // "plain" is a regular file used as if it were a folder, so no path below it can be
             // created, neither the archive's nor the kept volume's.
             QDir().mkpath(out + QStringLiteral("/b"));
             WriteWholeFile(out + QStringLiteral("/b/plain"), "x");
             return out + QStringLiteral("/b/plain/db.fdb");
         },
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TTNLDBBackup backup;
        StatusRecorder status;
        backup.OnStatus = status.handler();
        backup.UseDateTimeAsFilename = false;
        backup.TestBackup = true; // no test restore of a failed run
        backup.Login.Database = db->path();
        backup.BackupFiles = QStringList{c.prepare(m_out)};
        EXPECT_FALSE(backup.Execute());
        // A failed run must not name an archive, or a caller could take an old or half-made file
        // for tonight's backup. The volume list is still filled and tells where the data went.
        EXPECT_EQ(backup.ArchiveFileName(), QString());
        ASSERT_EQ(backup.VolumeFiles().size(), 1u);
        const QString kept = backup.VolumeFiles()[0].path;
        EXPECT_FALSE(status.lines.contains(QStringLiteral("Beginning test restore")));
        if (!c.expectedError.isEmpty()) {
            EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
            EXPECT_TRUE(status.lines.contains(c.expectedError));
            EXPECT_TRUE(status.lines.contains(QStringLiteral("TNL: Backup *FAILED*")));
            // The kept name joins the archive's base name and the volume's file name: "busy" and
            // "busy.fbk" give "busy-busy.fbk". It therefore stays beside the blocked archive
            // without using its name.
            EXPECT_EQ(kept, m_out + QStringLiteral("/a/busy-busy.fbk")) << "beside where the archive was meant to go";
        } else {
            EXPECT_TRUE(std::any_of(status.lines.begin(), status.lines.end(),
                                    [](const QString& l) { return l.startsWith(QStringLiteral("Error: ")); }));
            // Nowhere to keep it beside the archive: it goes with its work folder, as the status says, and
            // nothing is left in TMPDIR.
            EXPECT_FALSE(QFileInfo::exists(kept)) << kept.toStdString();
            EXPECT_TRUE(status.lines.contains(
                QStringLiteral("Backup files removed, there is no room to keep them: %1").arg(kept)));
            EXPECT_EQ(workFoldersLeft(), QStringList{});
            continue;
        }
        // The kept volume is a whole backup.
        const QString check = m_tmp.path() + QStringLiteral("/check-") + QString::number(&c - cases.data()) + ".fdb";
        gbakRestore({kept}, check);
        EXPECT_EQ(markerOf(check), QStringLiteral("marker-7f3a"));
    }
}

TEST_F(BackupRestoreTest, TestRestoreResultsAreMailedAsTheSMTPServerReceivesThem)
{
    SmtpSink sink;
    ASSERT_GT(sink.port(), 0);
    auto db = markedDatabase();

    struct Case {
        const char* what;
        bool zip;
        QString testRestoreName; // empty: a private folder
        bool restoreSucceeds;
    };
    // Zipped and plain backups each meet a test restore that works and one that cannot. Naming a
    // test database in a missing folder makes just the restore fail, so the backup itself is good
    // in all four rows.
    const std::vector<Case> cases = {
        {"zipped, test restore succeeds", true, QString(), true},
        {"volumes, test restore succeeds", false, QString(), true},
        {"zipped, test database in a folder that does not exist", true, QStringLiteral("/nonexistent-tnl-dir/test"),
         false},
        {"volumes, test database in a folder that does not exist", false, QStringLiteral("/nonexistent-tnl-dir/test"),
         false},
    };
    // Counts the mails expected so far and numbers the backup files: it is used for the name
    // before it is increased, so the first round writes mailed0 and later checks refer to it as
    // mails - 1.
    int mails = 0;
    for (const Case& c : cases) {
        const QDateTime before = QDateTime::currentDateTime();
        SCOPED_TRACE(c.what);
        TTNLDBBackup backup;
        StatusRecorder status;
        backup.OnStatus = status.handler();
        backup.Login.Database = db->path();
        backup.ZipBackup = c.zip;
        backup.BackupFiles = QStringList{m_out + QStringLiteral("/mailed%1.fdb").arg(mails)};
        backup.TestBackup = true;
        backup.TestRestoreFilename = c.testRestoreName;
        backup.SMTPSendEmailOnCompletion = true;
        backup.SMTPIncludeLog = true;
        backup.MailSettings()->SetFrom(QStringLiteral("backup@example.test"));
        backup.MailSettings()->SetRecipients(QStringLiteral("admin@example.test, dba@example.test"));
        backup.MailSettings()->SetSMTPServer(QStringLiteral("127.0.0.1"));
        backup.MailSettings()->SetSMTPPort(sink.port());

        EXPECT_EQ(backup.Execute(), c.restoreSucceeds) << "a failed test restore fails the run; the backup stays";
        ++mails;
        // The sink keeps all messages of the test, so the number waited for is the running total
        // and the newest message is the last one.
        const auto received = sink.waitFor(mails);
        ASSERT_EQ(received.size(), mails) << status.lines.join('\n').toStdString();
        const QByteArray& mail = received.last();
        const QString subject = MailHeader(mail, "Subject");
        EXPECT_TRUE(
            IsDateTimeBetween(subject.section(QStringLiteral(" on "), -1), before, QDateTime::currentDateTime()))
            << "the locale's form: " << subject.toStdString();
        const bool anyError = std::any_of(status.lines.begin(), status.lines.end(),
                                          [](const QString& l) { return l.startsWith(QStringLiteral("Error: ")); });
        // An "Error: " line has to appear exactly when the test restore fails. In the good rows
        // this also catches trouble in the clean-up, such as a test database that could not be
        // dropped.
        EXPECT_EQ(anyError, !c.restoreSucceeds) << status.lines.join('\n').toStdString();
        if (c.restoreSucceeds) {
            EXPECT_TRUE(subject.startsWith(QStringLiteral("Backup Succeeded, Test Restore Succeeded on ")))
                << subject.toStdString();
            // The two sentences stand on consecutive lines with mail line endings, so the reader
            // learns the outcome of backup and test restore separately. In the failing rows the
            // first sentence stays and the second gives the error.
            EXPECT_TRUE(mail.contains("Backup completed successfully.\r\nTest restore completed successfully.\r\n"));
            EXPECT_TRUE(status.lines.contains(QStringLiteral("Test restore completed successfully")));
        } else {
            EXPECT_TRUE(subject.startsWith(QStringLiteral("Backup Succeeded, Test Restore *FAILED* on ")))
                << subject.toStdString();
            EXPECT_TRUE(
                mail.contains("Backup completed successfully.\r\nTest restore failed with the error message: "));
            if (c.zip) {
                EXPECT_TRUE(QFileInfo::exists(backup.ArchiveFileName())) << "the archive stays";
                // VolumeFiles still names the volume by the path it had in the work folder, but
                // the file itself must be gone, because a good archive already contains it.
                EXPECT_TRUE(backup.VolumeFiles().size() == 1u && !QFileInfo::exists(backup.VolumeFiles()[0].path))
                    << "its volume went into the archive";
            } else {
                ASSERT_EQ(backup.VolumeFiles().size(), 1u);
                const QString volume = backup.VolumeFiles()[0].path;
                EXPECT_TRUE(volume.startsWith(m_out + QStringLiteral("/mailed%1-").arg(mails - 1)))
                    << volume.toStdString();
                EXPECT_GT(QFileInfo(volume).size(), 0) << "the volume stays";
            }
        }
        EXPECT_EQ(MailHeader(mail, "To"), QStringLiteral("admin@example.test, dba@example.test"));
        EXPECT_TRUE(mail.contains("Content-Disposition: attachment")) << "the log is attached";
        EXPECT_TRUE(status.lines.contains(QStringLiteral("Removing temporary files.")));
        EXPECT_TRUE(status.lines.contains(QStringLiteral("Email sent successfully.")));
        EXPECT_EQ(workFoldersLeft(), QStringList{}) << "work folder, unpacked files and test database are gone";
        if (!c.zip) {
            // A test restore removes the files it has unpacked itself. With plain volumes it reads
            // the user's own backup, which must not be treated as such temporary files.
            for (const auto& v : backup.VolumeFiles())
                EXPECT_TRUE(QFileInfo::exists(v.path)) << "the test restore leaves the backup's own volumes";
        }
    }

    // A failed backup mails the failure; an unreachable mail server is only reported.
    TTNLDBBackup failing;
    StatusRecorder status;
    failing.OnStatus = status.handler();
    failing.Login.Database = m_out + QStringLiteral("/missing.fdb");
    failing.BackupFiles = QStringList{m_out + QStringLiteral("/failing.fdb")};
    failing.SMTPSendEmailOnCompletion = true;
    failing.MailSettings()->SetFrom(QStringLiteral("backup@example.test"));
    failing.MailSettings()->SetRecipients(QStringLiteral("admin@example.test"));
    failing.MailSettings()->SetSMTPServer(QStringLiteral("127.0.0.1"));
    failing.MailSettings()->SetSMTPPort(sink.port());
    // The exception reaches the caller and the mail is sent nonetheless, so the mail has to go out
    // before the run gives up. The sink must then hold one message more than the four rounds
    // produced.
    EXPECT_ANY_THROW(failing.Execute());
    const auto received = sink.waitFor(mails + 1);
    ASSERT_EQ(received.size(), mails + 1);
    EXPECT_TRUE(MailHeader(received.last(), "Subject").startsWith(QStringLiteral("TNL: Backup *FAILED* on ")));
    EXPECT_TRUE(received.last().contains("TNL Backup failed with the error message: "));
}

// Three parts: volumes named directly restore and stay where they are, an empty entry between them
// is passed over, and a target that already exists is refused when replacing is switched off.
TEST_F(BackupRestoreTest, RestoreFromPlainVolumesAndItsFailure)
{
    auto db = markedDatabase(2000);
    TTNLDBBackup backup;
    backup.ZipBackup = false;
    backup.UseDateTimeAsFilename = false;
    backup.Login.Database = db->path();
    // Neither entry has an extension; the volumes are v1.fbk and v2.fbk all the same, and it is by
    // those names that the restore below has to ask for them.
    backup.BackupFiles = QStringList{m_out + QStringLiteral("/v1=200000"), m_out + QStringLiteral("/v2")};
    ASSERT_TRUE(backup.Execute());

    TTNLDBRestore restore;
    StatusRecorder status;
    restore.OnStatus = status.handler();
    restore.BackupFiles = QStringList{m_out + QStringLiteral("/v1.fbk"), QString(), m_out + QStringLiteral("/v2.fbk")};
    restore.RestoreFiles = QStringList{m_out + QStringLiteral("/plain.fdb")};
    // The argument is the path for the log. For the restore component it has no effect until
    // WriteLogFile is switched on, whereas the backup component writes its log unless told not to.
    restore.Execute(m_out + QStringLiteral("/unused.log"));
    EXPECT_EQ(restore.RestoredFiles(),
              (QStringList{m_out + QStringLiteral("/v1.fbk"), m_out + QStringLiteral("/v2.fbk")}))
        << "empty entries are skipped";
    EXPECT_TRUE(QFileInfo::exists(m_out + QStringLiteral("/v1.fbk"))) << "files named directly stay";
    EXPECT_FALSE(QFileInfo::exists(m_out + QStringLiteral("/unused.log"))) << "WriteLogFile is off by default";
    EXPECT_EQ(status.lines.last(), QStringLiteral("Complete."));
    EXPECT_EQ(markerOf(m_out + QStringLiteral("/plain.fdb")), QStringLiteral("marker-7f3a"));

    // The target exists and Replace is off: the service refuses; "Error: ..." then "Complete.", then it raises.
    TTNLDBRestore refused;
    StatusRecorder refusedStatus;
    refused.OnStatus = refusedStatus.handler();
    refused.WriteLogFile = true;
    // Replace is taken out of the options here, so an existing target is overwritten unless the
    // caller opts out. The first restore created plain.fdb, which now stands in the way.
    refused.RestoreOptions.remove(TRestoreOption::Replace);
    refused.BackupFiles = QStringList{m_out + QStringLiteral("/v1.fbk"), m_out + QStringLiteral("/v2.fbk")};
    refused.RestoreFiles = QStringList{m_out + QStringLiteral("/plain.fdb")};
    const QString log = m_out + QStringLiteral("/refused.log");
    EXPECT_ANY_THROW(refused.Execute(log));
    // Splitting at line feeds leaves the carriage return at the end of each line, which is why the
    // last one is compared with a final "\r".
    const QList<QByteArray> lines = SplitLines(ReadWholeFile(log));
    ASSERT_GE(lines.size(), 2);
    EXPECT_THAT(lines[lines.size() - 2].toStdString(), HasSubstr(": Error: "));
    EXPECT_TRUE(lines.last().endsWith(": Complete.\r"));
    // The refusal must come before anything is written to the target: the old database still opens
    // and still holds its row.
    EXPECT_EQ(markerOf(m_out + QStringLiteral("/plain.fdb")), QStringLiteral("marker-7f3a")) << "left as it was";
}

TEST_F(BackupRestoreTest, UnpackingKeepsBaseNamesInsideThePrivateFolder)
{
    const QString archive = m_out + QStringLiteral("/crafted.zip");
    // Builds an archive from a comma-separated list of item names, which therefore cannot contain
    // commas themselves. Python stores names such as "../x" as given, which an ordinary zip
    // program might not do. Each item's content repeats its name, so a file can be traced to its
    // item.
    const auto make = [&](const QString& names) {
        QFile::remove(archive);
        const auto r =
            RunProgram(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-c"),
                        QStringLiteral("import sys, zipfile\n"
                                       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                       "for n in sys.argv[2].split(','): z.writestr(n, 'content of ' + n)\n"),
                        archive, names});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    };

    make(QStringLiteral("../x,sub/dir/y.fbk"));
    const QString dest = m_out + QStringLiteral("/dest");
    QDir().mkpath(dest);
    TTNLDBRestore restore;
    QStringList files;
    // The last argument receives the full paths of the unpacked files in archive order. Of each
    // item name just the part after the last slash is used, so "../x" becomes dest/x and
    // "sub/dir/y.fbk" becomes dest/y.fbk without any subfolder.
    restore.DecompressFile(archive, dest, files);
    EXPECT_EQ(files, (QStringList{dest + QStringLiteral("/x"), dest + QStringLiteral("/y.fbk")}));
    EXPECT_EQ(ReadWholeFile(dest + QStringLiteral("/x")), QByteArray("content of ../x"));
    EXPECT_FALSE(QFileInfo::exists(m_out + QStringLiteral("/x"))) << "nothing outside the folder";

    // What remains after the last slash is "..", nothing, and twice the same "a". The first two
    // cannot be files, and the third would let one item overwrite another, so all three are
    // refused instead of being renamed or skipped.
    for (const char* bad : {"a/..", "folder/", "dup/a,other/a"}) {
        SCOPED_TRACE(bad);
        make(QLatin1String(bad));
        // A new empty folder for each name list. A file left by an earlier round could otherwise
        // collide with an item and cause the exception for the wrong reason.
        QTemporaryDir fresh(m_out + QStringLiteral("/freshXXXXXX"));
        EXPECT_THROW(restore.DecompressFile(archive, fresh.path(), files), ETarnelError);
    }

    // Through a restore: the refused archive is reported and its private folder removed.
    make(QStringLiteral("ok.fbk,bad/.."));
    restore.BackupFiles = QStringList{archive};
    restore.RestoreFiles = QStringList{m_out + QStringLiteral("/never.fdb")};
    StatusRecorder status;
    restore.OnStatus = status.handler();
    EXPECT_THROW(restore.Execute(QString()), ETarnelError);
    // The message quotes the item name as stored, "bad/..", and not the shortened base name, so it
    // can be matched with the archive's listing.
    EXPECT_TRUE(status.lines.contains(QStringLiteral("Error: Invalid archive item name (bad/..)")));
    EXPECT_EQ(status.lines.last(), QStringLiteral("Complete."));
    EXPECT_EQ(workFoldersLeft(), QStringList{});
}

// Opening a FIFO normally waits until some process opens its other end, which may never happen. A
// run that meets one under an archive's or a log's name must report it or carry on, but not wait.
TEST_F(BackupRestoreTest, AFifoNamedAsArchiveOrLogNeverHoldsUpTheRun)
{
    const QString dest = m_out + QStringLiteral("/fifo-dest");
    QDir().mkpath(dest);
    // The expected text contains the path three times. QString::arg replaces all occurrences of %1
    // at once, so a single argument fills them.
    const auto refused = [](const QString& path) {
        return QStringLiteral("Cannot open the archive %1: Cannot open file \"%1\". \"%1\" is not a regular file.")
            .arg(path);
    };
    const struct {
        const char* what;
        std::function<void(const QString& fifo)> read;
        bool namesTheFifo; // the error says what is wrong; otherwise the run just goes on without it
    } kCases[] = {
        {"the archive an item is read from", [](const QString& fifo) { TArchiveItemReader reader(fifo); }, true},
        {"the archive a restore unpacks",
         [&](const QString& fifo) {
             TTNLDBRestore restore;
             QStringList files;
             restore.DecompressFile(fifo, dest, files);
         },
         true},
        {"the log of a restore",
         [&](const QString& fifo) {
             TTNLDBRestore restore;
             restore.WriteLogFile = true;
             // The restore needs a backup entry to get going at all. This one does not exist, so
             // no database is made and the case can end quickly after the log has been tried.
             restore.BackupFiles = QStringList{m_out + QStringLiteral("/missing.fbk")};
             restore.RestoreFiles = QStringList{m_out + QStringLiteral("/never.fdb")};
             try {
                 restore.Execute(fifo);
             } catch (const std::exception&) {
                 // The missing backup fails the restore; only the log's FIFO matters here.
             }
         },
         false},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const QString fifo = m_out + QStringLiteral("/fifo%1.fbkz").arg(n++);
        // Each round has its own FIFO name. The archive cases must produce the refusal text; the
        // log case swallows the restore's own error and so must come back with "no error".
        const QString error = ErrorOfReadingFifo(fifo, [&] { c.read(fifo); });
        EXPECT_EQ(error, c.namesTheFifo ? refused(fifo) : QStringLiteral("no error"));
    }
}

// Pins the script format byte for byte, then reads it back into a second component, saves it
// again, and finally loads a sparse script to show which keys have defaults and which keep what
// was set before.
TEST_F(BackupRestoreTest, BackupScriptRoundTripKeepsLayoutValuesAndOtherSections)
{
    const QString file = m_out + QStringLiteral("/nightly.ebs");
    WriteWholeFile(file, "[Custom]\r\nKeep=me\r\n");
    TTNLDBBackup backup;
    backup.Login.Database = QStringLiteral("/data/ipam.fdb");
    backup.Login.Server = QStringLiteral("dbhost");
    backup.Login.Port = 3051;
    backup.Login.Username = QStringLiteral("SYSDBA");
    // The accented letter is there on purpose: it is one byte in Latin-1 and two in UTF-8, so the
    // length check below can tell the two encodings apart.
    backup.Login.Password = QStringLiteral("s3cr\u00e9t");
    backup.ZipBackup = false;
    backup.TestBackup = true;
    backup.TestRestoreFilename = QStringLiteral("/tmp/check");
    backup.BackupOptions.add(TBackupOption::IgnoreLimbo).add(TBackupOption::OldMetadataDesc);
    backup.BackupFiles = QStringList{QStringLiteral("/backups/ipam.fdb=2048000"), QStringLiteral("/backups/ipam2.fdb")};
    backup.SMTPSendEmailOnCompletion = true;
    backup.MailSettings()->SetFrom(QStringLiteral("a@b.test"));
    backup.MailSettings()->SetRecipients(QStringLiteral("c@d.test,e@f.test"));
    backup.MailSettings()->SetSMTPServer(QStringLiteral("mail.test"));
    backup.MailSettings()->SetSMTPUser(QStringLiteral("mailer"));
    backup.MailSettings()->SetSMTPPassword(QString());
    backup.MailSettings()->SetSMTPPort(587);
    backup.SaveToFile(file);

    // The expected file is built with this separately encrypted text, so the comparison also
    // requires the same password to give the same text each time. The password has six characters;
    // encoded as UTF-8 it would come out as seven bytes.
    const QString pwd = EncryptScriptPassword(QStringLiteral("s3cr\u00e9t"));
    EXPECT_EQ(QByteArray::fromBase64(pwd.toLatin1()).size(), QStringLiteral("s3cr\u00e9t").size())
        << "the cipher text is as long as the plain bytes, one a character as the Windows programs read them";
    // New sections come after a blank line, as the profile API writes them.
    const QByteArray expected =
        "[Custom]\r\nKeep=me\r\n\r\n"
        "[Settings]\r\nDatabasename=/data/ipam.fdb\r\nServername=dbhost\r\nPort=3051\r\n"
        "Username=SYSDBA\r\nPassword="
        + pwd.toLatin1()
        + "\r\nZipBackup=0\r\n"
          "UseDateTimeAsFilename=1\r\nTestBackup=1\r\nTestRestoreFilename=/tmp/check\r\n\r\n"
          "[Options]\r\nIgnoreChecksums=0\r\nIgnoreLimbo=1\r\nMetadataOnly=0\r\n"
          "NoGarbageCollection=0\r\nOldMetaDataDesc=1\r\nNonTransportable=0\r\nConvertExtTables=0\r\n\r\n"
          "[BackupFiles]\r\n0=/backups/ipam.fdb=2048000\r\n1=/backups/ipam2.fdb\r\nCount=2\r\n\r\n"
          "[SMTP]\r\nSendEmailOnCompletion=1\r\nIncludeLog=0\r\nFrom=a@b.test\r\n"
          "Recipients=c@d.test,e@f.test\r\nServer=mail.test\r\nUser=mailer\r\nPassword=\r\nPort=587\r\n";
    // Both sides are turned into std::string so that a mismatch is printed as readable text. File
    // entries contain a second "=", as in "0=/backups/ipam.fdb=2048000": the key ends at the first
    // one and the rest is the value.
    EXPECT_EQ(ReadWholeFile(file).toStdString(), expected.toStdString());

    TTNLDBBackup reread;
    reread.LoadFromFile(file);
    EXPECT_EQ(reread.Login.Database, backup.Login.Database);
    EXPECT_EQ(reread.Login.Server, backup.Login.Server);
    EXPECT_EQ(reread.Login.Port, 3051);
    EXPECT_EQ(reread.Login.Password, QStringLiteral("s3cr\u00e9t"));
    EXPECT_FALSE(reread.ZipBackup);
    EXPECT_TRUE(reread.TestBackup);
    EXPECT_EQ(reread.BackupOptions, backup.BackupOptions);
    EXPECT_EQ(reread.BackupFiles, backup.BackupFiles);
    EXPECT_EQ(reread.MailSettings()->SMTPPassword(), QString()) << "an empty password stays empty";
    EXPECT_EQ(reread.MailSettings()->SMTPPort(), 587);
    EXPECT_EQ(reread.MailSettings()->Recipients(), backup.MailSettings()->Recipients());

    // Saving again keeps every value and the unknown section; the erased file list is written anew at the end.
    reread.SaveToFile(file);
    const QByteArray again = ReadWholeFile(file);
    EXPECT_TRUE(again.startsWith("[Custom]\r\nKeep=me\r\n\r\n[Settings]\r\nDatabasename=/data/ipam.fdb\r\n"));
    EXPECT_TRUE(again.endsWith("[BackupFiles]\r\n0=/backups/ipam.fdb=2048000\r\n1=/backups/ipam2.fdb\r\nCount=2\r\n"));
    EXPECT_EQ(again.size(), expected.size());

    // Missing keys: the reader's defaults; the SMTP keys and TestBackup keep the current values.
    const QString sparse = m_out + QStringLiteral("/sparse.ebs");
    WriteWholeFile(sparse, "[Settings]\r\nDatabasename=db.fdb\r\n[BackupFiles]\r\nCount=2\r\n1=b.fdb\r\n");
    TTNLDBBackup defaults;
    // The values set before loading are the opposite of, or different from, the defaults.
    // ZipBackup has to turn true again since its key is missing, whereas TestBackup and the mail
    // port have to stay as set here.
    defaults.ZipBackup = false;
    defaults.TestBackup = true;
    defaults.MailSettings()->SetSMTPPort(2525);
    defaults.LoadFromFile(sparse);
    // No server is named in the sparse script, and a missing port still yields 3050, Firebird's
    // usual port.
    EXPECT_EQ(defaults.Login.Port, 3050);
    EXPECT_TRUE(defaults.ZipBackup);
    EXPECT_TRUE(defaults.UseDateTimeAsFilename);
    EXPECT_TRUE(defaults.TestBackup);
    EXPECT_EQ(defaults.Login.Password, QString());
    EXPECT_EQ(defaults.MailSettings()->SMTPPort(), 2525);
    EXPECT_EQ(defaults.BackupFiles, (QStringList{QString(), QStringLiteral("b.fdb")}))
        << "a missing key is an empty entry";

    try {
        defaults.LoadFromFile(m_out + QStringLiteral("/none.ebs"));
        FAIL();
    } catch (const ETarnelError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("File not found (%1)").arg(m_out + QStringLiteral("/none.ebs")));
    }
}

// Calls DoStatus directly, without a run, so the log holds the two status lines and no heading.
// The restore component stands in here for what both tests and hosts see through OnStatus.
TEST(BackupStatus, TheFirstGbakPrefixGoesAndEveryStatusIsLoggedWithItsTime)
{
    QTemporaryDir dir;
    TTNLDBRestore component;
    component.WriteLogFile = true;
    component.LogFileName = dir.filePath(QStringLiteral("s.log"));
    QStringList seen;
    component.OnStatus = [&](QObject* sender, const QString& text) {
        EXPECT_EQ(sender, &component);
        seen << text;
    };
    // The prefix is recognised in capitals too and is removed once, at the start: the second
    // "gbak:" belongs to the message. The next call shows that the blank is part of the prefix, as
    // "gbak:no blank" is passed on unchanged.
    component.DoStatus(QStringLiteral("GBAK: writing gbak: twice"));
    component.DoStatus(QStringLiteral("gbak:no blank"));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("writing gbak: twice"), QStringLiteral("gbak:no blank")}));
    const QList<QByteArray> lines = SplitLines(ReadWholeFile(component.LogFileName));
    ASSERT_EQ(lines.size(), 2);
    // The time is written as hours, minutes, seconds and milliseconds, all parted by colons, for
    // example 09:05:07:042. Fixed widths keep the messages aligned in the log.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d{3}: writing gbak: twice\r$"))
                    .match(QString::fromUtf8(lines[0]))
                    .hasMatch())
        << lines[0].toStdString();

    component.WriteLogFile = false;
    component.DoStatus(QStringLiteral("not logged"));
    // Switching the log off stops the writing at once, but the handler is still called: the log
    // and OnStatus do not depend on each other.
    EXPECT_EQ(SplitLines(ReadWholeFile(component.LogFileName)).size(), 2);
    EXPECT_EQ(seen.last(), QStringLiteral("not logged"));
}

TEST(BackupSettings, AssignFromSessionCopiesTheStoredLogin)
{
    TTarnelDB session;
    session.Login.Username = QStringLiteral("ADMIN");
    session.SetPassword(QStringLiteral("pw"));
    session.SetDatabasename(QStringLiteral("/data/ipam.fdb"));
    session.Login.Server = QStringLiteral("dbhost");
    session.Login.Port = 3055;
    TTNLDBBackup backup;
    // A null session is allowed and changes nothing; the server name is still empty after it. The
    // fields are then checked one by one, so a field left out of the copying shows up by itself.
    backup.AssignFromSession(nullptr);
    EXPECT_EQ(backup.Login.Server, QString());
    backup.AssignFromSession(&session);
    EXPECT_EQ(backup.Login.Username, QStringLiteral("ADMIN"));
    EXPECT_EQ(backup.Login.Password, QStringLiteral("pw"));
    EXPECT_EQ(backup.Login.Database, QStringLiteral("/data/ipam.fdb"));
    EXPECT_EQ(backup.Login.Server, QStringLiteral("dbhost"));
    EXPECT_EQ(backup.Login.Port, 3055);
}

// An entry is cut at its first "=". The left part is always the path, and the right part counts as
// a size just when all of it is an integer within 32 signed bits: "d=5=6" leaves "5=6", which is
// no number. "=5000" parses to an empty path here; refusing it is left to Execute.
TEST(BackupFileEntries, SizesAreParsedWithoutTouchingTheList)
{
    const struct {
        const char* entry;
        const char* path;
        std::optional<int64_t> size;
    } kCases[] = {
        {"a.fdb=100", "a.fdb", 100},
        {"b.fdb=x", "b.fdb", std::nullopt}, // not an integer: no size
        {"c.fdb", "c.fdb", std::nullopt},
        {"d=5=6", "d", std::nullopt},
        {"e.fdb=2147483647", "e.fdb", 2147483647},
        // Beyond 32 bits: no size, rather than a size cut to its low bits (4295567296 would be 600,000).
        {"f.fdb=4295567296", "f.fdb", std::nullopt},
        {"g.fdb=2147483648", "g.fdb", std::nullopt},
        {"=5000", "", 5000},
    };
    QStringList list;
    for (const auto& c : kCases)
        list << QLatin1String(c.entry);
    // A copy is kept because the function gets the very list a component would save later, sizes
    // included.
    const QStringList before = list;
    const auto entries = ParseFileSizes(list);
    EXPECT_EQ(list, before);
    ASSERT_EQ(entries.size(), std::size(kCases));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, QLatin1String(kCases[i].path)) << kCases[i].entry;
        EXPECT_EQ(entries[i].size, kCases[i].size) << kCases[i].entry;
    }
}

// The first user of a name keeps it and later ones get -2, -3 and so on before the extension.
// Names that were handed out count as taken too: in the fourth row the second db.fbk takes
// db-2.fbk, so the real db-2.fbk has to become db-2-2.fbk.
TEST(BackupFileEntries, DistinctFileNames)
{
    const struct {
        QStringList names;
        QStringList distinct;
    } kCases[] = {
        {{"db.fbk", "other.fbk"}, {"db.fbk", "other.fbk"}},
        {{"db.fbk", "db.fbk", "db.fbk"}, {"db.fbk", "db-2.fbk", "db-3.fbk"}},
        {{"db.fbk", "db-2.fbk", "db.fbk"}, {"db.fbk", "db-2.fbk", "db-3.fbk"}}, // a taken number is skipped
        {{"db.fbk", "db.fbk", "db-2.fbk"}, {"db.fbk", "db-2.fbk", "db-2-2.fbk"}},
        {{"DB.fbk", "db.fbk"}, {"DB.fbk", "db.fbk"}}, // file names differ in case here
        {{}, {}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(DistinctFileNames(c.names), c.distinct) << c.names.join(',').toStdString();

    // Thousands of entries with one name, as a script with a large Count can hold.
    QStringList same(20000, QStringLiteral("db.fbk"));
    const QStringList distinct = DistinctFileNames(same);
    ASSERT_EQ(distinct.size(), same.size());
    EXPECT_EQ(distinct.last(), QStringLiteral("db-20000.fbk"));
    // A set drops duplicates, so equal sizes prove that no two of the names are the same.
    EXPECT_EQ(QSet<QString>(distinct.begin(), distinct.end()).size(), distinct.size());
}

TEST_F(BackupRestoreTest, VolumesTheLocalServerWritesAreSharedWithTheDatabasesGroupOnly)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    // As root the tests and the server have different accounts, which is the situation examined
    // here: the files belong to one and are written by the other.
    if (getuid() != 0)
        GTEST_SKIP() << "the server runs as its own user only when the tests run as root";
    auto db = FbTestDatabase::createOnServer(server);
    db->exec({QStringLiteral("create table MARKER (ID integer, NOTE varchar(40))")});
    db->exec({QStringLiteral("insert into MARKER values (1, 'marker-7f3a')")});
    struct stat dbStat {};
    // The database file's group is read from disk, so the test needs a server on this machine.
    // That group is the one the volume is expected to be opened to.
    ASSERT_EQ(stat(QFile::encodeName(db->path()).constData(), &dbStat), 0);

    ScopedUmask noMask(0);
    // The folder is ours and closed to the server's user, as a user's backup folder is: the server writes
    // only into the volumes made for it.
    TTNLDBBackup backup;
    StatusRecorder status;
    backup.OnStatus = status.handler();
    backup.Login.Server = server.host;
    backup.Login.Port = server.port;
    backup.Login.Username = QStringLiteral("SYSDBA");
    backup.Login.Password = server.password;
    backup.Login.Database = db->path();
    backup.ZipBackup = false;
    backup.UseDateTimeAsFilename = false;
    backup.BackupFiles = QStringList{m_out + QStringLiteral("/served.fdb")};
    ASSERT_TRUE(backup.Execute()) << status.lines.join('\n').toStdString();
    const QString volume = m_out + QStringLiteral("/served.fbk");
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(volume).constData(), &st), 0);
    // Owner and group may read and write, others nothing. The umask of 0 above would let wider
    // permissions show. The owner stays the user running the backup, so that user can still move
    // or delete the volume.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, dbStat.st_gid);
    EXPECT_EQ(st.st_uid, getuid());
    // gbak runs here as the test's own user, so the volume written by the server is shown to be
    // usable by the one who asked for it.
    gbakRestore({volume}, m_out + QStringLiteral("/served-check.fdb"));
    EXPECT_EQ(markerOf(m_out + QStringLiteral("/served-check.fdb")), QStringLiteral("marker-7f3a"));
}

// The whole default path with a server in between: the services manager writes the volume and
// restores it for the test, while the archive is made and read on this side.
TEST_F(BackupRestoreTest, BackupAndTestRestoreOnTheServerOverTCP)
{
    TARNEL_REQUIRE_FB_SERVER(server);
    auto db = FbTestDatabase::createOnServer(server);
    db->exec({QStringLiteral("create table MARKER (ID integer, NOTE varchar(40))")});
    db->exec({QStringLiteral("insert into MARKER values (1, 'marker-7f3a')")});

    TTNLDBBackup backup;
    StatusRecorder status;
    backup.OnStatus = status.handler();
    backup.Login.Server = server.host;
    backup.Login.Port = server.port;
    backup.Login.Username = QStringLiteral("SYSDBA");
    backup.Login.Password = server.password;
    backup.Login.Database = db->path();
    backup.BackupFiles = QStringList{m_out + QStringLiteral("/remote.fdb")};
    backup.UseDateTimeAsFilename = false;
    backup.TestBackup = true;
    ASSERT_TRUE(backup.Execute()) << status.lines.join('\n').toStdString();
    EXPECT_TRUE(status.lines.contains(QStringLiteral("Test restore completed successfully")))
        << status.lines.join('\n').toStdString();
    // The test database belongs to the server's account, so dropping it goes through the server. A
    // failed drop would not necessarily fail the run, which is why the status lines are searched
    // for errors.
    for (const QString& line : status.lines)
        EXPECT_FALSE(line.startsWith(QStringLiteral("Error: ")))
            << "the drop through the server failed: " << line.toStdString();
    EXPECT_EQ(workFoldersLeft(), QStringList{});
    expectUnzipTestPasses(backup.ArchiveFileName());
    const QString unpacked = m_tmp.path() + QStringLiteral("/check");
    unzipInto(backup.ArchiveFileName(), unpacked);
    gbakRestore({unpacked + QStringLiteral("/remote.fbk")}, unpacked + QStringLiteral("/restored.fdb"));
    EXPECT_EQ(markerOf(unpacked + QStringLiteral("/restored.fdb")), QStringLiteral("marker-7f3a"));
}

TEST_F(BackupRestoreTest, AnArchiveOfOneVolumeIsRestoredWithoutBeingUnpacked)
{
    // Random filler keeps the archive large. With repeated letters it might shrink below the size
    // of the small file system, and unpacking could then succeed unnoticed.
    auto db = markedDatabase(2000, true);
    TTNLDBBackup backup;
    backup.UseDateTimeAsFilename = false;
    backup.Login.Database = db->path();
    backup.BackupFiles = QStringList{m_out + QStringLiteral("/streamed.fdb")};
    ASSERT_TRUE(backup.Execute());
    ASSERT_GT(QFileInfo(backup.ArchiveFileName()).size(), 64 * 1024);

    // The temporary folder cannot hold the volume: the server reads it from the archive as it is inflated.
    TARNEL_REQUIRE_SMALL_FS(small, 64 * 1024);
    // Changed after the backup, which needed room for its work, so the limit applies to the
    // restores alone. TearDown brings the original value back whatever is set here.
    qputenv("TMPDIR", QFile::encodeName(small.path()));
    TTNLDBRestore restore;
    StatusRecorder status;
    restore.OnStatus = status.handler();
    std::vector<int> progress;
    // Stores the progress in percent, 50 of 200 as 25, and a call with a maximum of 0 as -1. That
    // value marks the reset, so it can be told from a real 0 percent.
    restore.OnProgress = [&](QObject*, int done, int max) { progress.push_back(max > 0 ? done * 100 / max : -1); };
    restore.BackupFiles = QStringList{backup.ArchiveFileName()};
    restore.RestoreFiles = QStringList{m_out + QStringLiteral("/from-archive.fdb")};
    restore.Execute(QString());
    // An archive of two volumes fills this list with unpacked paths; here it has to stay empty,
    // which together with the untouched small file system shows that the item was passed on as a
    // stream.
    EXPECT_EQ(restore.RestoredFiles(), QStringList{}) << "nothing was unpacked";
    EXPECT_TRUE(status.lines.contains(QStringLiteral("Decompressing")));
    EXPECT_EQ(status.lines.last(), QStringLiteral("Complete."));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), -1) << "the progress is reset at the end";
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), 100) != progress.end());
    EXPECT_EQ(small.entries(), QStringList{});
    EXPECT_EQ(markerOf(m_out + QStringLiteral("/from-archive.fdb")), QStringLiteral("marker-7f3a"));

    // A damaged item fails the restore with the reader's error, whatever the server made of it.
    QByteArray damaged = ReadWholeFile(backup.ArchiveFileName());
    // The single item takes up nearly the whole file, so the middle byte lies in its compressed
    // data. XOR with a value other than zero is certain to change it.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    WriteWholeFile(m_out + QStringLiteral("/damaged.fbkz"), damaged);
    TTNLDBRestore broken;
    StatusRecorder brokenStatus;
    broken.OnStatus = brokenStatus.handler();
    broken.BackupFiles = QStringList{m_out + QStringLiteral("/damaged.fbkz")};
    broken.RestoreFiles = QStringList{m_out + QStringLiteral("/never.fdb")};
    EXPECT_ANY_THROW(broken.Execute(QString()));
    ASSERT_GE(brokenStatus.lines.size(), 2);
    EXPECT_TRUE(brokenStatus.lines[brokenStatus.lines.size() - 2].startsWith(QStringLiteral("Error: ")));
    EXPECT_EQ(small.entries(), QStringList{});
}

namespace {

// Builds the number from the highest byte down, so the bytes 50 4b 05 06 give 0x06054b50. The cast
// to an unsigned byte prevents values from 0x80 on being extended with ones. Four bytes must exist
// from the given offset; nothing checks that.
uint32_t Le32(const QByteArray& b, qsizetype at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The counterpart of Le32: the lowest byte goes first. It overwrites four bytes in place and never
// changes the length, so all other offsets in the archive stay valid.
void PutLe32(QByteArray& b, qsizetype at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Where the fields of an archive's first item lie: its local header opens the file, its central entry opens
// the central directory (no zip64, no archive comment).
struct FirstItem {
    explicit FirstItem(const QByteArray& b)
    {
        // The end record is 22 bytes long when no comment follows it, so it can be found from the
        // end of the file. The signature check fails the test if that assumption does not hold.
        const qsizetype end = b.size() - 22;
        EXPECT_EQ(Le32(b, end), 0x06054b50u) << "end of central directory";
        // Offset 16 of the end record holds the position of the central directory, whose first
        // entry belongs to the first item.
        central = static_cast<qsizetype>(Le32(b, end + 16));
        EXPECT_EQ(Le32(b, central), 0x02014b50u) << "central entry";
        const uint16_t nameLength = static_cast<uint8_t>(b[26]) | static_cast<uint8_t>(b[27]) << 8;
        const uint16_t extraLength = static_cast<uint8_t>(b[28]) | static_cast<uint8_t>(b[29]) << 8;
        // The compressed data begins after 30 fixed bytes, the name and the extra field. A
        // 13-letter name, no extra field and 1000 compressed bytes give 1043, the offset just past
        // the data. This relies on the local header holding the real compressed size.
        dataEnd = 30 + nameLength + extraLength + static_cast<qsizetype>(Le32(b, 18));
    }
    // Offsets of CRC-32, compressed and uncompressed size in the local header and the central entry.
    static constexpr qsizetype kLocalCrc = 14, kLocalCompressed = 18, kLocalSize = 22;
    // The central entry has one more two-byte field ahead of these three than the local header
    // has, so each offset is two larger: the CRC is at 16 instead of 14.
    qsizetype centralCrc() const { return central + 16; }
    qsizetype centralCompressed() const { return central + 20; }
    qsizetype centralSize() const { return central + 24; }
    qsizetype central = 0;
    qsizetype dataEnd = 0;
};

} // namespace

// The test restore reads every item to its end and holds its CRC-32 and sizes against both headers: an
// archive damaged after it was written and before it is tested fails the test restore and the run, through
// the embedded engine and the server, whether its one volume is streamed or its two are unpacked first.
TEST_F(BackupRestoreTest, AnArchiveDamagedBeforeItsTestRestoreFailsTheRun)
{
    // Random filler makes the volume large enough to split at 200,000 bytes and leaves plenty of
    // compressed data before the byte that one of the cases damages.
    const BothEngines engines = bothEngines(2000, true);
    struct Damage {
        const char* what;
        std::function<void(QByteArray&, const FirstItem&)> apply;
        bool unzipSeesIt; // unzip -t reads the local header and the data, not the central entry's CRC and sizes
        bool serverMaySeeIt = false; // damaged data the server reads fails its restore before the reader's check
    };
    const auto flipCrcBit = [](QByteArray& b, qsizetype at) { b[at] = static_cast<char>(b[at] ^ 0x04); };
    // The negative delta works because unsigned arithmetic wraps: adding -1 to 1000 gives 999.
    const auto add = [](QByteArray& b, qsizetype at, int delta) { PutLe32(b, at, Le32(b, at) + delta); };
    const Damage kDamages[] = {
        {"one bit of the stored CRC, in both headers",
         [&](QByteArray& b, const FirstItem& f) {
             flipCrcBit(b, FirstItem::kLocalCrc);
             flipCrcBit(b, f.centralCrc());
         },
         true},
        {"one bit of the CRC in the local header", [&](QByteArray& b, const FirstItem&) { flipCrcBit(b, FirstItem::kLocalCrc); },
         true},
        {"one bit of the CRC in the central directory",
         [&](QByteArray& b, const FirstItem& f) { flipCrcBit(b, f.centralCrc()); }, false},
        {"one byte 64 bytes before the end of the compressed data",
         [](QByteArray& b, const FirstItem& f) { b[f.dataEnd - 64] = static_cast<char>(b[f.dataEnd - 64] ^ 0x5A); },
         true, true},
        {"the size one larger in both headers",
         [&](QByteArray& b, const FirstItem& f) {
             add(b, FirstItem::kLocalSize, 1);
             add(b, f.centralSize(), 1);
         },
         false},
        {"the size one smaller in the local header", [&](QByteArray& b, const FirstItem&) { add(b, FirstItem::kLocalSize, -1); },
         false},
        {"the compressed size one smaller in both headers",
         [&](QByteArray& b, const FirstItem& f) {
             add(b, FirstItem::kLocalCompressed, -1);
             add(b, f.centralCompressed(), -1);
         },
         false}, // unzip misses it where the stream's last byte holds no more than padding
    };
    int n = 0;
    for (const bool onServer : {false, true}) {
        if (onServer && !engines.server)
            continue;
        for (const int volumes : {1, 2}) {
            for (const Damage& d : kDamages) {
                SCOPED_TRACE(std::string(onServer ? "server, " : "embedded, ") + std::to_string(volumes)
                             + " volume(s), " + d.what);
                TTNLDBBackup backup;
                StatusRecorder status;
                QString damaged;
                // Status handlers are called from within Execute, which waits for them. That makes
                // this line the exact moment to alter the file: the archive is complete and its
                // name is known, but the test has not opened it.
                backup.OnStatus = [&](QObject*, const QString& text) {
                    status.lines << text;
                    // Written and not yet tested.
                    if (text != QLatin1String("Beginning test restore"))
                        return;
                    damaged = backup.ArchiveFileName();
                    QByteArray bytes = ReadWholeFile(damaged);
                    // The positions are worked out from the intact bytes before the damage is
                    // applied. With two volumes it is the first item that gets damaged.
                    d.apply(bytes, FirstItem(bytes));
                    WriteWholeFile(damaged, bytes);
                };
                engines.use(backup, onServer);
                // A new base name for each combination, so no round can find an archive or log of
                // another. Seven damages with one and two volumes make 14 rounds per engine.
                const QString base = m_out + QStringLiteral("/damaged%1").arg(n++);
                backup.BackupFiles = QStringList{base + QStringLiteral("a.fdb")};
                if (volumes == 2)
                    backup.BackupFiles = QStringList{base + QStringLiteral("a.fdb=200000"), base + QStringLiteral("b.fdb")};
                backup.UseDateTimeAsFilename = false;
                backup.TestBackup = true;

                EXPECT_FALSE(backup.Execute()) << status.lines.join('\n').toStdString();
                // Without this check a run that failed earlier, before any archive was tested,
                // would satisfy the expectation above for the wrong reason.
                ASSERT_FALSE(damaged.isEmpty()) << "no test restore began";
                EXPECT_FALSE(status.lines.contains(QStringLiteral("Test restore completed successfully")))
                    << status.lines.join('\n').toStdString();
                EXPECT_TRUE(backup.ErrorMessage().startsWith(QStringLiteral("Test restore failed with the error message: ")))
                    << backup.ErrorMessage().toStdString();
                if (!d.serverMaySeeIt) {
                    // Where the damage lies only in the headers' figures, the server gets sound
                    // data and may well restore it. The failure then has to come from the reader's
                    // own comparison, which this wording identifies.
                    EXPECT_THAT(backup.ErrorMessage().toStdString(), HasSubstr(": Damaged archive "));
                    EXPECT_FALSE(
                        status.lines.filter(QRegularExpression(QStringLiteral("^Error: Damaged archive "))).isEmpty())
                        << status.lines.join('\n').toStdString();
                }
                EXPECT_TRUE(QFileInfo::exists(damaged)) << "the backup stays";
                EXPECT_EQ(workFoldersLeft(), QStringList{}) << "test database and unpacked files are gone";
                // Confirms that the damage is real by an outside judgement. For the other cases
                // unzip's verdict is left open and not checked.
                if (d.unzipSeesIt) {
                    const auto r = RunProgram(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-t"), damaged});
                    EXPECT_NE(r.exitCode, 0) << r.out.toStdString();
                }
            }
        }
    }
}

// Each step of a run on a file system that fills up fails as it did, and leaves only what it must.
TEST_F(BackupRestoreTest, AFullDiskFailsTheStepItHitsAndLeavesNoPartialFile)
{
    // The flags choose which of the outputs lands on the small disk: the archive, the plain volume
    // or the test database. Everything else has room, so the failure can be pinned to one step.
    struct Case {
        const char* what;
        bool onServer;
        bool zip;
        bool volumesOnSmallDisk;     // else the archive goes there
        bool testDatabaseOnSmallDisk;
    };
    const Case kCases[] = {
        {"archive, embedded", false, true, false, false},
        {"archive, server", true, true, false, false},
        {"volume, embedded", false, false, true, false},
        {"volume, server", true, false, true, false},
        {"test database, embedded", false, true, false, true},
    };
    // The 2000 random rows need over 350,000 bytes even when compressed, against 128 KiB of space.
    // Volume, archive and restored database are therefore all too large, while a short log still
    // fits.
    const BothEngines engines = bothEngines(2000, true);
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.onServer && !engines.server)
            continue;
        // Created anew in each round, so the listings below show what this one run left behind.
        TARNEL_REQUIRE_SMALL_FS(small, 128 * 1024);
        // The backup's folder is the small disk in all cases but the one about the test database.
        // That one keeps its backup in m_out and sends just the test database to the small disk.
        const QString folder = c.volumesOnSmallDisk || !c.testDatabaseOnSmallDisk ? small.path()
                                                                                    : m_out + QStringLiteral("/%1").arg(n);
        ++n;
        QDir().mkpath(folder);
        // An older archive of the same name must survive a new one that does not fit.
        const QString older = folder + QStringLiteral("/db.fbkz");
        if (c.zip && !c.testDatabaseOnSmallDisk)
            WriteWholeFile(older, "the archive of an earlier night");

        TTNLDBBackup backup;
        StatusRecorder status;
        backup.OnStatus = status.handler();
        backup.ZipBackup = c.zip;
        backup.UseDateTimeAsFilename = false;
        backup.TestBackup = c.testDatabaseOnSmallDisk;
        if (c.testDatabaseOnSmallDisk)
            backup.TestRestoreFilename = small.filePath(QStringLiteral("test"));
        engines.use(backup, c.onServer);
        backup.BackupFiles = QStringList{folder + QStringLiteral("/db.fdb")};
        const auto anyError = [&] {
            return std::any_of(status.lines.begin(), status.lines.end(),
                               [](const QString& l) { return l.startsWith(QStringLiteral("Error: ")); });
        };

        if (c.testDatabaseOnSmallDisk) {
            // The backup stands; the test restore fails (and so the run) and what it wrote is gone.
            EXPECT_FALSE(backup.Execute());
            EXPECT_TRUE(anyError()) << status.lines.join('\n').toStdString();
            EXPECT_FALSE(status.lines.contains(QStringLiteral("Test restore completed successfully")));
            // The partly written test database must be deleted after the failure; otherwise the
            // disk would stay full. The archive is elsewhere and is then verified as whole.
            EXPECT_EQ(small.entries().join(' ').toStdString(), "");
            expectUnzipTestPasses(backup.ArchiveFileName());
        } else if (c.zip) {
            // The archive does not fit: the run fails without raising, the volume is kept and restores.
            EXPECT_FALSE(backup.Execute());
            // The error names the final archive and the system's reason, not some intermediate
            // file, so the reader knows which path has run out of space.
            const QString expected =
                QStringLiteral("Error: Cannot write file \"%1\". No space left on device").arg(older);
            EXPECT_TRUE(status.lines.contains(expected)) << status.lines.join('\n').toStdString();
            // The old archive still has its exact bytes, so the new one cannot have been written
            // over it directly. The listing after this shows that no partial new file remains
            // beside it either.
            EXPECT_EQ(ReadWholeFile(older), QByteArray("the archive of an earlier night"));
            EXPECT_EQ(small.entries().join(' ').toStdString(), "db.fbkz db.log");
            ASSERT_EQ(backup.VolumeFiles().size(), 1u);
            const QString stranded = backup.VolumeFiles()[0].path;
            // It could not go beside the archive, on the full disk: it goes with its work folder, and the
            // status says so.
            EXPECT_TRUE(stranded.startsWith(m_tmp.path() + QStringLiteral("/~tnlbck"))) << stranded.toStdString();
            EXPECT_TRUE(status.lines.contains(
                QStringLiteral("Backup files removed, there is no room to keep them: %1").arg(stranded)))
                << status.lines.join('\n').toStdString();
            // The two messages exclude each other. Saying "kept" for a file that disappears with
            // the work folder would send the reader looking for a backup that no longer exists.
            EXPECT_FALSE(status.lines.contains(QStringLiteral("Backup files kept: %1").arg(stranded)));
            EXPECT_EQ(workFoldersLeft(), QStringList{});
        } else {
            // The volume does not fit: the server's error, and what it wrote of the volume is gone.
            EXPECT_ANY_THROW(backup.Execute());
            EXPECT_TRUE(anyError()) << status.lines.join('\n').toStdString();
            // The log survives as the record of the failure; the unfinished volume does not,
            // though it was on the same disk.
            EXPECT_EQ(small.entries().join(' ').toStdString(), "db.log");
        }
        EXPECT_EQ(status.lines.last(), QStringLiteral("Complete."));
        EXPECT_EQ(workFoldersLeft(), QStringList{});
    }
}

TEST_F(BackupRestoreTest, AnArchiveNameTakenByWhatIsNoRegularFileIsNeverReplaced)
{
    auto db = markedDatabase();
    const QString elsewhere = m_out + QStringLiteral("/elsewhere.txt");
    WriteWholeFile(elsewhere, "not an archive");
    // The last field says whether the run may write its archive at that name. It also decides the
    // return value, the two status lines and the files expected in the folder.
    const struct {
        const char* what;
        std::function<void(const QString&)> make;
        bool replaced;
    } kCases[] = {
        {"a FIFO", [](const QString& p) { ASSERT_EQ(mkfifo(QFile::encodeName(p).constData(), 0600), 0); }, false},
        {"a dangling link", [&](const QString& p) { ASSERT_TRUE(QFile::link(m_out + QStringLiteral("/none"), p)); },
         false},
        // As every output: the file it links to is replaced, the link stays.
        {"a link to a regular file", [&](const QString& p) { ASSERT_TRUE(QFile::link(elsewhere, p)); }, true},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const QString folder = m_out + QStringLiteral("/taken%1").arg(n++);
        QDir().mkpath(folder);
        c.make(folder + QStringLiteral("/db.fbkz"));
        const QFileInfo before(folder + QStringLiteral("/db.fbkz"));
        TTNLDBBackup backup;
        StatusRecorder status;
        backup.OnStatus = status.handler();
        backup.UseDateTimeAsFilename = false;
        backup.Login.Database = db->path();
        backup.BackupFiles = QStringList{folder + QStringLiteral("/db.fdb")};
        EXPECT_EQ(backup.Execute(), c.replaced);
        EXPECT_EQ(status.lines.contains(QStringLiteral("Zip File already exists.")), !c.replaced);
        EXPECT_EQ(status.lines.contains(QStringLiteral("TNL: Backup *FAILED*")), !c.replaced);
        const QFileInfo after(folder + QStringLiteral("/db.fbkz"));
        EXPECT_EQ(after.isSymLink(), before.isSymLink()) << "still the " << c.what;
        EXPECT_EQ(after.isFile(), before.isFile()) << "still the " << c.what;
        // When the name is refused, the volume is kept beside it as db-db.fbk, made of the
        // archive's base name and the volume's file name. When the archive is written, the volume
        // is inside it and no such file appears.
        const QStringList expected = c.replaced ? QStringList{QStringLiteral("db.fbkz"), QStringLiteral("db.log")}
                                                : QStringList{QStringLiteral("db-db.fbk"), QStringLiteral("db.fbkz"),
                                                              QStringLiteral("db.log")};
        // Without the System filter Qt leaves FIFOs and dangling links out of a listing, and
        // without Hidden it leaves out dot files, so both are needed to see the taken name and any
        // leftovers.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  expected);
    }
    // This file began as plain text and was reached through the link in the last case. That it now
    // passes as an archive shows that the data went to the link's target.
    expectUnzipTestPasses(elsewhere);
}

// Cancel stops a run at the step it is in: nothing half-made stays, a finished archive does.
TEST_F(BackupRestoreTest, CancelStopsTheRunAndRemovesWhatItHadBegun)
{
    // The mail settings below are complete and point at a working server, so the absence of
    // messages at the end is due to the cancelling and not to a sending that could not work.
    SmtpSink sink;
    ASSERT_GT(sink.port(), 0);
    const BothEngines engines = bothEngines(2000, true);
    struct Case {
        const char* what;
        bool onServer;
        bool zip;
        const char* cancelAt; // the status line on which the host cancels
        bool archiveStays;
    };
    // Two rows stop the backup itself and two stop the test restore that follows it. In the latter
    // the archive is already finished, so it has to stay and be whole.
    const Case kCases[] = {
        {"while the server writes the volume that is being zipped", false, true, "writing data for table FILLER",
         false},
        {"while the server writes a volume", false, false, "writing data for table FILLER", false},
        {"while the archive is restored", false, true, "Decompressing", true},
        {"while the server restores the archive", true, true, "restoring data for table FILLER", true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.onServer && !engines.server)
            continue;
        // The folder is not created here. The log expected in it afterwards shows that the run
        // makes the missing folder itself.
        const QString folder = m_out + QStringLiteral("/cancel%1").arg(n++);
        TTNLDBBackup backup;
        StatusRecorder status;
        backup.OnStatus = [&](QObject*, const QString& text) {
            status.lines << text;
            // Cancel is called from inside the handler, while Execute is still on the stack. The
            // text is searched for and not compared whole, because the server's lines can hold
            // more than this part, and further calls after the first do no harm.
            if (text.contains(QLatin1String(c.cancelAt)))
                backup.Cancel();
        };
        backup.ZipBackup = c.zip;
        backup.UseDateTimeAsFilename = false;
        backup.TestBackup = true;
        engines.use(backup, c.onServer);
        backup.BackupFiles = QStringList{folder + QStringLiteral("/db.fdb")};
        backup.SMTPSendEmailOnCompletion = true;
        backup.MailSettings()->SetFrom(QStringLiteral("backup@example.test"));
        backup.MailSettings()->SetRecipients(QStringLiteral("admin@example.test"));
        backup.MailSettings()->SetSMTPServer(QStringLiteral("127.0.0.1"));
        backup.MailSettings()->SetSMTPPort(sink.port());

        // A cancelled run ends with its own exception type, which lets a host tell it from a real
        // failure. The status still ends with an error line and "Complete.", as any failed run
        // does.
        EXPECT_THROW(backup.Execute(), EAbort);
        ASSERT_GE(status.lines.size(), 2);
        EXPECT_EQ(status.lines[status.lines.size() - 2], QStringLiteral("Error: Operation aborted"))
            << status.lines.join('\n').toStdString();
        EXPECT_EQ(status.lines.last(), QStringLiteral("Complete."));
        QStringList expected{QStringLiteral("db.log")};
        if (c.archiveStays) {
            expected.prepend(QStringLiteral("db.fbkz"));
            expectUnzipTestPasses(folder + QStringLiteral("/db.fbkz"));
        }
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  expected);
        EXPECT_EQ(workFoldersLeft(), QStringList{}) << "work folder, test database and unpacked files are gone";

        // The cancel ended with its run: the next run of the same component goes through.
        backup.OnStatus = status.handler();
        backup.SMTPSendEmailOnCompletion = false;
        EXPECT_TRUE(backup.Execute());
    }
    EXPECT_EQ(sink.messages().size(), 0) << "a stopped run sends no mail";
}
