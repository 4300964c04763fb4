// The real dastrel running a discovery (pings on loopback, records made for every answer) stopped by a signal
// while batches are being written, and the same discovery under a thread limit: the run ends within seconds,
// its row says it was stopped or failed (never RUNNING, never completed), and what the probes found is in the
// database or counted in one line. Checked with isql-fb afterwards.
#include "../db/FbTestDatabase.h"
#include "BackgroundDastrel.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Pings every address of 127.0.0.0/20 and makes a record for each answer.
const QByteArray kPingScript = R"(<?xml version="1.0" encoding="UTF-8"?>
<TNL-V3>
  <DISCOVERY>
    <Common CreateIPRecords="1" MaxActiveThreadCount="30" DatabaseUpdateCount="250" MaxUpdateThreads="1"/>
    <Discoveries DiscoveryCount="1" Discovery0="TDiscoveryPing"/>
    <Discovery0 Name="Ping" Enabled="1" ResultListCount="5" PingCount="1" Timeout="1000"
      ResultName0="ALIVE" ResultFieldName0="ALIVE" ResultName1="RESPONSE_TIME" ResultFieldName1="RESPONSE_TIME"
      ResultName2="LAST_CONTACT_ATTEMPT" ResultFieldName2="LAST_CONTACT_ATTEMPT"
      ResultName3="LAST_SUCCESSFUL_CONTACT" ResultFieldName3="LAST_SUCCESSFUL_CONTACT"
      ResultName4="RESPONSE_DESCRIPTION" ResultFieldName4="ADDRESS_TYPE"/>
  </DISCOVERY>
</TNL-V3>
)";

const QStringList kRows = {
    "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Main')",
    "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
    "values (50, 1, '127.000.000.000', 20, 4)",
    "insert into BATCH_OPERATIONS (OPERATION_ID, STATUS) values (8, 'QUEUED')",
};

// The same over a /17: long enough that no stop below comes after the run's end, however fast the machine.
QStringList StopRows()
{
    QStringList rows = kRows;
    rows[1].replace(QStringLiteral("'127.000.000.000', 20"), QStringLiteral("'127.000.000.000', 17"));
    return rows;
}

const QStringList kSwitches = {"-username", "SYSDBA", "-discoveryan", "1", "-discoverysubnetid", "50",
                               "-discoveryprogressid", "8"};

// Without root (raw sockets) or an unprivileged ping group this program cannot ping.
bool CanPing()
{
    if (geteuid() == 0)
        return true;
    const QList<QByteArray> range = ReadWholeFile(QStringLiteral("/proc/sys/net/ipv4/ping_group_range")).split('\t');
    return range.size() == 2 && range[0].trimmed().toLongLong() <= getegid()
           && getegid() <= range[1].trimmed().toLongLong();
}

// isql-fb's answer to one query on the database, each row's columns joined by "|"; env holds the lock folder.
QStringList Isql(const QString& database, const QString& query, const QProcessEnvironment& env = {})
{
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("q.sql"));
    WriteWholeFile(input, "set list off; set heading off;\n" + query.toUtf8() + ";\n");
    const ProgramResult r = RunProgram(QStringLiteral("/usr/bin/isql-fb"),
                                       {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"),
                                        QStringLiteral("-i"), input, database},
                                       env, 60000);
    QStringList rows;
    for (const QByteArray& line : SplitLines(r.out)) {
        const QString text = QString::fromUtf8(line).simplified();
        if (!text.isEmpty())
            rows << text.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char('|'));
    }
    if (r.exitCode != 0)
        rows << QStringLiteral("isql-fb failed: ") + QString::fromUtf8(r.err);
    return rows;
}

// The numbers of the summary lines and the lost-results line a run printed (-1 where there is none).
struct Summary {
    int responded = -1;
    int lost = 0;
    int lostOf = -1;
};

Summary ReadSummary(const QStringList& texts)
{
    Summary s;
    static const QRegularExpression responded(QStringLiteral("^(\\d+) Hosts? Responded$"));
    static const QRegularExpression lost(
        QStringLiteral("^\\*\\*\\* ERROR: (\\d+) of (\\d+) results? (?:was|were) not written to the database\\.$"));
    for (const QString& t : texts) {
        if (const auto m = responded.match(t); m.hasMatch())
            s.responded = m.captured(1).toInt();
        if (const auto m = lost.match(t); m.hasMatch()) {
            s.lost = m.captured(1).toInt();
            s.lostOf = m.captured(2).toInt();
        }
    }
    return s;
}

