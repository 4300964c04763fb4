// The page that imports the users of an old security database into the local server.
#include "frmMorwickU.h"

#include <QWidget>

namespace tarnel {

QWidget* TfrmMorwick::CreateImportUsersPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabImportUsers"));
    return page;
}

bool TfrmMorwick::ImportInputsValid() const { return false; }
QString TfrmMorwick::ImportLogSubtitle() const { return {}; }
void TfrmMorwick::ImportFB1Users() { FinishOperation(); }

} // namespace tarnel
