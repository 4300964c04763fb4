/*
 * Asks a DNS server for the name that belongs to an address and stores it, quoted, as the
 * HOST_NAME result. The settings choose the server, the timeout and the form of the name; Assign,
 * SaveToConfig and LoadFromConfig carry them after the base class has handled its own part.
 * Without a server, or when the lookup fails, Discover returns early and leaves the result as it
 * was.
 */
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"

#include "Tarnel.Network.DNS.h"
#include "Tarnel.Strings.h"
#include "Tarnel.XML.Config.h"

namespace tarnel {

namespace {
constexpr int kAttempts = 2;
}

TDiscoveryReverseDNS::TDiscoveryReverseDNS()
{
    Name = QStringLiteral("DNS Hostname Lookup");
    DiscoveryDescription = QStringLiteral("Reverse lookup Host Name from IP Address");
    Results.AddResult(QStringLiteral("HOST_NAME"), QStringLiteral("HOST_NAME"),
                      QStringLiteral("Result of the hostname lookup"), 6);
}

void TDiscoveryReverseDNS::Assign(const TBaseIPDiscoveryItem& source)
{
    TBaseIPDiscoveryItem::Assign(source);
    // A source of another probe class passes on only what the base class copies.
    if (const auto* reverse = dynamic_cast<const TDiscoveryReverseDNS*>(&source)) {
        AlternateDNSServer = reverse->AlternateDNSServer;
        Timeout = reverse->Timeout;
        UpdateOnlyIfDNSEntryFound = reverse->UpdateOnlyIfDNSEntryFound;
        FullyQualifiedHostNames = reverse->FullyQualifiedHostNames;
    }
}

void TDiscoveryReverseDNS::Discover(const QString& ipAddress, const QVariant&, uint8_t)
{
    const QString server = AlternateDNSServer.isEmpty() ? GetPrimaryDNSServer() : AlternateDNSServer;
    if (server.isEmpty())
        return;
    QString hostName;
    if (!ReverseDNSLookup(ipAddress, server, Timeout, kAttempts, hostName))
        return;
    // With the option off, an empty name goes on and is stored as '', which is bound as empty text
    // and not as Null.
    if (hostName.isEmpty() && UpdateOnlyIfDNSEntryFound)
        return;
    if (!FullyQualifiedHostNames)
        hostName = StripDomain(hostName);
    // Level 2 marks an answer, which is what allows the update writer to create a record for an
    // address that has none.
    Results.SetResult(QStringLiteral("HOST_NAME"), hostName, true, 2);
}

void TDiscoveryReverseDNS::SaveToConfig(const QString& section, TXMLSubConfig& config) const
{
    TBaseIPDiscoveryItem::SaveToConfig(section, config);
    config.WriteString(section, QStringLiteral("AlternateDNSServer"), AlternateDNSServer);
    config.WriteInteger(section, QStringLiteral("Timeout"), Timeout);
    config.WriteBool(section, QStringLiteral("UpdateOnlyIfDNSEntryFound"), UpdateOnlyIfDNSEntryFound);
    config.WriteBool(section, QStringLiteral("FullyQualifiedHostNames"), FullyQualifiedHostNames);
}

void TDiscoveryReverseDNS::LoadFromConfig(const QString& section, const TXMLSubConfig& config)
{
    TBaseIPDiscoveryItem::LoadFromConfig(section, config);
    // The current value is passed as the default for each setting.
    AlternateDNSServer = config.ReadString(section, QStringLiteral("AlternateDNSServer"), AlternateDNSServer);
    Timeout = config.ReadInteger(section, QStringLiteral("Timeout"), Timeout);
    UpdateOnlyIfDNSEntryFound =
        config.ReadBool(section, QStringLiteral("UpdateOnlyIfDNSEntryFound"), UpdateOnlyIfDNSEntryFound);
    FullyQualifiedHostNames =
        config.ReadBool(section, QStringLiteral("FullyQualifiedHostNames"), FullyQualifiedHostNames);
}

} // namespace tarnel
