/*
 * Lists the SNMP agents of a caller's TSNMPAgentList and edits that list in place. Row 0 of the
 * tree is the default agent and row n is entry n - 1, a mapping that Refresh, EditAgent,
 * StoreCommunity and DeleteAgent share. Add and Edit open a TfrmSNMPCommunity form, and
 * StoreCommunity checks the name and writes the form back. After a change Refresh rebuilds the
 * rows from the list, so the tree holds no data of its own. The buttons run their work through
 * RouteErrors.
 */
#include "TNL_frmSNMPAgentDialogU.h"

#include "TNL_frmSNMPCommunityU.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.SNMP.AgentList.h"
#include "Tarnel.UI.ErrorRouter.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarnel {

namespace {

const QString kFileFilter = QStringLiteral("Ini Files (*.ini);;All Files (*)");

// A version beyond the table gives an empty cell instead of an index past its end.
QString VersionName(TSNMPVersion version)
{
    return version < SNMPVersionNames.size() ? QString::fromLatin1(SNMPVersionNames[version]) : QString();
}

// A typed name without a suffix gets the agent files' own.
QString WithSuffix(const QString& fileName)
{
    // "agents" becomes "agents.ini", while "agents.txt" stays as typed.
    return QFileInfo(fileName).suffix().isEmpty() ? fileName + QStringLiteral(".ini") : fileName;
}

} // namespace

TfrmSNMPAgentDialog::TfrmSNMPAgentDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("SNMP Agent Ranges"));
    setWindowFlag(Qt::WindowMaximizeButtonHint);
    resize(700, 403);

    vstAgents = new QTreeWidget(this);
    vstAgents->setRootIsDecorated(false);
    // Room for some rows; the window's minimum is what this and the button bar need.
    vstAgents->setMinimumHeight(240);
    vstAgents->setSelectionBehavior(QAbstractItemView::SelectRows);
    vstAgents->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("SNMP Version"),
                                QStringLiteral("Low Range/Exact Match"), QStringLiteral("High Range"),
                                QStringLiteral("Timeout"), QStringLiteral("Retries")});
    vstAgents->header()->setSectionsMovable(true);
    // Five widths for six columns: the last one, Retries, stretches over the rest of the header by
    // default.
    const int widths[] = {130, 90, 170, 170, 60};
    for (int i = 0; i < 5; ++i)
        vstAgents->setColumnWidth(i, widths[i]);

    btnAdd = new QPushButton(QStringLiteral("&Add"), this);
    btnEdit = new QPushButton(QStringLiteral("&Edit"), this);
    btnDelete = new QPushButton(QStringLiteral("&Delete"), this);
    btnExport = new QPushButton(QStringLiteral("E&xport"), this);
    btnImport = new QPushButton(QStringLiteral("&Import"), this);
    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    auto* bar = new QHBoxLayout;
    for (QPushButton* b : {btnAdd, btnEdit, btnDelete, btnExport, btnImport})
        bar->addWidget(b);
    bar->addStretch(1);
    bar->addWidget(btnOK);
    bar->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(vstAgents, 1);
    layout->addLayout(bar);

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // StoreCommunity throws on a duplicate name, and an exception must not travel out of a slot
    // into Qt's event loop, so each handler that does work is wrapped.
    connect(btnAdd, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { AddAgent(); }); });
    connect(btnEdit, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { EditAgent(); }); });
    connect(btnDelete, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { DeleteAgent(); }); });
    connect(vstAgents, &QTreeWidget::itemDoubleClicked, this, [this] { RouteErrors(this, [&] { EditAgent(); }); });
    connect(vstAgents, &QTreeWidget::currentItemChanged, this, [this] { UpdateButtons(); });
    connect(btnExport, &QPushButton::clicked, this, [this] {
        RouteErrors(this, [&] {
            // A dialog object rather than the static getSaveFileName, because only the object
            // takes a default suffix.
            QFileDialog dialog(this, QStringLiteral("Export SNMP Ranges"), QString(), kFileFilter);
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setDefaultSuffix(QStringLiteral("ini"));
            if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
                ExportToFile(dialog.selectedFiles().constFirst());
        });
    });
    connect(btnImport, &QPushButton::clicked, this, [this] {
        RouteErrors(this, [&] {
            const QString file =
                QFileDialog::getOpenFileName(this, QStringLiteral("Import SNMP Ranges"), QString(), kFileFilter);
            if (!file.isEmpty())
                ImportFromFile(file);
        });
    });
    UpdateButtons();
}

bool TfrmSNMPAgentDialog::Execute(TSNMPAgentList& list)
{
    SetAgentList(list);
    return exec() == QDialog::Accepted;
}

void TfrmSNMPAgentDialog::SetAgentList(TSNMPAgentList& list)
{
    // Only the address is kept: the list must outlive the dialog's use of it, and edits reach it
    // at once, before OK.
    m_list = &list;
    Refresh();
}

