// Renders a report template over a data set to PDF or to self-contained HTML.
#pragma once

#include "ReportData.h"
#include "ReportLayout.h"
#include "ReportTemplate.h"

#include <QDateTime>

class QIODevice;

namespace tarnel::platform {

enum class ReportFormat { PDF, HTML };

struct ReportRenderResult {
    int PageCount = 0;
    // One line for what the template uses that is not drawn, one when the plain table stood in, one for
    // expressions that could not be evaluated.
    QStringList Warnings;
    bool PlainTable = false;
};

// The layout used when a template cannot be read: the captions as headings over the rows.
ReportTemplate PlainTableTemplate(const ReportDataSet& data, const QString& title);

// Reads the template (scripts are never run), lays it out and writes it to out. A template that cannot be read
// gives the plain table with a warning.
ReportRenderResult RenderReport(const QByteArray& templateXml, const ReportDataSet& data, const QString& title,
                                ReportFormat format, QIODevice& out, const QDateTime& now);

// Needs a QGuiApplication (the offscreen platform serves).
void WritePdf(const LaidOutReport& report, QIODevice& out, const QString& title);
void WriteHtml(const LaidOutReport& report, QIODevice& out, const QString& title);

} // namespace tarnel::platform
