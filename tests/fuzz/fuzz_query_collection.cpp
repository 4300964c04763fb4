// Query collection ".eqc": only the product's own errors leave the reader; a collection read whole keeps the
// file's rules (only the last export carries a specification, names are found ignoring ASCII case), each report
// template reads back alone as the same bytes, each specification's settings read back from their lines, and
// its file name becomes a path of this machine or the "names no file" error.
#include "FuzzSupport.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.ReportsAndExports.h"

#include "ReportEngine/ReportTemplateReader.h"

#include <QBuffer>

using namespace tarnel;

namespace {

void CheckTemplate(const QByteArray& templateBytes)
{
    // The reader stops where the template ends, whatever follows.
    QByteArray again = templateBytes + "\r\n<x>";
    QBuffer stream(&again);
    stream.open(QIODevice::ReadOnly);
    const QByteArray read = platform::ReadReportTemplateStream(stream);
    FUZZ_CHECK(read == templateBytes, "template read back differs");
    FUZZ_CHECK(stream.pos() == templateBytes.size(), "template read back ends elsewhere");
}

void CheckSpecification(const platform::ExportSpecification& spec)
{
    QByteArray lines;
    for (auto it = spec.Values.cbegin(); it != spec.Values.cend(); ++it)
        lines += (it.key() + QLatin1Char('=') + it.value()).toUtf8() + "\r\n";
    const platform::ExportSpecification again = platform::ExportSpecification::Parse(lines);
    FUZZ_CHECK(again.Values == spec.Values, fuzz::Show(QString::fromUtf8(lines)));

    const QString folder = QStringLiteral("/exports");
    bool windowsFolder = false;
    QString path;
    try {
        path = ExportFilePath(spec.FileName, folder, &windowsFolder);
    } catch (const EFileError& e) {
        FUZZ_CHECK(e.message() == QLatin1String("The export specification names no file."), fuzz::Show(e.message()));
        return;
    }
    FUZZ_CHECK(!path.isEmpty() && !path.contains(QLatin1Char('\\')) && !path.endsWith(QLatin1Char('/')),
               fuzz::Show(spec.FileName) + " -> " + fuzz::Show(path));
    // A Windows folder is never kept: the file goes into the export's folder.
    if (windowsFolder)
        FUZZ_CHECK(path.startsWith(folder + QLatin1Char('/')) && path.count(QLatin1Char('/')) == 2,
                   fuzz::Show(spec.FileName) + " -> " + fuzz::Show(path));
}

QString AsciiLower(QString s)
{
    for (QChar& c : s)
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    return s;
}

template <class List> void CheckNames(const List& list)
{
    for (int i = 0; i < list.Count(); ++i) {
        const auto* found = list.FindByName(AsciiLower(list.GetItem(i)->Name));
        FUZZ_CHECK(found && SameTextAscii(found->Name, list.GetItem(i)->Name), fuzz::Show(list.GetItem(i)->Name));
        for (int j = 0; j < i; ++j)
            if (SameTextAscii(list.GetItem(j)->Name, list.GetItem(i)->Name))
                FUZZ_CHECK(found == list.GetItem(j), "not the first of two items of one name");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes = fuzz::Bytes(data, size);
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    TReportExport collection;
    try {
        collection.LoadFromStream(stream);
    } catch (const Exception&) {
        return 0;
    }
    FUZZ_CHECK(collection.Reports.Count() + collection.Exports.Count() <= qsizetype(size), "more items than bytes");
    for (int i = 0; i < collection.Reports.Count(); ++i)
        CheckTemplate(collection.Reports.GetItem(i)->Report);
    for (int i = 0; i < collection.Exports.Count(); ++i) {
        const TExportObject& item = *collection.Exports.GetItem(i);
        // A specification runs to the end of the file: nothing can follow it.
        if (item.Export->HasSpecification) {
            FUZZ_CHECK(i == collection.Exports.Count() - 1, "a specification before the last export");
            FUZZ_CHECK(stream.atEnd(), "bytes read after a specification");
        }
        CheckSpecification(item.Export->Specification);
    }
    CheckNames(collection.Reports);
    CheckNames(collection.Exports);
    return 0;
}
