// The real dastrel of every job kind, stopped by each stop signal in the phase a case names, as cron, systemd, a
// closing terminal or a person at it stops it: one line, exit code 1, nothing left behind, a database that
// validates. A closed reader or a stray SIGPIPE never stops a run; a signal ignored at start stays ignored; what a
// run killed outright left is removed by the next run of the same job, never what a live run is using.
#include "../db/FbTestDatabase.h"
#include "BackgroundDastrel.h"
#include "EqcWriter.h"
#include "TestSupport.h"

#include "Tarnel.Database.Firebird.BackupRestore.h"
#include "Tarnel.Network.HostDiscovery.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <signal.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// The entries of folder that were not there before and are not allowed to stay.
QStringList Left(const QString& folder, const QStringList& before, const QRegularExpression& mayStay)
{
    QStringList left;
    for (const QString& name : Entries(folder))
        if (!before.contains(name) && !(!mayStay.pattern().isEmpty() && mayStay.match(name).hasMatch()))
            left << name;
    return left;
}

bool HasEntry(const QString& folder, const QRegularExpression& name)
{
    const QStringList entries = Entries(folder);
    return std::any_of(entries.begin(), entries.end(), [&](const QString& e) { return name.match(e).hasMatch(); });
}

QRegularExpression Whole(const QString& pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

// One product database for the whole suite, with a table large enough that a backup, its compression and its
// test restore each take seconds.
class DastrelSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_db = FbTestDatabase::createEmbedded().release();
        s_db->createProductSchema();
        s_db->exec({QStringLiteral(
                        "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Main')"),
                    QStringLiteral("create table BULK (ID integer, T varchar(2000))")});
        s_db->exec({QStringLiteral("execute block as declare i integer = 0; begin while (i < 16000) do begin "
                                   "insert into BULK values (:i, lpad('', 2000, uuid_to_char(gen_uuid()))); "
                                   "i = i + 1; end end")});
        // A copy for a second run of the same job at the same time: the embedded engine opens a database for
        // one process at a time.
        s_copy = QFileInfo(s_db->path()).absolutePath() + QStringLiteral("/copy.fdb");
        QFile::copy(s_db->path(), s_copy);
    }
    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_before = Entries(m_dir.path());
        m_database = s_db->path();
    }

    QStringList connected(const QStringList& args) const
    {
        return args
               + QStringList{QStringLiteral("-database"), m_database, QStringLiteral("-username"),
                             QStringLiteral("SYSDBA")};
    }

    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        WriteWholeFile(path, bytes);
        m_before << name;
        return path;
    }

    QString collection(const QString& name, const QByteArray& sql)
    {
        EqcWriter w;
        w.header(1).body(sql, "Signals").noParams();
        w.integer(1).report("Rows", SmallTemplate("Rows", {"A", "B"}));
        w.integer(1).exportWith("CSV", "TableType=teText\r\nFileName=rows.csv\r\n");
        return write(name, w.bytes());
    }

    // A zipped backup of the suite's database with a test restore, its archive and log in the test's folder.
    QString backupScript(const QString& name)
    {
        TTNLDBBackup backup;
        backup.Login.Database = m_database;
        backup.Login.Username = QStringLiteral("SYSDBA");
        backup.BackupFiles = QStringList{m_dir.filePath(QStringLiteral("signals.fdb"))};
        backup.ZipBackup = true;
        backup.UseDateTimeAsFilename = true;
        backup.TestBackup = true;
        const QString path = m_dir.filePath(name);
        backup.SaveToFile(path);
        m_before << name;
        return path;
    }

    QString discoveryScript(int mailPort)
    {
        THostDiscovery discovery;
        discovery.MailOnCompletion = true;
        discovery.MailSettings().SetSMTPServer(QStringLiteral("127.0.0.1"));
        discovery.MailSettings().SetSMTPPort(mailPort);
        discovery.MailSettings().SetFrom(QStringLiteral("ipam@example.test"));
        discovery.MailSettings().SetRecipients(QStringLiteral("ops@example.test"));
        const QString xhd = m_dir.filePath(QStringLiteral("scan.xhd"));
        discovery.SaveToFile(xhd);
        m_before << QStringLiteral("scan.xhd");
        return xhd;
    }

    // "gfix -v -full" through the embedded engine: empty when the database has no fault and no warning.
    static QByteArray Validate()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("ISC_USER"), QStringLiteral("SYSDBA"));
        const ProgramResult r = RunProgram(
            QStringLiteral("/usr/bin/gfix"), {QStringLiteral("-v"), QStringLiteral("-full"), s_db->path()}, env);
        return QByteArray::number(r.exitCode) + ":" + r.out + r.err;
    }

    // A job in a phase: the line that begins it and what shows, in the run's folder, that it is on.
    struct Phase {
        const char* what;
        QStringList args;
        QString line;
        QRegularExpression evidence; // empty: the line is enough
        int waitMs;                  // into the phase, after its evidence
    };

    // The phases of runs on the suite's database, or on its copy.
    std::vector<Phase> phases(int silentMailPort, bool onCopy = false)
    {
        m_database = onCopy ? s_copy : s_db->path();
        const QString suffix = onCopy ? QStringLiteral("2") : QString();
        return {
            {"a SQL script writing rows",
             connected({QStringLiteral("-script"),
                        write(QStringLiteral("long%1.sql").arg(suffix),
                              "insert into BULK select a.ID, substring(a.T from 1 for 50) from BULK a, RDB$TYPES b;\n")}),
             QStringLiteral("Connected to database."), {}, 700},
            {"a backup being written and compressed", {QStringLiteral("-script"), backupScript(QStringLiteral("b%1.ebs").arg(suffix))},
             QStringLiteral("Backup Started"), Whole(QStringLiteral("\\.signals-.*\\.fbkz\\.[A-Za-z0-9]{8}\\.part")), 300},
            {"a test restore", {QStringLiteral("-script"), backupScript(QStringLiteral("t%1.ebs").arg(suffix))},
             QStringLiteral("Beginning test restore"), Whole(QStringLiteral("~tnlrst[A-Za-z0-9]{6}")), 300},
            {"a report being drawn to PDF",
             connected({QStringLiteral("-script"),
                        collection(QStringLiteral("pdf%1.eqc").arg(suffix),
                                   "select a.RDB$TYPE_NAME as A, b.RDB$FIELD_NAME as B from RDB$TYPES a, RDB$TYPES b"),
                        QStringLiteral("-report"), QStringLiteral("Rows"), QStringLiteral("-reportformat"),
                        QStringLiteral("pdf"), QStringLiteral("-reportfilename"), m_dir.filePath(QStringLiteral("rows.pdf"))}),
             QStringLiteral("Exporting report to pdf..."), Whole(QStringLiteral("\\.rows\\.pdf\\.[A-Za-z0-9]{8}\\.part")),
             100},
            {"an export being written to CSV",
             connected({QStringLiteral("-script"),
                        collection(QStringLiteral("csv%1.eqc").arg(suffix),
                                   "select a.RDB$TYPE_NAME as A, b.RDB$FIELD_NAME as B from RDB$TYPES a, RDB$TYPES b, "
                                   "RDB$TYPES c"),
                        QStringLiteral("-export"), QStringLiteral("CSV"), QStringLiteral("-reportformat"),
                        QStringLiteral("pdf")}),
             QStringLiteral("Exporting data..."), Whole(QStringLiteral("\\.rows\\.csv\\.[A-Za-z0-9]{8}\\.part")), 200},
            {"a discovery mailing its summary",
             connected({QStringLiteral("-script"), discoveryScript(silentMailPort), QStringLiteral("-discoveryan"),
                        QStringLiteral("1"), QStringLiteral("-discoverysubnetid"), QStringLiteral("0")}),
             QStringLiteral("Connected to database."), {}, 500},
        };
    }

    // Starts the phase's run and waits until it is in the phase.
    void enter(BackgroundDastrel& run, const Phase& p)
    {
        ASSERT_TRUE(run.waitForLine(p.line)) << run.texts().join('\n').toStdString();
        if (!p.evidence.pattern().isEmpty()) {
            ASSERT_TRUE(run.waitUntil([&] { return HasEntry(m_dir.path(), p.evidence); }))
                << "not in the phase: " << Entries(m_dir.path()).join(' ').toStdString();
        }
        QThread::msleep(p.waitMs);
        ASSERT_TRUE(run.running()) << "the run ended before the signal";
        if (!p.evidence.pattern().isEmpty()) {
            ASSERT_TRUE(HasEntry(m_dir.path(), p.evidence)) << "the phase ended before the signal";
        }
    }

    static inline FbTestDatabase* s_db = nullptr;
    static inline QString s_copy;
    QString m_database;
    QTemporaryDir m_dir;
    QStringList m_before;
};

