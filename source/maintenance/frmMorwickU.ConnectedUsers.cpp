// The connected users page of the maintenance wizard.
#include "frmMorwickU.h"

#include <QWidget>

namespace tarnel {

QWidget* TfrmMorwick::CreateConnectedUsersPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabConnectedUsers"));
    return page;
}

void TfrmMorwick::wtabConnectedUsersEnterPage() { RefreshConnectedUsers(); }
void TfrmMorwick::RefreshConnectedUsers() {}

} // namespace tarnel
