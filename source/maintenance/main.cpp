// morwick: the Firebird server and database maintenance wizard.
#include "Morwick.Startup.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.StopSignals.h"
#include "Tarnel.UI.BusyCall.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.Helpers.h"
#include "Tarnel.Version.h"
#include "frmMorwickU.h"

#include <QApplication>
#include <cstdio>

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
    try {
        accepted = CheckLicenceAgreement(GetFileVersionText(QApplication::applicationFilePath()));
    } catch (const std::exception& e) {
        // Whoever started it learns why it did not start, on the terminal as well as in the box.
        std::fprintf(stderr, "%s\n", qPrintable(ExceptionMessage(e)));
        ShowRoutedError(nullptr, e);
        return 1;
    }
    // After a decline the window is still made and let go of, so its stored settings are written back as read.
    TfrmMorwick window;
    if (!accepted)
        return 0;
    window.show();
    const int code = app.exec();
    BoundTheWayOut(code);
    return code;
}
