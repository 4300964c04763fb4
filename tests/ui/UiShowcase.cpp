// Shows the login dialog and the subnet tree over a product database on whatever display Qt is given, and saves
// what the screen shows of each window: login.png and tree.png in the output folder.
// Usage: tnl-ui-showcase <database path> <output folder>
#include "TNL_frmDBLoginU.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "ui_TNL_frmDBLoginU.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

using namespace tarnel;

namespace {

// Lets the window be mapped and painted, then takes it from the screen.
bool Shoot(QWidget& window, const QString& path)
{
    window.show();
    window.raise();
    window.activateWindow();
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    return !shot.isNull() && shot.save(path);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "Usage: tnl-ui-showcase <database path> <output folder>\n");
        return 2;
    }
    const QString database = QString::fromLocal8Bit(argv[1]);
    const QDir out(QString::fromLocal8Bit(argv[2]));
    InstallUIHooks();
    SetWarningBoxHook([](QWidget*, const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });

    TTarnelDB session;
    session.Login.Server.clear();
    session.Login.Database = database;
    session.Login.Username = QStringLiteral("SYSDBA");
    session.LoginPrompt = false;

    TfrmTNLDBLogin login;
    login.LoadFromSession(session);
    login.ui().edtDatabase->setEditText(database);
    if (!Shoot(login, out.filePath(QStringLiteral("login.png"))))
        return 1;
    login.hide();

    QWidget window;
    window.setWindowTitle(QStringLiteral("Subnets"));
    auto* layout = new QVBoxLayout(&window);
    auto* tree = new TVirtualSubnetTree(&window);
    layout->addWidget(tree);
    window.resize(1000, 420);
    const bool ok = RouteErrors(nullptr, [&] {
        tree->SetTarnelDB(&session);
        tree->SetActive(true);
        tree->LocateNode(false, 21);
        tree->SelectNode(tree->LocateNode(false, 12), true);
    });
    if (!ok || !Shoot(window, out.filePath(QStringLiteral("tree.png"))))
        return 1;
    tree->SetActive(false);
    session.Disconnect();
    return 0;
}
