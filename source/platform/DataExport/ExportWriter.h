// Writes rows to the file an export specification names: delimited or fixed-width text, HTML or XML.
#pragma once

#include "ExportSpecification.h"
#include "Tarnel.Exceptions.h"

#include <functional>

namespace tarnel::platform {

// A table type this writer does not write: "Unsupported export format %s".
TARNEL_DECLARE_EXCEPTION(EExportError, Exception);

struct ExportColumn {
    QString Name;
    QString Caption;
};

// The rows to export, read forward once.
class ExportRowSource {
public:
    virtual ~ExportRowSource() = default;
    virtual QList<ExportColumn> Columns() const = 0;
    // The next row's values as texts; false past the last row.
    virtual bool Next(QStringList& values) = 0;
};

struct ExportStatistic {
    int TotalRecords = 0;
    QStringList Files;
    QStringList Warnings; // one line each, for the run's output
};

// CurValue is the number of records written so far; MaxValue is 0 (the total is not known beforehand).
using ExportProgress = std::function<void(int curValue, int maxValue, bool& abort)>;

// Writes every row; each file is written whole under a temporary name and then put in place, so a failed
// export leaves no half file. Raises EExportError for other table types, EFileError when a file cannot be
// written.
ExportStatistic WriteExport(const ExportSpecification& spec, ExportRowSource& rows, const ExportProgress& progress);

} // namespace tarnel::platform
