// The SNMP agent list at a tenth of its cap and at its cap (10,000 entries): saving to and loading from the
// registry (the agent dialog's OK and every discovery start), exporting to and importing from an agent file.
// The peer is the same list a tenth the size: a list that stays linear takes about ten times as long at the
// cap, one that compares every name with every other a hundred times. Prints the seconds at the cap, which
// should stay under one second for each step, and each ratio.
// Usage: bench_agent_list [entries]   (default 10000; the smaller list is a tenth of it)
#include "Registry/RegistryStore.h"
#include "Tarnel.Network.SNMP.AgentList.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace tarnel;

namespace {

void Fill(TSNMPAgentList& list, int count)
{
    list.Clear();
    for (int i = 0; i < count; ++i) {
        auto e = std::make_unique<TSNMPAgentRangeItem>();
        e->Name = QStringLiteral("Agent %1").arg(i, 5, 10, QLatin1Char('0'));
        e->RangeType = rtIPV4Range;
        e->LowRange = QStringLiteral("010.%1.%2.001").arg(i / 256, 3, 10, QLatin1Char('0')).arg(i % 256, 3, 10, QLatin1Char('0'));
        e->HighRange = QStringLiteral("010.%1.%2.254").arg(i / 256, 3, 10, QLatin1Char('0')).arg(i % 256, 3, 10, QLatin1Char('0'));
        e->ReadCommunity = QStringLiteral("community-%1").arg(i);
        e->Username = QStringLiteral("user%1").arg(i % 7);
        e->Auth = QStringLiteral("authentication-%1").arg(i);
        list.Add(std::move(e));
    }
}

double Seconds(const std::function<void()>& step)
{
    QElapsedTimer t;
    t.start();
    step();
    return double(t.nsecsElapsed()) / 1e9;
}

struct Times {
    double save, load, exportFile, importFile;
};

Times Measure(int count, const QString& folder)
{
    TSNMPAgentList list;
    Fill(list, count);
    Times t{};
    t.save = Seconds([&] { list.SaveToRegistry(); });
    TSNMPAgentList loaded;
    t.load = Seconds([&] { loaded.LoadFromRegistry(); });
    if (loaded.Count() != count) {
        std::fprintf(stderr, "bench_agent_list: %d entries loaded, not %d\n", loaded.Count(), count);
        std::exit(1);
    }
    const QString file = folder + QStringLiteral("/agents-%1.ini").arg(count);
    t.exportFile = Seconds([&] { list.ExportToIniFile(file, true); });
    TSNMPAgentList imported;
    t.importFile = Seconds([&] { imported.ImportFromIniFile(file, true); });
    if (imported.Count() != count) {
        std::fprintf(stderr, "bench_agent_list: %d entries imported, not %d\n", imported.Count(), count);
        std::exit(1);
    }
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    const int large = argc > 1 ? std::atoi(argv[1]) : kMaxSNMPAgents;
    if (large < 10 || large > kMaxSNMPAgents) {
        std::fprintf(stderr, "bench_agent_list: entries from 10 to %d\n", kMaxSNMPAgents);
        return 1;
    }
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    platform::RegistryStore::SetCurrentUserPath(folder.filePath(QStringLiteral("registry.reg")));
    const Times small = Measure(large / 10, folder.path());
    const Times big = Measure(large, folder.path());
    const struct {
        const char* what;
        double Times::*field;
    } kSteps[] = {
        {"save to the registry", &Times::save},
        {"load from the registry", &Times::load},
        {"export to an agent file", &Times::exportFile},
        {"import from an agent file", &Times::importFile},
    };
    std::printf("SNMP agent list, %d entries against %d\n", large, large / 10);
    for (const auto& s : kSteps)
        std::printf("  %-26s %7.3f s   ratio %5.1f (10 when linear, 100 when quadratic)\n", s.what,
                    big.*s.field, big.*s.field / std::max(small.*s.field, 1e-6));
    return 0;
}
