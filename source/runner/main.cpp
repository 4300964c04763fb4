#include "DastrelRun.h"
#include "Process/RuntimeFolder.h"
#include "Tarnel.Files.h"
#include "Tarnel.Network.HostDiscovery.Probes.h"
#include "Tarnel.StopSignals.h"

#include <QGuiApplication>
#include <memory>

int main(int argc, char* argv[])
{
    // Before any thread exists, so that every thread leaves SIGTERM, SIGINT and SIGHUP to the run's own stop.
    tarnel::InstallStopSignals();
    tarnel::platform::PrepareRuntimeFolder();
    using namespace tarnel::dastrel;
    Parameters params;
    for (int i = 1; i < argc; ++i)
        params << QString::fromLocal8Bit(argv[i]);
    const TScriptKind kind = ScriptKindOf(tarnel::ExtractFileExt(ReadSwitchValue(params, QStringLiteral("script"))));
    // Only query collections draw (reports, without a display: a scheduled run has none); the other kinds
    // start without the platform plugin and its fonts.
    std::unique_ptr<QCoreApplication> app;
    if (kind == TScriptKind::QueryCollection) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Probe classes, registered before a discovery script is read; the SNMP library is initialised here, on
    // the main thread, before any discovery thread runs.
    if (kind == TScriptKind::HostDiscovery)
        tarnel::RegisterNetworkProbes();
    return DastrelMain(params);
}
