// The database aliases page of the maintenance wizard.
#include "frmMorwickU.h"

#include <QWidget>

namespace tarnel {

QWidget* TfrmMorwick::CreateAliasesPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("wtabAliases"));
    return page;
}

void TfrmMorwick::wtabAliasesPage() {}

} // namespace tarnel
