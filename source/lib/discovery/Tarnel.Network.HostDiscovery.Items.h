// The probe base class, the process-wide registry of probe classes and the ordered list of probes.
// Probe classes are registered explicitly at start-up (RegisterDiscoveryClass), never by static initialisers.
#pragma once

#include "Tarnel.Network.HostDiscovery.Results.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

class TXMLSubConfig;

class TBaseIPDiscoveryItem {
public:
    TBaseIPDiscoveryItem() = default;
    virtual ~TBaseIPDiscoveryItem() = default;
    TBaseIPDiscoveryItem(const TBaseIPDiscoveryItem&) = delete;
    TBaseIPDiscoveryItem& operator=(const TBaseIPDiscoveryItem&) = delete;

    // The name the class is registered and saved under ("TDiscoveryPing").
    virtual QString ClassName() const = 0;
    // Copies the base fields and every result; a probe adds its own settings.
    virtual void Assign(const TBaseIPDiscoveryItem& source);
    // Once per run on the run's copy, before the first address and at the end.
    virtual void BeginDiscovery() {}
    virtual void EndDiscovery() {}
    // Probes one address (short form) and reports through Results.SetResult; raises on failure. Runs on a
    // probe thread, concurrently with other copies of the same probe.
    virtual void Discover(const QString& ipAddress, const QVariant& sourceValue, uint8_t cidr) = 0;
    virtual void SaveToConfig(const QString& section, TXMLSubConfig& config) const;
    virtual void LoadFromConfig(const QString& section, const TXMLSubConfig& config);

    QString Name;
    QString DiscoveryDescription;
    QString Description;
    TIPDiscoveryResultList Results;
    bool Enabled = true;
    // The address column whose value is handed to Discover.
    QString SourceFieldName;
    bool HasSourceField = false;
};

using TDiscoveryClassFactory = std::function<std::unique_ptr<TBaseIPDiscoveryItem>()>;

// Appends the class unless a class of that name is registered already.
void RegisterDiscoveryClass(const QString& className, const TDiscoveryClassFactory& factory,
                            const QString& displayName);
template <typename T> void RegisterDiscoveryClass(const QString& displayName)
{
    RegisterDiscoveryClass(
        T().ClassName(), [] { return std::make_unique<T>(); }, displayName);
}
// Removes the class; its display name stays.
void UnregisterDiscoveryClass(const QString& className);
// The registered class names, in registration order, and the display names appended in step with them.
QStringList DiscoveryClasses();
QStringList DiscoveryClassNames();

class TIPDiscoveryList {
public:
    TIPDiscoveryList() = default;
    TIPDiscoveryList(const TIPDiscoveryList&) = delete;
    TIPDiscoveryList& operator=(const TIPDiscoveryList&) = delete;

    // A new probe of the first registered class of that name (case ignored), appended; raises
    // ETarnelError "%s is not a registered discovery class" when there is none.
    TBaseIPDiscoveryItem& AddByClassName(const QString& className);
    // A deep copy of every probe of source, in order.
    void Assign(const TIPDiscoveryList& source);
    void Clear() { m_items.clear(); }
    void Delete(int index) { m_items.erase(m_items.begin() + index); }
    TBaseIPDiscoveryItem& Items(int index) const { return *m_items.at(static_cast<size_t>(index)); }
    int Count() const { return static_cast<int>(m_items.size()); }

private:
    std::vector<std::unique_ptr<TBaseIPDiscoveryItem>> m_items;
};

} // namespace tarnel
