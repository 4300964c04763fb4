// The query-collection runner: one named report to PDF or HTML (optionally mailed), or one named export.
#include "DastrelConsole.h"
#include "DastrelRun.h"
#include "DastrelSession.h"

#include "FirebirdClient/FbDataSet.h"
#include "ReportEngine/ReportDecimal.h"
#include "ReportEngine/ReportRenderer.h"
#include "Tarnel.Database.Connection.h"
#include "Tarnel.Files.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.OutputFile.h"
#include "Tarnel.ReportsAndExports.h"
#include "Tarnel.StopSignals.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.Strings.h"

#include <QDir>
#include <QFile>

namespace tarnel::dastrel {

namespace {

struct FinishRunOnExit {
    DastrelRun& run;
    ~FinishRunOnExit() { run.Finished = true; }
};

// Names of a default report file tried before giving up; each is created exclusively.
constexpr int kMaxDefaultNames = 10000;

QString DateTimeText(const QDateTime& when)
{
    // The console's time stamp without its milliseconds.
    return ConsoleTimeStamp(when, QLocale::system()).chopped(4);
}

// The rows of the query's data set, read forward once, as texts for an export.
class DataSetRows : public platform::ExportRowSource {
public:
    explicit DataSetRows(platform::FbDataSet& ds) : m_ds(ds) {}
    QList<platform::ExportColumn> Columns() const override
    {
        QList<platform::ExportColumn> columns;
        for (const QString& name : m_ds.fieldNames())
            columns << platform::ExportColumn{name, FieldNameToCaption(name)};
        return columns;
    }
    bool Next(QStringList& values) override
    {
        if (!m_first)
            m_ds.next();
        m_first = false;
        if (m_ds.eof())
            return false;
        values.clear();
        for (int i = 0; i < m_ds.fieldCount(); ++i)
            values << m_ds.field(i).toString();
        return true;
    }

private:
    platform::FbDataSet& m_ds;
    bool m_first = true;
};

// The data set's fields, with the captions the templates address them by.
platform::ReportDataSet ReportFields(platform::FbDataSet& ds)
{
    platform::ReportDataSet data;
    data.FieldNames = ds.fieldNames();
    for (const QString& name : data.FieldNames)
        data.Captions << FieldNameToCaption(name);
    return data;
}

// The data set's rows from the current one on, read forward once; the report keeps what a second pass needs.
platform::SpooledRows::Reader CursorRows(platform::FbDataSet& ds)
{
    return [&ds, started = false](QVariantList& row) mutable {
        if (started)
            ds.next();
        started = true;
        if (ds.eof())
            return false;
        row.clear();
        row.reserve(ds.fieldCount());
        for (int i = 0; i < ds.fieldCount(); ++i) {
            const platform::FbValue& v = ds.field(i);
            // NUMERIC and DECIMAL stay exact in the report, as they are in an export.
            row << (v.kind() == platform::FbValue::Kind::Integer ? platform::ScaledReportValue(v.unscaled(), v.scale())
                                                                 : v.toVariant());
        }
        return true;
    };
}

// The files are in place (and mailed): a stop that comes later lets the run end as it would have. One that
// came first has taken them back, and the run ends as stopped.
void SettleOrStop()
{
    if (!SettleRun())
        throw EAbort();
}

void ExecuteCollectionQuery(TReportExport& collection, TBaseDBConnection& connection)
{
    WriteConsoleLog(QStringLiteral("Executing the query"));
    collection.RunQuery(connection, false);
}

// "report.<format>" in the temporary folder, or the first free numbered name; created here, exclusively and
// readable by its owner alone, so no other user of the shared folder can read it or put a file or link in its
// place.
std::unique_ptr<TOutputFile> CreateDefaultReportFile(const QString& formatName)
{
    const QString base = QDir(QDir::tempPath()).filePath(QStringLiteral("report.") + formatName);
    for (int n = 0; n < kMaxDefaultNames; ++n) {
        // nullptr: taken by a file, a folder or a link, dangling or not.
        if (auto file = TOutputFile::CreateNew(n == 0 ? base : NumberedFileName(base, n), 0600))
            return file;
    }
    throw EFileError(QStringLiteral("Cannot create a report file in \"%1\".").arg(QDir::tempPath()));
}

void ExportReportToFile(const TReportExport& collection, const TReportObject& report, QIODevice& out,
                        const QString& formatName, const platform::ReportDataSet& fields,
                        platform::ReportRowSource& rows)
{
    platform::ReportFormat format;
    if (formatName.compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0)
        format = platform::ReportFormat::PDF;
    else if (formatName.compare(QLatin1String("html"), Qt::CaseInsensitive) == 0)
        format = platform::ReportFormat::HTML;
    else
        throw ETarnelError(QStringLiteral("Invalid report export type"));
    WriteConsoleLog(QStringLiteral("Preparing report..."));
    WriteConsoleLog(QStringLiteral("Exporting report to %1...").arg(formatName));
    const auto result =
        platform::RenderReport(report.Report, fields, rows, collection.Title, format, out, QDateTime::currentDateTime());
    for (const QString& warning : result.Warnings)
        WriteConsoleLog(warning);
}

// A text that is no integer gives the default port; an integer that is no port is refused, as "-port" is.
int SmtpPort(const Parameters& p)
{
    return StrToPortDef(ReadSwitchValue(p, QStringLiteral("smtpport")), 25);
}

void SendReport(DastrelRun& run, const TReportExport& collection, const QString& reportName, const QString& fileName,
                int recordCount)
{
    const Parameters& p = run.Params;
    TSendMail mail;
    WriteConsoleLog(QStringLiteral("Sending report via email"));
    mail.SetRecipients(ReadSwitchValue(p, QStringLiteral("smtpto")));
    mail.SetFrom(ReadSwitchValue(p, QStringLiteral("smtpfrom")));
    mail.SetSMTPServer(ReadSwitchValue(p, QStringLiteral("smtpserver")));
    mail.SetSMTPUser(ReadSwitchValue(p, QStringLiteral("smtpuser")));
    mail.SetSMTPPassword(
        HexXorDecode(ReadSecretSwitch(p, QStringLiteral("smtppassword"), "DASTREL_SMTPPASSWORD"), CommandLineKey()));
    mail.SetSMTPPort(SmtpPort(p));
    mail.Attachments().clear();
    const QString now = DateTimeText(QDateTime::currentDateTime());
    mail.SetSubject(QStringLiteral("Tarnel V3 Report [%1/%2] - %3").arg(collection.Title, reportName, now));
    mail.BodyText().clear();
    mail.BodyText() << QStringLiteral("Please find attached your Tarnel report:")
                    << QStringLiteral("  Report Name: %1").arg(collection.Title)
                    << QStringLiteral("  Report Type: %1").arg(reportName) << QStringLiteral("  Generated: %1").arg(now)
                    << QStringLiteral("  Total Records: %1").arg(recordCount);
    mail.Attachments() << fileName;
    try {
        mail.Send();
    } catch (...) {
        // The report is not lost with the mail: it stays where it was written.
        WriteConsoleLog(QStringLiteral("The report was not sent and is kept as %1").arg(fileName));
        throw;
    }
    WriteConsoleLog(QStringLiteral("Email sent successfully"));
    QFile::remove(fileName);
}

bool AllMailSwitchesGiven(const Parameters& p)
{
    for (const char* name : {"smtpto", "smtpfrom", "smtpserver", "smtpuser", "smtpport"})
        if (ReadSwitchValue(p, QLatin1String(name)).isEmpty())
            return false;
    return !ReadSecretSwitch(p, QStringLiteral("smtppassword"), "DASTREL_SMTPPASSWORD").isEmpty();
}

void RunReport(DastrelRun& run, TReportExport& collection, TBaseDBConnection& connection, const QString& reportName,
               const QString& formatName, QString fileName)
{
    const TReportObject* report = collection.Reports.FindByName(reportName);
    if (!report)
        throw ETarnelError(QStringLiteral("Unable to find the report \"%1\"").arg(reportName));
    ExecuteCollectionQuery(collection, connection);
    platform::FbDataSet& ds = connection.GetDataSet();
    const platform::ReportDataSet fields = ReportFields(ds);
    platform::SpooledRows rows(CursorRows(ds));

    // A file that fails or is not finished is removed; a named target that is not a regular file is refused.
    std::unique_ptr<TOutputFile> file =
        fileName.isEmpty() ? CreateDefaultReportFile(formatName.toLower())
                           : TOutputFile::Replace(fileName, 0666, TOutputFile::InPlace::Allowed);
    fileName = file->fileName();
    ExportReportToFile(collection, *report, *file, formatName, fields, rows);
    file->commit();
    if (file->writtenInPlace())
        WriteConsoleLog(file->inPlaceLine());

    const int recordCount = rows.RowCount();
    if (!AllMailSwitchesGiven(run.Params))
        return;
    if (ReadSwitchValue(run.Params, QStringLiteral("sendifempty")).compare(QLatin1String("no"), Qt::CaseInsensitive)
            == 0
        && recordCount == 0)
        return;
    SendReport(run, collection, reportName, fileName, recordCount);
}

void RunExport(DastrelRun& run, TReportExport& collection, TBaseDBConnection& connection, const QString& exportName)
{
    if (exportName.isEmpty())
        throw ETarnelError(QStringLiteral("Missing report or export name"));
    TExportObject* item = collection.Exports.FindByName(exportName);
    if (!item)
        throw ETarnelError(QStringLiteral("Unable to find the report \"%1\"").arg(exportName));
    ExecuteCollectionQuery(collection, connection);

    WriteConsoleLog(QStringLiteral("Exporting data..."));
    TTNL_SMEWizardDlg& spec = *item->Export;
    if (!spec.Specification.UnknownNames.isEmpty())
        WriteConsoleLog(QStringLiteral("WARNING: The export specification holds settings this build does not use: %1")
                            .arg(spec.Specification.UnknownNames.join(QStringLiteral(", "))));
    TEventHandler* handler = run.EventHandler.get();
    spec.OnProgress = [handler](int cur, int max, bool& abort) { handler->DoExportProgress(nullptr, cur, max, abort); };
    spec.OnStatus = WriteConsoleLog;
    platform::FbDataSet& ds = connection.GetDataSet();
    DataSetRows rows(ds);
    ExecuteSMExport(spec, rows);
    SettleOrStop();
    WriteConsoleLog(QStringLiteral("Finished exporting %1 record(s)").arg(ds.recordCount()));
}

} // namespace

void RunQueryCollectionScript(DastrelRun& run, const QString& scriptFileName)
{
    FinishRunOnExit finish{run};
    const QString formatName = ReadSwitchValue(run.Params, QStringLiteral("reportformat"));
    const QString fileName = ReadSwitchValue(run.Params, QStringLiteral("reportfilename"));
    const QString exportName = ReadSwitchValue(run.Params, QStringLiteral("export"));
    const QString reportName = ReadSwitchValue(run.Params, QStringLiteral("report"));
    if (formatName.compare(QLatin1String("pdf"), Qt::CaseInsensitive) != 0
        && formatName.compare(QLatin1String("html"), Qt::CaseInsensitive) != 0)
        throw ETarnelError(QStringLiteral("Invalid report format"));
    SmtpPort(run.Params); // refused before any work
    // A report or an export is the whole result: a run stopped before it settled leaves none of its files.
    TakeBackOutputsOnStop();

    WriteConsoleLog(QStringLiteral("Opening query collection"));
    TReportExport collection;
    collection.AutoHourGlass = false;
    collection.LoadFromFile(scriptFileName);
    collection.SetTarnelDB(run.Session.get());
    TBaseDBConnection* connection = run.Session->GetConnection();
    if (!reportName.isEmpty()) {
        RunReport(run, collection, *connection, reportName, formatName, fileName);
        SettleOrStop();
    } else {
        RunExport(run, collection, *connection, exportName);
    }
}

} // namespace tarnel::dastrel
