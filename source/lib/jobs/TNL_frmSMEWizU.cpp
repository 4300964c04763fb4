#include "TNL_frmSMEWizU.h"

#include "Tarnel.Streams.h"

#include <QDir>

namespace tarnel {

void TTNL_SMEWizardDlg::LoadSpecificationFromStream(QIODevice& stream)
{
    // The caller holds the whole file in memory, so what is left is bounded by the file's size.
    Specification = platform::ExportSpecification::Parse(stream.read(StreamBytesLeft(stream)));
    HasSpecification = true;
}

void ExecuteSMExport(TTNL_SMEWizardDlg& spec, platform::ExportRowSource& rows)
{
    platform::ExportSpecification settings = spec.Specification;
    if (settings.TableType.compare(QLatin1String("teADO"), Qt::CaseInsensitive) != 0
        && !settings.FileName.contains(QLatin1Char('/'))) {
        const QString folder = spec.InitialDir.isEmpty() ? QDir::currentPath() : spec.InitialDir;
        settings.FileName = QDir(folder).filePath(settings.FileName);
    }
    spec.Statistic = platform::WriteExport(settings, rows, spec.OnProgress);
}

} // namespace tarnel
