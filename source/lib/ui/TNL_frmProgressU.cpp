/*
 * Builds the progress window and decides when it appears and what closing it means. ShowDelayed
 * shows it at once or starts tmrShow, whose timeout shows it later. Escape, a close request and
 * the Cancel button all end in OnCancelButtonPressed, which the owner sets; none of them hides the
 * window.
 */
#include "TNL_frmProgressU.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tarnel {

// CustomizeWindowHint with only the title hint leaves out the system menu and the close button.
TfrmProgress::TfrmProgress(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("frmProgress"));
    setWindowTitle(QStringLiteral("Working"));
    setProperty("HelpContext", 649);
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    auto* column = new QVBoxLayout(this);
    // The layout dictates the window's size, so the user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->setContentsMargins(5, 5, 5, 4);
    column->setSpacing(0);
    column->addSpacing(35);

    lblProgress1 = new QLabel(QStringLiteral("Progress 1"), this);
    lblProgress1->setObjectName(QStringLiteral("lblProgress1"));
    QFont bold = lblProgress1->font();
    bold.setBold(true);
    lblProgress1->setFont(bold);
    lblProgress2 = new QLabel(QStringLiteral("Progress 2"), this);
    lblProgress2->setObjectName(QStringLiteral("lblProgress2"));
    for (QLabel* label : {lblProgress1, lblProgress2}) {
        label->setMinimumHeight(18);
        label->setFixedWidth(360);
        label->setContentsMargins(3, 0, 0, 0);
        column->addWidget(label);
    }
    column->addSpacing(7);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setFixedSize(368, 17);
    ProgressBar2 = new QProgressBar(this);
    ProgressBar2->setObjectName(QStringLiteral("ProgressBar2"));
    ProgressBar2->setFixedSize(368, 16);
    for (QProgressBar* bar : {ProgressBar1, ProgressBar2}) {
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
    }
    column->addWidget(ProgressBar1);
    column->addSpacing(4);
    column->addWidget(ProgressBar2);
    column->addSpacing(5);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    btnMinimise = new QPushButton(QStringLiteral("&Minimise"), this);
    btnMinimise->setObjectName(QStringLiteral("btnMinimise"));
    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    for (QPushButton* button : {btnMinimise, btnCancel}) {
        button->setMinimumSize(75, 25);
        // Without this, Enter in the dialog could press Minimise or Cancel by accident.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    column->addLayout(buttons);

    tmrShow = new QTimer(this);
    tmrShow->setSingleShot(true);
    tmrShow->setInterval(500);
    connect(tmrShow, &QTimer::timeout, this, &TfrmProgress::tmrShowTimer);
    connect(btnCancel, &QPushButton::clicked, this, [this] {
        // Looked up at the click, so the owner may set it after construction; calling an empty
        // std::function would throw.
        if (OnCancelButtonPressed)
            OnCancelButtonPressed();
    });
}

void TfrmProgress::ShowDelayed(int delay)
{
    if (delay <= 0) {
        show();
        return;
    }
    // The delay replaces the 500 ms default, and a second call starts the wait anew. Hiding the
    // window does not stop tmrShow: work that ends within the delay must stop the timer too, or
    // the window still appears.
    tmrShow->setInterval(delay);
    tmrShow->start();
}

void TfrmProgress::tmrShowTimer()
{
    tmrShow->stop();
    show();
    // Paints now, as the owner's work may keep the event loop from getting to it.
    repaint();
}

// Escape and the window manager's close are the Cancel button; the window itself stays until its owner hides it.
void TfrmProgress::reject()
{
    // A disabled Cancel button makes Escape and close do nothing.
    if (btnCancel->isEnabled())
        btnCancel->click();
}

void TfrmProgress::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps the window open; the request becomes a cancel.
    event->ignore();
    reject();
}

} // namespace tarnel
