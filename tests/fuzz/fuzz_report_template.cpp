// Report templates: the scanner that finds where a template ends inside a query collection (within its bound,
// also a small one), the reader, and the layout and output of the template over a few rows to PDF and HTML in
// memory. The scanner returns exactly the bytes it consumed; a template is refused with the template error or
// drawn (an unreadable one as the plain table), within the page bound, as a whole document.
#include "FuzzReports.h"
#include "ReportEngine/ReportTemplateReader.h"
#include "Tarnel.Streams.h"

using namespace tarnel;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartGui();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes = fuzz::Bytes(data, size);
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    try {
        const QByteArray found = platform::ReadReportTemplateStream(stream);
        FUZZ_CHECK(stream.pos() == found.size(), std::to_string(stream.pos()) + " " + std::to_string(found.size()));
        FUZZ_CHECK(bytes.startsWith(found), "the template is not the stream's first bytes");
    } catch (const ETNLEndOfStream&) {
    } catch (const platform::EReportTemplateError&) {
    }

    // Under a small bound: nothing longer comes back, and the stream is read no further than the bound.
    constexpr qint64 kSmallBound = 256;
    stream.seek(0);
    try {
        const QByteArray found = platform::ReadReportTemplateStream(stream, kSmallBound);
        FUZZ_CHECK(found.size() <= kSmallBound && stream.pos() == found.size(), std::to_string(found.size()));
    } catch (const ETNLEndOfStream&) {
    } catch (const platform::EReportTemplateError&) {
    }
    FUZZ_CHECK(stream.pos() <= kSmallBound, std::to_string(stream.pos()));

    try {
        const platform::ReportTemplate t = platform::ParseReportTemplate(bytes);
        FUZZ_CHECK(!t.Pages.isEmpty(), "a template without pages");
        for (const platform::ReportPage& p : t.Pages) {
            FUZZ_CHECK(p.PaperWidth > 1 && p.PaperWidth <= 5000 && p.PaperHeight > 1 && p.PaperHeight <= 5000, "");
            for (const platform::ReportBand& b : p.Bands)
                for (const platform::ReportObject& o : b.Objects)
                    FUZZ_CHECK(std::isfinite(o.Left) && std::isfinite(o.Top) && o.Width >= 0 && o.Height >= 0
                                   && o.Font.PixelSize >= 1 && o.Font.PixelSize <= 1000,
                               fuzz::Show(o.Name));
        }
    } catch (const platform::EReportTemplateError&) {
    }
    fuzz::RenderBoth(bytes);
    return 0;
}
