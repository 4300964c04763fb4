// Report expressions: a memo text with its display format, evaluated alone over a range of rows and, in a
// template, in every kind of band (running totals in the data band, group, page and report totals), then
// drawn to PDF and HTML in memory. Input: one byte for the format kind, the format up to a line feed, then
// the text. A text without brackets stays as it is; a formatted value keeps within the format's bounds.
#include "FuzzReports.h"
#include "ReportEngine/ReportExpression.h"

using namespace tarnel;

namespace {

const char* const kKinds[] = {"fkText", "fkNumeric", "fkDateTime", "fkBoolean"};

QByteArray Attribute(const QString& text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\n')
            out += "&#10;";
        else if (c == '\r')
            out += "&#13;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartGui();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString kind = QLatin1String(kKinds[data[0] % 4]);
    const QByteArray rest = fuzz::Bytes(data + 1, size - 1);
    const qsizetype lf = rest.indexOf('\n');
    const QString format = QString::fromUtf8(lf < 0 ? QByteArray() : rest.left(lf));
    const QString text = QString::fromUtf8(lf < 0 ? rest : rest.mid(lf + 1));

    for (const QVariant& value : {QVariant(-1234567.891), QVariant(1e300), QVariant(qlonglong(42)),
                                  QVariant(QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6))), QVariant(true),
                                  platform::ScaledReportValue(-999999999999999999LL, -18),
                                  platform::ScaledReportValue(9007199254740993LL, -2)}) {
        try {
            const QString shown = platform::FormatValue(value, kind, format);
            // Date letters may spell out names (mmmm: "September"); numbers keep within width and digits.
            FUZZ_CHECK(shown.size() <= 3 * format.size() + 2 * platform::kMaxFormatWidth + 400,
                       std::to_string(shown.size()));
        } catch (const platform::EReportTemplateError&) {
        }
    }

    const platform::ReportDataSet& rows = fuzz::FuzzRows();
    platform::ExpressionContext c;
    c.Data = &rows;
    c.Values = &rows.Rows[1];
    c.Page = 2;
    c.Line = 2;
    c.RangeFrom = 0;
    c.RangeTo = int(rows.Rows.size());
    c.Now = fuzz::kFuzzNow;
    QStringList errors;
    const QString expanded = platform::ExpandText(text, c, kind, format, &errors);
    if (!text.contains(QLatin1Char('[')))
        FUZZ_CHECK(expanded == text && errors.isEmpty(), fuzz::Show(expanded));
    FUZZ_CHECK(errors.size() <= 11, std::to_string(errors.size()));

    const QByteArray memo = "<TfrxMemoView Width=\"200\" Height=\"18\" StretchMode=\"smActualHeight\" "
                            "DisplayFormat.Kind=\""
                            + kind.toUtf8() + "\" DisplayFormat.FormatStr=\"" + Attribute(format) + "\" Memo.UTF8=\""
                            + Attribute(text) + "\"/>";
    const QByteArray band = "Height=\"20\" Stretched=\"True\"";
    const QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><TfrxReport><TfrxReportPage Name=\"P\" PaperWidth=\"105\" "
        "PaperHeight=\"148\"><TfrxReportTitle Name=\"RT\" "
        + band + ">" + memo + "</TfrxReportTitle><TfrxGroupHeader Name=\"GH\" " + band
        + " Condition=\"Tarnel_Data.&quot;Kind&quot;\">" + memo + "</TfrxGroupHeader><TfrxMasterData Name=\"MD\" "
        + band + " DataSetName=\"Tarnel_Data\">" + memo + "</TfrxMasterData><TfrxGroupFooter Name=\"GF\" " + band
        + ">" + memo + "</TfrxGroupFooter><TfrxReportSummary Name=\"RS\" " + band + ">" + memo
        + "</TfrxReportSummary><TfrxPageFooter Name=\"PF\" Height=\"40\">" + memo
        + "</TfrxPageFooter></TfrxReportPage></TfrxReport>";
    fuzz::RenderBoth(xml);
    return 0;
}