void TfrmSNMPAgentDialog::Refresh()
{
    // Read before clear, which deletes the items and with them the current row.
    const int focused = FocusedRow();
    vstAgents->clear();
    if (!m_list)
        return;
    QFont bold = vstAgents->font();
    bold.setBold(true);
    // The bound is inclusive because of the default agent's extra row: a list of 3 entries gives
    // rows 0 to 3.
    for (int row = 0; row <= m_list->Count(); ++row) {
        const TBaseSNMPAgentItem& agent =
            row == 0 ? static_cast<const TBaseSNMPAgentItem&>(m_list->DefaultAgent()) : m_list->Items(row - 1);
        // Null for the default agent, which has no range; its two range columns show "-".
        const TSNMPAgentRangeItem* entry = row == 0 ? nullptr : &m_list->Items(row - 1);
        auto* item = new QTreeWidgetItem(vstAgents);
        item->setText(0, row == 0 ? QStringLiteral("DEFAULT") : agent.Name);
        item->setText(1, VersionName(agent.SNMPVersion));
        item->setText(2, entry ? entry->LowRange : QStringLiteral("-"));
        item->setText(3, entry ? entry->HighRange : QStringLiteral("-"));
        item->setText(4, QStringLiteral("%1ms").arg(agent.Timeout));
        item->setText(5, QString::number(agent.Retries));
        item->setFont(0, bold);
        item->setIcon(0, style()->standardIcon(row == 0 ? QStyle::SP_ComputerIcon : QStyle::SP_DriveNetIcon));
    }
    // Keeps the same row focused across the rebuild. With 3 entries, deleting row 2 leaves row 2
    // focused, now on the entry that followed; deleting row 3 leaves only rows 0 to 2, so the
    // focus goes to row 0.
    const int select = focused >= 0 && focused < vstAgents->topLevelItemCount() ? focused : 0;
    vstAgents->setCurrentItem(vstAgents->topLevelItem(select));
    UpdateButtons();
}

int TfrmSNMPAgentDialog::FocusedRow() const
{
    QTreeWidgetItem* item = vstAgents->currentItem();
    return item ? vstAgents->indexOfTopLevelItem(item) : -1;
}

void TfrmSNMPAgentDialog::UpdateButtons()
{
    // The default agent can be edited but not deleted, hence >= 0 for one and > 0 for the other.
    const int row = FocusedRow();
    btnEdit->setEnabled(row >= 0);
    btnDelete->setEnabled(row > 0);
}

void TfrmSNMPAgentDialog::AddAgent()
{
    if (!m_list)
        return;
    TfrmSNMPCommunity form(this);
    if (form.exec() != QDialog::Accepted)
        return;
    // Row -1 asks for a new entry. StoreCommunity has already focused the new row, and the Refresh
    // after it keeps that focus.
    StoreCommunity(form, -1);
    Refresh();
}

void TfrmSNMPAgentDialog::EditAgent()
{
    const int row = FocusedRow();
    if (!m_list || row < 0)
        return;
    TfrmSNMPCommunity form(this);
    // A null entry makes the form hide its name and range groups. For a list entry the same object
    // is passed twice, as the base agent and as the range item.
    if (row == 0)
        form.LoadAgent(m_list->DefaultAgent(), nullptr);
    else
        form.LoadAgent(m_list->Items(row - 1), &m_list->Items(row - 1));
    if (form.exec() != QDialog::Accepted)
        return;
    StoreCommunity(form, row);
    Refresh();
}

void TfrmSNMPAgentDialog::StoreCommunity(const TfrmSNMPCommunity& form, int row)
{
    // The default agent takes no name from the form, so it skips the name checks.
    if (row == 0) {
        form.StoreAgent(m_list->DefaultAgent(), nullptr);
        return;
    }
    // A new name is checked before anything is stored, on Add and on Edit alike: the registry keeps one
    // entry per name.
    const QString name = form.RangeName();
    // Null on Add, so there any holder of the name counts as a duplicate. On Edit the entry may
    // keep its own name: holder and edited are then the same object.
    TSNMPAgentRangeItem* edited = row > 0 ? &m_list->Items(row - 1) : nullptr;
    const TSNMPAgentRangeItem* holder = m_list->FindByName(name);
    if (holder && holder != edited)
        throw ETarnelError(QStringLiteral("An item with the name \"%1\" already exxists.").arg(name));
    CheckSNMPAgentName(name);
    if (edited) {
        form.StoreAgent(*edited, edited);
        return;
    }
    // The entry is filled before it joins the list, so the list never holds a blank one, and
    // ownership passes to the list with the move.
    auto entry = std::make_unique<TSNMPAgentRangeItem>();
    form.StoreAgent(*entry, entry.get());
    const int index = m_list->Add(std::move(entry));
    // The new row exists only after the rebuild. An entry added at index 4 sits at row 5, below
    // the default agent.
    Refresh();
    vstAgents->setCurrentItem(vstAgents->topLevelItem(index + 1));
}

void TfrmSNMPAgentDialog::DeleteAgent()
{
    // Tests again what UpdateButtons shows on the button, as the method is public and can be
    // called without it; for row 0 the index below would be -1.
    const int row = FocusedRow();
    if (!m_list || row <= 0)
        return;
    if (QMessageBox::warning(this, windowTitle(), QStringLiteral("Are you sure you want to delete the selected range?"),
                             QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    m_list->Delete(row - 1);
    Refresh();
}

void TfrmSNMPAgentDialog::ExportToFile(const QString& fileName)
{
    if (!m_list)
        return;
    m_list->ExportToIniFile(WithSuffix(fileName), true);
    Refresh();
}

void TfrmSNMPAgentDialog::ImportFromFile(const QString& fileName)
{
    if (!m_list)
        return;
    m_list->ImportFromIniFile(fileName, true);
    // An import can change any row, so the whole tree is built again.
    Refresh();
}

bool EditSNMPAgents(TSNMPAgentList& list)
{
    TfrmSNMPAgentDialog dialog;
    return dialog.Execute(list);
}

} // namespace tarnel
