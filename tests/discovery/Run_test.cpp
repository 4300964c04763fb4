// Runs of the engine against a product database, with the table probe answering.
#include "DiscoveryFixture.h"
#include "SmtpSink.h"
#include "Tarnel.IP.Subnets.h"
#include "Tarnel.IP.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.Network.HostDiscovery.Control.h"

#include <QRegularExpression>
#include <algorithm>
#include <climits>
#include <numeric>
#include <system_error>
#include <thread>

using namespace tarnel;
using namespace tarnel::test;

namespace {

using Kind = TIPDiscoveryStatus;

// Most tests here follow one path: settings go on the engine, a probe is added, a TIPList names
// what to scan, and runAndWait returns once the run is over. The results are then read from three
// places: the reported lines (texts, matching), the addresses the probe was asked for (Asked), and
// the database (rows). The lines and the probe table outlive an engine, so a test that runs
// several engines clears them between runs when it counts from zero.
class RunTest : public DiscoveryFixture {};

TEST_F(RunTest, TheFourModesFindTheirSubnetsAndAddresses)
{
    // One line of a TIPList. The mode decides which fields count: networks need only network, the
    // two subnet modes need network and subnet, and addresses need network, address and cidr. The
    // rest stay 0 or empty, and network 0 in dmNetworks selects all networks.
    struct Entry {
        int64_t network;
        int64_t subnet;
        const char* address;
        int cidr;
    };
    const struct {
        const char* name;
        uint8_t mode;
        QList<Entry> input;
        QStringList scanning; // the "Scanning ..." lines in order
        QStringList started;  // the "Started: ..." lines in order
        // Addresses the probe must be asked for. An IPv4 subnet gives its size less two: 14 for a
        // /28, 6 for a /29, 2 for a /30. In the sum for all networks the final 4 is the small IPv6
        // subnet, walked whole. The sixth subnet there, FD01::/64, adds nothing because it has no
        // address records. Subnet 13 gives 14 when named in dmSubnets, but 6 in dmSubnetTrees,
        // where its child is scanned instead.
        int hosts;
        bool noSubnets;
    } kCases[] = {
        {"all networks",
         dmNetworks,
         {{0, 0, "", 0}},
         {"Scanning 6 subnets [1 of 1 parent subnet]"},
         {},
         14 + 6 + 6 + 2 + 4,
         false},
        {"one network",
         dmNetworks,
         {{2, 0, "", 0}},
         {"Scanning 1 subnet [1 of 1 parent subnet]"},
         {"Started: 192.168.5.0/30 (AN: 2) [1 of 1]"},
         2,
         false},
        {"subnets, last entry first",
         dmSubnets,
         {{1, 11, "", 0}, {1, 13, "", 0}},
         {"Scanning 1 subnet [1 of 2 parent subnets]", "Scanning 1 subnet [2 of 2 parent subnets]"},
         {"Started: 10.0.2.0/28 (AN: 1) [1 of 1]", "Started: 10.0.0.0/28 (AN: 1) [1 of 1]"},
         28,
         false},
        {"subnet tree of a group",
         dmSubnetTrees,
         {{1, 10, "", 0}},
         {"Scanning 2 subnets [1 of 1 parent subnet]"},
         {"Started: 10.0.0.0/28 (AN: 1) [1 of 2]", "Started: 10.0.1.0/29 (AN: 1) [2 of 2]"},
         20,
         false},
        {"subnet tree of a subnet with a child",
         dmSubnetTrees,
         {{1, 13, "", 0}},
         {"Scanning 1 subnet [1 of 1 parent subnet]"},
         {"Started: 10.0.2.0/29 (AN: 1) [1 of 1]"},
         6,
         false},
        {"subnet tree of no subnet", dmSubnetTrees, {{1, 99, "", 0}}, {}, {}, 0, true},
        {"addresses",
         dmAddresses,
         {{1, 0, "10.0.0.5", 28}, {1, 0, "10.0.0.9", 28}},
         {"Scanning 2 IP Addresses"},
         {"Started: 010.000.000.000/28 (AN: 1) [1 of 1]"},
         2,
         false},
        {"no addresses", dmAddresses, {}, {}, {}, 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        clearLines();
        // The table is one shared instance, so without this Asked would still hold the addresses
        // of the case before and the host count would be too high.
        ProbeTable::Instance().Clear();
        engine = makeEngine();
        addTableProbe();
        // With one probe at a time the subnets start one after another, which the comparison of
        // the started lines in order relies on.
        engine->MaxActiveThreadCount = 1;
        TIPList list;
        for (const Entry& e : c.input)
            list.Add(QLatin1String(e.address), e.cidr, e.subnet, e.network);
        runAndWait(list, c.mode);
        EXPECT_EQ(matching(QStringLiteral("Scanning ")), c.scanning);
        // An empty list means "not compared" rather than "no such line": the case for all networks
        // starts subnets but leaves the list empty.
        if (!c.started.isEmpty()) {
            EXPECT_EQ(matching(QStringLiteral("Started: ")), c.started);
        }
        // Both ways of finding nothing to scan, an unknown subnet and an empty address list, give
        // this line once. Such a run still reports 0 hosts and completes without an error.
        EXPECT_EQ(matching(QStringLiteral("  No child subnets")).size(), c.noSubnets ? 1 : 0);
        EXPECT_EQ(ProbeTable::Instance().Asked().size(), c.hosts);
        const QString scanned = QStringLiteral("%1 Host%2 Scanned").arg(c.hosts).arg(c.hosts == 1 ? "" : "s");
        EXPECT_TRUE(texts().contains(scanned)) << texts().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(texts().last(), QStringLiteral("Discovery completed."));
        EXPECT_TRUE(texts(Kind::isErrorGeneral).isEmpty()) << texts(Kind::isErrorGeneral).join(' ').toStdString();
    }
}

TEST_F(RunTest, AddressListIsProbedInOrderAndItsInvalidEntriesCountButStartNothing)
{
    addTableProbe();
    engine->MaxActiveThreadCount = 1;
    TIPList list;
    for (const char* a : {"10.0.0.9", "10.0.0.5", "not-an-address", "10.0.0.1"})
        list.Add(QLatin1String(a), 28, 0, 1);
    // Unlike subnet entries, which are taken from the last to the first, addresses keep the order
    // of the list. The invalid third entry is skipped without an error line but still counted,
    // hence three addresses asked and four hosts scanned.
    runAndWait(list, dmAddresses);
    EXPECT_EQ(ProbeTable::Instance().Asked(), QStringList({"10.0.0.9", "10.0.0.5", "10.0.0.1"}));
    EXPECT_TRUE(texts().contains(QStringLiteral("4 Hosts Scanned")));
    EXPECT_TRUE(texts(Kind::isErrorDiscovery).isEmpty());
}

TEST_F(RunTest, TheRunAnnouncesItselfAndItsProbes)
{
    addTableProbe();
    // A disabled probe must leave no trace in the opening lines: no activation line of its own,
    // and a total of 1 rather than 2.
    engine->Discoveries().AddByClassName(QStringLiteral("TDiscoveryNamer")).Enabled = false;
    engine->MaxActiveThreadCount = 3;
    engine->DatabaseUpdateCount = 40;
    TIPList list;
    runAndWait(entries(list, {{2, 0}}), dmNetworks);
    const QStringList head = texts().mid(0, 7);
    EXPECT_EQ(head, QStringList({"Discovery started.", "    Maximum 3 discovery thread(s)",
                                 "    Update database when 40 update(s) pending", "    \"Table\" discovery activated",
                                 "    A total of 1 discovery activated", "Searching for subnets to discover",
                                 "Scanning 1 subnet [1 of 1 parent subnet]"}));
    // Only the head and the tail of the report are compared. No answers were set, so both hosts
    // are silent and nothing is added.
    EXPECT_EQ(texts().mid(texts().size() - 4),
              QStringList({"2 Hosts Scanned", "0 Hosts Responded", "0 IP Address records added to the database.",
                           "Discovery completed."}));
}

TEST_F(RunTest, ResultsLandInTheAddressRecordsByTheirLevels)
{
    // 10.0.0.1 exists and answers; 10.0.0.2 exists and is silent; 10.0.0.3 is new and answers; 10.0.0.4 is new
    // and silent.
    db->exec({"insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET_ID, SUBNET, CIDR_MASK, IP_ADDRESS, HOST_NAME) "
              "values (1, 11, '010.000.000.000', 28, '010.000.000.001', 'old-name')",
              "insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET_ID, SUBNET, CIDR_MASK, IP_ADDRESS, HOST_NAME) "
              "values (1, 11, '010.000.000.000', 28, '010.000.000.002', 'quiet')"});
    ProbeTable::Instance().Answer(QStringLiteral("10.0.0.1"), {QStringLiteral("one's host"), QStringLiteral("7"), {}});
    ProbeTable::Instance().Answer(QStringLiteral("10.0.0.3"), {QStringLiteral("three"), QStringLiteral("9"), {}});
    const QString query = QStringLiteral(
        "select SHORT_IP_ADDRESS, IP_ADDRESS, SUBNET_ID, IP_VERSION, ALIVE, HOST_NAME, RESPONSE_TIME from ADDRESSES "
        "order by IP_ADDRESS");
    for (bool create : {false, true}) {
        SCOPED_TRACE(create ? "creating records" : "existing records only");
        clearLines();
        engine = makeEngine();
        addTableProbe();
        engine->CreateIPRecords = create;
        engine->RecordListOfAddedIPs = true;
        TIPList list;
        for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
            list.Add(QLatin1String(a), 28, 0, 1);
        runAndWait(list, dmAddresses);
        // The inserts above gave no short address or IP version, and updating a record does not
        // fill them in. The silent host becomes ALIVE N but keeps its host name. The apostrophe in
        // the first name must arrive unchanged.
        QStringList expected{"<null>|010.000.000.001|11|<null>|Y|one's host|7",
                             "<null>|010.000.000.002|11|<null>|N|quiet|<null>"};
        if (create)
            expected << "10.0.0.3|010.000.000.003|11|4|Y|three|9";
        EXPECT_EQ(rows(query), expected);
        EXPECT_EQ(engine->AddedIPs(), create ? QStringList{"10.0.0.3"} : QStringList{});
        EXPECT_TRUE(texts().contains(QStringLiteral("2 Hosts Responded")));
        EXPECT_TRUE(texts().contains(create ? QStringLiteral("1 IP Address record added to the database.")
                                            : QStringLiteral("0 IP Address records added to the database.")));
    }
}

TEST_F(RunTest, OnlyExistingAddressesAreProbedWhenTheScriptSaysSo)
{
    // The third record has the same subnet text but belongs to network 2. It must not be asked
    // for, because the scanned subnet 11 is in network 1.
    db->exec({"insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_ADDRESS) "
              "values (1, '010.000.000.000', 28, '010.000.000.012')",
              "insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_ADDRESS) "
              "values (1, '010.000.000.000', 28, '010.000.000.003')",
              "insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_ADDRESS) "
              "values (2, '010.000.000.000', 28, '010.000.000.004')"});
    addTableProbe();
    engine->OnlyDiscoverExistingIPs = true;
    engine->MaxActiveThreadCount = 1;
    TIPList list;
    runAndWait(entries(list, {{1, 11}}), dmSubnets);
    QStringList asked = ProbeTable::Instance().Asked();
    asked.sort();
    EXPECT_EQ(asked, QStringList({"10.0.0.12", "10.0.0.3"}));
}

TEST_F(RunTest, AnIPv6SubnetTooLargeToWalkProbesOnlyItsRecords)
{
    db->exec({"insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_ADDRESS) values (3, "
              "'FD01:0000:0000:0000:0000:0000:0000:0000', 64, 'FD01:0000:0000:0000:0000:0000:0000:00A7')"});
    addTableProbe();
    TIPList list;
    // The time limit is part of the check: walking the 2^64 addresses of a /64 would never end
    // within it. The one record is stored in its expanded form and asked for in its short form.
    runAndWait(entries(list, {{3, 31}}), dmSubnets, std::chrono::seconds(30));
    EXPECT_EQ(ProbeTable::Instance().Asked(), QStringList({"FD01::A7"}));
    EXPECT_EQ(matching(QStringLiteral("    FD01::/64 has more than 65536 addresses")).size(), 1);

    // A small IPv6 subnet is walked like an IPv4 one.
    ProbeTable::Instance().Clear();
    engine = makeEngine();
    addTableProbe();
    engine->MaxActiveThreadCount = 1;
    TIPList small;
    runAndWait(entries(small, {{3, 30}}), dmSubnets);
    // All four addresses are asked for, FD00:: included. The first and last are left out for IPv4
    // subnets of this size, but not here.
    EXPECT_EQ(ProbeTable::Instance().Asked(), QStringList({"FD00::", "FD00::1", "FD00::2", "FD00::3"}));
}

// An IPv4 subnet of any size is walked, its addresses made as the walk goes. Stopped after some hundreds, so
// the test does not probe sixteen million addresses; the table probe sends nothing anywhere.
TEST_F(RunTest, AnIPv4SubnetOfAnySizeIsWalked)
{
    db->exec({"insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
              "values (60, 2, null, '011.000.000.000', 8, 4)"});
    addTableProbe();
    engine->MaxActiveThreadCount = 4;
    TIPList list;
    // Started directly instead of through runAndWait, since the run has to be stopped part of the
    // way through.
    engine->StartDiscovery(entries(list, {{2, 60}}), dmSubnets);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Three ways out: the run ended by itself, enough addresses were asked for, or two minutes
    // passed. The size check further down tells the good case from the others.
    while (engine->Running() && ProbeTable::Instance().Asked().size() < 300 && std::chrono::steady_clock::now() < end)
        QThread::msleep(5);
    engine->StopDiscovery();
    // The list is read only after the run has ended. Probes still under way at the stop may add
    // their addresses until then, and reading earlier could show gaps.
    while (engine->Running())
        QThread::msleep(5);
    QStringList asked = ProbeTable::Instance().Asked();
    ASSERT_GE(asked.size(), 300);
    std::sort(asked.begin(), asked.end(),
              [](const QString& a, const QString& b) { return ExpandIPAddress(a, false) < ExpandIPAddress(b, false); });
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(asked[i], QStringLiteral("11.0.%1.%2").arg((i + 1) / 256).arg((i + 1) % 256));
    EXPECT_EQ(matching(QStringLiteral("Started: 11.0.0.0/8 (AN: 2) [1 of 1]")).size(), 1);
    EXPECT_TRUE(texts().filter(QStringLiteral("has more than")).isEmpty()) << texts().join('\n').toStdString();
}

TEST(AddressWalk, IPv4RangesGiveTheRangesHostsWithoutHoldingThem)
{
    // Small subnets: the same addresses, in the same order, as the range's own walk.
    for (int cidr = 22; cidr <= 32; ++cidr) {
        SCOPED_TRACE(cidr);
        TIPRange range;
        range.SetRange(QStringLiteral("10.1.2.0"), cidr);
        range.First();
        // The range stands on its first address after First, so that one is taken before Next is
        // called. TAddressWalk works the other way round: its first Next delivers the first
        // address.
        QStringList expected{ShortenIPAddress(range.Current(), false)};
        while (range.Next())
            expected << ShortenIPAddress(range.Current(), false);
        TAddressWalk walk;
        walk.SetIPv4Range(QStringLiteral("10.1.2.0"), static_cast<uint8_t>(cidr));
        EXPECT_EQ(walk.Count(), expected.size());
        QStringList got;
        for (QString a; walk.Next(a);)
            got << a;
        EXPECT_EQ(got, expected);
    }
    // Large ones: counted, and begun, without a list of their addresses.
    const struct {
        const char* subnet;
        int cidr;
        // Two to the power of the host bits, less the network and broadcast addresses: 2^24 - 2 =
        // 16777214 for the /8 and 2^20 - 2 = 1048574 for the /12. The /0 gives 4294967294, which
        // does not fit in a signed 32-bit integer.
        int64_t count;
        const char* first;
        const char* second;
    } kCases[] = {
        {"10.0.0.0", 8, 16777214, "10.0.0.1", "10.0.0.2"},
        {"172.16.0.0", 12, 1048574, "172.16.0.1", "172.16.0.2"},
        {"0.0.0.0", 0, 4294967294LL, "0.0.0.1", "0.0.0.2"},
    };
    for (const auto& c : kCases) {
        TAddressWalk walk;
        walk.SetIPv4Range(QLatin1String(c.subnet), static_cast<uint8_t>(c.cidr));
        EXPECT_EQ(walk.Count(), c.count) << c.subnet;
        QString a;
        ASSERT_TRUE(walk.Next(a));
        EXPECT_EQ(a, QLatin1String(c.first));
        ASSERT_TRUE(walk.Next(a));
        EXPECT_EQ(a, QLatin1String(c.second));
    }
}

// Waits of days (a sleep between two looks of the control thread, the throttle's step) are cut to at most a
// second, so the run ends as if they had been sane.
TEST_F(RunTest, WaitsOfDaysInTheSettingsAreCut)
{
    ProbeTable::Instance().AnswerAll();
    addTableProbe();
    engine->CreateIPRecords = true;
    engine->SleepTime = INT_MAX;
    engine->ThrottleDelay = INT_MAX;
    engine->DatabaseUpdateCount = 1; // the throttle has updates to wait for
    TIPList list;
    engine->StartDiscovery(entries(list, {{1, 12}}), dmSubnets);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A deadline of the test's own, because a run that really slept so long has to be left behind
    // rather than waited for.
    while (engine->Running() && std::chrono::steady_clock::now() < end)
        QThread::msleep(20);
    if (engine->Running()) {
        // This records the failure and goes on, where a fatal assertion would return at once and
        // skip the releases below.
        ADD_FAILURE() << "the run still sleeps after a minute";
        // Its thread sleeps on for days: leave it, and what it uses, rather than wait for it.
        engine.release();
        session.release();
        db.release();
        return;
    }
    EXPECT_EQ(rows("select count(*) from ADDRESSES"), QStringList({"6"}));
    EXPECT_EQ(texts().last(), QStringLiteral("Discovery completed."));
}

// A thread the system will not give ends the run with its fatal error, never a run that waits for ever, and
// what was found before is still written.
TEST_F(RunTest, AThreadThatCannotBeMadeIsTheRunsFatalErrorAndLosesNoResult)
{
    const struct {
        const char* name;
        TDiscoveryThreadKind kind;
    } kCases[] = {{"update thread", TDiscoveryThreadKind::Update}, {"probe thread", TDiscoveryThreadKind::Probe}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        clearLines();
        ProbeTable::Instance().Clear();
        ProbeTable::Instance().AnswerAll();
        db->exec({"delete from ADDRESSES"});
        engine = makeEngine();
        addTableProbe();
        engine->CreateIPRecords = true;
        // The /28 has 14 hosts, so a batch falls due, and an update thread is asked for, well
        // before the walk is over.
        engine->DatabaseUpdateCount = 4;
        engine->MaxActiveThreadCount = 1;
        // The starter replaces thread creation for the engine. It throws for the kind under test,
        // as std::thread does when the system has no thread to give, and makes real threads for
        // the other kind.
        SetDiscoveryThreadStarter([kind = c.kind](TDiscoveryThreadKind k, std::function<void()> body) {
            if (k == kind)
                throw std::system_error(EAGAIN, std::generic_category(), "no thread for this test");
            return std::thread(std::move(body));
        });
        TIPList list;
        runAndWait(entries(list, {{1, 11}}), dmSubnets, std::chrono::seconds(60));
        // Restored before the checks, because ASSERT_EQ leaves the test on failure and later tests
        // would inherit the failing starter.
        SetDiscoveryThreadStarter(nullptr);
        EXPECT_TRUE(engine->LastRunFailed());
        const QStringList fatal = texts(Kind::isErrorGeneral);
        ASSERT_EQ(fatal.size(), 1) << texts().join('\n').toStdString();
        EXPECT_TRUE(fatal[0].startsWith(QStringLiteral("*** FATAL ERROR: "))) << fatal[0].toStdString();
        const qsizetype probed = ProbeTable::Instance().Asked().size();
        // How many addresses were probed before the failure is not fixed, so the rows are compared
        // with the number actually asked for. Each of them answered and so must have its record.
        EXPECT_EQ(rows("select count(*) from ADDRESSES"), QStringList({QString::number(probed)}));
        if (c.kind == TDiscoveryThreadKind::Update) {
            // The update thread is first needed when four results are pending, so at least four
            // addresses were probed by then.
            EXPECT_GE(probed, 4);
        }
    }
}

// A stop that arrives just as the run ends, as a user's click or a signal may, leaves the engine idle.
TEST_F(RunTest, AStopMeetingTheRunsEndLeavesTheEngineIdle)
{
    // Puts the stop at a fixed point, straight after the engine's own end-of-run step, instead of
    // hoping for a lucky moment. The class is built here without makeEngine, so the test sets the
    // database and the settings itself.
    class StopAtTheEnd : public THostDiscovery {
    protected:
        void DoEndDiscovery() override
        {
            THostDiscovery::DoEndDiscovery();
            StopDiscovery();
        }
    };
    StopAtTheEnd e;
    e.ShowDiscoveryProgress = false;
    e.SleepTime = 2;
    e.SetTarnelDB(session.get());
    e.Discoveries().AddByClassName(QStringLiteral("TDiscoveryTable"));
    TIPList list;
    e.StartDiscovery(entries(list, {{2, 20}}), dmSubnets);
    while (e.Running())
        QThread::msleep(5);
    // A stop request accepted this late must not outlast the run, or the idle engine would still
    // claim to be stopping.
    EXPECT_FALSE(e.Stopping());
    EXPECT_FALSE(e.Paused());
}

TEST_F(RunTest, TheFirstProbeNamingAColumnWinsItEvenUnsetAndFailuresAreReported)
{
    db->exec({"insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET_ID, SUBNET, CIDR_MASK, IP_ADDRESS) "
              "values (1, 11, '010.000.000.000', 28, '010.000.000.002')",
              "insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET_ID, SUBNET, CIDR_MASK, IP_ADDRESS) "
              "values (1, 11, '010.000.000.000', 28, '010.000.000.007')"});
    ProbeTable::Instance().Answer(QStringLiteral("10.0.0.7"), {{}, {}, QStringLiteral("table broke")});
    addTableProbe();
    engine->Discoveries().AddByClassName(QStringLiteral("TDiscoveryNamer"));
    TIPList list;
    for (const char* a : {"10.0.0.2", "10.0.0.7"})
        list.Add(QLatin1String(a), 28, 0, 1);
    runAndWait(list, dmAddresses);
    // 10.0.0.2: the table probe set only ALIVE (no answer) but keeps HOST_NAME unset; the namer's COMMENT lands.
    // 10.0.0.7: the table probe failed before setting anything, so the namer's values are merged.
    EXPECT_EQ(
        rows("select IP_ADDRESS, ALIVE, HOST_NAME, COMMENT from ADDRESSES order by IP_ADDRESS"),
        QStringList({"010.000.000.002|N|<null>|seen by namer", "010.000.000.007|<null>|namer-10.0.0.7|seen by namer"}));
    EXPECT_EQ(texts(Kind::isErrorDiscovery), QStringList({"Table: [10.0.0.7] table broke"}));
    // Both hosts count as responded although the table probe had no answer from one and failed on
    // the other, because the namer gave values for both.
    EXPECT_TRUE(texts().contains(QStringLiteral("2 Hosts Responded")));
}

TEST_F(RunTest, BatchesFollowTheUpdateCountAndAFailingItemSparesTheOthers)
{
    ProbeTable::Instance().AnswerAll();
    // A value the column does not take fails its item only, and leaves no record half written.
    ProbeTable::Instance().Answer(QStringLiteral("10.0.0.6"), {QStringLiteral("six"), QStringLiteral("fast"), {}});
    addTableProbe().Results.Items(0).ResultFieldName = QStringLiteral("alive"); // names compare ignoring case
    engine->CreateIPRecords = true;
    engine->DatabaseUpdateCount = 4;
    // One probe thread at a time: each check after an address sees every earlier report. Room for every batch:
    // a running batch never holds the next one back. So how the batches form depends on the count alone.
    engine->MaxActiveThreadCount = 1;
    engine->MaxUpdateThreads = 3;
    TIPList list;
    runAndWait(entries(list, {{1, 11}}), dmSubnets);
    QList<int> sizes;
    const QRegularExpression started(QStringLiteral("^    Started database update \\((\\d+) updates\\)\\.$"));
    for (const QString& line : texts(Kind::isStatusDB)) {
        const auto m = started.match(line);
        if (m.hasMatch())
            sizes << m.captured(1).toInt();
    }
    // All 14 reports pass through a batch, including the one whose item fails: failing happens
    // inside the batch and does not keep the item out of it.
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0), 14);
    // With at most five updates in a batch, 14 need at least three, for example 5 + 5 + 4.
    ASSERT_GE(sizes.size(), 3);
    // A batch starts once the count is reached, at most one report past it; only the final flush takes fewer.
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        EXPECT_GE(sizes[i], i + 1 < sizes.size() ? 4 : 1) << i;
        EXPECT_LE(sizes[i], 5) << i;
    }
    EXPECT_EQ(matching(QStringLiteral("    Finished database update.")).size(), sizes.size());
    const QStringList errors = texts(Kind::isErrorDB);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("conversion error"), Qt::CaseInsensitive)) << errors[0].toStdString();
    // One record fewer than the 14 hosts, the failed 10.0.0.6. The count of ALIVE equals the count
    // of rows, so the column name given in lower case was matched for each of them.
    EXPECT_EQ(rows("select count(*), count(ALIVE) from ADDRESSES"), QStringList({"13|13"}));
    EXPECT_TRUE(texts().contains(QStringLiteral("13 IP Address records added to the database.")));

    // A column the address view does not have is never put into a statement; its items fail with a line.
    clearLines();
    engine = makeEngine();
    // Put into an update as it stands, this name would read as an assignment followed by a second
    // column. It has to be looked up as one column name, and no such column exists.
    addTableProbe().Results.Items(2).ResultFieldName = QStringLiteral("RESPONSE_TIME=0,COMMENT");
    TIPList again;
    runAndWait(entries(again, {{1, 11}}), dmSubnets);
    const QStringList unknown = texts(Kind::isErrorDB);
    EXPECT_EQ(unknown.size(), 14);
    EXPECT_EQ(unknown.value(0), QStringLiteral("Column \"RESPONSE_TIME=0,COMMENT\" not found in V_ADDRESSES_USER"));
    EXPECT_EQ(rows("select count(*), count(COMMENT) from ADDRESSES"), QStringList({"13|0"}));
}

