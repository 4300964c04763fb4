/*
 * Loads a saved query collection and runs its query. Loading fills the SQL, texts, parameters,
 * reports and exports in the order the stream holds them, and raises when an item count or a skip
 * goes past the bytes left. Running takes the saved parameters, turns relative dates into real
 * ones, lets an installed editor change them, then binds them to the connection and opens the
 * query. The editor and the clock are shared by the whole process, so they are set once rather
 * than per collection.
 */
#include "Tarnel.ReportsAndExports.h"

#include "FirebirdClient/FbDataSet.h"
#include "ReportEngine/ReportTemplateReader.h"
#include "Tarnel.Database.Connection.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.ReadFile.h"
#include "Tarnel.Streams.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryFile>

namespace tarnel {

namespace {

// The static inside the function is built on first use, so the setter works however early it is
// called; the reference returned is what the setter assigns to.
std::function<bool(TParamList&, TTarnelDB*)>& AskQueryParams()
{
    static std::function<bool(TParamList&, TTarnelDB*)> ask;
    return ask;
}

std::function<QDateTime()>& Clock()
{
    static std::function<QDateTime()> now;
    return now;
}

// Reports and exports begin with the same four fields, read in the order they are stored.
void ReadItemHead(QIODevice& stream, TBaseQueryObject& item)
{
    item.Name = ReadStreamString(stream);
    item.Info = ReadStreamString(stream);
    item.Number1 = ReadStreamDouble(stream);
    item.Number2 = ReadStreamDouble(stream);
}

// Checks the bytes left before moving, so a file cut off here raises instead of being read on from
// a wrong position.
void SkipBytes(QIODevice& stream, qint64 n)
{
    if (StreamBytesLeft(stream) < n)
        throw ETNLEndOfStream(QStringLiteral("Stream end reached"));
    stream.seek(stream.pos() + n);
}

// A count of items: each takes at least one byte, so a count beyond the bytes left is a damaged file.
int32_t ReadItemCount(QIODevice& stream)
{
    const int32_t count = ReadStreamInteger(stream);
    if (count < 0 || count > StreamBytesLeft(stream))
        throw ETNLEndOfStream(QStringLiteral("Stream end reached"));
    return count;
}

} // namespace

bool SameTextAscii(const QString& a, const QString& b)
{
    // Equal lengths also make b[i] valid for every i below.
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        // Only a to z are folded: 'a' (97) becomes 'A' (65), while "ä" and "Ä" stay different.
        if (x >= 'a' && x <= 'z')
            x = char16_t(x - 32);
        if (y >= 'a' && y <= 'z')
            y = char16_t(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// These settings remain for an export that has no specification stored with it.
TExportObject::TExportObject() : Export(std::make_unique<TTNL_SMEWizardDlg>())
{
    Export->UserAccess.ActionAfter = TSMERestriction::erDisabled;
    Export->WizardStyle = TSMEWizardStyle::wsWindows95;
    Export->ColumnSource = TSMEColumnSource::csDataSet;
}

void TReportList::LoadFromStream(QIODevice& stream)
{
    Clear();
    const int32_t count = ReadItemCount(stream);
    for (int32_t i = 0; i < count; ++i) {
        TReportObject* item = AddNew();
        ReadItemHead(stream, *item);
        item->Report = platform::ReadReportTemplateStream(stream);
        // Two bytes follow each template; they must be passed over or the next item would be read
        // from the wrong place.
        SkipBytes(stream, 2);
    }
}

void TExportList::LoadFromStream(QIODevice& stream)
{
    Clear();
    const int32_t count = ReadItemCount(stream);
    for (int32_t i = 0; i < count; ++i) {
        TExportObject* item = AddNew();
        ReadItemHead(stream, *item);
        // The specification is optional. Its marker is read as a trial, and when it is absent the
        // position goes back, since those bytes already belong to what follows.
        const qint64 at = stream.pos();
        if (StreamBytesLeft(stream) >= 4 && ReadStreamInteger(stream) == kExportSpecificationMarker)
            item->Export->LoadSpecificationFromStream(stream);
        else
            stream.seek(at);
    }
}

TReportExport::TReportExport(QObject* owner) : TTarnelDBDataComponent(owner) {}

void TReportExport::LoadFromFile(const QString& fileName, TQueryDesigner* designer)
{
    // The buffer reads out of bytes without owning it, so bytes is declared first and outlives it.
    QByteArray bytes = ReadLimitedFile(fileName, kMaxQueryCollectionBytes);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    LoadFromStream(buffer, designer);
}

void TReportExport::LoadFromStream(QIODevice& stream, TQueryDesigner* designer)
{
    const int32_t version = ReadStreamHeader(stream, kQueryCollectionFormatId, kQueryCollectionMaxVersion);
    if (version >= 1) {
        // Emptied before the texts are read, so a read that fails there leaves no reports or
        // exports of the previous collection.
        Reports.Clear();
        Exports.Clear();
        m_visualQuery = ReadStreamBoolean(stream);
        SQL = ReadStreamString(stream);
        Title = ReadStreamString(stream);
        ExtraText2 = ReadStreamString(stream);
        ExtraText3 = ReadStreamString(stream);
        ExtraText1 = ReadStreamString(stream);
        Params.LoadFromStream(stream);
        Reports.LoadFromStream(stream);
        Exports.LoadFromStream(stream);
    }
    // The diagram comes last in the stream, so leaving it unread disturbs nothing read here.
    if (version >= 2 && designer && m_visualQuery) {
        const QString diagram = ReadStreamString(stream);
        // The designer loads by file name, so the text goes through a temporary file, which is
        // removed at the end of this block.
        QTemporaryFile file;
        if (!file.open())
            throw EFileError(QStringLiteral("Cannot create a temporary file. %1").arg(file.errorString()));
        file.write(diagram.toUtf8());
        file.close();
        designer->LoadDiagramFromFile(file.fileName());
    }
    if (designer) {
        try {
            designer->SetSQL(SQL);
        } catch (const std::exception&) {
            // The designer cannot show this query; it is then edited as text.
            m_visualQuery = false;
        }
    }
}

void TReportExport::SetAskQueryParams(std::function<bool(TParamList&, TTarnelDB*)> ask)
{
    AskQueryParams() = std::move(ask);
}

void TReportExport::SetClock(std::function<QDateTime()> now)
{
    // An empty function brings back the system clock.
    Clock() = std::move(now);
}

bool TReportExport::RunQuery(TBaseDBConnection& connection, bool interactive)
{
    if (SQL.isEmpty())
        throw ETarnelError(QStringLiteral("It is not possible to run the query as it is empty."));
    if (Params.Count() > 0) {
        // Computed dates and the user's answers are put into this working list, not straight into
        // Params.
        TParamList values;
        values.Assign(Params);
        // Saved relative dates mean "relative to the run", scheduled or not.
        ApplyRelativeDates(values, Clock() ? Clock()() : QDateTime::currentDateTime());
        // Asked after the dates are computed, so the editor starts from real dates; a cancel
        // returns before the connection is touched.
        if (interactive && AskQueryParams() && !AskQueryParams()(values, GetTarnelDB()))
            return false;
        TParams params;
        values.AssignToParams(params);
        TDBParams& target = connection.GetParams();
        target.Clear();
        for (const TParam& p : params)
            target.Add(p.Name, p.DataType, platform::FbValue::fromVariant(p.Value));
    }
    THourGlassGuard hourGlass;
    connection.GetDataSet().close();
    connection.OpenQuery(SQL, false);
    return true;
}

void ApplyRelativeDates(TParamList& params, const QDateTime& now)
{
    for (int i = 0; i < params.Count(); ++i) {
        TParamListItem* item = params.Items(i);
        const bool dateType = item->DataType == TFieldType::ftDate || item->DataType == TFieldType::ftTime
                              || item->DataType == TFieldType::ftDateTime;
        // Other types, parameters without a relative kind and empty values keep what was saved.
        if (!dateType || item->CalculatedType == 0 || !item->Value.isValid() || item->Value.isNull())
            continue;
        // 64 bits keep the products below from overflowing: 600000 hours are 2160000000 seconds,
        // too many for 32 bits.
        const qint64 n = item->CalculatedValue;
        QDateTime at;
        switch (item->CalculatedType) {
        case 1:
            at = now;
            break;
        case 2:
            at = now.addSecs(-60 * n);
            break;
        case 3:
            at = now.addSecs(60 * n);
            break;
        case 4:
            at = now.addSecs(-3600 * n);
            break;
        case 5:
            at = now.addSecs(3600 * n);
            break;
        case 6:
            // Days and weeks move the calendar date and keep the clock time, even where a clock
            // change makes a day longer or shorter than 24 hours.
            at = now.addDays(-n);
            break;
        case 7:
            at = now.addDays(n);
            break;
        case 8:
            at = now.addDays(-7 * n);
            break;
        case 9:
            at = now.addDays(7 * n);
            break;
        default:
            at = DelphiToDateTime(0);
            break;
        }
        // Only the part the type holds is stored: 45 minutes after 23:30 gives a time parameter
        // 00:15, with the change of day dropped.
        if (item->DataType == TFieldType::ftDate)
            item->Value = at.date();
        else if (item->DataType == TFieldType::ftTime)
            item->Value = at.time();
        else
            item->Value = at;
    }
}

} // namespace tarnel
