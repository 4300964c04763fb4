// The export component of a query collection: carries one export's specification and runs it without a
// dialog.
#pragma once

#include "DataExport/ExportWriter.h"

#include <QIODevice>
#include <QString>
#include <functional>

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
    // A status line: where the file went when the specification named a folder of a Windows machine.
    std::function<void(const QString&)> OnStatus;
    platform::ExportStatistic Statistic;

    // The rest of the stream as the specification's lines.
    void LoadSpecificationFromStream(QIODevice& stream);
};

// The specification's file name as a path of this machine: "\" separates folders as "/" does. A Windows drive
// letter, UNC or drive-root path names a folder of another machine: only its file name is kept. A name without
// a folder goes below folder. Raises EFileError "The export specification names no file." when there is no
// file name. windowsFolder tells whether a Windows folder was dropped.
QString ExportFilePath(const QString& specFileName, const QString& folder, bool* windowsFolder = nullptr);

// Runs the export Spec describes over rows, without a dialog. The file goes where ExportFilePath puts it, below
// InitialDir, or below the working directory when InitialDir is empty (never at the root); a dropped Windows
// folder is told through OnStatus, naming where the file was written.
void ExecuteSMExport(TTNL_SMEWizardDlg& spec, platform::ExportRowSource& rows);

} // namespace tarnel
