// XML settings documents, plain or raw deflate (first byte): every value that the value names list reads
// back through ReadString and ReadStrings alike; the document saved (either form) and loaded again reads the
// same; a list written with WriteStrings reads back unchanged; raw deflate gives back what it packed.
#include "FuzzSupport.h"
#include "Tarnel.XML.Config.h"

#include <QBuffer>

#include <libxml/tree.h>

using namespace tarnel;

namespace {

// Flattens a loaded document into one Section per element below each sub-configuration and uses
// that list as the yardstick for a save and reload. The entry point first round-trips the raw
// bytes through deflate, then loads them, takes the sections with ReadAll and hands them to
// CheckReload for the plain and the packed form. ReadAll checks while it collects, so a reloaded
// document goes through the same reading checks. The WriteStrings copy comes last because it
// changes the document the earlier comparisons rest on.
struct Section {
    QString sub, name;
    QStringList names, values;
    bool operator==(const Section&) const = default;
};

std::vector<Section> ReadAll(const TXMLConfig& config)
{
    std::vector<Section> out;
    const TXMLSubConfigList& subs = config.SubConfigs();
    for (qsizetype i = 0; i < subs.Count(); ++i) {
        const TXMLSubConfig* sub = subs.Items(i);
        auto* node = static_cast<xmlNodePtr>(sub->FindNode(true));
        for (xmlNodePtr c = node->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            Section s;
            s.sub = sub->Name();
            s.name = QString::fromUtf8(reinterpret_cast<const char*>(c->name));
            FUZZ_CHECK(sub->SectionExists(s.name), fuzz::Show(s.name));
            sub->ReadValueNames(s.name, s.names);
            sub->ReadStrings(s.name, &s.values);
            FUZZ_CHECK(s.names.size() == s.values.size(), fuzz::Show(s.name));
            // k indexes both lists, which is why their sizes are compared first. A name listed
            // twice would have to carry the same value both times, since ReadString looks up by
            // name.
            for (qsizetype k = 0; k < s.names.size(); ++k)
                FUZZ_CHECK(sub->ReadString(s.name, s.names[k], QStringLiteral("\x01absent")) == s.values[k],
                           fuzz::Show(s.name + QLatin1Char('/') + s.names[k]));
            out.push_back(std::move(s));
        }
    }
    return out;
}

void CheckReload(const TXMLConfig& config, const std::vector<Section>& expected, bool compressed)
{
    QBuffer saved;
    saved.open(QIODevice::ReadWrite);
    config.SaveToStream(saved, compressed);
    // Writing leaves the position at the end of the saved bytes; without the rewind the load would
    // start there and find nothing.
    saved.seek(0);
    TXMLConfig again;
    again.LoadFromStream(saved, compressed);
    FUZZ_CHECK(again.XmlText() == config.XmlText(), config.XmlText().toStdString());
    FUZZ_CHECK(ReadAll(again) == expected, config.XmlText().toStdString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Just the lowest bit counts: 0x02 loads the rest as plain text, 0x03 as raw deflate.
    const bool compressed = data[0] & 1;
    QByteArray bytes = fuzz::Bytes(data + 1, size - 1);

    try {
        FUZZ_CHECK(RawInflate(RawDeflate(bytes)) == bytes, "raw deflate did not give back its input");
    } catch (const EZDecompressionError& e) {
        fuzz::Fail(__FILE__, __LINE__, "raw deflate of any bytes inflates", fuzz::Show(e.message()));
    }

    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    TXMLConfig config;
    try {
        config.LoadFromStream(stream, compressed);
    } catch (const EZDecompressionError&) {
        return 0;
    } catch (const EXMLDocumentError&) {
        return 0;
    }
    // From here on no exception is caught: a document that loaded once must also save and load
    // again.
    const std::vector<Section> sections = ReadAll(config);
    CheckReload(config, sections, false);
    CheckReload(config, sections, true);

    if (!sections.empty()) {
        TXMLSubConfig* sub = config.SubConfigs().Find(sections.front().sub);
        FUZZ_CHECK(sub, fuzz::Show(sections.front().sub));
        const QString copy = QStringLiteral("FuzzCopy");
        sub->WriteStrings(copy, &sections.front().values, QStringLiteral("Item"));
        QStringList back;
        sub->ReadStrings(copy, &back, QStringLiteral("Item"));
        FUZZ_CHECK(back == sections.front().values, fuzz::Show(back.join(QLatin1Char('|'))));
    }
    return 0;
}
