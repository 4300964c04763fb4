// The network probes a host registers at start-up.
#pragma once

namespace tarnel {

// Registers, in this order: Ping, DNS Lookup, DNS Hostname Lookup, ARP Lookup. Registering twice changes nothing.
void RegisterNetworkProbes();

} // namespace tarnel
