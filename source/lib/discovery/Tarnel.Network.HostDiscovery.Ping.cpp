/*
 * Pings one address a set number of times and turns the replies into results: state, mean response
 * time, contact dates and a description. Discover collects the replies and passes them to Report,
 * which alone decides what is set, so the outcome depends on the replies and the settings. A
 * single answer counts as alive. Without an answer, results change only if AlwaysUpdate is on.
 */
#include "Tarnel.Network.HostDiscovery.Ping.h"

#include "Tarnel.XML.Config.h"

namespace tarnel {

namespace {
// The constructor declares the results under these names and Report sets them by the same names,
// so both must use the same constants.
const QString kAlive = QStringLiteral("ALIVE");
const QString kDescription = QStringLiteral("RESPONSE_DESCRIPTION");
const QString kAttempt = QStringLiteral("LAST_CONTACT_ATTEMPT");
const QString kSuccess = QStringLiteral("LAST_SUCCESSFUL_CONTACT");
const QString kTime = QStringLiteral("RESPONSE_TIME");
// Carries its own single quotes and is passed to SetResult with false, like NULL and the response
// time; plain texts are passed with true.
const QString kNow = QStringLiteral("'now'");
} // namespace

TDiscoveryPing::TDiscoveryPing()
{
    Name = QStringLiteral("Ping");
    DiscoveryDescription = QStringLiteral("Ping the IP Address and record the results");
    Results.AddResult(kAlive, kAlive, QStringLiteral("The state of the IP Address the last time it was pinged"), 6);
    // The one result whose field name differs from its own name: the description goes to
    // ADDRESS_TYPE.
    Results.AddResult(kDescription, QStringLiteral("ADDRESS_TYPE"),
                      QStringLiteral("A textual descrition of the result of the ping"), 6);
    Results.AddResult(kAttempt, kAttempt, QStringLiteral("The date of the last ping attempt"), 8);
    Results.AddResult(kSuccess, kSuccess, QStringLiteral("The date of the last successful ping"), 8);
    Results.AddResult(kTime, kTime, QStringLiteral("The response time the last time the IP Address was pinged"), 1);
}

void TDiscoveryPing::Assign(const TBaseIPDiscoveryItem& source)
{
    TBaseIPDiscoveryItem::Assign(source);
    // TIPDiscoveryList::Assign creates the copy by the source's class name, so the cast succeeds
    // there. With another kind of source the ping settings keep their values.
    if (const auto* ping = dynamic_cast<const TDiscoveryPing*>(&source)) {
        PingCount = ping->PingCount;
        PacketSize = ping->PacketSize;
        Timeout = ping->Timeout;
        TTL = ping->TTL;
        Flags = ping->Flags;
        AlwaysUpdate = ping->AlwaysUpdate;
        ResponseDescription = ping->ResponseDescription;
        NoResponseDescription = ping->NoResponseDescription;
    }
}

void TDiscoveryPing::Discover(const QString& ipAddress, const QVariant&, uint8_t)
{
    TPingOptions options;
    options.PacketSize = PacketSize;
    options.TimeoutMs = Timeout;
    options.TTL = TTL;
    QList<TPingReply> replies;
    // With a count of zero or less no client is made and Report gets an empty list, which it
    // treats as no answer. Requests run one after another, so three of them with a timeout of 1000
    // ms can hold the worker for about three seconds. If one raises, Report is not reached and no
    // result is set.
    if (PingCount > 0) {
        TPingClient client(options);
        for (int i = 0; i < PingCount; ++i)
            replies << client.Ping(ipAddress.trimmed());
    }
    Report(replies);
}

void TDiscoveryPing::Report(const QList<TPingReply>& replies)
{
    int answers = 0;
    qint64 total = 0;
    for (const TPingReply& reply : replies) {
        if (reply.Answered) {
            ++answers;
            total += reply.RoundTripMs;
        }
    }
    if (answers > 0) {
        // The last argument is 2 for an answer and 1 for none; TIPDiscoveryThread::HasResponded
        // looks for a result of level 2.
        Results.SetResult(kAlive, QStringLiteral("Y"), true, 2);
        Results.SetResult(kSuccess, kNow, false, 2);
        // The mean covers answered requests alone, in whole milliseconds: replies of 10 and 15 ms
        // plus a lost one give 25 / 2 = 12. The test for answers above also prevents a division by
        // zero.
        Results.SetResult(kTime, QString::number(total / answers), false, 2);
        Results.SetResult(kAttempt, kNow, false, 2);
        if (!ResponseDescription.isEmpty())
            Results.SetResult(kDescription, ResponseDescription, true, 2);
    } else if (AlwaysUpdate) {
        // The last successful contact is deliberately absent from this branch, so a failed ping
        // does not replace its date, while the response time is set to NULL.
        Results.SetResult(kAlive, QStringLiteral("N"), true, 1);
        Results.SetResult(kTime, QStringLiteral("NULL"), false, 1);
        Results.SetResult(kAttempt, kNow, false, 1);
        if (!NoResponseDescription.isEmpty())
            Results.SetResult(kDescription, NoResponseDescription, true, 1);
    }
}

void TDiscoveryPing::SaveToConfig(const QString& section, TXMLSubConfig& config) const
{
    TBaseIPDiscoveryItem::SaveToConfig(section, config);
    config.WriteInteger(section, QStringLiteral("PingCount"), PingCount);
    config.WriteInteger(section, QStringLiteral("PacketSize"), PacketSize);
    config.WriteInteger(section, QStringLiteral("Timeout"), Timeout);
    config.WriteInteger(section, QStringLiteral("TTL"), TTL);
    config.WriteInteger(section, QStringLiteral("Flags"), Flags);
    config.WriteString(section, QStringLiteral("ResponseDescription"), ResponseDescription);
    config.WriteString(section, QStringLiteral("NoResponseDescription"), NoResponseDescription);
    config.WriteBool(section, QStringLiteral("AlwaysUpdate"), AlwaysUpdate);
}

void TDiscoveryPing::LoadFromConfig(const QString& section, const TXMLSubConfig& config)
{
    // The base part runs first and rebuilds the result list. The ping settings then pass their
    // current values as defaults, so a new probe whose section lacks PingCount stays at 1.
    TBaseIPDiscoveryItem::LoadFromConfig(section, config);
    PingCount = config.ReadInteger(section, QStringLiteral("PingCount"), PingCount);
    PacketSize = config.ReadInteger(section, QStringLiteral("PacketSize"), PacketSize);
    Timeout = config.ReadInteger(section, QStringLiteral("Timeout"), Timeout);
    TTL = config.ReadInteger(section, QStringLiteral("TTL"), TTL);
    Flags = config.ReadInteger(section, QStringLiteral("Flags"), Flags);
    ResponseDescription = config.ReadString(section, QStringLiteral("ResponseDescription"), ResponseDescription);
    NoResponseDescription = config.ReadString(section, QStringLiteral("NoResponseDescription"), NoResponseDescription);
    AlwaysUpdate = config.ReadBool(section, QStringLiteral("AlwaysUpdate"), AlwaysUpdate);
}

} // namespace tarnel
