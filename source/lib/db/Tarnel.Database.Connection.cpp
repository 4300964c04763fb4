/*
 * Holds the part of a connection that needs no database engine: named parameters, editable data
 * sets, reporting to the pool, and lifetime. Reports of every kind pass through ToPool, which
 * notes the reporting thread so that LetGoOfPool can wait until the pool is no longer being
 * called. A holder count shared by Dispose and RunHeld decides who deletes the object, as a call
 * may outlast its owner's interest. The two free functions at the end read version numbers and
 * name lists.
 */
#include "Tarnel.Database.Connection.h"

#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbError.h"
#include "Tarnel.Database.BlockingCall.h"

#include <QScopeGuard>

#include <algorithm>
#include <atomic>

namespace tarnel {

namespace {
// Atomic, so connections created on several threads at once still get different numbers.
std::atomic<int64_t> g_nextConnectionId{1};
}

// The reference returned points into the list; a later Add or Clear may invalidate it.
TDBParam& TDBParams::Add(const QString& name, TFieldType dataType, const platform::FbValue& value,
                         TDBParamType paramType)
{
    m_items.append(TDBParam{name, dataType, value, paramType});
    return m_items.last();
}

TDBParam* TDBParams::FindParam(const QString& name)
{
    // With duplicate names the one added first is found, as Add doesn't check for them.
    for (auto& p : m_items)
        if (p.Name.compare(name, Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

const TDBParam* TDBParams::FindParam(const QString& name) const
{
    return const_cast<TDBParams*>(this)->FindParam(name);
}

TDBParam& TDBParams::ParamByName(const QString& name)
{
    if (TDBParam* p = FindParam(name))
        return *p;
    throw platform::EFIBError(QStringLiteral("Parameter '%1' not found").arg(name));
}

TEditDataSet* TEditDataSetList::Add(std::unique_ptr<TEditDataSet> item)
{
    m_items.push_back(std::move(item));
    // The pointer survives later additions: the vector moves its owning pointers, not the data
    // sets. It ends with Clear.
    return m_items.back().get();
}

TBaseDBConnection::TBaseDBConnection(TDBConnectionOwner* pool, const TDBConnectionSettings& settings)
    : m_pool(pool), m_settings(settings), m_id(g_nextConnectionId.fetch_add(1))
{
}

TBaseDBConnection::~TBaseDBConnection() = default;

void TBaseDBConnection::MarkReleased()
{
    m_inUse = false;
    m_lastUsed = QDateTime::currentDateTime();
}

void TBaseDBConnection::SetParams(const QStringList& names, const QList<TFieldType>& dataTypes,
                                  const QList<platform::FbValue>& values)
{
    m_params.Clear();
    if (names.size() != dataTypes.size() || names.size() != values.size())
        throw Exception(QStringLiteral("Number of elements of each array must be equal"));
    for (qsizetype i = 0; i < names.size(); ++i)
        m_params.Add(names[i], dataTypes[i], values[i]);
}

QString TBaseDBConnection::TranslateError(const std::exception& error, bool) const
{
    if (const auto* e = dynamic_cast<const Exception*>(&error))
        return e->message();
    return QString::fromUtf8(error.what());
}

void TBaseDBConnection::GiveUp()
{
    // The exchange lets just the first caller through, so the loss is reported once even if two
    // threads give up together.
    if (m_givenUp.exchange(true))
        return;
    // Must precede LetGoOfPool, after which ToPool finds no pool and drops the event.
    ReportEvent(TDBConnectionEventType::deLostConnection);
    LetGoOfPool();
}

void TBaseDBConnection::LetGoOfPool()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(m_reportLock);
    // Cleared under the lock, so no new report can join m_reporting and the wait below only has to
    // outlast those already noted.
    m_pool = nullptr;
    // A report of this thread's own is further up its stack; it cannot end before this returns.
    m_reportEnded.wait(lock, [&] {
        // With threads A and B noted and A calling, this holds once B's entry is gone; an empty
        // list passes at once.
        return std::all_of(m_reporting.begin(), m_reporting.end(), [&](std::thread::id t) { return t == self; });
    });
}

void TBaseDBConnection::Dispose(std::unique_ptr<TBaseDBConnection> connection)
{
    TBaseDBConnection* c = connection.release();
    if (!c)
        return;
    // Only a call given up on can still hold it here; its owner is going, so it reports to nobody.
    if (c->m_holders.load() > 1)
        c->LetGoOfPool();
    // Gives up the owner's share: a count of 1 drops to 0 and frees here, while 2 drops to 1 and
    // leaves the freeing to the running call.
    if (--c->m_holders == 0)
        delete c;
}

void TBaseDBConnection::RunHeld(const QString& what, const std::function<void()>& call)
{
    // Counted before the call starts, so a Dispose at any moment of it sees more than one holder.
    ++m_holders;
    // The function is captured by copy, because the call may still be running after RunHeld has
    // returned to its caller.
    RunBlockingCall(what, [this, call] {
        // Its owner may have let go meanwhile: then the connection is this call's to free, and nothing of it is
        // touched afterwards.
        const auto end = qScopeGuard([this] {
            if (--m_holders == 0)
                delete this;
        });
        call();
    });
}

void TBaseDBConnection::ToPool(const std::function<void(TDBConnectionOwner&)>& report) const
{
    const std::thread::id self = std::this_thread::get_id();
    TDBConnectionOwner* pool = nullptr;
    {
        std::lock_guard lock(m_reportLock);
        pool = m_pool.load();
        if (!pool)
            return;
        // A handler that reports again adds its thread a second time; each report removes one
        // entry as it ends.
        m_reporting.push_back(self);
    }
    // Not under the lock: a handler may report again, or take the pool's locks.
    const auto ended = qScopeGuard([&] {
        std::lock_guard lock(m_reportLock);
        m_reporting.erase(std::find(m_reporting.begin(), m_reporting.end(), self));
        // Under the lock: the connection may be freed as soon as it is released.
        m_reportEnded.notify_all();
    });
    // The local pointer stays usable even if m_pool is cleared meanwhile, since another thread's
    // LetGoOfPool waits for this entry.
    report(*pool);
}

void TBaseDBConnection::Log(const QString& text) const
{
    if (m_logSQL)
        ToPool([&](TDBConnectionOwner& pool) { pool.Log(text); });
}

void TBaseDBConnection::ReportStatus(const QString& text) const
{
    ToPool([&](TDBConnectionOwner& pool) { pool.DoStatus(text); });
}

void TBaseDBConnection::ReportEvent(TDBConnectionEventType eventType)
{
    ToPool([&](TDBConnectionOwner& pool) { pool.DoDBConnectionEvent(this, eventType); });
}

void TBaseDBConnection::ReportEventAlert(const QString& eventName, int eventCount)
{
    ToPool([&](TDBConnectionOwner& pool) { pool.DoDBEventAlert(this, eventName, eventCount); });
}

// Call it repeatedly to take a version apart: "V3.0.7" gives 3 and leaves ".0.7", then 0 and
// leaves ".7". Without digits the text ends up empty.
int ExtractVersionNumber(QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && !(text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9')))
        ++i;
    qsizetype j = i;
    while (j < text.size() && text[j] >= QLatin1Char('0') && text[j] <= QLatin1Char('9'))
        ++j;
    const QString digits = text.mid(i, j - i);
    text.remove(0, j);
    bool ok = false;
    const int n = digits.toInt(&ok);
    // A run of digits too large for an int also gives 0.
    return ok ? n : 0;
}

QStringList QueryNames(TBaseDBConnection& connection, const QString& sql)
{
    connection.OpenQuery(sql);
    QStringList names;
    platform::FbDataSet& ds = connection.GetDataSet();
    while (!ds.eof()) {
        QString name = ds.field(0).toString();
        // "A B  " becomes "A B"; a value of blanks alone is still added, as an empty string.
        while (name.endsWith(QLatin1Char(' ')))
            name.chop(1);
        names << name;
        ds.next();
    }
    ds.close();
    connection.Commit();
    return names;
}

} // namespace tarnel
