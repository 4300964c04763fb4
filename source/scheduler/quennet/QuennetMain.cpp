// quennet: the scheduling wizard. One running copy per user: a later start asks the running one to come to
// the front and ends before it makes a window.
#include "Process/NamedMutex.h"
#include "Process/SingleInstance.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.StopSignals.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.Helpers.h"
#include "frmScheduleMainU.h"

#include <QApplication>
#include <cstdio>

namespace {

// Names the single-instance lock and socket.
const QString kOneInstanceGUID = QStringLiteral("{76BE4A92-618D-4483-8F4F-0FB537D8D4D1}");

} // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: the Firebird client's own handlers must never see SIGTERM, SIGINT or SIGHUP.
    tarnel::InstallStopSignals();
    QApplication app(argc, argv);
    tarnel::QuitOnStopSignal();
    QApplication::setApplicationName(QStringLiteral("quennet"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarnel V3 Task Scheduler"));
    try {
        const tarnel::platform::NamedMutex running(QStringLiteral("TNLV3-Scheduler"));
        tarnel::platform::SingleInstance oneInstance(kOneInstanceGUID);
        if (!oneInstance.isFirst()) {
            oneInstance.sendRestore();
            return 0;
        }
        tarnel::InstallUIHooks();
        tarnel::quennet::TfrmScheduleMain window;
        window.AttachOneInstance(oneInstance);
        window.show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", qPrintable(tarnel::ExceptionMessage(e)));
        return 1;
    }
}
