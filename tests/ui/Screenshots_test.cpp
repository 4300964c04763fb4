// Renders the windows to PNG files in the build folder (screenshots/), for a person to look at, and checks
// that what is drawn is not clipped: every label and button shows its whole text.
#include "TNL_frmDBLoginU.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "UiTestSupport.h"
#include "ui_TNL_frmDBLoginU.h"

#include <QAbstractButton>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QVBoxLayout>

using namespace tarnel;

namespace {

TEST(Screenshots, LoginDialogAndSubnetTreeRenderOffscreen)
{
    test::UiTestEnvironment env;
    auto db = test::CreateSubnetDatabase();
    auto session = test::ConnectSession(*db);

    TfrmTNLDBLogin login;
    login.LoadFromSession(*session);
    login.ui().edtDatabase->setEditText(db->path());
    login.show();
    QApplication::processEvents();
    test::ExpectWholeTexts(login, "login");
    EXPECT_GE(login.ui().edtDatabase->width(),
              login.ui().edtDatabase->fontMetrics().horizontalAdvance("/var/lib/firebird/3.0/data/"));
    const QImage loginShot = login.grab().toImage();
    ASSERT_TRUE(loginShot.save(test::ShotDir() + "/login-offscreen.png"));
    EXPECT_GT(test::Colours(loginShot), 8);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tree = new TVirtualSubnetTree(&window);
    layout->addWidget(tree);
    window.resize(1000, 420);
    tree->SetTarnelDB(session.get());
    tree->SetActive(true);
    tree->LocateNode(false, 21);
    tree->SelectNode(tree->LocateNode(false, 12), true);
    window.show();
    QApplication::processEvents();
    for (int column = 0; column < TSubnetTreeModel::kColumnCount; ++column) {
        const QString caption = tree->model()->headerData(column, Qt::Horizontal).toString();
        EXPECT_GE(tree->columnWidth(column), tree->header()->fontMetrics().horizontalAdvance(caption))
            << caption.toStdString();
    }
    const QImage treeShot = window.grab().toImage();
    ASSERT_TRUE(treeShot.save(test::ShotDir() + "/tree-offscreen.png"));
    EXPECT_GT(test::Colours(treeShot), 8);
    tree->SetActive(false);
}

// The same windows on a real X server (Xvfb, started here as a peer): mapped, painted by the X server's own
// visuals, and taken from its screen.
TEST(Screenshots, ShowcaseUnderXvfbSavesWhatTheScreenShows)
{
    QProcess xvfb;
    xvfb.setProgram(QStringLiteral("Xvfb"));
    // -displayfd picks a free display and tells us its number; no TCP listener.
    xvfb.setArguments({"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    xvfb.start();
    ASSERT_TRUE(xvfb.waitForStarted(10000)) << "Xvfb (Debian package xvfb) must be installed";
    QByteArray display;
    while (!display.contains('\n') && xvfb.waitForReadyRead(10000))
        display += xvfb.readAllStandardOutput();
    ASSERT_TRUE(display.contains('\n')) << "Xvfb did not report its display";

    auto db = test::CreateSubnetDatabase();
    QTemporaryDir config;
    QProcessEnvironment env;
    env.insert("DISPLAY", ":" + QString::fromLatin1(display.trimmed()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_CONFIG_HOME", config.path());
    const QString out = test::ShotDir();
    QFile::remove(out + "/login.png");
    QFile::remove(out + "/tree.png");
    const auto result = test::RunProgram(QStringLiteral(TARNEL_SHOWCASE), {db->path(), out}, env, 60000);
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    for (const char* name : {"/login.png", "/tree.png"}) {
        QImage shot(out + name);
        ASSERT_FALSE(shot.isNull()) << name;
        EXPECT_GT(shot.width(), 200) << name;
        EXPECT_GT(test::Colours(shot), 8) << name;
    }
}

} // namespace