// The backup's log stays; it tells that the run was stopped. So does the archive of a backup that was complete
// before its test restore was stopped.
const QRegularExpression kLogs = Whole(QStringLiteral(".*\\.log"));
const QRegularExpression kKept = Whole(QStringLiteral(".*\\.log|signals-[0-9.]+ [0-9.]+\\.fbkz"));

TEST_F(DastrelSignals, EveryStopSignalEndsEveryKindOfRunInItsPhaseWithOneLineAndNothingLeft)
{
    SilentServer silent;
    const std::vector<Phase> all = phases(silent.port());
    const struct {
        const char* what;
        QList<int> stopSignals;
    } kSignals[] = {
        {"SIGTERM", {SIGTERM}},
        {"SIGINT", {SIGINT}},
        {"SIGHUP", {SIGHUP}},
        {"a second Ctrl+C at once", {SIGINT, SIGINT}},
    };
    for (const Phase& p : all) {
        for (const auto& s : kSignals) {
            SCOPED_TRACE(std::string(p.what) + ", " + s.what);
            BackgroundDastrel run(p.args, m_dir.path());
            enter(run, p);
            if (HasFatalFailure())
                return;
            const auto ended = run.stop(s.stopSignals);
            std::printf("%s, %s: ended %lld ms after the signal\n", p.what, s.what, static_cast<long long>(ended.ms));
            EXPECT_TRUE(EndedAsStopped(ended, s.stopSignals.first()));
            EXPECT_EQ(Left(m_dir.path(), m_before, kKept).join(' ').toStdString(), "") << "left behind";
            for (const QString& kept : Entries(m_dir.path()).filter(kKept))
                QFile::remove(m_dir.filePath(kept));
        }
    }
    EXPECT_EQ(Validate(), QByteArray("0:"));
}

