// SNMP agent file import: an import that fails leaves the list exactly as it was, merged or not; one that
// succeeds leaves only entries the registry can keep apart (names without control characters or "\", each
// once, case ignored), no more than the bound, and ports, timeouts and retries a request can use.
#include "FuzzSupport.h"
#include "Registry/RegistryStore.h"
#include "SnmpAgentDump.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.SNMP.AgentList.h"

using namespace tarnel;

namespace {

QStringList Dump(const TSNMPAgentList& l)
{
    return test::DumpAgents(l);
}

void Fill(TSNMPAgentList& list)
{
    list.DefaultAgent().ReadCommunity = QStringLiteral("default-secret");
    for (const char* name : {"core", "Edge", "lab"}) {
        auto e = std::make_unique<TSNMPAgentRangeItem>();
        e->Name = QString::fromLatin1(name);
        e->LowRange = QStringLiteral("10.0.0.1");
        e->Auth = QStringLiteral("auth-") + e->Name;
        list.Add(std::move(e));
    }
}

std::string Show(const QStringList& dump)
{
    return tarnel::fuzz::Show(dump.join(QLatin1Char('\n')));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        platform::RegistryStore::SetCurrentUserPath(tarnel::fuzz::Scratch().file(QStringLiteral("registry.reg")));
        return true;
    }();
    (void)ready;
    const QString path = tarnel::fuzz::Scratch().file(QStringLiteral("agents.ini"));
    tarnel::fuzz::WriteScratchFile(path, tarnel::fuzz::Bytes(data, size));

    for (bool merge : {true, false}) {
        TSNMPAgentList list;
        Fill(list);
        const QStringList before = Dump(list);
        try {
            list.ImportFromIniFile(path, merge);
        } catch (const tarnel::Exception&) {
            FUZZ_CHECK(Dump(list) == before, Show(before) + "\n---\n" + Show(Dump(list)));
            continue;
        }
        FUZZ_CHECK(list.Count() <= 3 + kMaxSNMPAgents, std::to_string(list.Count()));
        QStringList names;
        for (int i = 0; i < list.Count(); ++i) {
            const QString& name = list.Items(i).Name;
            try {
                CheckSNMPAgentName(name);
            } catch (const tarnel::Exception&) {
                FUZZ_CHECK(false, tarnel::fuzz::Show(name));
            }
            FUZZ_CHECK(!names.contains(name, Qt::CaseInsensitive), tarnel::fuzz::Show(name));
            names << name;
        }
        for (int i = -1; i < list.Count(); ++i) {
            const TBaseSNMPAgentItem& a = i < 0 ? static_cast<const TBaseSNMPAgentItem&>(list.DefaultAgent()) : list.Items(i);
            FUZZ_CHECK(a.Port >= 1 && a.Port <= 65535, std::to_string(a.Port));
            FUZZ_CHECK(a.Timeout >= 1 && a.Timeout <= kMaxSNMPTimeoutMs, std::to_string(a.Timeout));
            FUZZ_CHECK(a.Retries >= 0 && a.Retries <= kMaxSNMPRetries, std::to_string(a.Retries));
        }
    }
    return 0;
}
