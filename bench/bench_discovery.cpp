// A discovery walking the subnet 10.0.0.0/16 (65,534 host addresses) whose probe answers at once, creating a
// record for each, against isql-fb running the statements the discovery runs for each address (an update that
// finds no record, P_INSERT_ADDRESS_RECORD, the update again) with a commit per DatabaseUpdateCount addresses;
// each on a fresh product database through the embedded engine, measured in the same run.
// Prints the database writes per second of each, their ratio (ours / isql-fb), and the peak resident memory
// of the process before and after the walk (a walk makes its addresses as it goes, so a /16 needs no list).
// The two run by turns, rounds times; the median ratio is the figure, as the machine's load moves meanwhile.
// Usage: bench_discovery [prefix length] [DatabaseUpdateCount] [rounds]   (defaults 16, 250 and 3)
#include "Tarnel.Database.Session.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.Network.HostDiscovery.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <vector>

using namespace tarnel;

namespace {

// Answers every address at once, as a host that is always there.
class TDiscoveryAtOnce : public TBaseIPDiscoveryItem {
public:
    TDiscoveryAtOnce()
    {
        Name = QStringLiteral("At once");
        Results.AddResult(QStringLiteral("ALIVE"), QStringLiteral("ALIVE"), QString(), 6);
        Results.AddResult(QStringLiteral("RESPONSE_TIME"), QStringLiteral("RESPONSE_TIME"), QString(), 1);
    }
    QString ClassName() const override { return QStringLiteral("TDiscoveryAtOnce"); }
    void Discover(const QString&, const QVariant&, uint8_t) override
    {
        Results.SetResult(QStringLiteral("ALIVE"), QStringLiteral("Y"), true, 2);
        Results.SetResult(QStringLiteral("RESPONSE_TIME"), 1, false, 2);
    }
};

[[noreturn]] void Fail(const QString& what)
{
    std::fprintf(stderr, "bench_discovery: %s\n", qPrintable(what));
    std::exit(1);
}

QString Isql(const QString& input, const QStringList& args = {})
{
    QProcess p;
    p.start(QStringLiteral("isql-fb"), QStringList{QStringLiteral("-q"), QStringLiteral("-bail"),
                                                   QStringLiteral("-user"), QStringLiteral("SYSDBA")}
                                           + args);
    if (!p.waitForStarted())
        Fail(QStringLiteral("isql-fb does not start"));
    p.write(input.toUtf8());
    p.closeWriteChannel();
    p.waitForFinished(-1);
    if (p.exitCode() != 0)
        Fail(QStringLiteral("isql-fb failed: ") + QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString CreateDatabase(const QTemporaryDir& dir, const QString& name, int prefix)
{
    const QString path = dir.filePath(name);
    QFile schema(QStringLiteral(TARNEL_SOURCE_DIR "/tests/fixtures/product_schema.sql"));
    if (!schema.open(QIODevice::ReadOnly))
        Fail(QStringLiteral("cannot read the product schema"));
    Isql(QStringLiteral("create database '%1' user SYSDBA;\n").arg(path) + QString::fromUtf8(schema.readAll())
         + QStringLiteral("\ninsert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                          "values (1, 'Bench');\n"
                          "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                          "values (1, 1, '010.000.000.000', %1, 4);\ncommit;\n")
               .arg(prefix));
    return path;
}

int CountRows(const QString& path)
{
    const QString out = Isql(QStringLiteral("set heading off;\nselect count(*) from ADDRESSES where ALIVE = 'Y' or "
                                            "SHORT_IP_ADDRESS is not null;\n"),
                             {path});
    return out.trimmed().toInt();
}

QString Expanded(int i)
{
    return QStringLiteral("010.000.%1.%2").arg(i / 256, 3, 10, QLatin1Char('0')).arg(i % 256, 3, 10, QLatin1Char('0'));
}
QString Short(int i)
{
    return QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256);
}

// The peak resident set of this process so far, in MB.
double PeakRssMB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int prefix = argc > 1 ? std::atoi(argv[1]) : 16;
    const int batch = argc > 2 ? std::atoi(argv[2]) : 250;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (prefix < 16 || prefix > 30 || batch < 1 || rounds < 1)
        Fail(QStringLiteral("usage: bench_discovery [prefix length 16 to 30] [DatabaseUpdateCount] [rounds]"));
    // The host addresses of 10.0.0.0/prefix: all but the first and the last.
    const int count = (1 << (32 - prefix)) - 2;
    RegisterDiscoveryClass<TDiscoveryAtOnce>(QStringLiteral("At once"));
    QTemporaryDir dir;
    if (!dir.isValid())
        Fail(QStringLiteral("no temporary folder"));

    // The peer's script: the statements a discovery runs for a new address that answered (the update that finds
    // no record, the procedure that makes it, the update again), a commit after every DatabaseUpdateCount
    // addresses as a discovery commits each batch.
    QString sql;
    sql.reserve(qsizetype(count) * 400);
    for (int i = 1; i <= count; ++i) {
        const QString update = QStringLiteral("update V_ADDRESSES_USER set ALIVE = 'Y', RESPONSE_TIME = 1 where "
                                              "AUTONOMOUS_NETWORK_ID = 1 and IP_ADDRESS = '%1';\n")
                                   .arg(Expanded(i));
        sql += update;
        sql += QStringLiteral("execute procedure P_INSERT_ADDRESS_RECORD(1, '010.000.000.000', '%1', '%2', %3, 4);\n")
                   .arg(Expanded(i), Short(i))
                   .arg(prefix);
        sql += update;
        if (i % batch == 0 || i == count)
            sql += QStringLiteral("commit;\n");
    }
    QFile peerScript(dir.filePath(QStringLiteral("peer.sql")));
    if (!peerScript.open(QIODevice::WriteOnly) || peerScript.write(sql.toUtf8()) < 0)
        Fail(QStringLiteral("cannot write the peer's script"));
    peerScript.close();
    sql.clear();
    sql.squeeze();

    std::vector<double> ratios;
    double rssBefore = 0;
    double rssAfter = 0;
    for (int round = 1; round <= rounds; ++round) {
        const QString peerDb = CreateDatabase(dir, QStringLiteral("peer%1.fdb").arg(round), prefix);
        QElapsedTimer timer;
        timer.start();
        Isql(QString(), {QStringLiteral("-i"), peerScript.fileName(), peerDb});
        const double peerSeconds = double(timer.nsecsElapsed()) / 1e9;
        if (CountRows(peerDb) != count)
            Fail(QStringLiteral("isql-fb did not insert every row"));
        QFile::remove(peerDb);

        // Ours: the whole run, from its start to its end.
        const QString ourDb = CreateDatabase(dir, QStringLiteral("ours%1.fdb").arg(round), prefix);
        double ourSeconds = 0;
        {
            TTarnelDB session;
            session.Login.Server.clear();
            session.Login.Database = ourDb;
            session.LoginPrompt = false;
            session.LoadUserSettings = false;
            session.SaveSettings = false;
            if (!session.Connect())
                Fail(QStringLiteral("no connection"));
            THostDiscovery engine;
            engine.ShowDiscoveryProgress = false;
            engine.SetTarnelDB(&session);
            engine.CreateIPRecords = true;
            engine.DatabaseUpdateCount = batch;
            engine.Discoveries().AddByClassName(QStringLiteral("TDiscoveryAtOnce"));
            engine.OnDiscoveryStatus = [](THostDiscovery*, const QString& text, TIPDiscoveryStatus kind) {
                if (kind >= TIPDiscoveryStatus::isErrorGeneral)
                    std::fprintf(stderr, "%s\n", qPrintable(text));
            };
            TIPList list;
            list.Add(QString(), 0, 1, 1);
            if (round == 1)
                rssBefore = PeakRssMB();
            timer.restart();
            engine.DiscoverSubnets(list, false);
            while (engine.Running())
                QThread::msleep(1);
            ourSeconds = double(timer.nsecsElapsed()) / 1e9;
            if (engine.LastRunFailed())
                Fail(QStringLiteral("the discovery failed"));
        }
        if (round == 1)
            rssAfter = PeakRssMB();
        const int written = CountRows(ourDb);
        if (written != count)
            Fail(QStringLiteral("the discovery wrote %1 records, not %2").arg(written).arg(count));
        QFile::remove(ourDb);

        const double ours = count / ourSeconds;
        const double peer = count / peerSeconds;
        ratios.push_back(ours / peer);
        std::printf("round %d: discovery walking 10.0.0.0/%d, %d addresses (DatabaseUpdateCount %d): %.3f s, %.0f "
                    "writes/s; isql-fb, the same statements and commits: %.3f s, %.0f writes/s; ratio %.2f\n",
                    round, prefix, count, batch, ourSeconds, ours, peerSeconds, peer, ours / peer);
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio of write rates, discovery / isql-fb (median of %d rounds): %.2f\n", rounds,
                ratios[ratios.size() / 2]);
    std::printf("peak resident memory of this process: %.1f MB before the first walk, %.1f MB after it\n", rssBefore,
                rssAfter);
    return 0;
}
