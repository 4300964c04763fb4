// The network probes a host registers at start-up.
#pragma once

namespace tarnel {

// Registers, in this order: Ping, DNS Lookup, DNS Hostname Lookup, ARP Lookup, SNMP (initialising the SNMP
// library: call it on the main thread before any discovery runs). Registering twice changes nothing.
void RegisterNetworkProbes();

} // namespace tarnel
