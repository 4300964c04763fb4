// Runs one ping discovery of subnet 100 (the test network's /24) in its window on whatever display Qt is given,
// and saves what the screen shows of the window while the run goes on and after it has ended:
// discovery-running.png and discovery-ended.png in the output folder. Prints the run's row of the progress tree.
// Usage: tnl-discovery-showcase <database path> <output folder>
#include "TNL_frmHostDiscoveryU.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.Probes.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.VirtualTrees.DiscoveryTree.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <cstdio>

using namespace tarnel;

namespace {

// Keeps the window alive for the given time without entering a permanent event loop. The short
// sleep keeps the loop from using a whole processor core while nothing happens.
void Pump(int ms)
{
    QDeadlineTimer until(ms);
    while (!until.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// Grabs the window from the screen instead of rendering the widget, so it must be on top and have
// had time to paint. Returns false if nothing was grabbed or the file could not be written.
bool Shoot(QWidget& window, const QString& path)
{
    window.raise();
    Pump(300);
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    return !shot.isNull() && shot.save(path);
}

// Returns the first visible discovery window, or null if the run opened none.
TfrmHostDiscovery* DiscoveryWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TfrmHostDiscovery*>(w); form && form->isVisible())
            return form;
    return nullptr;
}

} // namespace

// Exits with 2 for wrong arguments, 1 if connecting, running or saving fails, and 0 otherwise. The
// session is declared before the engine that uses it, so it is destroyed after it.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "Usage: tnl-discovery-showcase <database path> <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[2]));
    InstallUIHooks();
    // Sends warnings to the error stream, since a message box would hold up an unattended run. It
    // follows InstallUIHooks so that this hook is the one left in force.
    SetWarningBoxHook([](QWidget*, const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    // Needed before AddByClassName below, which finds the probe by its registered name.
    RegisterNetworkProbes();

    TTarnelDB session;
    session.Login.Server.clear();
    session.Login.Database = QString::fromLocal8Bit(argv[1]);
    session.Login.Username = QStringLiteral("SYSDBA");
    session.LoginPrompt = false;
    if (!session.Connect()) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    THostDiscovery engine;
    engine.SetTarnelDB(&session);
    engine.MaxActiveThreadCount = 32;
    // The cast to a reference throws if the created probe has another type, so no null check is
    // needed.
    auto& ping = dynamic_cast<TDiscoveryPing&>(engine.Discoveries().AddByClassName(QStringLiteral("TDiscoveryPing")));
    ping.Timeout = 1000;
    TIPList list;
    list.Add(QString(), 0, 100, 1);
    engine.StartDiscovery(list, dmSubnets);
    TfrmHostDiscovery* form = DiscoveryWindow();
    if (!form) {
        std::fprintf(stderr, "no discovery window\n");
        return 1;
    }
    Pump(1500);
    // Sampled before the picture is taken, because Shoot itself lets another 300 ms pass and the
    // run may end meanwhile.
    const bool running = engine.Running();
    if (!Shoot(*form, out.filePath(QStringLiteral("discovery-running.png"))))
        return 1;
    // Waits two minutes at most. Pump keeps delivering events meanwhile, so the window goes on
    // updating.
    QDeadlineTimer limit(120000);
    while (engine.Running() && !limit.hasExpired())
        Pump(50);
    if (engine.Running()) {
        std::fprintf(stderr, "the run did not end\n");
        return 1;
    }
    // Gives the last updates of the run time to reach the window before the final picture.
    Pump(200);
    if (!Shoot(*form, out.filePath(QStringLiteral("discovery-ended.png"))))
        return 1;
    const TDiscoveryTreeModel& model = form->VirtualDiscoveryTree1->Model();
    for (int i = 0; i < model.rowCount(); ++i) {
        const TDiscoveryTreeRow& row = model.Row(i);
        std::printf("%s/%d responded %d no response %d of %d\n", qPrintable(row.Subnet), row.CIDR, row.Contacted,
                    row.NotContacted, row.AddressCount);
    }
    std::printf("shot while running: %s; state %s\n", running ? "yes" : "no", qPrintable(form->pnlState->text()));
    form->close();
    return 0;
}
