/*
 * Looks up the value of an address record's source column on a DNS server and stores the answer as
 * one result. The constructor declares that result and Discover fills it; Assign and the config
 * methods call the base class first, then handle the four DNS settings. Discover changes no member
 * but Results.
 */
#include "Tarnel.Network.HostDiscovery.DNS.h"

#include "Tarnel.Network.DNS.h"
#include "Tarnel.XML.Config.h"

namespace tarnel {

TDiscoveryDNS::TDiscoveryDNS()
{
    Name = QStringLiteral("DNS Lookup");
    DiscoveryDescription = QStringLiteral("Lookup DNS information associated with the IP Address");
    SourceFieldName = QStringLiteral("HOST_NAME");
    HasSourceField = true;
    Results.AddResult(QStringLiteral("QUERY_RESULT"), QString(), QStringLiteral("Result of the DNS query"), 6);
}

void TDiscoveryDNS::Assign(const TBaseIPDiscoveryItem& source)
{
    TBaseIPDiscoveryItem::Assign(source);
    // A source of another probe class passes on its base fields alone; the DNS settings here stay
    // as they were.
    if (const auto* dns = dynamic_cast<const TDiscoveryDNS*>(&source)) {
        AlternateDNSServer = dns->AlternateDNSServer;
        Timeout = dns->Timeout;
        OnlyFirstResult = dns->OnlyFirstResult;
        QueryRecordType = dns->QueryRecordType;
    }
}

void TDiscoveryDNS::Discover(const QString&, const QVariant& sourceValue, uint8_t)
{
    // A null source value, no server or a false return from DNSQuery ends the probe quietly: the
    // result is not set and no error line comes from it.
    if (!sourceValue.isValid() || sourceValue.isNull())
        return;
    const QString server = AlternateDNSServer.isEmpty() ? GetPrimaryDNSServer() : AlternateDNSServer;
    if (server.isEmpty())
        return;
    QString answer;
    if (!DNSQuery(sourceValue.toString(), QueryRecordType, server, Timeout, answer))
        return;
    // Cuts at the first carriage return, so "a.example\r\nb.example" becomes "a.example". An
    // answer without one is stored whole and untrimmed.
    if (OnlyFirstResult && answer.contains(QLatin1Char('\r')))
        answer = answer.left(answer.indexOf(QLatin1Char('\r'))).trimmed();
    Results.SetResult(QStringLiteral("QUERY_RESULT"), answer, true, 2);
}

void TDiscoveryDNS::SaveToConfig(const QString& section, TXMLSubConfig& config) const
{
    TBaseIPDiscoveryItem::SaveToConfig(section, config);
    config.WriteString(section, QStringLiteral("AlternateDNSServer"), AlternateDNSServer);
    config.WriteInteger(section, QStringLiteral("Timeout"), Timeout);
    config.WriteBool(section, QStringLiteral("OnlyFirstResult"), OnlyFirstResult);
    config.WriteInteger(section, QStringLiteral("QueryRecordType"), QueryRecordType);
}

void TDiscoveryDNS::LoadFromConfig(const QString& section, const TXMLSubConfig& config)
{
    TBaseIPDiscoveryItem::LoadFromConfig(section, config);
    AlternateDNSServer = config.ReadString(section, QStringLiteral("AlternateDNSServer"), AlternateDNSServer);
    Timeout = config.ReadInteger(section, QStringLiteral("Timeout"), Timeout);
    OnlyFirstResult = config.ReadBool(section, QStringLiteral("OnlyFirstResult"), OnlyFirstResult);
    QueryRecordType = config.ReadInteger(section, QStringLiteral("QueryRecordType"), QueryRecordType);
}

} // namespace tarnel
