// The "Database Error" dialog: the short message beside an error icon, and the extended text behind
// "More >>>".
#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace tarnel {

class TfrmDBErrorDialog : public QDialog {
    Q_OBJECT
public:
    explicit TfrmDBErrorDialog(QWidget* parent = nullptr);

    QLabel* imgError = nullptr;
    QLabel* lblError = nullptr;
    QWidget* pnlExtended = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnMore = nullptr;
    QPlainTextEdit* memExtendedInfo = nullptr;

    void btnMoreClick();
};

} // namespace tarnel
