// The session's data components, its answers to database events, and its message and inactivity timers.
#include "Tarnel.Database.Session.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.HourGlass.h"

#include <QThread>

namespace tarnel {

// Passes a database event on unchanged to the owner's handler, if one is set, on the thread that
// called it.
void TTarnelDB::DoEventAlert(TBaseDBConnection* sender, const QString& eventName, int eventCount)
{
    if (EventAlert)
        EventAlert(sender, eventName, eventCount);
}

void TTarnelDB::DoObjectCountChanged()
{
    if (OnDBObjectCountChanged)
        OnDBObjectCountChanged(this);
}

// A null component is ignored, and one already in the list is not added a second time, so it gets
// each notification once. The list holds guarded pointers and does not own the components.
void TTarnelDB::RegisterDataComponent(TTarnelDBDataComponent* component)
{
    if (!component)
        return;
    for (const auto& c : m_dataComponents)
        if (c == component)
            return;
    m_dataComponents.emplace_back(component);
    component->m_tarnelDB = this;
}

void TTarnelDB::UnregisterDataComponent(TTarnelDBDataComponent* component)
{
    if (!component)
        return;
    // The back pointer goes first, so the component no longer refers to this session. The erase
    // also sweeps out entries whose component has since been destroyed.
    component->m_tarnelDB = nullptr;
    std::erase_if(m_dataComponents,
                  [component](const QPointer<TTarnelDBDataComponent>& c) { return c.isNull() || c == component; });
}

void TTarnelDB::NotifyDataComponents(TTarnelDBNotificationEvent event)
{
    const auto components = m_dataComponents; // a handler may unregister
    // The entries are guarded pointers: a component destroyed by an earlier handler reads as null
    // and is skipped. One that was merely unregistered during the pass still gets this event.
    for (const auto& c : components)
        if (c)
            c->DoTarnelDBEvent(this, event);
}

void TTarnelDB::PoolDBEventAlert(TBaseDBConnection* sender, const QString& eventName, int eventCount)
{
    // The owner hears of the event first, whatever AutoRespondToDBEvents says; the flag governs
    // just the session's own reaction.
    DoEventAlert(sender, eventName, eventCount);
    if (AutoRespondToDBEvents)
        HandleDBEvent(eventName, eventCount);
}

void TTarnelDB::HandleDBEvent(const QString& eventName, int count)
{
    const auto is = [&](const char* name) { return eventName.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    if (is("user_message") || is("user_logoff")) {
        // The work runs on a connection acquired from the pool and handed back by Release below.
        // With none to be had the event is dropped without an error.
        TBaseDBConnection* c = m_pool->AcquireConnection(false, false);
        if (!c)
            return;
        // Gives the connection back on each way out, early returns and exceptions included. Errors
        // are caught because one leaving a destructor during unwinding would end the program.
        struct Release {
            TDBConnectionPool* pool;
            TBaseDBConnection* c;
            ~Release()
            {
                try {
                    if (c->GetInTransaction())
                        c->Rollback(); // only reads are left open here
                    pool->ReleaseConnection(c, false);
                } catch (const std::exception& e) {
                    qWarning("Giving back an event connection failed: %s", e.what());
                }
            }
        } release{m_pool, c};
        if (is("user_message")) {
            // With no handler to show them the messages stay unread, as the update below is not
            // reached.
            if (!OnDBEventMessage)
                return;
            c->OpenQuery(QStringLiteral(
                "SELECT DISTINCT MSG FROM V_USER_MESSAGES WHERE EXPIRY_DATE>CURRENT_DATE AND BEEN_READ='F'"));
            // The texts are read out completely before a handler sees one, so the result set is
            // not being walked while foreign code runs.
            QStringList messages;
            for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next())
                messages << ds.fieldByName(QStringLiteral("MSG")).toString();
            for (const QString& m : messages)
                OnDBEventMessage(this, m);
            // Marked as read after the handlers have run: if one of them throws, the update is
            // skipped and the messages can be shown again.
            c->StartTransaction();
            c->ExecSQL(QStringLiteral("UPDATE V_USER_MESSAGES SET BEEN_READ='T'"));
            c->Commit();
        } else {
            c->OpenQuery(QStringLiteral("SELECT * FROM V_USER_LOGOFF"));
            if (c->GetDataSet().eof())
                return;
            // Blocks the calling thread for two seconds. The request rows are then deleted before
            // the disconnect, so that a later logoff event does not find this request again.
            QThread::msleep(2000);
            c->StartTransaction();
            c->ExecSQL(QStringLiteral("DELETE FROM V_USER_LOGOFF"));
            c->Commit();
            m_pendingMessage = QStringLiteral(
                "You have been forcibly disconnected by the database administrator. Please close any open windows "
                "and reconnect to the database.");
            // The disconnect is left to the timer, because it closes the pool's connections and
            // this method still holds one of them until Release has run.
            m_messageTimer.start();
        }
    } else if (is("address_added")) {
        // An event can stand for several postings, so the total moves by the count: 120 addresses
        // and a count of 3 give 123, without asking the database again.
        m_totalAddressCount += count;
        DoObjectCountChanged();
    } else if (is("subnet_added")) {
        m_totalSubnetCount += count;
        DoObjectCountChanged();
    } else if (is("address_deleted")) {
        m_totalAddressCount -= count;
        DoObjectCountChanged();
    } else if (is("subnet_deleted")) {
        m_totalSubnetCount -= count;
        DoObjectCountChanged();
    } else if (is("firewall_event")) {
        m_firewallEventPending = true;
    }
}

void TTarnelDB::MessageTimerTimer()
{
    // Not under a call that waits for the server on this connection: the timer comes again.
    if (m_connection && m_connection->GetCallRunning())
        return;
    // Stopped before anything else, since the timer repeats and a message handler that runs an
    // event loop would otherwise let it fire again.
    m_messageTimer.stop();
    Disconnect();
    if (OnDBEventMessage)
        OnDBEventMessage(this, m_pendingMessage);
}

void TTarnelDB::InactivityTimerTimer()
{
    if (!GetConnected())
        return;
    // Shares the logoff path: the text is stored and the message timer does the disconnect,
    // including its wait for a running call.
    m_inactivityTimer.stop();
    m_pendingMessage = QStringLiteral(
        "Your database connection has timed out. Please close any open windows and reconnect to the database.");
    m_messageTimer.start();
}

// --- data components ----------------------------------------------------------------------------------------

TTarnelDBDataComponent::TTarnelDBDataComponent(QObject* owner) : QObject(owner) {}

TTarnelDBDataComponent::~TTarnelDBDataComponent()
{
    // Leaves the session's list, if it is in one. The qualified name states that no override in a
    // derived class takes part during destruction.
    TTarnelDBDataComponent::SetTarnelDB(nullptr);
}

void TTarnelDBDataComponent::SetTarnelDB(TTarnelDB* value)
{
    // Leave first, then join: unregistering clears m_tarnelDB and registering sets it, so the
    // reverse order would wipe out the new link. Null just detaches the component.
    if (m_tarnelDB)
        m_tarnelDB->UnregisterDataComponent(this);
    if (value)
        value->RegisterDataComponent(this);
}

void TTarnelDBDataComponent::DoTarnelDBEvent(TTarnelDB* session, TTarnelDBNotificationEvent event)
{
    if (OnTarnelDBEvent)
        OnTarnelDBEvent(this, session, event);
}

void TTarnelDBDataComponent::ShowHourGlass()
{
    if (AutoHourGlass)
        tarnel::ShowHourGlass();
}

void TTarnelDBDataComponent::HideHourGlass()
{
    if (AutoHourGlass)
        tarnel::HideHourGlass();
}

} // namespace tarnel
