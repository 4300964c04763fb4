// Every field of an SNMP agent list, its default agent first, one text per agent: for before/after
// comparisons in the tests and the fuzz target.
#pragma once

#include "Tarnel.Network.SNMP.AgentList.h"

#include <QStringList>

namespace tarnel::test {

inline QStringList DumpAgents(const TSNMPAgentList& l)
{
    auto one = [](const TBaseSNMPAgentItem& a) {
        return QStringList{a.Name,
                           QString::number(a.SNMPVersion),
                           a.ReadCommunity,
                           a.SetCommunity,
                           a.Username,
                           a.Auth,
                           a.Enc,
                           QString::number(a.Retries),
                           QString::number(a.Timeout),
                           QString::number(a.Port),
                           QString::number(a.SNMPV3AuthEncType),
                           a.EngineID}
            .join(QLatin1Char('|'));
    };
    QStringList out{one(l.DefaultAgent())};
    for (int i = 0; i < l.Count(); ++i) {
        const TSNMPAgentRangeItem& e = l.Items(i);
        out << one(e) + QStringLiteral("|%1|%2|%3").arg(e.RangeType).arg(e.LowRange, e.HighRange);
    }
    return out;
}

} // namespace tarnel::test
