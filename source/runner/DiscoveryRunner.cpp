// Dastrel's host-discovery runner: one discovery over the subnets the command line names, without a window;
// the engine's status lines reach the console and the log file through the run log.
#include "DastrelRun.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.Network.HostDiscovery.h"
#include "Tarnel.StopSignals.h"
#include "Tarnel.Strings.h"

#include <chrono>
#include <thread>

namespace tarnel::dastrel {

namespace {

constexpr auto kRunningPoll = std::chrono::milliseconds(500);
// How long a stopped discovery may take to write what it found and end its row before the stop line.
constexpr auto kStopWindDown = std::chrono::milliseconds(1500) * kStopTimeFactor;

// The subnet tree writes a chosen autonomous network as list type 1 with the network's id and subnet 0: such a
// list covers every subnet of its networks, any other list its subnets with their children. A selection that
// names nothing would run as a completed discovery of no host, so it is refused.
void DiscoverObjectFileSelection(THostDiscovery& engine, const TIPList& list, const QString& objectFileName)
{
    if (list.Count() == 0)
        throw ETarnelError(
            QStringLiteral("The object file %1 selects no subnet, group or autonomous network").arg(objectFileName));
    const bool networks = list.ListType() == 1;
    for (int i = 0; i < list.Count(); ++i) {
        const TIPListItem& item = list.Items(i);
        if ((networks ? item.NetworkID() : item.SubnetID()) <= 0)
            throw ETarnelError(QStringLiteral("The object file %1 has an entry without its %2 id (%3)")
                                   .arg(objectFileName,
                                        networks ? QStringLiteral("autonomous network") : QStringLiteral("subnet"),
                                        item.StoredAddress()));
    }
    if (networks)
        engine.Discover(list);
    else
        engine.DiscoverSubnets(list, true);
}

} // namespace

void RunHostDiscoveryScript(DastrelRun& run, const QString& scriptFileName, const QString& objectFileName)
{
    struct Finish {
        DastrelRun& run;
        ~Finish() { run.Finished = true; }
    } finish{run};
    // Declared after the guard: both are freed before the run counts as finished.
    TIPList list;
    THostDiscovery engine;
    engine.ShowDiscoveryProgress = false;
    engine.SetTarnelDB(run.Session.get());
    engine.LogFile = run.RunLog.get();
    engine.LoadFromFile(scriptFileName);
    SetStopWindDown([&engine] { engine.StopDiscoveryWithin(kStopWindDown); });
    // Declared after the engine: no stop reaches it once it is going.
    struct ClearWindDown {
        ~ClearWindDown() { SetStopWindDown({}); }
    } clearWindDown;

    const QString recipients = ReadSwitchValue(run.Params, QStringLiteral("mailrecipient"));
    if (!recipients.isEmpty())
        engine.MailSettings().SetRecipients(recipients);
    const QString progressID = ReadSwitchValue(run.Params, QStringLiteral("discoveryprogressid"));
    if (!progressID.isEmpty())
        engine.ProgressID = StrToIntDef(progressID, 0);

    // A stop that came before the run started finds nothing to wind down: no run starts after it.
    if (StopSignal() != 0)
        return;
    const QString networkID = ReadSwitchValue(run.Params, QStringLiteral("discoveryan"));
    const QString subnetID = ReadSwitchValue(run.Params, QStringLiteral("discoverysubnetid"));
    if (objectFileName.isEmpty() && !networkID.isEmpty() && !subnetID.isEmpty()) {
        list.Add(QString(), 0, StrToInt64(subnetID), StrToInt64(networkID));
        // The text decides, not the number: "00" names subnet 0 and its children.
        if (subnetID == QLatin1String("0"))
            engine.Discover(list);
        else
            engine.DiscoverSubnets(list, true);
    } else {
        list.LoadFromFile(objectFileName, ReadSwitchValue(run.Params, QStringLiteral("objectfileid")));
        DiscoverObjectFileSelection(engine, list, objectFileName);
    }
    // Once stopped, the process ends as soon as the run has: the wait gets short.
    while (engine.Running())
        std::this_thread::sleep_for(StopSignal() != 0 ? kRunningPoll / 25 : kRunningPoll);
    if (engine.LastRunFailed())
        run.Failed = true;
}

} // namespace tarnel::dastrel
