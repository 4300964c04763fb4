/*
 * Compares a stored version text with the given one and lets the caller go on only after a match
 * or an accepted agreement.
 */
#include "Morwick.Startup.h"

#include "Tarnel.Registry.h"
#include "frmLicenceAgreementU.h"

#include <QCoreApplication>

namespace tarnel {

bool CheckLicenceAgreement(const QString& versionText)
{
    // Comes first because the read and the write below both depend on this root.
    SetRegistryRoot(QString::fromLatin1(kMorwickRegistryRoot));
    if (RegReadString(QString(), QStringLiteral("version"), QString()) == versionText)
        return true;
    TfrmLicenceAgreement dialog;
    dialog.setWindowTitle(QStringLiteral("%1 - %2").arg(QLatin1String(kMorwickTitle), dialog.windowTitle()));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    RegWriteString(QString(), QStringLiteral("version"), versionText);
    return true;
}

} // namespace tarnel
