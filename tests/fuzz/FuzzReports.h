// Shared by the report fuzz targets: the offscreen GUI the renderer measures text with, a few rows, and a
// report rendered to PDF and HTML in memory with the invariants every output keeps.
#pragma once

#include "FuzzSupport.h"
#include "ReportEngine/ReportDecimal.h"
#include "ReportEngine/ReportRenderer.h"

#include <QBuffer>
#include <QGuiApplication>

// Qt's font matching keeps fontconfig patterns it never frees, once for each font name a template asks for;
// that is Qt's and fontconfig's, not the report engine's, so those allocations are not reported as leaks.
// (Each report target is one source file, so this header defines the hook once per program.)
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace tarnel::fuzz {

// Few pages per report (the PDF writer takes large buffers per page, which the sanitizers make slow): a
// template may ask for many, and the bound refuses the rest.
inline constexpr int kFuzzMaxPages = 4;

inline void StartGui()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
}

inline const platform::ReportDataSet& FuzzRows()
{
    static const platform::ReportDataSet data = [] {
        platform::ReportDataSet d;
        d.FieldNames = {QStringLiteral("HOST_NAME"), QStringLiteral("KIND"), QStringLiteral("SIZE"),
                        QStringLiteral("SEEN"), QStringLiteral("NOTE"), QStringLiteral("AMOUNT")};
        d.Captions = {QStringLiteral("Host Name"), QStringLiteral("Kind"), QStringLiteral("Size"),
                      QStringLiteral("Seen"), QStringLiteral("Note"), QStringLiteral("Amount")};
        for (int i = 1; i <= 5; ++i)
            d.Rows << QVariantList{QStringLiteral("host-%1.example.test").arg(i),
                                   i <= 3 ? QStringLiteral("A") : QStringLiteral("B"), i * 1.5,
                                   QDateTime(QDate(2026, 1, i), QTime(10, i, 0)),
                                   i == 2 ? QVariant() : QVariant(QStringLiteral("line one\nline two")),
                                   // NUMERIC(18,2) as a query gives it, up to its largest value
                                   platform::ScaledReportValue(i == 5 ? 999999999999999999LL : i * 12345, -2)};
        return d;
    }();
    return data;
}

inline const QDateTime kFuzzNow(QDate(2026, 12, 17), QTime(9, 30, 15));

// Renders to both formats; a template past the page bound is the only error a readable or unreadable
// template may raise.
inline void RenderBoth(const QByteArray& templateXml)
{
    for (const auto format : {platform::ReportFormat::PDF, platform::ReportFormat::HTML}) {
        QByteArray bytes;
        QBuffer out(&bytes);
        out.open(QIODevice::WriteOnly);
        try {
            const platform::ReportRenderResult r = platform::RenderReport(
                templateXml, FuzzRows(), QStringLiteral("T"), format, out, kFuzzNow, kFuzzMaxPages);
            FUZZ_CHECK(r.PageCount >= 1 && r.PageCount <= kFuzzMaxPages, std::to_string(r.PageCount));
            FUZZ_CHECK(r.Warnings.size() <= 3, std::to_string(r.Warnings.size()));
            for (const QString& w : r.Warnings)
                FUZZ_CHECK(w.size() < 8000, std::to_string(w.size()));
        } catch (const platform::EReportTemplateError& e) {
            FUZZ_CHECK(e.message().startsWith(QLatin1String("The report would have more than")), Show(e.message()));
            continue;
        }
        if (format == platform::ReportFormat::PDF) {
            FUZZ_CHECK(bytes.startsWith("%PDF-") && bytes.trimmed().endsWith("%%EOF"), "not a whole PDF");
        } else {
            FUZZ_CHECK(bytes.startsWith("<!DOCTYPE html>") && bytes.endsWith("</html>\n"), "not a whole page");
            // Nothing of the template leaves its text or its style: no element but the report's own.
            for (const char* tag : {"<script", "<iframe", "<link", "<object", "<embed", "<style>\n"})
                FUZZ_CHECK(bytes.count(tag) == (QByteArray(tag) == "<style>\n" ? 1 : 0), tag);
        }
    }
}

} // namespace tarnel::fuzz
