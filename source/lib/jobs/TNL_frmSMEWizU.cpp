#include "TNL_frmSMEWizU.h"

#include "Tarnel.Streams.h"

#include <QDir>
#include <QRegularExpression>

namespace tarnel {

void TTNL_SMEWizardDlg::LoadSpecificationFromStream(QIODevice& stream)
{
    // The caller holds the whole file in memory, so what is left is bounded by the file's size.
    Specification = platform::ExportSpecification::Parse(stream.read(StreamBytesLeft(stream)));
    HasSpecification = true;
}

QString ExportFilePath(const QString& specFileName, const QString& folder, bool* windowsFolder)
{
    // "C:\x", "C:x", "\\server\share\x", "\x": a place on a Windows machine, not on this one.
    static const QRegularExpression windowsRooted(QStringLiteral("^([A-Za-z]:|\\\\)"));
    QString name = specFileName;
    const bool dropFolder = windowsRooted.match(name).hasMatch();
    if (windowsFolder)
        *windowsFolder = dropFolder;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (dropFolder) {
        name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
        if (name == specFileName)
            name = name.mid(2); // "C:x"
    }
    if (name.isEmpty() || name.endsWith(QLatin1Char('/')))
        throw EFileError(QStringLiteral("The export specification names no file."));
    // Not QDir::filePath: it would keep a name starting with ":" as it stands, which Qt then takes for one of
    // its resources.
    if (!name.contains(QLatin1Char('/')))
        name = folder + (folder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + name;
    else if (name.startsWith(QLatin1Char(':')))
        name.prepend(QStringLiteral("./"));
    return name;
}

void ExecuteSMExport(TTNL_SMEWizardDlg& spec, platform::ExportRowSource& rows)
{
    platform::ExportSpecification settings = spec.Specification;
    bool windowsFolder = false;
    if (settings.TableType.compare(QLatin1String("teADO"), Qt::CaseInsensitive) != 0)
        settings.FileName = ExportFilePath(settings.FileName,
                                           spec.InitialDir.isEmpty() ? QDir::currentPath() : spec.InitialDir,
                                           &windowsFolder);
    spec.Statistic = platform::WriteExport(settings, rows, spec.OnProgress);
    for (const QString& warning : std::as_const(spec.Statistic.Warnings))
        if (spec.OnStatus)
            spec.OnStatus(warning);
    if (windowsFolder && spec.OnStatus)
        spec.OnStatus(QStringLiteral("The export was written to %1 (the specification names %2)")
                          .arg(spec.Statistic.Files.join(QStringLiteral(", ")), spec.Specification.FileName));
}

} // namespace tarnel
