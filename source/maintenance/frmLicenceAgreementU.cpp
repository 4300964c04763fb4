/*
 * Shows a fixed text in a read-only view and reports the user's choice as the dialog result.
 * Accept and Decline lead to QDialog's accept and reject, so Escape or closing the window counts
 * as declining too. Printing leaves the dialog open and uses the document that is on the screen.
 */
#include "frmLicenceAgreementU.h"

#include <QHBoxLayout>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace tarnel {

QString LicenceAgreementText()
{
    // The adjacent literals are joined into one string without separators, so each piece must
    // bring its own trailing space or line breaks.
    return QStringLiteral(
        "SELVARAN DATABASE MAINTENANCE WIZARD - LICENCE AGREEMENT\n\n"
        "Please read this agreement before you use the program.\n\n"
        "1. The program is part of the Tarnel IP address management tools. You may use it to maintain the "
        "Firebird servers and databases that you are entitled to administer.\n\n"
        "2. Maintenance operations (restore, shutdown, sweep, changes to the server's configuration) change "
        "databases and servers. Keep current backups and test every restore before you rely on it.\n\n"
        "3. The program is provided as is, without any warranty. In no event shall the makers be liable for "
        "any loss of data, revenue or profit arising from its use.\n\n"
        "4. Backup scripts saved by the program hold the passwords they need in encrypted form. Keep them "
        "where only the people who run the backups can read them.\n\n"
        "By clicking \"Accept\" you agree to these terms. Click \"Decline\" to leave the program.\n");
}

TfrmLicenceAgreement::TfrmLicenceAgreement(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmLicenceAgreement"));
    setWindowTitle(QStringLiteral("Licence Agreement"));
    setFixedSize(477, 434);

    memLicenceAgreement = new QTextEdit(this);
    memLicenceAgreement->setObjectName(QStringLiteral("memLicenceAgreement"));
    memLicenceAgreement->setReadOnly(true);
    memLicenceAgreement->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memLicenceAgreement->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Set as plain text, so the quotes and line breaks appear as written and nothing is taken for
    // HTML.
    memLicenceAgreement->setPlainText(LicenceAgreementText());

    btnAccept = new QPushButton(QStringLiteral("&Accept"), this);
    btnAccept->setObjectName(QStringLiteral("btnAccept"));
    btnAccept->setDefault(true);
    btnDecline = new QPushButton(QStringLiteral("&Decline"), this);
    btnDecline->setObjectName(QStringLiteral("btnDecline"));
    btnPrint = new QPushButton(QStringLiteral("&Print"), this);
    btnPrint->setObjectName(QStringLiteral("btnPrint"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnPrint);
    buttons->addStretch();
    buttons->addWidget(btnAccept);
    buttons->addWidget(btnDecline);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(memLicenceAgreement);
    layout->addLayout(buttons);

    connect(btnAccept, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnDecline, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnPrint, &QPushButton::clicked, this, &TfrmLicenceAgreement::btnPrintClick);
}

void TfrmLicenceAgreement::btnPrintClick()
{
    QPrinter printer;
    // The job is named after the title at print time, which includes what a caller has set, as
    // CheckLicenceAgreement does before it runs the dialog.
    printer.setDocName(windowTitle());
    // The print dialog writes the user's choices into printer, so the same object must be passed
    // to print(). Cancelling prints nothing.
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted)
        memLicenceAgreement->print(&printer);
}

} // namespace tarnel