// Moments of a backup made exact by a preloaded shim that holds the run there until the test has stopped it. The
// embedded backup runs on a thread of the engine's own, which goes on after the run has let go of the service:
// held as a busy machine showed it (attached, about to write its volume), it must not have the engine ended under
// it (the shim aborts the run if it does; by timing alone that crashed one stop in a few hundred under load). An
// archive that a stop refuses as it is about to be put in place leaves no volume behind.
TEST_F(DastrelSignals, AStopAtTheEdgesOfABackupEndsItWithoutACrashOrALeftover)
{
    const QTemporaryDir cues;
    const struct {
        const char* what;
        const char* hold; // the shim's setting: where it puts its cue
        QList<int> stopSignals;
    } kCases[] = {
        {"the engine's backup thread about to write, SIGTERM", "TARNEL_HOLD_VOLUME_OPEN", {SIGTERM}},
        {"the engine's backup thread about to write, a second Ctrl+C", "TARNEL_HOLD_VOLUME_OPEN", {SIGINT, SIGINT}},
        {"the archive synced before it is put in place, SIGHUP", "TARNEL_HOLD_ARCHIVE_SYNC", {SIGHUP}},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const QString cue = cues.filePath(QString::number(++n));
        QProcessEnvironment shim;
        shim.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TARNEL_FAULTS_PRELOAD));
        shim.insert(QString::fromLatin1(c.hold), cue);
        BackgroundDastrel run({QStringLiteral("-script"), backupScript(QStringLiteral("held.ebs"))}, m_dir.path(), {},
                              shim);
        ASSERT_TRUE(run.waitUntil([&] { return QFileInfo::exists(cue); })) << run.texts().join('\n').toStdString();
        const auto ended = run.stop(c.stopSignals);
        EXPECT_TRUE(EndedAsStopped(ended, c.stopSignals.first()));
        EXPECT_EQ(Left(m_dir.path(), m_before, kLogs).join(' ').toStdString(), "") << "left behind";
        for (const QString& name : Entries(m_dir.path()))
            if (!m_before.contains(name))
                QFile::remove(m_dir.filePath(name));
    }
    EXPECT_EQ(Validate(), QByteArray("0:"));
}

