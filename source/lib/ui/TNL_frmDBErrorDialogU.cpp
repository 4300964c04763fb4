/*
 * Builds the database error box in code and lets one button fold its detail text in and out. The
 * caller fills the public label and memo, and btnMoreClick swaps the panel between two fixed
 * heights.
 */
#include "TNL_frmDBErrorDialogU.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnel {

namespace {

// Panel heights in pixels: 33 holds the button row alone, 108 leaves 75 more for the memo and the
// spacing above it.
constexpr int kSmallHeight = 33;
constexpr int kLargeHeight = 108;

} // namespace

TfrmDBErrorDialog::TfrmDBErrorDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmDBErrorDialog"));
    setWindowTitle(QStringLiteral("Database Error"));
    auto* column = new QVBoxLayout(this);
    // The layout holds the dialog at its size hint, so changing the height of pnlExtended is
    // enough to resize the whole window.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* upper = new QHBoxLayout;
    imgError = new QLabel(this);
    imgError->setObjectName(QStringLiteral("imgError"));
    imgError->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
    imgError->setAlignment(Qt::AlignTop);
    lblError = new QLabel(this);
    lblError->setObjectName(QStringLiteral("lblError"));
    lblError->setWordWrap(true);
    // With the width fixed and wrapping on, a long message makes the dialog taller, not wider.
    lblError->setFixedWidth(337);
    lblError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    upper->addWidget(imgError);
    upper->addWidget(lblError, 1);
    column->addLayout(upper);

    pnlExtended = new QWidget(this);
    pnlExtended->setObjectName(QStringLiteral("pnlExtended"));
    pnlExtended->setFixedHeight(kSmallHeight);
    auto* lower = new QVBoxLayout(pnlExtended);
    lower->setContentsMargins(0, 4, 0, 0);
    auto* buttons = new QHBoxLayout;
    btnOK = new QPushButton(QStringLiteral("&OK"), pnlExtended);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnMore = new QPushButton(QStringLiteral("More >>>"), pnlExtended);
    btnMore->setObjectName(QStringLiteral("btnMore"));
    // Without this, Enter would press this button while it has the focus; now it still goes to OK.
    btnMore->setAutoDefault(false);
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnMore);
    lower->addLayout(buttons);
    memExtendedInfo = new QPlainTextEdit(pnlExtended);
    memExtendedInfo->setObjectName(QStringLiteral("memExtendedInfo"));
    memExtendedInfo->setReadOnly(true);
    memExtendedInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memExtendedInfo->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #E5E5E5; }"));
    memExtendedInfo->setVisible(false);
    lower->addWidget(memExtendedInfo, 1);
    column->addWidget(pnlExtended);

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnMore, &QPushButton::clicked, this, &TfrmDBErrorDialog::btnMoreClick);
}

void TfrmDBErrorDialog::btnMoreClick()
{
    // isVisible is also false for a child of a hidden dialog, so the toggle reads correctly only
    // while the dialog is on screen.
    const bool show = !memExtendedInfo->isVisible();
    memExtendedInfo->setVisible(show);
    pnlExtended->setFixedHeight(show ? kLargeHeight : kSmallHeight);
    btnMore->setText(show ? QStringLiteral("<<< More") : QStringLiteral("More >>>"));
}

} // namespace tarnel
