// Picks one OID, or several, from the MIB files beside the program.
#pragma once

#include "MibDatabase/MibDatabase.h"

#include <QDialog>
#include <QStringList>

class QPushButton;

namespace tarnel {

class TVirtualMibTree;

class TfrmOIDSelect : public QDialog {
    Q_OBJECT
public:
    explicit TfrmOIDSelect(QWidget* parent = nullptr);

    // Loads the MIB files, positions the tree on oid and shows the dialog; true on OK. Files left out of the
    // load are named in a warning and the others shown; activation errors (no file loaded) are raised before
    // the dialog shows.
    bool Execute(bool multiSelect, const QString& oid);
    // Everything of Execute but showing the dialog.
    void Prepare(bool multiSelect, const QString& oid);
    // What Execute keeps after OK.
    void TakeSelection();

    // The folder whose MIB files are loaded; the program's "Mibs" folder unless set.
    QString MibFolder;
    QString SelectedOID;
    QStringList SelectedOIDs;

    const platform::MibDatabase& Mib() const { return m_mib; }

    TVirtualMibTree* vtSNMP;
    QPushButton* btnOK;
    QPushButton* btnCancel;

private:
    void UpdateOK();
    // LoadMibFiles of MibFolder into the dialog's database, run on a thread of its own.
    void LoadOffThread();

    platform::MibDatabase m_mib;
    bool m_multiSelect = false;
};

} // namespace tarnel
