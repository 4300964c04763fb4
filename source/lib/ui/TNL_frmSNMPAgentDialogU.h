// The SNMP agent list in a dialog: the default agent and the entries, with add, edit, delete, export and
// import. It works on the list handed in: what the caller keeps after Cancel is the caller's choice.
#pragma once

#include <QDialog>

class QPushButton;
class QTreeWidget;

namespace tarnel {

class TSNMPAgentList;
class TfrmSNMPCommunity;

class TfrmSNMPAgentDialog : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSNMPAgentDialog(QWidget* parent = nullptr);

    bool Execute(TSNMPAgentList& list);
    // The list the dialog works on, without showing it.
    void SetAgentList(TSNMPAgentList& list);
    void Refresh();

    // The buttons' work; the file ones take the chosen file.
    void AddAgent();
    void EditAgent();
    void DeleteAgent();
    void ExportToFile(const QString& fileName);
    void ImportFromFile(const QString& fileName);
    // Row 0 is the default agent; -1 when no row has the focus.
    int FocusedRow() const;

    QTreeWidget* vstAgents;
    QPushButton* btnAdd;
    QPushButton* btnEdit;
    QPushButton* btnDelete;
    QPushButton* btnExport;
    QPushButton* btnImport;
    QPushButton* btnOK;
    QPushButton* btnCancel;

private:
    void UpdateButtons();
    // Stores the form into a new entry, or into the agent of row (0 = the default agent).
    void StoreCommunity(const TfrmSNMPCommunity& form, int row);

    TSNMPAgentList* m_list = nullptr;
};

// Shows the dialog over list; true when it was closed with OK.
bool EditSNMPAgents(TSNMPAgentList& list);

} // namespace tarnel
