// The SNMP agent list at a tenth of its cap and at its cap (10,000 entries): loading from the registry in a
// process that has not read it yet (every discovery start, the agent dialog's start), saving to it after that
// load (the dialog's OK), exporting to and importing from an agent file.
// The peer is the same list a tenth the size: a list that stays linear takes about ten times as long at the
// cap, one that compares every name with every other a hundred times. Prints the seconds at the cap (wall and
// this thread's CPU, the median of runs; on a busy machine the CPU figure is the steadier one), which should
// stay under one second for the save and the load, and each ratio, with the load average.
// Usage: bench_agent_list [entries] [runs]   (defaults 10000 and 3; the smaller list is a tenth of it)
#include "Registry/RegistryStore.h"
#include "Tarnel.Network.SNMP.AgentList.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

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

struct Time {
    double wall = 0;
    double cpu = 0;
};

double ThreadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

Time Seconds(const std::function<void()>& step)
{
    QElapsedTimer t;
    const double cpu = ThreadCpuSeconds();
    t.start();
    step();
    return {double(t.nsecsElapsed()) / 1e9, ThreadCpuSeconds() - cpu};
}

struct Times {
    Time save, load, exportFile, importFile;
};

[[noreturn]] void Fail(const char* what, int count, int wanted)
{
    std::fprintf(stderr, "bench_agent_list: %d entries %s, not %d\n", count, what, wanted);
    std::exit(1);
}

Times Measure(const TSNMPAgentList& list, const QString& folder)
{
    const int count = list.Count();
    // A registry file of each size's own, stored before the run.
    const QString store = folder + QStringLiteral("/registry-%1.reg").arg(count);
    platform::RegistryStore::SetCurrentUserPath(store);
    list.SaveToRegistry();
    // A discovery starts in a process of its own, and so does the dialog: the store reads the file first.
    platform::RegistryStore::SetCurrentUserPath(store);
    Times t{};
    TSNMPAgentList loaded;
    t.load = Seconds([&] { loaded.LoadFromRegistry(); });
    if (loaded.Count() != count)
        Fail("loaded", loaded.Count(), count);
    // The dialog's OK, after the dialog loaded the list.
    t.save = Seconds([&] { list.SaveToRegistry(); });
    const QString file = folder + QStringLiteral("/agents-%1.ini").arg(count);
    t.exportFile = Seconds([&] { list.ExportToIniFile(file, true); });
    TSNMPAgentList imported;
    t.importFile = Seconds([&] { imported.ImportFromIniFile(file, true); });
    if (imported.Count() != count)
        Fail("imported", imported.Count(), count);
    return t;
}

// The median of each step over runs.
Times MedianOf(const std::vector<Times>& runs)
{
    Times m{};
    for (Time Times::*step : {&Times::save, &Times::load, &Times::exportFile, &Times::importFile})
        for (double Time::*kind : {&Time::wall, &Time::cpu}) {
            std::vector<double> v;
            for (const Times& r : runs)
                v.push_back(r.*step.*kind);
            std::sort(v.begin(), v.end());
            m.*step.*kind = v[v.size() / 2];
        }
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    const int large = argc > 1 ? std::atoi(argv[1]) : kMaxSNMPAgents;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (large < 10 || large > kMaxSNMPAgents || runs < 1 || runs > 100) {
        std::fprintf(stderr, "bench_agent_list: entries from 10 to %d, runs from 1 to 100\n", kMaxSNMPAgents);
        return 1;
    }
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    TSNMPAgentList smallList;
    TSNMPAgentList bigList;
    Fill(smallList, large / 10);
    Fill(bigList, large);
    // Side by side, so a change of the machine's load touches both sizes alike.
    std::vector<Times> smallRuns, bigRuns;
    for (int r = 0; r < runs; ++r) {
        smallRuns.push_back(Measure(smallList, folder.path()));
        bigRuns.push_back(Measure(bigList, folder.path()));
    }
    const Times small = MedianOf(smallRuns);
    const Times big = MedianOf(bigRuns);
    const struct {
        const char* what;
        Time Times::*field;
    } kSteps[] = {
        {"load from the registry", &Times::load},
        {"save to the registry", &Times::save},
        {"export to an agent file", &Times::exportFile},
        {"import from an agent file", &Times::importFile},
    };
    double load[3] = {};
    const int loads = ::getloadavg(load, 3);
    std::printf("SNMP agent list, %d entries against %d, median of %d runs, load average %.2f\n", large, large / 10,
                runs, loads > 0 ? load[0] : -1.0);
    for (const auto& s : kSteps) {
        const Time& b = big.*s.field;
        const Time& l = small.*s.field;
        std::printf("  %-26s %7.3f s (CPU %6.3f s)   ratio %5.1f, CPU %5.1f (10 when linear, 100 when quadratic)\n",
                    s.what, b.wall, b.cpu, b.wall / std::max(l.wall, 1e-6), b.cpu / std::max(l.cpu, 1e-6));
    }
    return 0;
}