TEST_F(RunTest, AHostileResultTextIsStoredAsTextAndLongTextsAreCut)
{
    // The quote would end a text literal and the dashes would turn the rest of the statement into
    // a comment if the value were pasted into SQL. The text is 22 + 300 = 322 characters long, so
    // it also exceeds the 255 that are kept.
    const QString hostile = QStringLiteral("x', COMMENT='pwned' --") + QString(300, QLatin1Char('n'));
    ProbeTable::Instance().Answer(QStringLiteral("10.0.0.1"), {hostile, QStringLiteral("3"), {}});
    addTableProbe();
    engine->CreateIPRecords = true;
    TIPList list;
    list.Add(QStringLiteral("10.0.0.1"), 28, 0, 1);
    runAndWait(list, dmAddresses);
    // The null COMMENT shows that the assignment inside the text was stored as part of the name
    // and not carried out.
    EXPECT_EQ(rows("select HOST_NAME, COMMENT from ADDRESSES"), QStringList({hostile.left(255) + "|<null>"}));
    EXPECT_TRUE(texts(Kind::isErrorDB).isEmpty()) << texts(Kind::isErrorDB).join(' ').toStdString();
}

TEST_F(RunTest, AnAddressInNoSubnetIsRefusedWithTheAddressNamed)
{
    ProbeTable::Instance().AnswerAll();
    addTableProbe();
    engine->CreateIPRecords = true;
    TIPList list;
    list.Add(QStringLiteral("10.9.9.1"), 24, 0, 1);
    runAndWait(list, dmAddresses);
    const QStringList errors = texts(Kind::isErrorDB);
    ASSERT_EQ(errors.size(), 1);
    // The probe itself succeeds; the refusal comes when the record is to be added. The error must
    // name the address and stay on one line.
    EXPECT_TRUE(errors[0].contains(QStringLiteral("IP address 10.9.9.1 lies in no subnet"))) << errors[0].toStdString();
    EXPECT_FALSE(errors[0].contains(QLatin1Char('\n')));
    EXPECT_EQ(rows("select count(*) from ADDRESSES").value(0), QStringLiteral("0"));
    EXPECT_TRUE(texts().contains(QStringLiteral("0 IP Address records added to the database.")));
}