// A reader that goes away (dastrel ... | head -1) and a SIGPIPE sent by hand: the run goes on to its end, its log
// is whole, and nothing is left but what it made.
TEST_F(DastrelSignals, AClosedReaderOrASigpipeNeverStopsARun)
{
    SilentServer silent;
    const std::vector<Phase> all = phases(silent.port());
    // Sent by hand into each phase: the run goes on, and a SIGTERM still ends it.
    for (const Phase& p : all) {
        SCOPED_TRACE(p.what);
        BackgroundDastrel run(p.args, m_dir.path());
        enter(run, p);
        if (HasFatalFailure())
            return;
        run.signal(SIGPIPE);
        QThread::msleep(300);
        EXPECT_TRUE(run.running()) << "a SIGPIPE ended the run";
        const auto ended = run.stop(SIGTERM);
        EXPECT_TRUE(ended.inTime);
        EXPECT_EQ(Left(m_dir.path(), m_before, kKept).join(' ').toStdString(), "") << "left behind";
        for (const QString& kept : Entries(m_dir.path()).filter(kKept))
            QFile::remove(m_dir.filePath(kept));
    }

    // The whole backup with its test restore, its console read by "head -1".
    const QString script = backupScript(QStringLiteral("piped.ebs"));
    const QTemporaryDir runtime;
    const ProgramResult r = RunProgram(
        QStringLiteral("/bin/bash"),
        {QStringLiteral("-c"), QStringLiteral("\"$0\" -script \"$1\" | head -1 >/dev/null; echo \"${PIPESTATUS[0]}\""),
         BinDir() + QStringLiteral("/dastrel"), script},
        [&] {
            QProcessEnvironment env;
            env.insert(QStringLiteral("TMPDIR"), m_dir.path());
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
            return env;
        }(),
        300000, m_dir.path());
    EXPECT_EQ(r.out.trimmed(), QByteArray("0")) << "dastrel's exit status; " << r.err.toStdString();
    const QStringList logs = Entries(m_dir.path()).filter(kLogs);
    ASSERT_EQ(logs.size(), 1);
    const QByteArray log = ReadWholeFile(m_dir.filePath(logs.first()));
    EXPECT_TRUE(log.contains("Test restore completed successfully")) << log.toStdString();
    EXPECT_TRUE(log.trimmed().endsWith("Complete.")) << log.toStdString();
    EXPECT_EQ(Left(m_dir.path(), m_before, kKept).join(' ').toStdString(), "");
    EXPECT_EQ(Entries(m_dir.path()).filter(Whole(QStringLiteral(".*\\.fbkz"))).size(), 1);
}

// Started in the background of a script (SIGINT ignored) or through nohup (SIGHUP ignored), a run keeps ignoring
// the signal wherever it lands: the embedded engine's own handler never sees it, and the run ends as it would
// have ended.
TEST_F(DastrelSignals, ASignalIgnoredAtStartReachesNoOne)
{
    const QString script = write(QStringLiteral("short.sql"),
                                 "execute block as declare variable i bigint = 0; begin while (i < 2000000) do "
                                 "i = i + 1; end^\nselect count(*) from BULK^\n");
    const int kRuns = 8;
    for (const int ignored : {SIGINT, SIGHUP}) {
        for (int n = 0; n < kRuns; ++n) {
            SCOPED_TRACE(StopLine(ignored).toStdString() + " ignored, run " + std::to_string(n));
            BackgroundDastrel run(connected({QStringLiteral("-script"), script}), m_dir.path(), {ignored});
            ASSERT_TRUE(run.waitForLine(QStringLiteral("Connected to database.")));
            // At a different moment of the statement each time.
            QThread::msleep(static_cast<unsigned long>(60 * n));
            for (int i = 0; i < 3; ++i)
                run.signal(ignored);
            const auto ended = run.finish(120000);
            EXPECT_TRUE(ended.inTime);
            EXPECT_FALSE(ended.crashed);
            EXPECT_EQ(ended.exitCode, 0) << ended.texts.join('\n').toStdString();
            EXPECT_TRUE(ended.texts.filter(QStringLiteral("Stopped by")).isEmpty());
            EXPECT_TRUE(ended.texts.filter(QStringLiteral("shutdown"), Qt::CaseInsensitive).isEmpty())
                << ended.texts.join('\n').toStdString();
        }
    }
}

