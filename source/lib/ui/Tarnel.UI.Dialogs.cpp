#include "Tarnel.UI.Dialogs.h"

#include "TNL_frmAboutU.h"
#include "TNL_frmDBErrorDialogU.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.Strings.Application.h"
#include "Tarnel.Version.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <memory>

namespace tarnel {

QWidget* TTNLBaseDialog::FormParent() const
{
    if (auto* widget = qobject_cast<QWidget*>(parent()))
        return widget->window();
    return QApplication::activeWindow();
}

TTarnelDB* TTNLBaseDBDialog::TarnelDB() const
{
    return static_cast<TTarnelDB*>(m_session.data());
}

void TTNLBaseDBDialog::SetTarnelDB(TTarnelDB* value)
{
    m_session = value;
}

void TAboutDialog::Execute()
{
    auto form = std::make_unique<TfrmAbout>(FormParent());
    form->setWindowTitle(QStringLiteral("%1 %2").arg(QStringLiteral("About"), ApplicationName));
    form->setProperty("HelpContext", HelpContext);
    form->lblProduct->setText(QStringLiteral("%1 %2").arg(GetAppName(), ApplicationName));
    form->lblCopyright->setText(CopyrightString);
    form->urlSupport->setText(SupportURL);
    form->urlSales->setText(SalesURL);
    form->urlWeb->setText(WebURL);
    if (form->urlSupport->text().isEmpty())
        form->urlSupport->setText(GetSupportEmail());
    if (form->urlSales->text().isEmpty())
        form->urlSales->setText(GetSalesEmail());
    if (form->urlWeb->text().isEmpty())
        form->urlWeb->setText(GetWebAddress());
    if (form->lblCopyright->text().isEmpty())
        form->lblCopyright->setText(GetCompanyInfo());
    for (TLinkLabel* url : {form->urlSupport, form->urlSales, form->urlWeb}) {
        url->setToolTip(url->text());
        url->Link = url->text();
    }
    if (ShowVersion) {
        QString version = GetFileVersionText(QCoreApplication::applicationFilePath());
        if (version.isEmpty())
            version = QStringLiteral("None");
        form->lblVersion->setText(QStringLiteral("v") + version);
    } else {
        form->lblVersion->clear();
    }
    form->exec();
}

void TDBErrorDialog::Execute()
{
    auto form = std::make_unique<TfrmDBErrorDialog>(FormParent());
    form->lblError->setText(ErrorMessage);
    form->memExtendedInfo->clear();
    form->memExtendedInfo->setPlainText(ExtendedErrorMessage);
    form->setProperty("HelpContext", HelpContext);
    form->exec();
}

void ShowDatabaseErrorDialog(QWidget* parent, const std::exception& error)
{
    TDBErrorDialog dialog(parent);
    dialog.ErrorMessage = GetDatabaseErrorText(error, 0);
    dialog.ExtendedErrorMessage = GetDatabaseErrorText(error, 1);
    dialog.Execute();
}

} // namespace tarnel