TEST_F(RunTest, ProbesSeeTheirSourceValuesAndTheColumnsCurrentValues)
{
    db->exec({"insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_ADDRESS, HOST_NAME, MAC_ADDRESS) "
              "values (1, '010.000.000.000', 28, '010.000.000.001', 'keep-me', 'aa:bb')"});
    ProbeTable::Instance().AnswerAll();
    TBaseIPDiscoveryItem& probe = addTableProbe();
    // Written in lower case on purpose: the source column, too, is found whatever the case of its
    // name.
    probe.SourceFieldName = QStringLiteral("mac_address");
    probe.Results.Items(1).ResultUpdateOnlyNullFields = true; // HOST_NAME only where empty
    TIPList list;
    for (const char* a : {"10.0.0.1", "10.0.0.2"})
        list.Add(QLatin1String(a), 28, 0, 1);
    engine->CreateIPRecords = true;
    runAndWait(list, dmAddresses);
    auto& log = TDiscoveryTable::SourceValues();
    // The probe fills this log from its own threads, so it is read under its lock.
    std::lock_guard lock(log.lock);
    EXPECT_EQ(log.values.value(QStringLiteral("10.0.0.1")).toString().trimmed(), QStringLiteral("aa:bb"));
    EXPECT_FALSE(log.values.value(QStringLiteral("10.0.0.2")).isValid());
    EXPECT_EQ(rows("select IP_ADDRESS, HOST_NAME from ADDRESSES order by 1"),
              QStringList({"010.000.000.001|keep-me", "010.000.000.002|host-10.0.0.2"}));
}