// A run killed outright (SIGKILL, a power cut) leaves its work; the next run of the same job removes it with one
// line, while a run of the same job that is still going keeps everything it uses and ends well.
TEST_F(DastrelSignals, TheNextRunRemovesWhatAKilledRunLeftButNothingOfALiveOne)
{
    SilentServer silent;
    const std::vector<Phase> all = phases(silent.port());
    const std::vector<Phase> onCopy = phases(silent.port(), true);
    const QRegularExpression work = Whole(QStringLiteral(
        "~tnl(bck|rst)[A-Za-z0-9]{6}|\\..*\\.fbkz\\.[A-Za-z0-9]{8}\\.part|\\.rows\\.pdf\\.[A-Za-z0-9]{8}\\.part"));
    const struct {
        const char* what;
        int phase;
    } kCases[] = {
        {"a backup killed while writing its archive", 1},
        {"a backup killed in its test restore", 2},
        {"a report killed while drawn", 3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Phase& p = all[static_cast<size_t>(c.phase)];
        BackgroundDastrel killed(p.args, m_dir.path());
        enter(killed, p);
        if (HasFatalFailure())
            return;
        // Held where it is while a second run of the same job (on a copy of the database) starts beside it.
        killed.signal(SIGSTOP);
        const QStringList leftovers = Entries(m_dir.path()).filter(work);
        const Phase& liveRun = onCopy[static_cast<size_t>(c.phase)];
        // The held run may hold the embedded engine's machine-wide locks (a user mapping being read): the live
        // one, on its own copy of the database, keeps its engine's locks apart so as not to wait on them.
        QTemporaryDir liveLocks;
        QProcessEnvironment liveEnv;
        liveEnv.insert(QStringLiteral("FIREBIRD_LOCK"), liveLocks.path());
        BackgroundDastrel live(liveRun.args, m_dir.path(), {}, liveEnv);
        enter(live, liveRun);
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(live.texts().filter(QStringLiteral("Removed what runs")).isEmpty()) << "removed a live run's work";
        QStringList liveOnes = Entries(m_dir.path()).filter(work);
        for (const QString& name : leftovers)
            liveOnes.removeAll(name);
        ASSERT_FALSE(leftovers.isEmpty());
        ASSERT_FALSE(liveOnes.isEmpty());
        killed.stop(SIGKILL);
        ASSERT_EQ(Entries(m_dir.path()).filter(work).size(), leftovers.size() + liveOnes.size());

        BackgroundDastrel next(p.args, m_dir.path());
        const auto nextEnded = next.finish();
        const QStringList notes = nextEnded.texts.filter(QStringLiteral("Removed what runs that did not finish left: "));
        ASSERT_EQ(notes.size(), 1) << nextEnded.texts.join('\n').toStdString();
        for (const QString& name : leftovers)
            EXPECT_TRUE(notes.first().contains(name)) << name.toStdString();
        for (const QString& name : liveOnes)
            EXPECT_FALSE(notes.first().contains(name)) << "removed a live run's " << name.toStdString();
        EXPECT_TRUE(nextEnded.inTime);
        EXPECT_EQ(nextEnded.exitCode, 0) << nextEnded.texts.join('\n').toStdString();

        // A run still going would look like one that ended well, its partial file like a left one.
        const auto liveEnded = live.finish();
        EXPECT_TRUE(liveEnded.inTime);
        EXPECT_EQ(liveEnded.exitCode, 0) << liveEnded.texts.join('\n').toStdString();
        EXPECT_EQ(Entries(m_dir.path()).filter(work).join(' ').toStdString(), "");
        for (const QString& name : Entries(m_dir.path()))
            if (!m_before.contains(name))
                QFile::remove(m_dir.filePath(name));
    }
}

} // namespace
