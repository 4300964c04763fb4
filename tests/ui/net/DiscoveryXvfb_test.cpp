// A ping discovery of the test network's /24 watched in its window on a real X server (Xvfb, started here
// inside the test network's probe namespace), with the window taken from the screen while the run goes on and
// after it has ended.
#include "FbTestDatabase.h"
#include "TestNetwork.h"
#include "TestSupport.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

using namespace tarnel;

TEST(DiscoveryWindowOnScreen, APingRunOverTheTestNetwork)
{
    REQUIRE_TEST_NETWORK();
    auto db = test::FbTestDatabase::createEmbedded();
    db->createProductSchema();
    db->exec({
        "insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) values (1, 'Test net')",
        "insert into SUBNETS (SUBNET_ID, AUTONOMOUS_NETWORK_ID, PARENT_ID, SUBNET, CIDR_MASK, IP_VERSION) "
        "values (100, 1, null, '010.200.000.000', 24, 4)",
    });

    QProcess xvfb;
    xvfb.setProgram(QStringLiteral("Xvfb"));
    xvfb.setArguments({"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    xvfb.start();
    ASSERT_TRUE(xvfb.waitForStarted(10000));
    QByteArray display;
    while (!display.contains('\n') && xvfb.waitForReadyRead(10000))
        display += xvfb.readAllStandardOutput();
    ASSERT_TRUE(display.contains('\n')) << "Xvfb did not report its display";

    QTemporaryDir config;
    QProcessEnvironment env;
    env.insert("DISPLAY", ":" + QString::fromLatin1(display.trimmed()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("XDG_RUNTIME_DIR", config.path());
    const QString out = QStringLiteral(TARNEL_SCREENSHOT_DIR);
    QDir().mkpath(out);
    for (const char* name : {"/discovery-running.png", "/discovery-ended.png"})
        QFile::remove(out + name);
    const auto result = test::RunProgram(QStringLiteral(TARNEL_DISCOVERY_SHOWCASE), {db->path(), out}, env, 180000);
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    ASSERT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    // The answering peer, dnsmasq and the probe namespace's own bridge answer; the rest of the /24 does not.
    EXPECT_TRUE(result.out.contains("10.200.0.0/24 responded 3 no response 251 of 254")) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("shot while running: yes; state Idle")) << result.out.toStdString();
    for (const char* name : {"/discovery-running.png", "/discovery-ended.png"}) {
        QImage shot(out + name);
        ASSERT_FALSE(shot.isNull()) << name;
        EXPECT_GT(shot.width(), 600) << name;
    }
}
