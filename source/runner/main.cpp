#include "DastrelRun.h"
#include "Process/RuntimeFolder.h"
#include "Tarnel.Network.HostDiscovery.Probes.h"
#include "Tarnel.StopSignals.h"

#include <QGuiApplication>

int main(int argc, char* argv[])
{
    // Before any thread exists, so that every thread leaves SIGTERM and SIGINT to the run's own stop.
    tarnel::InstallStopSignals();
    tarnel::platform::PrepareRuntimeFolder();
    // Reports are drawn without a display: a scheduled run has none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Probe classes, registered before any script is read; the SNMP library is initialised here, on the
    // main thread, before any discovery thread runs.
    tarnel::RegisterNetworkProbes();
    tarnel::dastrel::Parameters params;
    for (int i = 1; i < argc; ++i)
        params << QString::fromLocal8Bit(argv[i]);
    return tarnel::dastrel::DastrelMain(params);
}
