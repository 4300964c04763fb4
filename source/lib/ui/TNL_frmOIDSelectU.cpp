/*
 * Lets the user pick one or several OIDs from a tree of parsed MIB files. Prepare deactivates the
 * tree, loads the files on a worker thread into m_mib, then activates the tree and moves it to the
 * starting OID. Execute runs Prepare, shows the dialog and, after OK, copies the tree's selection
 * into SelectedOID and SelectedOIDs; Cancel leaves both as they were.
 */
#include "TNL_frmOIDSelectU.h"

#include "Tarnel.HourGlass.h"
#include "Tarnel.Network.SNMP.h"
#include "Tarnel.Registry.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.MibFiles.h"
#include "Tarnel.UI.VirtualTrees.MibTree.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <thread>

namespace tarnel {

TfrmOIDSelect::TfrmOIDSelect(QWidget* parent) : QDialog(parent), MibFolder(ProgramMibFolder())
{
    setWindowTitle(QStringLiteral("Select SNMP OIDs"));
    setWindowFlag(Qt::WindowMaximizeButtonHint);
    resize(552, 425);
    vtSNMP = new TVirtualMibTree(this);
    vtSNMP->SetMibDatabase(&m_mib);
    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    bar->addWidget(btnOK);
    bar->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(vtSNMP, 1);
    layout->addLayout(bar);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(vtSNMP, &QTreeWidget::currentItemChanged, this, [this] { UpdateOK(); });
    UpdateOK();
}

// With multi-select a node of any kind but mnkNone will do, branches included; a single pick must
// be an object or a column.
void TfrmOIDSelect::UpdateOK()
{
    QTreeWidgetItem* focused = vtSNMP->currentItem();
    const TMibNodeKind kind = vtSNMP->GetNodeKind(focused);
    const bool leaf = kind == mnkObject || kind == mnkColumn;
    btnOK->setEnabled(focused && kind != mnkNone && (m_multiSelect || leaf));
}

void TfrmOIDSelect::LoadOffThread()
{
    // The parser helper may take seconds on a large folder: the window's thread keeps drawing meanwhile.
    QStringList ignore;
    RegReadStringList(kIgnoredMibFilesKey, ignore);
    const QString folder = MibFolder;
    const QStringList moduleDirs = MibModuleFolders(folder);
    platform::MibDatabase loaded;
    std::exception_ptr failure;
    QEventLoop wait;
    std::thread worker([&] {
        // An exception that leaves a thread's function ends the program, so it is kept here and
        // thrown again on the window's thread.
        try {
            ImportMibFiles(loaded, folder, ignore, moduleDirs);
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued, so the quit still reaches the loop when the work is done before exec starts.
        QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
    });
    wait.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
    // Reached only after a successful load: a failure leaves m_mib as it was.
    m_mib = std::move(loaded);
}

void TfrmOIDSelect::Prepare(bool multiSelect, const QString& oid)
{
    m_multiSelect = multiSelect;
    vtSNMP->setSelectionMode(multiSelect ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
    THourGlassGuard hourGlass;
    // The tree works on m_mib, so it is inactive while the load replaces the contents.
    vtSNMP->SetActive(false);
    LoadOffThread();
    // Files left out are named; the others open.
    if (const QString problems = MibProblemsText(m_mib); !problems.isEmpty())
        ShowWarningBox(this, problems);
    vtSNMP->SetActive(true);
    // In SNMP a trailing .0 marks the instance of a scalar, while a MIB defines the object, so the
    // parent is looked up.
    const QString object = oid.endsWith(QLatin1String(".0")) ? GetParentOID(oid) : oid;
    vtSNMP->LocateOID(object, true);
    UpdateOK();
}

bool TfrmOIDSelect::Execute(bool multiSelect, const QString& oid)
{
    Prepare(multiSelect, oid);
    if (exec() != QDialog::Accepted)
        return false;
    TakeSelection();
    return true;
}

void TfrmOIDSelect::TakeSelection()
{
    SelectedOID.clear();
    SelectedOIDs.clear();
    // In tree order.
    for (QTreeWidgetItemIterator it(vtSNMP, QTreeWidgetItemIterator::Selected); *it; ++it)
        SelectedOIDs << vtSNMP->GetNodeOID(*it);
    if (!SelectedOIDs.isEmpty())
        SelectedOID = SelectedOIDs.constFirst();
}

} // namespace tarnel
