// IP list file: a list loaded from a file (the first byte picks the plain form or the INI form), saved in
// either form and loaded again is the same list, and saving that list again gives the same bytes. A file
// that is refused leaves the list empty.
#include "FuzzSupport.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Lists.IP.h"

using tarnel::TIPList;

namespace {

const QString kSection = QStringLiteral("Subnets");

std::string Describe(const TIPList& list)
{
    std::string out = "type " + std::to_string(list.ListType()) + "\n";
    for (int i = 0; i < list.Count(); ++i) {
        const auto& item = list.Items(i);
        out += tarnel::fuzz::Show(item.StoredAddress()) + " /" + std::to_string(item.CIDR()) + " "
               + std::to_string(item.SubnetID()) + " " + std::to_string(item.NetworkID()) + "\n";
    }
    return out;
}

bool Same(const TIPList& a, const TIPList& b)
{
    if (a.ListType() != b.ListType() || a.Count() != b.Count())
        return false;
    for (int i = 0; i < a.Count(); ++i) {
        const auto& x = a.Items(i);
        const auto& y = b.Items(i);
        if (x.StoredAddress() != y.StoredAddress() || x.CIDR() != y.CIDR() || x.SubnetID() != y.SubnetID()
            || x.NetworkID() != y.NetworkID())
            return false;
    }
    return true;
}

void RoundTrip(const TIPList& list, const QString& path, const QString& section)
{
    QFile::remove(path);
    list.SaveToFile(path, section);
    TIPList again;
    try {
        again.LoadFromFile(path, section);
    } catch (const tarnel::Exception& e) {
        tarnel::fuzz::Fail(__FILE__, __LINE__, "a saved list loads again",
                           tarnel::fuzz::Show(e.message()) + "\n" + Describe(list));
    }
    FUZZ_CHECK(Same(list, again), Describe(list) + "---\n" + Describe(again));
    const QByteArray saved = tarnel::fuzz::ReadScratchFile(path);
    QFile::remove(path);
    again.SaveToFile(path, section);
    FUZZ_CHECK(tarnel::fuzz::ReadScratchFile(path) == saved, "the second save differs from the first");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString section = data[0] & 1 ? kSection : QString();
    const QString input = tarnel::fuzz::Scratch().file(QStringLiteral("input.lst"));
    tarnel::fuzz::WriteScratchFile(input, tarnel::fuzz::Bytes(data + 1, size - 1));

    TIPList list;
    try {
        list.LoadFromFile(input, section);
    } catch (const tarnel::Exception&) {
        FUZZ_CHECK(list.Count() == 0, Describe(list));
        return 0;
    }
    RoundTrip(list, tarnel::fuzz::Scratch().file(QStringLiteral("plain.lst")), QString());
    RoundTrip(list, tarnel::fuzz::Scratch().file(QStringLiteral("ini.lst")), kSection);
    return 0;
}
