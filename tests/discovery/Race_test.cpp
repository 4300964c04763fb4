// Many probe threads reporting at once: every report reaches the database, however the last ones race the
// run's final batch.
#include "DiscoveryFixture.h"

#include <thread>

using namespace tarnel;
using namespace tarnel::test;

namespace {

class RaceTest : public DiscoveryFixture {};

TEST_F(RaceTest, TwoThousandAnswersAtOnceGiveTwoThousandRowsEveryTime)
{
    db->exec({"insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
              "values (40, 1, '010.001.000.000', 21, 4)"});
    ProbeTable::Instance().AnswerAll();
    TIPList list;
    for (int i = 1; i <= 2000; ++i)
        list.Add(QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256), 21, 0, 1);
    // The last addresses also carry an error line, whose delivery keeps their reports busy while the run
    // looks for its last updates.
    TDiscoveryFailer::FailOn().clear();
    for (int i = 1990; i <= 2000; ++i)
        TDiscoveryFailer::FailOn() << QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        clearLines();
        engine = makeEngine();
        addTableProbe();
        engine->Discoveries().AddByClassName(QStringLiteral("TDiscoveryFailer"));
        const TOnDiscoveryStatus keep = engine->OnDiscoveryStatus;
        engine->OnDiscoveryStatus = [keep](THostDiscovery* e, const QString& text, TIPDiscoveryStatus kind) {
            if (kind == TIPDiscoveryStatus::isErrorDiscovery)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            keep(e, text, kind);
        };
        engine->CreateIPRecords = true;
        engine->MaxActiveThreadCount = 64;
        engine->DatabaseUpdateCount = 2500; // one batch, started by the run's final flush
        engine->SleepTime = 1;
        runAndWait(list, dmAddresses);
        EXPECT_EQ(rows("select count(*) from ADDRESSES").value(0), QStringLiteral("2000"));
        EXPECT_TRUE(texts().contains(QStringLiteral("2000 IP Address records added to the database.")));
        EXPECT_EQ(texts(TIPDiscoveryStatus::isErrorDiscovery).size(), 11);
        db->exec({"delete from ADDRESSES"});
    }
}

} // namespace

namespace {

TEST_F(RaceTest, ASlowLastReportStillReachesTheDatabase)
{
    // The only report of the run is slow to deliver its error line; the run's final look for pending
    // updates must wait for it rather than find nothing.
    ProbeTable::Instance().AnswerAll();
    TDiscoveryFailer::FailOn() = QStringList{QStringLiteral("10.0.0.3")};
    addTableProbe();
    engine->Discoveries().AddByClassName(QStringLiteral("TDiscoveryFailer"));
    const TOnDiscoveryStatus keep = engine->OnDiscoveryStatus;
    engine->OnDiscoveryStatus = [keep](THostDiscovery* e, const QString& text, TIPDiscoveryStatus kind) {
        if (kind == TIPDiscoveryStatus::isErrorDiscovery)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        keep(e, text, kind);
    };
    engine->CreateIPRecords = true;
    TIPList list;
    list.Add(QStringLiteral("10.0.0.3"), 28, 0, 1);
    runAndWait(list, dmAddresses);
    EXPECT_EQ(rows("select SHORT_IP_ADDRESS, HOST_NAME from ADDRESSES"), QStringList({"10.0.0.3|host-10.0.0.3"}));
    EXPECT_EQ(texts(TIPDiscoveryStatus::isErrorDiscovery), QStringList({"Failer: [10.0.0.3] no answer on purpose"}));
    TDiscoveryFailer::FailOn().clear();
}

} // namespace