TEST_F(RunTest, TheRunReadsInAReadOnlyReadCommittedTransaction)
{
    // A snapshot held for an hours-long run would hold back the database's garbage collection.
    QStringList seen;
    // The query runs inside a probe call, while the run's transactions are open. It leaves out the
    // attachment that asks. In Firebird's monitoring tables the isolation modes below 2 are the
    // snapshot ones, and 2 and above are read committed.
    ProbeTable::Instance().OnDiscover = [&](const QString& address) {
        if (address == QLatin1String("10.0.0.1"))
            seen = rows("select MON$READ_ONLY, MON$ISOLATION_MODE from MON$TRANSACTIONS "
                        "where MON$ATTACHMENT_ID <> current_connection and MON$ISOLATION_MODE < 2");
    };
    addTableProbe();
    engine->MaxActiveThreadCount = 1;
    TIPList list;
    list.Add(QStringLiteral("10.0.0.1"), 28, 0, 1);
    runAndWait(list, dmAddresses);
    EXPECT_TRUE(seen.isEmpty()) << "snapshot transactions of the run: " << seen.join(' ').toStdString();
    // The first run shows that there is no snapshot transaction, which would also hold if nothing
    // were open at all. This second run shows that a read-only transaction really is there, and
    // the loop below checks its mode.
    ProbeTable::Instance().OnDiscover = [&](const QString&) {
        seen = rows("select MON$READ_ONLY, MON$ISOLATION_MODE from MON$TRANSACTIONS "
                    "where MON$ATTACHMENT_ID <> current_connection and MON$READ_ONLY = 1");
    };
    engine = makeEngine();
    addTableProbe();
    runAndWait(list, dmAddresses);
    EXPECT_FALSE(seen.isEmpty()) << "the run's reads hold no read-only transaction";
    for (const QString& t : seen)
        EXPECT_GE(t.section(QLatin1Char('|'), 1).toInt(), 2) << "not read committed: " << t.toStdString();
}

