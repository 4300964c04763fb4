// Loads an INI file, a registry file with one long continued hex value, a block of saved query parameters and
// a discovery script whose one probe has thousands of results and settings documents whose one start tag holds
// everything in six forms, at two sizes eight times apart, and prints each load's time as a ratio of a plain read
// and line count of the same bytes (the peer: read(2) and memchr). A reader that stays linear keeps its ratio at
// both sizes; one that grows with the square of the input shows a ratio eight times larger. The discovery script
// is an eighth of the others' size and the settings tags a quarter (settings documents are refused past 16 MB).
// Usage: bench_readers [megabytes]   (default 4: the smaller size; the larger is eight times it)
#include "Registry/RegistryStore.h"
#include "Tarnel.IniFile.h"
#include "Tarnel.Lists.Params.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.h"
#include "Tarnel.XML.Config.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

QByteArray IniText(qsizetype size)
{
    QByteArray text("[S]\r\n");
    for (int i = 0; text.size() < size; ++i)
        text += "Key" + QByteArray::number(i) + "=value " + QByteArray::number(i) + "\r\n";
    return text;
}

QByteArray RegistryText(qsizetype size)
{
    QByteArray text("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"Blob\"=hex:");
    while (text.size() < size)
        text += "01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,\\\r\n  ";
    return text + "ff\r\n";
}

QByteArray ParamBlock(qsizetype size)
{
    QByteArray block;
    const auto i32 = [&](int32_t v) {
        char b[4];
        qToLittleEndian(v, b);
        block.append(b, 4);
    };
    i32(1);
    const qsizetype countAt = block.size();
    i32(0);
    int32_t count = 0;
    while (block.size() < size) {
        const QByteArray name = "P" + QByteArray::number(count++);
        i32(int32_t(name.size() + 1));
        block += name;
        for (int s = 0; s < 3; ++s) {
            i32(1);
            block += '\0';
        }
        i32(3);
        block += '\0';
        i32(count);
        i32(0);
        i32(0);
    }
    qToLittleEndian(count, block.data() + countAt);
    return block;
}

// A discovery script of one ping probe with as many results as fit, one element holding them all.
QByteArray DiscoveryScript(qsizetype size)
{
    QByteArray text("<?xml version=\"1.0\"?>\n<TNL-V3><DISCOVERY>\n"
                    "<Discoveries DiscoveryCount=\"1\" Discovery0=\"TDiscoveryPing\"/>\n<Discovery0");
    int count = 0;
    while (text.size() < size - 64) {
        const QByteArray i = QByteArray::number(count++);
        text += " ResultName" + i + "=\"R" + i + "\" ResultFieldName" + i + "=\"ALIVE\" ResultValue" + i
                + "=\"\" ResultDescription" + i + "=\"result " + i + "\" ResultSupportedFieldTypes" + i
                + "=\"6\" ResultUpdateOnlyNullFields" + i + "=\"0\"\n";
    }
    return text + " ResultListCount=\"" + QByteArray::number(count) + "\"/>\n</DISCOVERY></TNL-V3>\n";
}

// A settings document whose one start tag holds everything, in the forms that once made its reading grow with
// the square of the tag: plain, behind a document type, with an encoding name other than "UTF-8", with many
// namespace declarations, with prefixed names, with names beyond ASCII.
enum TagForm { Plain, Doctype, EncodingName, Declarations, Prefixed, NonAscii };

template <TagForm Form> QByteArray SettingsTag(qsizetype size)
{
    QByteArray text = Form == Doctype        ? "<!DOCTYPE TNL-V3>\n"
                      : Form == EncodingName ? "<?xml version=\"1.0\" encoding=\"UTF8\"?>\n"
                                             : "";
    text += "<TNL-V3><DISCOVERY><Discovery0";
    if (Form == Prefixed)
        text += " xmlns:p=\"urn:tarnel:bench\"";
    for (int i = 0; text.size() < size - 64; ++i) {
        const QByteArray n = QByteArray::number(i);
        if (Form == Declarations && i % 2)
            text += " xmlns:p" + n + "=\"urn:tarnel:" + n + "\"";
        else if (Form == Prefixed)
            text += " p:Result" + n + "=\"R" + n + "\"";
        else if (Form == NonAscii)
            text += " R\xC3\xA9sultat" + n + "=\"R" + n + "\"";
        else
            text += " Result" + n + "=\"R" + n + "\"";
    }
    return text + "/></DISCOVERY></TNL-V3>\n";
}

