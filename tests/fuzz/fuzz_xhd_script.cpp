// Discovery scripts (".xhd"): any settings document the XML reader takes loads as a script without raising,
// except for a number in "Common" or "Mail" that is no number. The script loaded, saved and loaded again
// says nothing more (no line) and saves the same text, so nothing is lost or made up on the way; the status
// lines of a load are bounded by the input.
#include "FuzzSupport.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.HostDiscovery.ARPLookup.h"
#include "Tarnel.Network.HostDiscovery.DNS.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"
#include "Tarnel.Network.HostDiscovery.h"
#include "Tarnel.XML.Config.h"

using namespace tarnel;

namespace {

QByteArray Saved(const THostDiscovery& engine)
{
    TXMLConfig document;
    engine.SaveToConfig(*document.SubConfigs().AddSubConfig(QStringLiteral("DISCOVERY"), true));
    return document.XmlText();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The probes that need no library set-up of their own.
    static const bool registered = [] {
        RegisterDiscoveryClass<TDiscoveryPing>(QStringLiteral("Ping"));
        RegisterDiscoveryClass<TDiscoveryDNS>(QStringLiteral("DNS Lookup"));
        RegisterDiscoveryClass<TDiscoveryReverseDNS>(QStringLiteral("DNS Hostname Lookup"));
        RegisterDiscoveryClass<TDiscoveryARPLookup>(QStringLiteral("ARP Lookup"));
        return true;
    }();
    (void)registered;

    TXMLConfig document;
    try {
        document.LoadFromXmlText(fuzz::Bytes(data, size));
    } catch (const EXMLDocumentError&) {
        return 0;
    }
    const TXMLSubConfig* sub = document.SubConfigs().Find(QStringLiteral("DISCOVERY"));
    if (!sub)
        return 0;
    THostDiscovery first;
    size_t lines = 0;
    first.OnDiscoveryStatus = [&lines](THostDiscovery*, const QString&, TIPDiscoveryStatus) { ++lines; };
    try {
        first.LoadFromConfig(*sub);
    } catch (const EConvertError&) {
        return 0;
    }
    // Each line names an entry or a value of the input: never more lines than bytes.
    FUZZ_CHECK(lines <= size, std::to_string(lines) + " lines");

    const QByteArray text = Saved(first);
    TXMLConfig again;
    again.LoadFromXmlText(text);
    THostDiscovery second;
    QStringList said;
    second.OnDiscoveryStatus = [&said](THostDiscovery*, const QString& line, TIPDiscoveryStatus) { said << line; };
    second.LoadFromConfig(*again.SubConfigs().Find(QStringLiteral("DISCOVERY")));
    FUZZ_CHECK(said.isEmpty(), fuzz::Show(said.join(QLatin1Char('\n'))));
    FUZZ_CHECK(second.Discoveries().Count() == first.Discoveries().Count(), text.toStdString());
    const QByteArray textAgain = Saved(second);
    FUZZ_CHECK(textAgain == text, text.toStdString() + "\n---\n" + textAgain.toStdString());
    return 0;
}
