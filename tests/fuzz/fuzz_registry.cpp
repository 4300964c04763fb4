// Registry file: whatever the store reads from a file, it writes back unchanged. The tree read from the
// input and the tree read from the text written for it hold the same keys and the same typed values, and
// writing that second tree gives the same text again.
#include "FuzzSupport.h"
#include "Registry/RegistryStore.h"

#include <algorithm>

using tarnel::platform::RegistryStore;
using tarnel::platform::RegValue;

namespace {

const QString kRoot = QStringLiteral("HKEY_CURRENT_USER");

std::string Describe(const RegValue& v)
{
    return "type " + std::to_string(static_cast<uint32_t>(v.type)) + " text \"" + tarnel::fuzz::Show(v.text)
           + "\" dword " + std::to_string(v.dword) + " bytes " + v.bytes.toHex(',').toStdString();
}

// The first line where two written texts part, for the finding's report.
std::string FirstDifference(const QByteArray& a, const QByteArray& b)
{
    const QList<QByteArray> la = a.split('\n');
    const QList<QByteArray> lb = b.split('\n');
    for (qsizetype i = 0; i < std::max(la.size(), lb.size()); ++i) {
        const QByteArray x = i < la.size() ? la[i] : QByteArray("<none>");
        const QByteArray y = i < lb.size() ? lb[i] : QByteArray("<none>");
        if (x != y)
            return "line " + std::to_string(i + 1) + ": \"" + tarnel::fuzz::Show(QString::fromUtf8(x)) + "\" then \""
                   + tarnel::fuzz::Show(QString::fromUtf8(y)) + "\"";
    }
    return {};
}

// Walks both stores key by key; names and values must match exactly.
void Compare(RegistryStore& a, RegistryStore& b, const QString& key)
{
    const auto valuesA = a.valueNames(key);
    const auto valuesB = b.valueNames(key);
    FUZZ_CHECK(valuesA.has_value() && valuesB.has_value(), tarnel::fuzz::Show(key));
    FUZZ_CHECK(*valuesA == *valuesB, tarnel::fuzz::Show(key + QStringLiteral(": ") + valuesA->join(QLatin1Char('|'))
                                                        + QStringLiteral(" then ") + valuesB->join(QLatin1Char('|'))));
    for (const QString& name : *valuesA) {
        const auto va = a.readValue(key, name);
        const auto vb = b.readValue(key, name);
        FUZZ_CHECK(va && vb, tarnel::fuzz::Show(key + QLatin1Char('/') + name));
        FUZZ_CHECK(va->type == vb->type && va->text == vb->text && va->dword == vb->dword && va->bytes == vb->bytes,
                   tarnel::fuzz::Show(key + QLatin1Char('/') + name) + ": " + Describe(*va) + " then " + Describe(*vb));
    }
    const auto keysA = a.subKeyNames(key);
    const auto keysB = b.subKeyNames(key);
    FUZZ_CHECK(keysA && keysB && *keysA == *keysB, tarnel::fuzz::Show(key));
    for (const QString& sub : *keysA)
        Compare(a, b, key.isEmpty() ? sub : key + QLatin1Char('\\') + sub);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString input = tarnel::fuzz::Scratch().file(QStringLiteral("input.reg"));
    const QString output = tarnel::fuzz::Scratch().file(QStringLiteral("written.reg"));
    tarnel::fuzz::WriteScratchFile(input, tarnel::fuzz::Bytes(data, size));

    RegistryStore read(input, kRoot, true);
    const QByteArray written = read.exportText();
    tarnel::fuzz::WriteScratchFile(output, written);
    RegistryStore reread(output, kRoot, true);
    Compare(read, reread, QString());
    const QByteArray second = reread.exportText();
    FUZZ_CHECK(second == written, "the second write differs from the first, " + FirstDifference(written, second));
    return 0;
}
