/*
 * Keeps the process-wide registry of probe classes, saves and loads the fields shared by all
 * probes, and builds probe lists from class names. A class has to be registered before
 * AddByClassName can create it. Copying a list takes the same route: each probe is created anew by
 * its class name, then filled through its virtual Assign. One mutex guards the registry and is
 * released before a factory runs.
 */
#include "Tarnel.Network.HostDiscovery.Items.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.XML.Config.h"

#include <QSet>
#include <mutex>

namespace tarnel {

namespace {

// The name is matched exactly on registration and removal, but without regard to case when a probe
// is created.
struct RegisteredClass {
    QString className;
    TDiscoveryClassFactory factory;
};

// Registration happens at start-up; probe threads look classes up while copying probes.
std::mutex g_registryLock;
std::vector<RegisteredClass> g_classes;
// Grows together with g_classes but is not shortened by an unregistration, so equal indexes belong
// together only while no class has been removed.
QStringList g_displayNames;

QString Indexed(const char* name, int i)
{
    return QLatin1String(name) + QString::number(i);
}

} // namespace

void RegisterDiscoveryClass(const QString& className, const TDiscoveryClassFactory& factory, const QString& displayName)
{
    std::lock_guard lock(g_registryLock);
    // A repeated name keeps the first factory and adds no second display name either, which keeps
    // the two lists in step.
    for (const RegisteredClass& c : g_classes)
        if (c.className == className)
            return;
    g_classes.push_back({className, factory});
    g_displayNames << displayName;
}

void UnregisterDiscoveryClass(const QString& className)
{
    std::lock_guard lock(g_registryLock);
    for (auto it = g_classes.begin(); it != g_classes.end(); ++it) {
        if (it->className == className) {
            // The erase invalidates the iterator, so the function has to leave the loop at once.
            // An unknown name changes nothing.
            g_classes.erase(it);
            return;
        }
    }
}

QStringList DiscoveryClasses()
{
    std::lock_guard lock(g_registryLock);
    QStringList names;
    for (const RegisteredClass& c : g_classes)
        names << c.className;
    return names;
}

QStringList DiscoveryClassNames()
{
    std::lock_guard lock(g_registryLock);
    return g_displayNames;
}

// HasSourceField is not copied: it belongs to the probe class and is set by its constructor, as
// the DNS probe does.
void TBaseIPDiscoveryItem::Assign(const TBaseIPDiscoveryItem& source)
{
    Name = source.Name;
    Description = source.Description;
    DiscoveryDescription = source.DiscoveryDescription;
    Enabled = source.Enabled;
    SourceFieldName = source.SourceFieldName;
    Results.Assign(source.Results);
}

void TBaseIPDiscoveryItem::SaveToConfig(const QString& section, TXMLSubConfig& config) const
{
    config.WriteString(section, QStringLiteral("Name"), Name);
    config.WriteString(section, QStringLiteral("DiscoveryDescription"), DiscoveryDescription);
    config.WriteString(section, QStringLiteral("Description"), Description);
    config.WriteBool(section, QStringLiteral("Enabled"), Enabled);
    config.WriteString(section, QStringLiteral("SourceFieldName"), SourceFieldName);
    // Results are stored flat, with their index in the key: the second one has ResultName1,
    // ResultFieldName1 and so on. LoadFromConfig relies on the same numbering from 0. The value is
    // written too, but loading does not read it back.
    for (int i = 0; i < Results.Count(); ++i) {
        const TIPDiscoveryResultListItem& r = Results.Items(i);
        config.WriteString(section, Indexed("ResultName", i), r.ResultName);
        config.WriteString(section, Indexed("ResultFieldName", i), r.ResultFieldName);
        config.WriteString(section, Indexed("ResultValue", i), r.Value.toString());
        config.WriteString(section, Indexed("ResultDescription", i), r.ResultDescription);
        config.WriteInteger(section, Indexed("ResultSupportedFieldTypes", i), r.ResultSupportedFieldTypes);
        config.WriteBool(section, Indexed("ResultUpdateOnlyNullFields", i), r.ResultUpdateOnlyNullFields);
    }
    config.WriteInteger(section, QStringLiteral("ResultListCount"), Results.Count());
}

void TBaseIPDiscoveryItem::LoadFromConfig(const QString& section, const TXMLSubConfig& config)
{
    Name = config.ReadString(section, QStringLiteral("Name"), Name);
    DiscoveryDescription = config.ReadString(section, QStringLiteral("DiscoveryDescription"), DiscoveryDescription);
    Description = config.ReadString(section, QStringLiteral("Description"), Description);
    Enabled = config.ReadBool(section, QStringLiteral("Enabled"), Enabled);
    SourceFieldName = config.ReadString(section, QStringLiteral("SourceFieldName"), SourceFieldName);
    // Drops the results the constructor declared, so the section alone decides which ones the
    // probe has afterwards.
    Results.Clear();
    // Each result needs values of its own in the section: a larger count is only what the file claims.
    QStringList values;
    config.ReadValueNames(section, values);
    // A claimed count of 1000000 in a section with 20 values gives at most 20 passes, and a
    // negative count gives none.
    const int count = std::min<int>(config.ReadInteger(section, QStringLiteral("ResultListCount"), 0),
                                    static_cast<int>(values.size()));
    // The names seen so far, so a script of thousands of results is not searched once for each of them.
    QSet<QString> names;
    for (int i = 0; i < count; ++i) {
        TIPDiscoveryResultListItem r;
        r.ResultName = config.ReadString(section, Indexed("ResultName", i), QString());
        // Names are compared case-folded, so "Alive" after "ALIVE" raises. The probe then keeps
        // the fields already read and the results before the duplicate.
        if (names.contains(r.ResultName.toCaseFolded()))
            throw ETarnelError(QStringLiteral("A result named \"%1\" already exists.").arg(r.ResultName));
        names.insert(r.ResultName.toCaseFolded());
        r.ResultFieldName = config.ReadString(section, Indexed("ResultFieldName", i), QString());
        r.ResultDescription = config.ReadString(section, Indexed("ResultDescription", i), QString());
        // The cast keeps the low eight bits, so a stored 262 would load as 6.
        r.ResultSupportedFieldTypes =
            static_cast<uint8_t>(config.ReadInteger(section, Indexed("ResultSupportedFieldTypes", i), 0));
        r.ResultUpdateOnlyNullFields = config.ReadBool(section, Indexed("ResultUpdateOnlyNullFields", i), false);
        Results.AddCopy(r);
    }
}

TBaseIPDiscoveryItem& TIPDiscoveryList::AddByClassName(const QString& className)
{
    TDiscoveryClassFactory factory;
    {
        // The factory is copied under the lock and called after it is released. A factory may
        // therefore use the registry itself without blocking on this non-recursive mutex.
        std::lock_guard lock(g_registryLock);
        for (const RegisteredClass& c : g_classes) {
            if (c.className.compare(className, Qt::CaseInsensitive) == 0) {
                factory = c.factory;
                break;
            }
        }
    }
    if (!factory)
        throw ETarnelError(QStringLiteral("%1 is not a registered discovery class").arg(className));
    m_items.push_back(factory());
    // The reference points to the heap object, not into the vector, so it survives later
    // additions; Clear or Delete of that probe ends it.
    return *m_items.back();
}

void TIPDiscoveryList::Assign(const TIPDiscoveryList& source)
{
    // The old probes go first, so source must be a different list. If a class is no longer
    // registered, AddByClassName raises and the list holds just the probes copied until then.
    Clear();
    for (const auto& probe : source.m_items)
        AddByClassName(probe->ClassName()).Assign(*probe);
}

} // namespace tarnel
