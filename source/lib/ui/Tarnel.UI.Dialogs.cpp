/*
 * Runs the modal dialogs behind their component classes. Each Execute creates its form under the
 * window from FormParent, copies the component's properties into it and blocks in exec until the
 * user closes it. The subnet chooser also carries data both ways: PreselectItems marks the nodes
 * named by the two id lists, and after OK CollectSelection refills those lists from the tree. Its
 * session must be set before Execute, since the tree is activated with it. A helper builds the
 * button row for other dialogs, and another shows a database error.
 */
#include "Tarnel.UI.Dialogs.h"

#include "TNL_frmAboutU.h"
#include "TNL_frmDBErrorDialogU.h"
#include "TNL_frmSubnetSelectVSTDialogU.h"
#include "Tarnel.Database.Connection.FIBPlus.h"
#include "Tarnel.Database.Session.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Strings.Application.h"
#include "Tarnel.UI.VirtualTrees.SubnetTree.h"
#include "Tarnel.Version.h"

#include <QPushButton>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <memory>

namespace tarnel {

QWidget* TTNLBaseDialog::FormParent() const
{
    // The owner may be a control deep inside a form, so its top-level window is taken. Without a
    // widget owner and without an active window the result is null.
    if (auto* widget = qobject_cast<QWidget*>(parent()))
        return widget->window();
    return QApplication::activeWindow();
}

TTarnelDB* TTNLBaseDBDialog::TarnelDB() const
{
    // The pointer is held as a QObject because the header only declares TTarnelDB. The cast is
    // valid because SetTarnelDB, the one place that fills it, takes a TTarnelDB.
    return static_cast<TTarnelDB*>(m_session.data());
}

void TTNLBaseDBDialog::SetTarnelDB(TTarnelDB* value)
{
    m_session = value;
}

void TAboutDialog::Execute()
{
    // The unique_ptr deletes the form when Execute ends, also on an exception, so forms do not
    // pile up under the parent window.
    auto form = std::make_unique<TfrmAbout>(FormParent());
    form->setWindowTitle(QStringLiteral("%1 %2").arg(QStringLiteral("About"), ApplicationName));
    form->setProperty("HelpContext", HelpContext);
    form->lblProduct->setText(QStringLiteral("%1 %2").arg(GetAppName(), ApplicationName));
    form->lblCopyright->setText(CopyrightString);
    form->urlSupport->setText(SupportURL);
    form->urlSales->setText(SalesURL);
    form->urlWeb->setText(WebURL);
    // The fallbacks must come before the loop below, which copies the final text of each link into
    // its tooltip and target.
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
        // A program file without version text is shown as "vNone".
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
    // Set as plain text, so markup characters in the error message appear as they are.
    form->memExtendedInfo->setPlainText(ExtendedErrorMessage);
    form->setProperty("HelpContext", HelpContext);
    form->exec();
}

bool TSubnetSelectVSTDialog::Execute()
{
    auto form = std::make_unique<TfrmSubnetSelectVSTDialog>(FormParent());
    form->setProperty("HelpContext", HelpContext);
    form->setWindowTitle(Title);
    form->btnOK->setText(OKButtonText);
    form->btnCancel->setText(CancelButtonText);
    // The form gets these settings before PreselectItems activates the tree and initialises nodes
    // through that form.
    form->VSTCheckableItems = CheckableItems;
    form->VSTCheckControls = m_checkControls;
    form->VSTSelectType = SelectType;
    if (SelectType == stCheckBoxes)
        form->CheckType = TfrmSubnetSelectVSTDialog::ctCheckBox;
    PreselectItems(*form);
    form->VST1FocusChanged();
    const bool ok = form->exec() == QDialog::Accepted;
    // Cancelling skips this, so the caller's lists keep their earlier ids.
    if (ok)
        CollectSelection(*form);
    // Comes after CollectSelection, which still has to walk the active tree's nodes.
    form->VST1->SetActive(false);
    return ok;
}

void TSubnetSelectVSTDialog::PreselectItems(TfrmSubnetSelectVSTDialog& form)
{
    THourGlassGuard hourGlass;
    TVirtualSubnetTree& tree = *form.VST1;
    // The tree needs its session before it is activated, and the nodes searched below come from
    // the activated tree.
    tree.SetTarnelDB(TarnelDB());
    tree.SetActive(true);
    form.InitLoadedNodes();
    tree.clearSelection();
    const bool single = SelectType == stSingleSelect;
    bool first = true;
    // Marks one node in the way the mode calls for: a tick in check box mode, otherwise a selected
    // row. The first selected row also becomes the current one; later rows are added to the
    // selection without moving it.
    auto mark = [&](PVirtualNode node) {
        form.VST1InitNode(node);
        if (SelectType == stCheckBoxes) {
            tree.Model().SetCheckState(node, Qt::Checked, false);
            return;
        }
        const QModelIndex index = tree.Model().IndexFromNode(node);
        const auto flags = QItemSelectionModel::Select | QItemSelectionModel::Rows;
        if (first)
            tree.selectionModel()->setCurrentIndex(index, flags);
        else
            tree.selectionModel()->select(index, flags);
        first = false;
    };
    // Networks are the root's direct children, so comparing ids at this level is enough. Subnets
    // lie deeper and are searched for with LocateNode.
    for (auto& network : tree.Model().Root()->Children)
        if (AutonomousNetworkIDs.IndexOf(network->Data.AutonomousNetworkID) >= 0) {
            mark(network.get());
            if (single)
                break;
        }
    for (int i = 0; i < SubnetIDs.Count(); ++i) {
        // An id that no longer exists is passed over.
        if (PVirtualNode node = tree.LocateNode(false, SubnetIDs.Items(i).Value())) {
            form.InitLoadedNodes();
            mark(node);
            if (single)
                break;
        }
    }
}

void TSubnetSelectVSTDialog::CollectSelection(TfrmSubnetSelectVSTDialog& form)
{
    // The lists held the ids to preselect, so they are emptied before taking the result.
    SubnetIDs.Clear();
    AutonomousNetworkIDs.Clear();
    TVirtualSubnetTree& tree = *form.VST1;
    // A return leaves just one level of the recursion. This flag makes the outer levels stop too
    // once a single choice is found.
    bool done = false;
    std::function<void(PVirtualNode)> walk = [&](PVirtualNode parent) {
        for (auto& child : parent->Children) {
            if (done)
                return;
            PVirtualNode node = child.get();
            const bool counted =
                SelectType == stCheckBoxes ? node->CheckState == Qt::Checked : tree.IsNodeSelected(node);
            if (counted) {
                // Level 0 is a network and anything deeper goes to SubnetIDs. With network 3 and
                // subnet 45 below it both ticked, 3 lands in AutonomousNetworkIDs and 45 in
                // SubnetIDs.
                if (node->Level() == 0)
                    AutonomousNetworkIDs.Add(node->Data.AutonomousNetworkID);
                else
                    SubnetIDs.Add(node->Data.SubnetID);
                if (SelectType == stSingleSelect) {
                    done = true;
                    return;
                }
            }
            // Children are visited even when their parent was counted, so the ids come out in tree
            // order, parents first.
            walk(node);
        }
    };
    walk(tree.Model().Root());
}

TOkCancelPanel CreateOkCancelPanel(QDialog* dialog, int height, int sideMargin)
{
    // The panel belongs to the dialog and the buttons to the panel, so the returned pointers are
    // not for the caller to delete.
    auto* panel = new QWidget(dialog);
    panel->setFixedHeight(height);
    auto* buttons = new QHBoxLayout(panel);
    buttons->setContentsMargins(sideMargin, 2, sideMargin, 2);
    // Takes the spare width on the left and so pushes both buttons to the right.
    buttons->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("&OK"), panel);
    ok->setObjectName(QStringLiteral("btnOK"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), panel);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return {panel, ok, cancel};
}

void ShowDatabaseErrorDialog(QWidget* parent, const std::exception& error)
{
    // Lives on the stack and is destroyed before its parent; the parent serves to place the form
    // over the right window.
    TDBErrorDialog dialog(parent);
    dialog.ErrorMessage = GetDatabaseErrorText(error, 0);
    dialog.ExtendedErrorMessage = GetDatabaseErrorText(error, 1);
    dialog.Execute();
}

} // namespace tarnel
