// Expanding a group that holds 10,000 subnets in the subnet tree (offscreen: read, inserted, painted), against
// isql-fb running
// the same child-subnet procedure on the same database as the same user. isql-fb's own start and attach are
// measured with an empty query and taken off, so both figures are the reading of the 10,000 rows.
// Usage: bench_subnet_tree [runs]   (medians of runs; prints the ratio, the aim is within 2 times)
#include "Tarnel.Database.Session.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tarnel;

namespace {

// The loop bound in the SQL script of main repeats this number as a literal, so change both
// together; the check after the timed loop compares the tree's rows with this one.
constexpr int kSubnets = 10000;
constexpr int kRepeats = 5; // expansions (and queries) per run
const char* const kUser = "TNL_BENCH";

// Sorts its own copy, so the caller keeps the order of the runs. An even count gives the upper of
// the two middle values: of 4 figures, the one at index 2. The list must not be empty, which main
// ensures with at least one run.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Feeds a script to isql-fb through standard input and gives true only for a normal exit with code
// 0. What it wrote to standard error is passed on even when it succeeded.
bool RunIsql(const QStringList& args, const QByteArray& input, QByteArray* output = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("isql-fb"), args);
    if (!p.waitForStarted())
        return false;
    p.write(input);
    // End of input is what makes isql-fb finish after the last statement; with the channel left
    // open it would wait for more.
    p.closeWriteChannel();
    p.waitForFinished(600000);
    if (output)
        *output = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    if (!err.isEmpty())
        std::fprintf(stderr, "%s", err.constData());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Wall time of a whole isql-fb process: start, attach, statements and the transfer of the printed
// rows. With -bail it stops at the first SQL error, and a failed run ends the bench, as its time
// would mean nothing.
double IsqlSeconds(const QString& db, const QByteArray& script)
{
    QElapsedTimer t;
    t.start();
    if (!RunIsql({"-q", "-bail", "-user", kUser, db}, script)) {
        std::fprintf(stderr, "isql-fb failed\n");
        std::exit(1);
    }
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before QApplication is constructed, which is when Qt chooses its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Text that is no number becomes 0 in atoi and so 1 run here.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("bench.fdb"));
    QFile schema(QStringLiteral(TARNEL_FIXTURES) + QStringLiteral("/product_schema.sql"));
    if (!schema.open(QIODevice::ReadOnly))
        return 1;
    QByteArray create = "create database '" + db.toUtf8() + "' user SYSDBA;\n" + schema.readAll() + "\ncommit;\n";
    // The children are found by their parent, as in a product database.
    create += "create index BENCH_SUBNETS_PARENT on SUBNETS (PARENT_ID);\ncommit;\n";
    // Row i becomes the /24 network 010.(i / 256).(i mod 256).000, padded to three digits: i = 300
    // gives 010.001.044.000. Network 1 and group 100000 are the ids that the tree lookup and the
    // isql-fb query use later.
    create += "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Bench');\n"
              "insert into USER_AUTONOMOUS_NETWORKS values ('TNL_BENCH', 1);\n"
              "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET) values (100000, 1, 'Big group');\n"
              "set term ^ ;\n"
              "execute block as declare i integer = 0; begin\n"
              "  while (i < 10000) do begin\n"
              "    insert into SUBNETS (AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION, LOW_ADDRESS,\n"
              "      HIGH_ADDRESS, BROADCAST_ADDRESS) values (1, 100000,\n"
              "      '010.' || lpad(:i / 256, 3, '0') || '.' || lpad(mod(:i, 256), 3, '0') || '.000', 24, 4,\n"
              "      '010.' || lpad(:i / 256, 3, '0') || '.' || lpad(mod(:i, 256), 3, '0') || '.001',\n"
              "      '010.' || lpad(:i / 256, 3, '0') || '.' || lpad(mod(:i, 256), 3, '0') || '.254',\n"
              "      '010.' || lpad(:i / 256, 3, '0') || '.' || lpad(mod(:i, 256), 3, '0') || '.255');\n"
              "    i = i + 1; end end^\n"
              "set term ; ^\ncommit;\n";
    if (!RunIsql({"-q", "-bail"}, create)) {
        std::fprintf(stderr, "could not create the bench database\n");
        return 1;
    }

    QByteArray query, empty;
    // Both scripts hold the same number of statements in one process each, so taking one time from
    // the other cancels start and attach once.
    for (int i = 0; i < kRepeats; ++i) {
        query += "select * from P_GET_CHILD_SUBNETS(100000);\n";
        empty += "select 1 from RDB$DATABASE;\n";
    }
    std::vector<double> treeTimes, isql;
    for (int r = 0; r < runs; ++r) {
        {
            // The embedded engine holds the file while attached, so isql-fb runs after the session has gone.
            TTarnelDB session;
            session.Login.Server.clear();
            session.Login.Database = db;
            session.Login.Username = QString::fromLatin1(kUser);
            session.LoginPrompt = false;
            session.SaveSettings = false;
            session.Connect();
            TVirtualSubnetTree tree;
            tree.resize(1000, 700);
            tree.show();
            tree.SetTarnelDB(&session);
            tree.SetActive(true);
            // The network must be expanded before its children can be taken. The big group is the
            // one subnet inserted without a parent, so it is the child at index 0.
            PVirtualNode network = tree.LocateNode(true, 1);
            tree.ExpandNode(network);
            PVirtualNode group = network->Children.at(0).get();
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < kRepeats; ++i) {
                // Dropping the children after the collapse leaves the group empty, so each pass
                // has to fetch and insert its rows again.
                tree.collapse(tree.Model().IndexFromNode(group));
                tree.Model().DeleteChildren(group);
                tree.ExpandNode(group);
                // repaint() paints before it returns; update() would only queue an event, and no
                // event loop runs here to handle it.
                tree.viewport()->repaint();
            }
            treeTimes.push_back(t.nsecsElapsed() / 1e9);
            // Checked outside the timed part, so that a tree which loaded too few rows ends the
            // bench instead of showing up as a fast one.
            if (group->Children.size() != size_t(kSubnets) || !tree.IsNodeExpanded(group)) {
                std::fprintf(stderr, "the group shows %zu subnets, not %d\n", group->Children.size(), kSubnets);
                return 1;
            }
            session.Disconnect();
        }
        // Noise can make the empty script the slower one: 0.050 - 0.052 would be negative. The
        // floor of one microsecond keeps the ratio below from dividing by zero or changing its
        // sign.
        isql.push_back(std::max(1e-6, IsqlSeconds(db, query) - IsqlSeconds(db, empty)));
    }
    const double d = Median(treeTimes), p = Median(isql);
    std::printf("expanding a group of %d subnets, %d times (median of %d): tree %.3f s, isql-fb %.3f s, "
                "ratio %.2f (aim: within 2)\n",
                kSubnets, kRepeats, runs, d, p, d / p);
    return 0;
}
