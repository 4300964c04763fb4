// The connected users page of the maintenance wizard: who is attached to the database, and the message and
// log-off requests the product's clients read through the product schema.
#include "frmMorwickU.h"

#include "Tarnel.Database.ConnectedUsers.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.UI.ErrorRouter.h"
#include "Tarnel.UI.Listview.h"
#include "frmUserMessageU.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarnel {

// Builds the page and carries out its refresh, message and log-off actions. The tree widget is the
// shared state: a refresh rewrites its rows from the database, and the message and log-off
// handlers read user names back from column 0. Each of these actions gets its connection from one
// checked accessor that throws when there is none, and the button and page-entry handlers run
// inside RouteErrors to deal with that. The page must be created before any other method here
// runs, because they use the widgets without checking them.
QWidget* TfrmMorwick::CreateConnectedUsersPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabConnectedUsers"));

    lstConnectedUsers = new QTreeWidget(page);
    lstConnectedUsers->setObjectName(QStringLiteral("lstConnectedUsers"));
    lstConnectedUsers->setRootIsDecorated(false);
    lstConnectedUsers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lstConnectedUsers->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstConnectedUsers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstConnectedUsers->setAllColumnsShowFocus(true);
    lstConnectedUsers->setAlternatingRowColors(true);
    lstConnectedUsers->setHeaderLabels(
        {QStringLiteral("User"), QStringLiteral("Status"), QStringLiteral("Connections")});
    lstConnectedUsers->header()->setStretchLastSection(false);
    // The Status column takes the spare width. Stretching of the last section is switched off
    // above so that Connections keeps its 100 pixels.
    lstConnectedUsers->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    lstConnectedUsers->setColumnWidth(0, 250);
    lstConnectedUsers->setColumnWidth(2, 100);

    pnlUserButtons = new QWidget(page);
    pnlUserButtons->setObjectName(QStringLiteral("pnlUserButtons"));
    btnSendMessage = new QPushButton(QStringLiteral("&Send Message to users"), pnlUserButtons);
    btnSendMessage->setObjectName(QStringLiteral("btnSendMessage"));
    btnLogoff = new QPushButton(QStringLiteral("&Disconnect users"), pnlUserButtons);
    btnLogoff->setObjectName(QStringLiteral("btnLogoff"));
    btnRefreshUsers = new QPushButton(QStringLiteral("&Refresh"), pnlUserButtons);
    btnRefreshUsers->setObjectName(QStringLiteral("btnRefreshUsers"));
    auto* buttons = new QHBoxLayout(pnlUserButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addWidget(btnSendMessage);
    buttons->addWidget(btnLogoff);
    buttons->addStretch(1);
    buttons->addWidget(btnRefreshUsers);
    // The panel stays hidden in this program; the list takes its place and is refreshed on entering the page.
    pnlUserButtons->hide();

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lstConnectedUsers, 1);
    layout->addWidget(pnlUserButtons);

    // Connected without RouteErrors, unlike the clicks below, as the handler only reads the
    // selection and enables or disables two buttons.
    connect(lstConnectedUsers, &QTreeWidget::itemSelectionChanged, this, [this] { lstConnectedUsersChange(); });
    connect(btnSendMessage, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnSendMessageClick(); }); });
    connect(btnLogoff, &QPushButton::clicked, this, [this] { RouteErrors(this, [&] { btnLogoffClick(); }); });
    connect(btnRefreshUsers, &QPushButton::clicked, this,
            [this] { RouteErrors(this, [&] { RefreshConnectedUsers(); }); });
    // Nothing is selected yet, so this starts both selection-dependent buttons disabled; no signal
    // has fired to do it.
    lstConnectedUsersChange();
    return page;
}

void TfrmMorwick::wtabConnectedUsersEnterPage()
{
    // The page stays usable when the refresh fails; the failure is shown.
    RouteErrors(this, [&] { RefreshConnectedUsers(); });
}

// Returns a reference so callers need no null check. A session that has a connection object but is
// not connected is refused as well.
TBaseDBConnection& TfrmMorwick::ConnectedUsersConnection()
{
    TBaseDBConnection* connection = m_session->GetConnection();
    if (!connection || !m_session->GetConnected())
        throw ETarnelError(QStringLiteral("Not connected to a database."));
    return *connection;
}

void TfrmMorwick::RefreshConnectedUsers()
{
    // Fetched first: if this throws, the list, its selection and its repainting are untouched.
    TBaseDBConnection& connection = ConnectedUsersConnection();
    SaveListViewSelection(lstConnectedUsers, QString());
    lstConnectedUsers->setUpdatesEnabled(false);
    // Runs on every way out, including an exception from the query, so the list cannot stay
    // frozen. The selection is put back before repainting resumes.
    const auto resume = qScopeGuard([this] {
        RestoreListViewSelection(lstConnectedUsers);
        lstConnectedUsers->setUpdatesEnabled(true);
    });
    // Read before the clear, so a failed query leaves the previous rows in place.
    const QStringList names = ConnectedUserNames(connection);
    lstConnectedUsers->clear();
    for (const TConnectedUser& user : CountConnectedUsers(names))
        new QTreeWidgetItem(lstConnectedUsers,
                            {user.UserName, QStringLiteral("Connected"), QString::number(user.Connections)});
    // Counts the names read, not the rows: three names that group into two users give a subtitle
    // for 3.
    m_pages[wtabConnectedUsers].Subtitle = ConnectedUsersSubtitle(int(names.size()));
    // The label is shared with the other pages, so it changes only while this page is active;
    // otherwise just the stored subtitle is updated.
    if (ActivePage() == wtabConnectedUsers)
        lblSubtitle->setText(m_pages[wtabConnectedUsers].Subtitle);
}

void TfrmMorwick::lstConnectedUsersChange()
{
    const bool selected = !lstConnectedUsers->selectedItems().isEmpty();
    btnSendMessage->setEnabled(selected);
    btnLogoff->setEnabled(selected);
}

void TfrmMorwick::btnSendMessageClick()
{
    TfrmUserMessage dialog(this);
    // A dismissed dialog ends here, before a connection is asked for.
    if (MorwickDialogs().Exec(&dialog) != QDialog::Accepted)
        return;
    QStringList users;
    for (int i = 0; i < lstConnectedUsers->topLevelItemCount(); ++i)
        users << lstConnectedUsers->topLevelItem(i)->text(0);
    // Looked up after the dialog closes, so a session that ended while it was open is reported
    // instead of used.
    TBaseDBConnection& connection = ConnectedUsersConnection();
    SendUserMessage(connection, users, dialog.Expiry(), dialog.MessageText());
}

void TfrmMorwick::btnLogoffClick()
{
    if (MorwickDialogs().Ask(this, QStringLiteral("Are you sure you want to logoff the selected users?"), true))
        LogOffUsers();
}

void TfrmMorwick::LogOffUsers()
{
    THourGlassGuard busy;
    QStringList users;
    for (int i = 0; i < lstConnectedUsers->topLevelItemCount(); ++i) {
        // Names are copied out as text because the refresh at the end deletes these row items.
        if (lstConnectedUsers->topLevelItem(i)->isSelected())
            users << lstConnectedUsers->topLevelItem(i)->text(0);
    }
    TBaseDBConnection& connection = ConnectedUsersConnection();
    // The namespace qualifier is needed: inside this member the plain name finds the member
    // itself, which takes no arguments.
    tarnel::LogOffUsers(connection, users, LogOffPause);
    // Reached only when the log-off call returns normally; if it throws, the list keeps its old
    // rows.
    RefreshConnectedUsers();
}

} // namespace tarnel