TEST(DastrelDiscoveryStop, AStoppedRunCommitsWhatItFoundOrCountsItAndEndsItsRowAsCancelled)
{
    if (!CanPing())
        GTEST_SKIP() << "this user cannot ping (no root, not in net.ipv4.ping_group_range)";
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("ping.xhd"));
    WriteWholeFile(script, kPingScript);
    const struct {
        int signal;
        int afterMs; // after the subnet's start, while batches are written
    } kCases[] = {{SIGTERM, 900}, {SIGINT, 1300}, {SIGTERM, 1700}, {SIGTERM, 2100}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(QStringLiteral("signal %1 after %2 ms").arg(c.signal).arg(c.afterMs).toStdString());
        auto db = FbTestDatabase::createEmbedded();
        db->createProductSchema();
        db->exec(StopRows());
        BackgroundDastrel run(QStringList{"-script", script, "-database", db->path()} + kSwitches, dir.path());
        ASSERT_TRUE(run.waitForLine(QStringLiteral("Started: 127.0.0.0/17 (AN: 1) [1 of 1]")));
        QThread::msleep(c.afterMs);
        const auto ended = run.stop(c.signal);
        const std::string shown = ended.texts.join('\n').toStdString();
        EXPECT_TRUE(ended.inTime) << "still running " << kStopLimitMs * TimeFactor() << " ms after the signal";
        EXPECT_FALSE(ended.crashed);
        EXPECT_EQ(ended.exitCode, 1);
        EXPECT_EQ(ended.texts.value(ended.texts.size() - 1),
                  c.signal == SIGINT ? QStringLiteral("Stopped by SIGINT.") : QStringLiteral("Stopped by SIGTERM."))
            << shown;

        const QStringList row = Isql(db->path(), "select STATUS from BATCH_OPERATIONS where OPERATION_ID = 8");
        EXPECT_EQ(row, QStringList{QStringLiteral("CANCELLED")}) << shown;
        // What the probes found is in the database, or counted: every loopback address answers.
        const Summary s = ReadSummary(ended.texts);
        ASSERT_GE(s.responded, 0) << shown;
        if (s.lostOf >= 0) {
            EXPECT_EQ(s.lostOf, s.responded) << shown;
        }
        EXPECT_EQ(Isql(db->path(), "select count(*) from ADDRESSES where ALIVE = 'Y'"),
                  QStringList{QString::number(s.responded - s.lost)})
            << shown;
    }
}

// An unused uid: a thread limit counts every thread of its user, and this one has none.
uid_t UnusedUid()
{
    for (uid_t uid = 61000 + uid_t(getpid() % 1000);; ++uid) {
        if (getpwuid(uid))
            continue;
        bool running = false;
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            struct stat st {};
            if (::stat(QFile::encodeName(QStringLiteral("/proc/") + pid).constData(), &st) == 0 && st.st_uid == uid)
                running = true;
        }
        if (!running)
            return uid;
    }
}

// A discovery through the embedded engine of a user with a thread limit: its probes cannot all start, and
// neither may the engine's own threads. Whatever the limit, the run ends with its line and an exit code, never
// by a crash, and leaves no lock held: the database opens afterwards through the same lock folder.
TEST(DastrelDiscoveryStop, AThreadLimitEndsTheRunWithItsLineNeverWithACrash)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the run needs another user, with a thread limit that root would not be held to";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const uid_t uid = UnusedUid();
    const QString uidText = QString::number(uid);
    const QString script = dir.filePath(QStringLiteral("ping.xhd"));
    WriteWholeFile(script, kPingScript);
    // A lock folder of its own: a process that died holding the engine's lock must not hang anybody else.
    QDir(dir.path()).mkpath(QStringLiteral("lock"));
    QDir(dir.path()).mkpath(QStringLiteral("home"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("FIREBIRD_LOCK"), dir.filePath(QStringLiteral("lock")));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("home")));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);

    for (const int limit : {14, 18, 22, 26, 30}) {
        SCOPED_TRACE(QStringLiteral("--nproc=%1").arg(limit).toStdString());
        auto made = FbTestDatabase::createEmbedded();
        made->createProductSchema();
        made->exec(kRows);
        const QString database = dir.filePath(QStringLiteral("limit%1.fdb").arg(limit));
        ASSERT_TRUE(QFile::copy(made->path(), database));
        const ProgramResult owned = RunProgram(QStringLiteral("/bin/chown"), {"-R", uidText + ":" + uidText, dir.path()});
        ASSERT_EQ(owned.exitCode, 0);

        const ProgramResult r = RunProgram(
            QStringLiteral("/usr/bin/setpriv"),
            QStringList{"--reuid=" + uidText, "--regid=" + uidText, "--clear-groups", "--inh-caps=+net_raw",
                        "--ambient-caps=+net_raw", "--", "/usr/bin/prlimit", QStringLiteral("--nproc=%1").arg(limit),
                        QDir(BinDir()).filePath(QStringLiteral("dastrel")), "-script", script, "-database", database}
                + kSwitches,
            env, 180000, dir.path());
        const QStringList texts = ConsoleTexts(r.out);
        const std::string shown = (texts.mid(texts.size() - 12).join('\n') + QLatin1Char('\n') + r.err).toStdString();
        ASSERT_FALSE(texts.isEmpty()) << shown;
        EXPECT_FALSE(r.crashed) << shown;
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << "\n" << shown;
        const QString last = texts.last();
        EXPECT_TRUE(r.exitCode == 0 ? last == QStringLiteral("Discovery completed.")
                                    : last.startsWith(QStringLiteral("*** ")))
            << shown;
        EXPECT_TRUE(texts.filter(QStringLiteral("Discovery started.")).size() == 1) << shown;

        // The row says how the run ended, and the database opens again through the same lock folder.
        const QStringList row = Isql(database, "select STATUS from BATCH_OPERATIONS where OPERATION_ID = 8", env);
        EXPECT_EQ(row, QStringList{QStringLiteral("FINISHED")}) << shown;
    }
}

} // namespace
