// The export component of a query collection: carries one export's specification and runs it without a
// dialog.
#pragma once

#include "DataExport/ExportWriter.h"

#include <QIODevice>
#include <QString>

namespace tarnel {

enum class TSMERestriction { erDisabled, erReadOnly, erReadWrite };
enum class TSMEWizardStyle { wsWindows95, wsWindows2000 };
enum class TSMEFieldDisplayFormat { dfFull, dfFieldCaption, dfFieldName };
enum class TSMEColumnSource { csDataSet, csSpecification };

// Per-option access rights of the wizard; carried, never shown by these programs.
struct TSMEUserAccess {
    bool Specification = true;
    TSMERestriction TableType = TSMERestriction::erReadWrite;
    TSMERestriction SourceFileName = TSMERestriction::erReadWrite;
    TSMERestriction FieldMapping = TSMERestriction::erReadWrite;
    TSMERestriction ActionAfter = TSMERestriction::erReadWrite;
    TSMERestriction AccessVersion = TSMERestriction::erDisabled;
    TSMERestriction KeyGenerator = TSMERestriction::erDisabled;
};

class TTNL_SMEWizardDlg {
public:
    TSMEUserAccess UserAccess;
    TSMEWizardStyle WizardStyle = TSMEWizardStyle::wsWindows95;
    TSMEFieldDisplayFormat FieldDisplayFormat = TSMEFieldDisplayFormat::dfFull;
    TSMEColumnSource ColumnSource = TSMEColumnSource::csDataSet;
    QString InitialDir;
    // The settings of the export (TableType teText after construction).
    platform::ExportSpecification Specification;
    bool HasSpecification = false;
    platform::ExportProgress OnProgress;
    platform::ExportStatistic Statistic;

    // The rest of the stream as the specification's lines.
    void LoadSpecificationFromStream(QIODevice& stream);
};

// Runs the export Spec describes over rows, without a dialog. A file name without a folder is put below
// InitialDir, or below the working directory when InitialDir is empty (never at the root).
void ExecuteSMExport(TTNL_SMEWizardDlg& spec, platform::ExportRowSource& rows);

} // namespace tarnel
