// The database aliases page of the maintenance wizard: the aliases of the local server's databases.conf,
// added, edited and deleted one by one, every change written to the file at once; those of the files it
// includes are listed with their file, read only.
#include "frmMorwickU.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "frmAliasEditU.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarnel {

namespace {

// Selects the row of the first name listed, else the row at fallback (the last one when the list is shorter).
void SelectAliasRow(QTreeWidget* list, const QStringList& names, int fallback)
{
    // The names are tried in order of preference. The two flags together compare the whole text of
    // column 0 with regard to case. An empty name is passed over, so that "nothing was selected"
    // cannot match a row without text.
    for (const QString& name : names) {
        const QList<QTreeWidgetItem*> found = list->findItems(name, Qt::MatchFixedString | Qt::MatchCaseSensitive);
        if (!name.isEmpty() && !found.isEmpty()) {
            list->setCurrentItem(found.first());
            return;
        }
    }
    // With 3 rows, a fallback of 4 gives row 2 and a fallback of -1 gives row 0. The count is
    // tested first because an empty list would turn the upper bound into -1.
    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(qBound(0, fallback, list->topLevelItemCount() - 1)));
}

} // namespace

QWidget* TfrmMorwick::CreateAliasesPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabAliases"));

    lvAlias = new QTreeWidget(page);
    lvAlias->setObjectName(QStringLiteral("lvAlias"));
    lvAlias->setRootIsDecorated(false);
    lvAlias->setSelectionMode(QAbstractItemView::SingleSelection);
    lvAlias->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvAlias->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvAlias->setAllColumnsShowFocus(true);
    lvAlias->setAlternatingRowColors(true);
    lvAlias->setHeaderLabels({QStringLiteral("Alias"), QStringLiteral("Database Path"), QStringLiteral("File")});
    lvAlias->setColumnWidth(0, 160);

    btnAddAlias = new QPushButton(QStringLiteral("&Add"), page);
    btnAddAlias->setObjectName(QStringLiteral("btnAddAlias"));
    btnEditAlias = new QPushButton(QStringLiteral("&Edit"), page);
    btnEditAlias->setObjectName(QStringLiteral("btnEditAlias"));
    btnDeleteAlias = new QPushButton(QStringLiteral("&Delete"), page);
    btnDeleteAlias->setObjectName(QStringLiteral("btnDeleteAlias"));
    for (QPushButton* b : {btnAddAlias, btnEditAlias, btnDeleteAlias})
        b->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAddAlias);
    buttons->addWidget(btnEditAlias);
    buttons->addWidget(btnDeleteAlias);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lvAlias, 1);
    layout->addLayout(buttons);

    connect(lvAlias, &QTreeWidget::itemSelectionChanged, this, [this] { lvAliasChange(); });
    connect(btnAddAlias, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnAddAliasClick(); }); });
    connect(btnEditAlias, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnEditAliasClick(); }); });
    connect(btnDeleteAlias, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnDeleteAliasClick(); }); });
    // No row is selected yet, so this starts the page with Edit and Delete disabled.
    lvAliasChange();
    return page;
}

void TfrmMorwick::wtabAliasesPage()
{
    // The page stays usable when the file cannot be read; the failure is shown.
    RouteErrors(this, [&] { LoadAliases(); });
    // The exception is raised only to show the problems the same way as other errors. After a
    // failed load the problem list is empty, because LoadAliases resets it before reading.
    if (!m_includedAliases.Problems.isEmpty()) {
        RouteErrors(this, [&] {
            throw ETarnelError(QStringLiteral("Not every included file could be read:\n")
                               + m_includedAliases.Problems.join(QLatin1Char('\n')));
        });
    }
    if (lvAlias->topLevelItemCount() > 0)
        lvAlias->setCurrentItem(lvAlias->topLevelItem(0));
    // Emptying a list need not emit a selection signal, so the buttons are brought in line
    // explicitly.
    lvAliasChange();
}

void TfrmMorwick::LoadAliases()
{
    // The object is kept while the file name stays the same. A changed name replaces it, which
    // ends the life of a reference ReloadAliases returned earlier.
    if (!m_aliases || m_aliases->FileName() != AliasesFileName)
        m_aliases = std::make_unique<TDatabasesConf>(AliasesFileName);
    // The guard runs on a normal return and on an exception, so the list shows what m_aliases
    // holds even when Load throws.
    const auto refill = qScopeGuard([this] { FillAliasList(); });
    // Reset before Load, so that a failure does not leave included aliases of an earlier read in
    // the list.
    m_includedAliases = {};
    m_aliases->Load();
    m_includedAliases = ReadIncludedAliases(*m_aliases);
}

