/*
 * Builds a modal-style form for a message and its expiry, and keeps its text within what the
 * schema takes. The constructor creates and lays out the widgets, wires the signals and presets
 * the expiry through FormShow. From then on each change of the text runs memMessageChange, which
 * cuts any excess and decides whether OK can be pressed. The widgets hold the whole state:
 * MessageText and Expiry read them at the moment of the call.
 */
#include "frmUserMessageU.h"

#include "Tarnel.Database.ConnectedUsers.h"

#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace tarnel {

TfrmUserMessage::TfrmUserMessage(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmUserMessage"));
    setWindowTitle(QStringLiteral("Send message to users"));
    setWindowFlag(Qt::WindowMaximizeButtonHint);
    resize(480, 260);

    memMessage = new QPlainTextEdit(this);
    memMessage->setObjectName(QStringLiteral("memMessage"));
    memMessage->setLineWrapMode(QPlainTextEdit::NoWrap);
    memMessage->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lblExpires = new QLabel(QStringLiteral("Expires:"), this);
    dtDate = new QDateEdit(this);
    dtDate->setObjectName(QStringLiteral("dtDate"));
    dtDate->setCalendarPopup(true);
    dtTime = new QTimeEdit(this);
    dtTime->setObjectName(QStringLiteral("dtTime"));
    dtTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    // The editor starts empty and textChanged has not fired yet, so the disabled state must be set
    // here.
    btnOK->setEnabled(false);
    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblExpires);
    bottom->addWidget(dtDate);
    bottom->addWidget(dtTime);
    bottom->addStretch(1);
    bottom->addWidget(btnOK);
    bottom->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(memMessage, 1);
    layout->addLayout(bottom);
    // The minimum comes from the layout: at least 413 by 124, wider where the date and time need it.
    layout->addStrut(413);
    // Needs the filled bottom row and the layout, whose sizes it subtracts. With a row of 24,
    // spacing of 6 and margins of 9 and 9, the editor gets 124 - 24 - 6 - 18 = 76, or its own
    // minimum hint if that is larger.
    memMessage->setMinimumHeight(qMax(memMessage->minimumSizeHint().height(),
                                      124 - bottom->minimumSize().height() - layout->spacing()
                                          - layout->contentsMargins().top() - layout->contentsMargins().bottom()));

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(memMessage, &QPlainTextEdit::textChanged, this, &TfrmUserMessage::memMessageChange);
    // The dialog is made for one showing.
    FormShow();
}

void TfrmUserMessage::FormShow()
{
    // One clock reading serves both fields. With two, midnight could fall between them and pair
    // tomorrow's date with a time just after 00:00, almost a day short.
    const QDateTime now = QDateTime::currentDateTime();
    dtDate->setDate(now.addDays(1).date());
    dtTime->setTime(now.time());
}

void TfrmUserMessage::memMessageChange()
{
    // The schema takes kMaxUserMessageLength characters: what was typed or pasted beyond them is dropped where
    // it went in, as an edit with a maximum length does.
    const QString text = memMessage->toPlainText();
    const qsizetype excess = text.size() - kMaxUserMessageLength;
    if (excess > 0) {
        // Removing text would emit textChanged and enter this method again.
        const QSignalBlocker block(memMessage);
        QTextCursor cursor = memMessage->textCursor();
        const int end = cursor.position();
        // After typing or pasting, the cursor stands behind the new text. With a limit of 10,
        // pasting 5 characters at position 3 of 8 gives 13, so 3 too many: positions 5 to 8 go,
        // and the old text on both sides stays.
        if (end >= excess) {
            cursor.setPosition(end - int(excess));
            cursor.setPosition(end, QTextCursor::KeepAnchor);
        } else {
            // The cursor is too near the start to have the excess before it, as at position 0, so
            // the end of the text is cut instead.
            cursor.setPosition(kMaxUserMessageLength);
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        }
        cursor.removeSelectedText();
        memMessage->setTextCursor(cursor);
    }
    // Read afresh, since the copy above predates the cut.
    btnOK->setEnabled(!memMessage->toPlainText().isEmpty());
}

QString TfrmUserMessage::MessageText() const
{
    return memMessage->toPlainText();
}

QDateTime TfrmUserMessage::Expiry() const
{
    return UserMessageExpiry(dtDate->date(), dtTime->time());
}

} // namespace tarnel