TEST_F(RunTest, AStartDuringARunIsRefusedAndAStopWindsTheRunDown)
{
    ProbeTable::Instance().AnswerAll();
    std::atomic<bool> release{false};
    // Holds the probes until release is set, so the run cannot finish before the second start and
    // the stop have been made.
    ProbeTable::Instance().OnDiscover = [&release](const QString&) {
        while (!release.load())
            QThread::msleep(2);
    };
    addTableProbe();
    engine->MaxActiveThreadCount = 2;
    TIPList list;
    engine->StartDiscovery(entries(list, {{1, 0}}), dmNetworks);
    engine->StartDiscovery(list, dmNetworks);
    engine->StopDiscovery();
    EXPECT_TRUE(engine->Stopping());
    release = true;
    while (engine->Running())
        QThread::msleep(5);
    EXPECT_FALSE(engine->Stopping());
    // Neither the refused start nor the stop makes the run a failed one, although the refusal is
    // reported as a general error.
    EXPECT_FALSE(engine->LastRunFailed());
    EXPECT_EQ(texts(Kind::isErrorGeneral), QStringList({"Discovery is already running"}));
    EXPECT_TRUE(texts().contains(
        QStringLiteral("  *** Discovery cancelled by user. Waiting for discovery threads to finish. ***")));
    // Network 1 has far more hosts than this. Two threads can each be holding an address when the
    // stop comes, and the limit leaves room for one more.
    EXPECT_LE(ProbeTable::Instance().Asked().size(), 3);
    EXPECT_EQ(texts().last(), QStringLiteral("Discovery completed."));
}

} // namespace
