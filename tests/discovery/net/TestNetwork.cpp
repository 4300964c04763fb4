/*
 * Decides whether the network tests may run and carries out the commands they need.
 * TestNetworkMissing first looks for the harness's flag in the environment and then, through
 * RunCommand, for a default route of either family; the text it returns becomes the reason for
 * skipping.
 */
#include "TestNetwork.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace tarnel::test {

QString TestNetworkMissing()
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (env.value(QStringLiteral("TARNEL_TEST_NET_READY")) != QLatin1String("1"))
        return QStringLiteral("no test network (scripts/test makes it when it may create network namespaces)");
    for (const char* family : {"-4", "-6"}) {
        const QString routes = RunCommand(QStringLiteral("ip"), {QLatin1String(family), QStringLiteral("route"),
                                                                 QStringLiteral("show"), QStringLiteral("default")});
        if (!routes.trimmed().isEmpty())
            return QStringLiteral("the probe namespace has a default route; refusing to send anything");
    }
    return {};
}

QString PeerNamespace()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("TARNEL_TEST_NETNS_PEER"));
}

QString RunCommand(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    // Also fails when the command is still running after 20 seconds. The exit code plays no part,
    // so callers judge by the output.
    if (!p.waitForFinished(20000)) {
        ADD_FAILURE() << "cannot run " << qPrintable(program);
        return {};
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

} // namespace tarnel::test
