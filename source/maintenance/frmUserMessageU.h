// The message the maintenance wizard sends to the users of a database, and until when it stays.
#pragma once

#include <QDateTime>
#include <QDialog>

class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimeEdit;

namespace tarnel {

class TfrmUserMessage : public QDialog {
    Q_OBJECT
public:
    explicit TfrmUserMessage(QWidget* parent = nullptr);

    QString MessageText() const;
    // The date picked (whole day) plus the time of day picked.
    QDateTime Expiry() const;

    QPlainTextEdit* memMessage;
    QLabel* lblExpires;
    QDateEdit* dtDate;
    QTimeEdit* dtTime;
    QPushButton* btnOK;
    QPushButton* btnCancel;

private:
    void FormShow();
    void memMessageChange();
};

} // namespace tarnel
