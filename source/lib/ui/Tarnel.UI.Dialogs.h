// The dialog components: a host keeps one, sets its properties and calls Execute, which builds the dialog's form,
// shows it modally and hands back the result. The form lives only while Execute runs.
#pragma once

#include "Tarnel.Dialogs.Types.h"
#include "Tarnel.Lists.h"
#include "Tarnel.UI.SubnetTreeModel.h"

#include <QObject>

class QDialog;
class QPushButton;
class QWidget;
#include <QPointer>
#include <QString>
#include <exception>

class QWidget;

namespace tarnel {

class TTarnelDB;

class TTNLBaseDialog : public QObject {
    Q_OBJECT
public:
    explicit TTNLBaseDialog(QObject* owner = nullptr) : QObject(owner) {}
    int HelpContext = 0;

protected:
    // The window the form is centred on: the owner when it is a widget, else the active window.
    QWidget* FormParent() const;
};

class TTNLBaseDBDialog : public TTNLBaseDialog {
    Q_OBJECT
public:
    using TTNLBaseDialog::TTNLBaseDialog;
    // Cleared by itself when the session goes.
    TTarnelDB* TarnelDB() const;
    void SetTarnelDB(TTarnelDB* value);

private:
    QPointer<QObject> m_session;
};

// The about box. Empty texts take the product strings of the registry (Tarnel.Strings.Application).
class TAboutDialog : public TTNLBaseDialog {
    Q_OBJECT
public:
    explicit TAboutDialog(QObject* owner = nullptr) : TTNLBaseDialog(owner) {}
    QString ApplicationName;
    QString CopyrightString;
    QString SupportURL;
    QString SalesURL;
    QString WebURL;
    bool ShowVersion = true;

    void Execute();
};

// The "Database Error" dialog: ErrorMessage beside the icon, ExtendedErrorMessage behind "More >>>".
class TDBErrorDialog : public TTNLBaseDialog {
    Q_OBJECT
public:
    explicit TDBErrorDialog(QObject* owner = nullptr) : TTNLBaseDialog(owner) {}
    QString ErrorMessage;
    QString ExtendedErrorMessage;

    void Execute();
};

class TfrmSubnetSelectVSTDialog;

// The subnet chooser. Before Execute, SubnetIDs and AutonomousNetworkIDs name the nodes to preselect; after a
// confirmed Execute they hold the choice (groups and subnets in SubnetIDs, networks in AutonomousNetworkIDs).
class TSubnetSelectVSTDialog : public TTNLBaseDBDialog {
    Q_OBJECT
public:
    explicit TSubnetSelectVSTDialog(QObject* owner = nullptr) : TTNLBaseDBDialog(owner) {}
    QString Title = QStringLiteral("Select Subnet");
    QString OKButtonText = QStringLiteral("&OK");
    QString CancelButtonText = QStringLiteral("&Cancel");
    TNodeProperties CheckableItems = 0;
    TVSTSelectType SelectType = stSingleSelect;
    TVSTCheckControls CheckControls() const { return m_checkControls; }
    void SetCheckControls(TVSTCheckControls value) { m_checkControls = NormaliseCheckControls(value); }
    TInt64List SubnetIDs;
    TInt64List AutonomousNetworkIDs;

    // True when the user confirmed; false leaves both lists as they were. A missing session or a user without
    // privileges raises the tree's error.
    bool Execute();

private:
    void PreselectItems(TfrmSubnetSelectVSTDialog& form);
    void CollectSelection(TfrmSubnetSelectVSTDialog& form);

    TVSTCheckControls m_checkControls = ccNone;
};

// What the error router shows for a database error: the friendly text, the detailed one behind "More >>>".
void ShowDatabaseErrorDialog(QWidget* parent, const std::exception& error);

// The row of "&OK" (default) and "&Cancel" at the foot of a dialog, right-aligned, wired to accept and
// reject; the caller adds the panel to its layout.
struct TOkCancelPanel {
    QWidget* Panel;
    QPushButton* OK;
    QPushButton* Cancel;
};
TOkCancelPanel CreateOkCancelPanel(QDialog* dialog, int height, int sideMargin);

} // namespace tarnel
