// One DNS exchange over c-ares: a query of one name and record type sent to one given server (never the
// servers c-ares would pick itself), waited for at most a timeout in milliseconds, the answer decoded.
#pragma once

#include "Tarnel.Network.DNS.Message.h"

#include <QString>

namespace tarnel {

struct TDNSExchange {
    enum Outcome { Answered, TimedOut, Failed };
    Outcome Result = Failed;
    // Set when Answered.
    TDNSMessage Message;
    // Why it failed or timed out.
    QString Error;
};

// The server as c-ares takes it ("10.200.0.53", "10.200.0.53:5353", "[fd00::53]:53"), from an address
// text with an optional port; empty for anything else.
QString DNSServerSpec(const QString& server);

// Never raises for network conditions; a malformed answer is Failed with the decoder's message.
TDNSExchange DNSExchange(const QString& name, int recordType, const QString& server, int timeoutMs);

} // namespace tarnel
