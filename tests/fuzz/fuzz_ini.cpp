// INI file: a file read and written again reads back the same sections, keys and values, and a second
// write gives the same bytes. A value written into a section is read back as written, every other value
// staying as it was.
#include "FuzzSupport.h"
#include "Tarnel.IniFile.h"

using tarnel::TIniFile;

namespace {

struct Content {
    QStringList sections;
    std::vector<std::pair<QStringList, QStringList>> keysAndValues; // per entry of sections
    bool operator==(const Content&) const = default;
};

Content Read(const TIniFile& ini)
{
    Content c;
    c.sections = ini.ReadSections();
    for (const QString& s : c.sections) {
        const QStringList keys = ini.ReadSection(s);
        QStringList values;
        for (const QString& k : keys) {
            FUZZ_CHECK(ini.ValueExists(s, k), tarnel::fuzz::Show(s + QLatin1Char('/') + k));
            values << ini.ReadString(s, k, QStringLiteral("<absent>"));
        }
        FUZZ_CHECK(ini.SectionExists(s) || s.isEmpty(), tarnel::fuzz::Show(s));
        c.keysAndValues.emplace_back(keys, values);
    }
    return c;
}

std::string Show(const Content& c)
{
    std::string out;
    for (size_t i = 0; i < c.keysAndValues.size(); ++i) {
        out += "[" + tarnel::fuzz::Show(c.sections[static_cast<qsizetype>(i)]) + "]\n";
        for (qsizetype k = 0; k < c.keysAndValues[i].first.size(); ++k)
            out += tarnel::fuzz::Show(c.keysAndValues[i].first[k]) + "="
                   + tarnel::fuzz::Show(c.keysAndValues[i].second[k]) + "\n";
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = tarnel::fuzz::Scratch().file(QStringLiteral("input.ini"));
    tarnel::fuzz::WriteScratchFile(path, tarnel::fuzz::Bytes(data, size));

    Content before;
    {
        TIniFile ini(path, TIniFile::TWriteMode::Deferred);
        before = Read(ini);
        ini.UpdateFile();
    }
    const QByteArray written = tarnel::fuzz::ReadScratchFile(path);
    {
        TIniFile ini(path, TIniFile::TWriteMode::Deferred);
        const Content after = Read(ini);
        FUZZ_CHECK(after == before, Show(before) + "---\n" + Show(after));
        ini.UpdateFile();
    }
    FUZZ_CHECK(tarnel::fuzz::ReadScratchFile(path) == written, "the second write differs from the first");

    // A write lands in the first named section (or a new one) and changes nothing else.
    QString section = QStringLiteral("Fuzz");
    for (const QString& s : before.sections)
        if (!s.isEmpty() && s.trimmed() == s) {
            section = s;
            break;
        }
    const QString key = QStringLiteral("FuzzKey");
    const QString value = QStringLiteral("a value = with \"quotes\" ; and more");
    {
        TIniFile ini(path);
        ini.WriteString(section, key, value);
    }
    const TIniFile ini(path);
    FUZZ_CHECK(ini.ReadString(section, key, QString()) == value,
               tarnel::fuzz::Show(ini.ReadString(section, key, QString())));
    const Content after = Read(ini);
    FUZZ_CHECK(after.sections.size() >= before.sections.size(), Show(before) + "---\n" + Show(after));
    for (qsizetype i = 0; i < before.sections.size(); ++i) {
        if (before.sections[i].compare(section, Qt::CaseInsensitive) == 0)
            continue;
        const auto at = static_cast<size_t>(i);
        FUZZ_CHECK(after.sections[i] == before.sections[i] && after.keysAndValues[at] == before.keysAndValues[at],
                   Show(before) + "---\n" + Show(after));
    }
    return 0;
}
