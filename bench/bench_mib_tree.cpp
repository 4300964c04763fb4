// The OID dialog on a generated MIB whose one level holds N objects (20,000 by default): the time from
// preparing the dialog (parsing the file, building the tree, opening the level and selecting an object in it)
// until it could show, and the time the list view of 30,000 objects takes to build; against Net-SNMP's
// snmptranslate printing the tree of the same file (-Tp), measured in the same run. Rendered offscreen.
// Usage: bench_mib_tree [objects in the level] [objects of the list]   (defaults 20000 and 30000)
#include "TNL_frmOIDSelectU.h"
#include "Tarnel.UI.MibFiles.h"
#include "Tarnel.UI.VirtualTrees.MibTree.h"
#include "TestMibs.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using namespace tarnel;

namespace {

[[noreturn]] void Fail(const QString& what)
{
    std::fprintf(stderr, "bench_mib_tree: %s\n", qPrintable(what));
    std::exit(1);
}

// A "Mibs" folder with the shipped base modules and one module of count scalars below 1.3.6.1.4.1.81.1.
QString MakeFolder(const QTemporaryDir& dir, const QString& name, int count)
{
    const QDir root(dir.filePath(name));
    root.mkpath(QStringLiteral("base"));
    const QDir base(test::BaseModuleDir());
    for (const QString& f : base.entryList(QDir::Files))
        QFile::copy(base.filePath(f), root.filePath(QStringLiteral("base/") + f));
    QFile f(root.filePath(QStringLiteral("BENCH-WIDE-MIB.mib")));
    if (!f.open(QIODevice::WriteOnly) || f.write(test::WideMib(count)) < 0)
        Fail(QStringLiteral("cannot write the MIB file"));
    return root.path();
}

double Peer(const QString& folder)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SNMPCONFPATH"), QStringLiteral("/nonexistent"));
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    p.start(QStringLiteral("snmptranslate"),
            {QStringLiteral("-M"), folder + QStringLiteral("/base:") + folder, QStringLiteral("-m"),
             folder + QStringLiteral("/BENCH-WIDE-MIB.mib"), QStringLiteral("-Tp")});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        Fail(QStringLiteral("snmptranslate failed"));
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int level = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int list = argc > 2 ? std::atoi(argv[2]) : 30000;
    if (level < 1 || list < 1 || level > 35000 || list > 35000)
        Fail(QStringLiteral("usage: bench_mib_tree [objects in the level] [objects of the list], each up to 35000"));
    QTemporaryDir dir;
    const QString levelFolder = MakeFolder(dir, QStringLiteral("level"), level);
    const QString listFolder = MakeFolder(dir, QStringLiteral("list"), list);

    QElapsedTimer timer;
    // The parse alone (guard, helper process, its answer read back), for the share of the tree.
    {
        platform::MibDatabase db;
        timer.start();
        LoadMibFiles(db, levelFolder);
        std::printf("MIB files loaded in %.3f s\n", double(timer.nsecsElapsed()) / 1e9);
    }
    TfrmOIDSelect dialog;
    dialog.MibFolder = levelFolder;
    timer.start();
    dialog.Prepare(false, QStringLiteral("1.3.6.1.4.1.81.1.%1.0").arg(level));
    QApplication::processEvents();
    const double open = double(timer.nsecsElapsed()) / 1e9;
    if (!dialog.vtSNMP->currentItem() || dialog.vtSNMP->currentItem()->parent()->childCount() != level)
        Fail(QStringLiteral("the level did not open whole"));

    TfrmOIDSelect listDialog;
    listDialog.MibFolder = listFolder;
    listDialog.Prepare(false, QString());
    timer.restart();
    listDialog.vtSNMP->SetViewType(vtList);
    QApplication::processEvents();
    const double listSeconds = double(timer.nsecsElapsed()) / 1e9;
    if (listDialog.vtSNMP->topLevelItemCount() < list)
        Fail(QStringLiteral("the list is short"));

    std::printf("OID dialog on a level of %d objects: %.3f s (aim: under 1 s)\n", level, open);
    std::printf("list view of %d objects: %.3f s (aim: under 1 s)\n", list, listSeconds);
    if (QStandardPaths::findExecutable(QStringLiteral("snmptranslate")).isEmpty()) {
        std::printf("snmptranslate not installed (package snmp): no peer figures\n");
        return 0;
    }
    const double peerLevel = Peer(levelFolder);
    const double peerList = Peer(listFolder);
    std::printf("snmptranslate -Tp of the same files: %.3f s and %.3f s\n", peerLevel, peerList);
    std::printf("ratio ours / snmptranslate: OID dialog %.2f, list view %.2f\n", open / peerLevel,
                listSeconds / peerList);
    return 0;
}
