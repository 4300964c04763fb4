// The agreement a user accepts once per program version before the maintenance wizard opens: a fixed text
// that can be printed, accepted or declined.
#pragma once

#include <QDialog>

class QPushButton;
class QTextEdit;

namespace tarnel {

class TfrmLicenceAgreement : public QDialog {
    Q_OBJECT
public:
    explicit TfrmLicenceAgreement(QWidget* parent = nullptr);

    void btnPrintClick();

    QTextEdit* memLicenceAgreement;
    QPushButton* btnAccept;
    QPushButton* btnDecline;
    QPushButton* btnPrint;
};

// The agreement text shown by the dialog.
QString LicenceAgreementText();

} // namespace tarnel