void TfrmMorwick::FillAliasList()
{
    lvAlias->clear();
    if (!m_aliases)
        return;
    for (const TDatabaseAlias& alias : m_aliases->Aliases()) {
        auto* item = new QTreeWidgetItem(lvAlias, {alias.Name, alias.Path});
        // The line number doubles as a mark: 0 or more means an alias of the page's own file, -1
        // an included one. lvAliasChange enables the buttons by it.
        item->setData(0, Qt::UserRole, alias.Line);
    }
    // The server reads them too, so they are listed; the page changes only its own file.
    for (const TIncludedAlias& alias : m_includedAliases.Aliases) {
        auto* item = new QTreeWidgetItem(lvAlias, {alias.Name, alias.Path, alias.File});
        item->setData(0, Qt::UserRole, -1);
        for (int column = 0; column < 3; ++column) {
            item->setForeground(column, lvAlias->palette().brush(QPalette::Disabled, QPalette::Text));
            item->setToolTip(column, QStringLiteral("Read only: from %1").arg(alias.File));
        }
    }
    lvAlias->setColumnHidden(2, m_includedAliases.Aliases.isEmpty());
    lvAlias->resizeColumnToContents(0);
    // A content width of 120 gives 136 and is raised to 160; a width of 200 gives 216.
    lvAlias->setColumnWidth(0, qMax(lvAlias->columnWidth(0) + 16, 160));
    // Needed only when the File column follows; otherwise the path is the last visible column and
    // takes the remaining width.
    if (!m_includedAliases.Aliases.isEmpty())
        lvAlias->resizeColumnToContents(1);
}

void TfrmMorwick::lvAliasChange()
{
    const QList<QTreeWidgetItem*> items = lvAlias->selectedItems();
    // Only the file's own aliases can be changed here.
    const bool selected = !items.isEmpty() && items.first()->data(0, Qt::UserRole).toInt() >= 0;
    btnEditAlias->setEnabled(selected);
    btnDeleteAlias->setEnabled(selected);
}

QString TfrmMorwick::SelectedAliasName() const
{
    const QList<QTreeWidgetItem*> selected = lvAlias->selectedItems();
    return selected.isEmpty() ? QString() : selected.first()->text(0);
}

// Reads the file again right before a change, so that the change applies to its present content.
// The list is refilled by the guard in LoadAliases and then reselected by the guard here. An
// exception from the load passes on to the caller, which then changes nothing.
TDatabasesConf& TfrmMorwick::ReloadAliases()
{
    const QString selected = SelectedAliasName();
    // Without a current item this is -1, which SelectAliasRow turns into the first row.
    const int row = lvAlias->indexOfTopLevelItem(lvAlias->currentItem());
    const auto reselect = qScopeGuard([&] { SelectAliasRow(lvAlias, {selected}, row); });
    LoadAliases();
    return *m_aliases;
}

void TfrmMorwick::btnAddAliasClick()
{
    TfrmAliasEdit dialog(this);
    if (MorwickDialogs().Exec(&dialog) != QDialog::Accepted)
        return;
    const QString name = dialog.edtAliasName->text().trimmed();
    const QString path = dialog.edtAliasPath->text().trimmed();
    // Taken before the reload, which deletes the items; it is the second choice for the selection
    // when the new name is not in the list.
    const QString previous = SelectedAliasName();
    TDatabasesConf& conf = ReloadAliases();
    // The rows include the aliases of included files, and case is ignored: "Sales" is refused when
    // an included file already has "SALES".
    for (int i = 0; i < lvAlias->topLevelItemCount(); ++i) {
        if (lvAlias->topLevelItem(i)->text(0).compare(name, Qt::CaseInsensitive) == 0) {
            MorwickDialogs().Message(this, QStringLiteral("The alias \"%1\" already exists.").arg(name));
            return;
        }
    }
    // The list shows the lines in memory also when the file could not be written.
    const auto refill = qScopeGuard([&] {
        FillAliasList();
        SelectAliasRow(lvAlias, {name, previous}, 0);
    });
    conf.AddAlias(name, path);
}

void TfrmMorwick::btnEditAliasClick()
{
    const QList<QTreeWidgetItem*> selected = lvAlias->selectedItems();
    if (!btnEditAlias->isEnabled() || selected.isEmpty())
        return;
    TfrmAliasEdit dialog(this);
    dialog.edtAliasName->setText(selected.first()->text(0));
    // The name is the key that EditAlias gets, so only the path can be changed here.
    dialog.edtAliasName->setEnabled(false);
    dialog.edtAliasPath->setText(selected.first()->text(1));
    if (MorwickDialogs().Exec(&dialog) != QDialog::Accepted)
        return;
    const QString name = dialog.edtAliasName->text();
    TDatabasesConf& conf = ReloadAliases();
    const auto refill = qScopeGuard([&] {
        FillAliasList();
        SelectAliasRow(lvAlias, {name}, 0);
    });
    conf.EditAlias(name, dialog.edtAliasPath->text().trimmed());
}

void TfrmMorwick::btnDeleteAliasClick()
{
    const QString name = SelectedAliasName();
    if (!btnDeleteAlias->isEnabled() || name.isEmpty())
        return;
    if (!MorwickDialogs().Ask(this, QStringLiteral("Are you sure you want to delete the selected Aliases?"), true))
        return;
    // Must be read before the reload, which replaces all items. The name is not empty at this
    // point, so a selected item exists. After deleting row 4 of 5 rows, the fallback ends at row
    // 3.
    const int row = lvAlias->indexOfTopLevelItem(lvAlias->selectedItems().first());
    TDatabasesConf& conf = ReloadAliases();
    // The row at the deleted one's place is selected afterwards.
    const auto refill = qScopeGuard([&] {
        FillAliasList();
        SelectAliasRow(lvAlias, {}, row);
    });
    conf.DeleteAlias(name);
}

} // namespace tarnel
