// One database alias of the server: its name and the database path it stands for.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnel {

class TfrmAliasEdit : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAliasEdit(QWidget* parent = nullptr);

    // The path's browse button: a database file chosen from the current path on.
    void edtRestoreCompressedPropertiesButtonClick();

    QLabel* lblAliasName;
    QLineEdit* edtAliasName;
    QLabel* lblAliasPath;
    QLineEdit* edtAliasPath;
    QPushButton* btnBrowsePath;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

} // namespace tarnel
