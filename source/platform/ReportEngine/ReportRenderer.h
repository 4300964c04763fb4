// Renders a report template over a data set to PDF or to self-contained HTML, page by page.
#pragma once

#include "ReportData.h"
#include "ReportLayout.h"
#include "ReportTemplate.h"

#include <QDateTime>
#include <memory>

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

// Writes pages as they come and ends the document with Finish. Every write is checked: a write the device
// refuses, or a document the PDF writer cannot end, raises EFileError (the output is then incomplete).
// Needs a QGuiApplication (the offscreen platform serves).
class ReportWriter : public ReportPageSink {
public:
    virtual void Finish() = 0;
};
std::unique_ptr<ReportWriter> NewReportWriter(ReportFormat format, QIODevice& out, const QString& title);

// Reads the template (scripts are never run), lays it out and writes it to out, one page at a time: a first
// pass counts the pages when the texts show the page count, the second writes. A template that cannot be
// read gives the plain table with a warning; a template without a data band is drawn as it is. Raises
// EFileError when out cannot be written, EReportTemplateError when the report would pass maxPages pages.
ReportRenderResult RenderReport(const QByteArray& templateXml, const ReportDataSet& fields, ReportRowSource& rows,
                                const QString& title, ReportFormat format, QIODevice& out, const QDateTime& now,
                                int maxPages = kMaxReportPages);
// The same over the rows of data.
ReportRenderResult RenderReport(const QByteArray& templateXml, const ReportDataSet& data, const QString& title,
                                ReportFormat format, QIODevice& out, const QDateTime& now,
                                int maxPages = kMaxReportPages);

void WritePdf(const LaidOutReport& report, QIODevice& out, const QString& title);
void WriteHtml(const LaidOutReport& report, QIODevice& out, const QString& title);

} // namespace tarnel::platform
