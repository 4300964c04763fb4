// A real probe class of the tests: it answers from a table the test fills instead of asking the network.
// Registered through the engine's registry like every probe.
#pragma once

#include "Tarnel.Exceptions.h"
#include "Tarnel.Network.HostDiscovery.Items.h"

#include <QHash>
#include <QStringList>
#include <functional>
#include <mutex>

namespace tarnel::test {

struct TableAnswer {
    QString HostName;
    // Handed over unquoted, as a probe hands numbers.
    QString ResponseTime = QStringLiteral("5");
    // The probe raises this message instead of answering.
    QString Error;
};

// What the probe answers, shared by every copy of it; set before a run, read by the probe threads.
class ProbeTable {
public:
    static ProbeTable& Instance()
    {
        static ProbeTable table;
        return table;
    }
    void Clear()
    {
        std::lock_guard lock(m_lock);
        m_answers.clear();
        m_asked.clear();
        m_answerAll = false;
        OnDiscover = nullptr;
    }
    void Answer(const QString& address, const TableAnswer& answer)
    {
        std::lock_guard lock(m_lock);
        m_answers.insert(address, answer);
    }
    // Every address answers, named after itself.
    void AnswerAll()
    {
        std::lock_guard lock(m_lock);
        m_answerAll = true;
    }
    bool Find(const QString& address, TableAnswer& answer)
    {
        std::lock_guard lock(m_lock);
        m_asked << address;
        auto it = m_answers.constFind(address);
        if (it != m_answers.constEnd()) {
            answer = it.value();
            return true;
        }
        if (m_answerAll) {
            answer = TableAnswer{QStringLiteral("host-") + address, QStringLiteral("1"), {}};
            return true;
        }
        return false;
    }
    // The addresses asked, in the order the probe threads asked them. A copy of its own: one sharing the
    // list's block would be let go outside the lock while a probe thread appends, and Qt's check whether a
    // block is shared is a relaxed load, which does not order that append after the copy's release.
    QStringList Asked()
    {
        std::lock_guard lock(m_lock);
        return QStringList(m_asked.cbegin(), m_asked.cend());
    }
    // Called by every Discover before it answers (on the probe thread).
    std::function<void(const QString& address)> OnDiscover;

private:
    std::mutex m_lock;
    QHash<QString, TableAnswer> m_answers;
    QStringList m_asked;
    bool m_answerAll = false;
};

// Sets ALIVE, HOST_NAME and RESPONSE_TIME from an answer (Level 2); without one only ALIVE 'N' (Level 1).
class TDiscoveryTable : public TBaseIPDiscoveryItem {
public:
    TDiscoveryTable()
    {
        Name = QStringLiteral("Table");
        DiscoveryDescription = QStringLiteral("Answers from the test's table");
        Results.AddResult(QStringLiteral("ALIVE"), QStringLiteral("ALIVE"), QStringLiteral("Alive"), 6);
        Results.AddResult(QStringLiteral("HOST_NAME"), QStringLiteral("HOST_NAME"), QStringLiteral("Name"), 6);
        Results.AddResult(QStringLiteral("RESPONSE_TIME"), QStringLiteral("RESPONSE_TIME"), QStringLiteral("ms"), 1);
    }
    QString ClassName() const override { return QStringLiteral("TDiscoveryTable"); }

    void Discover(const QString& ipAddress, const QVariant& sourceValue, uint8_t) override
    {
        SourceValues().record(ipAddress, sourceValue);
        ProbeTable& table = ProbeTable::Instance();
        if (table.OnDiscover)
            table.OnDiscover(ipAddress);
        TableAnswer answer;
        if (!table.Find(ipAddress, answer)) {
            Results.SetResult(QStringLiteral("ALIVE"), QStringLiteral("N"), true, 1);
            return;
        }
        if (!answer.Error.isEmpty())
            throw ETarnelError(answer.Error);
        Results.SetResult(QStringLiteral("ALIVE"), QStringLiteral("Y"), true, 2);
        Results.SetResult(QStringLiteral("HOST_NAME"), answer.HostName, true, 2);
        Results.SetResult(QStringLiteral("RESPONSE_TIME"), answer.ResponseTime, false, 2);
    }

    // The source values handed to Discover, by address.
    struct SourceLog {
        std::mutex lock;
        QHash<QString, QVariant> values;
        void record(const QString& a, const QVariant& v)
        {
            std::lock_guard l(lock);
            values.insert(a, v);
        }
    };
    static SourceLog& SourceValues()
    {
        static SourceLog log;
        return log;
    }
};

// A second probe that only names hosts, to show the merge of two probes.
class TDiscoveryNamer : public TBaseIPDiscoveryItem {
public:
    TDiscoveryNamer()
    {
        Name = QStringLiteral("Namer");
        Results.AddResult(QStringLiteral("NAME"), QStringLiteral("HOST_NAME"), QStringLiteral("Name"), 6);
        Results.AddResult(QStringLiteral("COMMENT"), QStringLiteral("COMMENT"), QStringLiteral("Comment"), 6);
    }
    QString ClassName() const override { return QStringLiteral("TDiscoveryNamer"); }
    void Discover(const QString& ipAddress, const QVariant&, uint8_t) override
    {
        Results.SetResult(QStringLiteral("NAME"), QStringLiteral("namer-") + ipAddress, true, 2);
        Results.SetResult(QStringLiteral("COMMENT"), QStringLiteral("seen by namer"), true, 2);
    }
};

// A probe that fails on the addresses it is told to, after the others of the chain answered.
class TDiscoveryFailer : public TBaseIPDiscoveryItem {
public:
    TDiscoveryFailer() { Name = QStringLiteral("Failer"); }
    QString ClassName() const override { return QStringLiteral("TDiscoveryFailer"); }
    void Discover(const QString& ipAddress, const QVariant&, uint8_t) override
    {
        if (FailOn().contains(ipAddress))
            throw ETarnelError(QStringLiteral("no answer on purpose"));
    }
    // Set before a run, only read while it lasts.
    static QStringList& FailOn()
    {
        static QStringList addresses;
        return addresses;
    }
};

inline void RegisterTestProbes()
{
    RegisterDiscoveryClass<TDiscoveryTable>(QStringLiteral("Table Lookup"));
    RegisterDiscoveryClass<TDiscoveryNamer>(QStringLiteral("Namer"));
    RegisterDiscoveryClass<TDiscoveryFailer>(QStringLiteral("Failer"));
}

} // namespace tarnel::test
