/*
 * Hands each network probe class to the discovery registration under a fixed name, in a fixed
 * order; SNMP goes through its own function because that one also initialises the SNMP library
 * before registering its class.
 */
#include "Tarnel.Network.HostDiscovery.Probes.h"

#include "Tarnel.Network.HostDiscovery.ARPLookup.h"
#include "Tarnel.Network.HostDiscovery.DNS.h"
#include "Tarnel.Network.HostDiscovery.Ping.h"
#include "Tarnel.Network.HostDiscovery.ReverseDNS.h"
#include "Tarnel.Network.HostDiscovery.SNMP.h"

namespace tarnel {

void RegisterNetworkProbes()
{
    RegisterDiscoveryClass<TDiscoveryPing>(QStringLiteral("Ping"));
    RegisterDiscoveryClass<TDiscoveryDNS>(QStringLiteral("DNS Lookup"));
    RegisterDiscoveryClass<TDiscoveryReverseDNS>(QStringLiteral("DNS Hostname Lookup"));
    RegisterDiscoveryClass<TDiscoveryARPLookup>(QStringLiteral("ARP Lookup"));
    RegisterSNMPDiscovery();
}

} // namespace tarnel
