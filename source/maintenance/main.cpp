// morwick: the Firebird server and database maintenance wizard.
#include "Morwick.Startup.h"
#include "Tarnel.StopSignals.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.Helpers.h"
#include "Tarnel.Version.h"
#include "frmMorwickU.h"

#include <QApplication>

using namespace tarnel;

int main(int argc, char** argv)
{
    // Before any thread exists: the Firebird client's own handlers must never see SIGTERM, SIGINT or SIGHUP.
    InstallStopSignals();
    QApplication app(argc, argv);
    QuitOnStopSignal();
    // The title boxes carry; no display name, which the window system would add to every dialog's title.
    QApplication::setApplicationName(QString::fromLatin1(kMorwickTitle));
    InstallUIHooks();

    bool accepted = false;
    if (!RouteErrors(nullptr, [&] {
            accepted = CheckLicenceAgreement(GetFileVersionText(QApplication::applicationFilePath()));
        }))
        return 1;
    // After a decline the window is still made and let go of, so its stored settings are written back as read.
    TfrmMorwick window;
    if (!accepted)
        return 0;
    window.show();
    return app.exec();
}