void LoadSettings(const QString& path)
{
    tarnel::TXMLConfig config;
    config.LoadFromFile(path);
}

// The peer: the file's bytes read and its lines counted, repeated for at least 200 ms; the mean time.
double PeerMs(const QString& path)
{
    QElapsedTimer t;
    t.start();
    static char buffer[1 << 16];
    long lines = 0;
    int runs = 0;
    do {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            for (const char* p = buffer; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(buffer + n - p))));
                 ++p)
                ++lines;
        ::close(fd);
        ++runs;
    } while (t.elapsed() < 200);
    if (lines < 0)
        std::puts("");
    return double(t.nsecsElapsed()) / 1e6 / runs;
}

qint64 OursMs(const std::function<void()>& load)
{
    QElapsedTimer t;
    t.start();
    load();
    return std::max<qint64>(1, t.elapsed());
}

} // namespace

int main(int argc, char** argv)
{
    const qsizetype mb = argc > 1 ? std::atoi(argv[1]) : 4;
    if (mb <= 0 || mb > 7) {
        std::fprintf(stderr, "usage: bench_readers [megabytes, 1 to 7]\n");
        return 2;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("input"));
    tarnel::RegisterDiscoveryClass<tarnel::TDiscoveryPing>(QStringLiteral("Ping"));
    const struct {
        const char* name;
        QByteArray (*make)(qsizetype);
        std::function<void(const QString&)> load;
        int divisor = 1;
    } kReaders[] = {
        {"INI file", IniText, [](const QString& p) { tarnel::TIniFile ini(p); }},
        {"registry file", RegistryText,
         [](const QString& p) {
             tarnel::platform::RegistryStore store(p, QStringLiteral("HKEY_CURRENT_USER"), true);
             store.keyExists(QStringLiteral("K"));
         }},
        {"query parameters", ParamBlock,
         [](const QString& p) {
             QFile f(p);
             f.open(QIODevice::ReadOnly);
             tarnel::TParamList list;
             list.LoadFromStream(f);
         }},
        {"discovery script", DiscoveryScript,
         [](const QString& p) {
             tarnel::THostDiscovery engine;
             engine.LoadFromFile(p);
         },
         8},
        {"settings tag", SettingsTag<Plain>, LoadSettings, 4},
        {"  behind DOCTYPE", SettingsTag<Doctype>, LoadSettings, 4},
        {"  encoding UTF8", SettingsTag<EncodingName>, LoadSettings, 4},
        {"  xmlns: decls", SettingsTag<Declarations>, LoadSettings, 4},
        {"  prefixed names", SettingsTag<Prefixed>, LoadSettings, 4},
        {"  non-ASCII names", SettingsTag<NonAscii>, LoadSettings, 4},
    };
    std::printf("%-18s %10s %12s %12s\n", "reader", "size", "ours (ms)", "ratio");
    for (const auto& r : kReaders) {
        double ratios[2] = {};
        for (int i = 0; i < 2; ++i) {
            const qsizetype size = mb * 1024 * 1024 * (i == 0 ? 1 : 8) / r.divisor;
            QFile f(path);
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(r.make(size));
            f.close();
            const double peer = PeerMs(path);
            const qint64 ours = OursMs([&] { r.load(path); });
            ratios[i] = double(ours) / peer;
            std::printf("%-18s %8.1f MB %12lld %12.1f\n", r.name, double(size) / (1 << 20),
                        static_cast<long long>(ours), ratios[i]);
        }
        std::printf("%-18s growth of the ratio at eight times the size: %.1f (1 is linear, 8 quadratic)\n", r.name,
                    ratios[1] / ratios[0]);
    }
    return 0;
}
