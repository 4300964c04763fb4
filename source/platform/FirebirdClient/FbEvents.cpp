#include "FbEvents.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QPointer>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarnel::platform {

// What the client library's thread touches: the newest answer, under the slot's own lock. Shared with the
// registry, so a callback that comes late finds it alive (and closed).
class FbEventSlot {
public:
    std::mutex lock;
    std::condition_variable wake;
    QByteArray answer;
    bool hasAnswer = false;
    bool stopping = false;
    bool pending = false;  // a queued request has not called back yet
    bool answered = false; // the baseline answer came
    bool closed = false;
};

namespace {

// Requests the client library may still call back, by number. A callback takes its slot from here and lets
// the lock go before it touches the slot, so one slow request never holds up another.
std::mutex g_registryLock;
std::map<uintptr_t, std::shared_ptr<FbEventSlot>> g_registry;
uintptr_t g_nextId = 1;

// The counts of one alert, posted from a waiting thread to the alerter's thread. Qt's event queue orders the
// hand-over, but an uninstrumented Qt's locks are out of ThreadSanitizer's sight, so the post and the
// delivery say so themselves.
class AlertEvent : public QEvent {
public:
    explicit AlertEvent(QList<QPair<QString, int>> c) : QEvent(kind()), counts(std::move(c)) {}
    static QEvent::Type kind()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    void posted()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(this);
#endif
    }
    // Before anything of the event is read, its type included: any event may be one of these.
    static void Received(QEvent* e)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(e);
#else
        (void)e;
#endif
    }
    QList<QPair<QString, int>> counts;
};

constexpr int kMaxNamesPerRequest = 15;
// A guard against a server that never answers, not a timing.
constexpr std::chrono::seconds kBaselineWait{30};

// An event parameter block: version byte, then per name its length, bytes and a 32-bit count.
QByteArray BuildEventBlock(const QList<QByteArray>& names)
{
    QByteArray b;
    b.append(char(1)); // EPB_version1
    for (const auto& n : names) {
        b.append(static_cast<char>(n.size()));
        b.append(n);
        b.append(4, '\0');
    }
    return b;
}

uint32_t CountAt(const QByteArray& block, qsizetype pos)
{
    const auto* p = reinterpret_cast<const unsigned char*>(block.constData() + pos);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void OnEventCallback(void* arg, ISC_USHORT length, const ISC_UCHAR* updated)
{
    // Runs on the client library's thread: copy and signal, nothing else.
    std::shared_ptr<FbEventSlot> slot;
    {
        std::lock_guard<std::mutex> reg(g_registryLock);
        const auto it = g_registry.find(reinterpret_cast<uintptr_t>(arg));
        if (it == g_registry.end())
            return;
        slot = it->second;
    }
    std::lock_guard<std::mutex> l(slot->lock);
    slot->pending = false;
    if (!slot->closed && length > 0 && updated != nullptr) {
        slot->answer = QByteArray(reinterpret_cast<const char*>(updated), length);
        slot->hasAnswer = true;
        slot->answered = true;
    }
    slot->wake.notify_one();
}

} // namespace

// One queued request of up to 15 names, with the thread that waits for its answers and queues it again.
class FbEventAlerter::Request {
public:
    Request(FbEventAlerter& owner, const QStringList& names)
        : m_owner(owner), m_names(names), m_slot(std::make_shared<FbEventSlot>())
    {
        QList<QByteArray> raw;
        for (const auto& n : names) {
            const QByteArray b = owner.m_db.codec().encode(n);
            if (b.isEmpty() || b.size() > 255)
                throw EFIBError(QStringLiteral("Invalid event name '%1'").arg(n));
            raw << b;
        }
        m_block = BuildEventBlock(raw);
        m_owner.m_db.addHandleUser();
        {
            std::lock_guard<std::mutex> reg(g_registryLock);
            m_id = g_nextId++;
            g_registry[m_id] = m_slot;
        }
        try {
            std::unique_lock<std::mutex> l(m_slot->lock);
            queueLocked();
            // The baseline answer comes at once. Waiting for it means an event posted after registering is
            // counted above the baseline; taken later, the baseline would swallow it.
            m_slot->wake.wait_for(l, kBaselineWait, [&] { return m_slot->answered || !m_slot->pending; });
        } catch (...) {
            unregisterSlot();
            m_owner.m_db.removeHandleUser();
            throw;
        }
        m_thread = std::thread([this] { waitLoop(); });
    }

    ~Request()
    {
        {
            std::lock_guard<std::mutex> l(m_slot->lock);
            m_slot->stopping = true;
            m_slot->wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        {
            // The request stays queued: the client library answers a request on its own thread and ends it
            // there, and this library version frees it under the feet of a cancel that meets such an answer
            // (an event posted at that moment). Left alone, it ends with its next answer, which finds the slot
            // closed, or when the attachment detaches.
            std::lock_guard<std::mutex> l(m_slot->lock);
            m_slot->closed = true;
        }
        unregisterSlot();
        m_owner.m_db.removeHandleUser();
    }

private:
    void unregisterSlot()
    {
        std::lock_guard<std::mutex> reg(g_registryLock);
        g_registry.erase(m_id);
    }

    // Under the slot's lock, so the pending mark and the library's request come and go together: the
    // library calls back only once the call has returned.
    void queueLocked()
    {
        const ISC_USHORT length = FbUShortLength(m_block.size(), "event parameter block");
        FbStatus st;
        m_eventId = 0;
        // Read on this thread: the attachment keeps its handle until every request's thread has stopped.
        isc_db_handle db = *m_owner.m_db.handle();
        isc_que_events(st.vector(), &db, &m_eventId, length,
                       reinterpret_cast<const ISC_UCHAR*>(m_block.constData()), OnEventCallback,
                       reinterpret_cast<void*>(m_id));
        st.check("isc_que_events");
        m_slot->pending = true;
    }

    void waitLoop()
    {
        bool baseline = true;
        for (;;) {
            QByteArray answer;
            {
                std::unique_lock<std::mutex> l(m_slot->lock);
                m_slot->wake.wait(l, [&] { return m_slot->hasAnswer || m_slot->stopping; });
                if (m_slot->stopping)
                    return;
                answer = m_slot->answer;
                m_slot->hasAnswer = false;
            }
            QList<QPair<QString, int>> counts;
            // Walk both blocks name by name; the answer has the same layout with the new counts.
            qsizetype pos = 1;
            for (const auto& name : m_names) {
                if (pos >= m_block.size() || pos >= answer.size())
                    break;
                const int len = static_cast<unsigned char>(m_block[pos]);
                const qsizetype countPos = pos + 1 + len;
                if (countPos + 4 > answer.size())
                    break;
                const uint32_t before = CountAt(m_block, countPos);
                const uint32_t after = CountAt(answer, countPos);
                if (after > before)
                    counts.append({name, static_cast<int>(after - before)});
                pos = countPos + 4;
            }
            m_block = answer.left(m_block.size());
            if (!baseline && !counts.isEmpty())
                m_owner.deliver(counts);
            baseline = false;
            try {
                // Checked and queued under one lock: a request being ended never gets a new one behind it.
                std::lock_guard<std::mutex> l(m_slot->lock);
                if (m_slot->stopping)
                    return;
                queueLocked();
            } catch (const std::exception& e) {
                qWarning("Queuing database events again failed: %s", e.what());
                return;
            }
        }
    }

    FbEventAlerter& m_owner;
    QStringList m_names;
    QByteArray m_block;
    std::shared_ptr<FbEventSlot> m_slot;
    ISC_LONG m_eventId = 0;
    uintptr_t m_id = 0;
    std::thread m_thread;
};

FbEventAlerter::FbEventAlerter(FbAttachment& db, QObject* parent) : QObject(parent), m_db(db) {}

FbEventAlerter::~FbEventAlerter()
{
    unregisterEvents();
}

void FbEventAlerter::registerEvents()
{
    unregisterEvents();
    if (!m_db.isAttached())
        throw EFIBError(QStringLiteral("Database not attached"));
    for (qsizetype i = 0; i < m_names.size(); i += kMaxNamesPerRequest)
        m_requests.push_back(std::make_unique<Request>(*this, m_names.mid(i, kMaxNamesPerRequest)));
}

void FbEventAlerter::unregisterEvents()
{
    m_requests.clear();
}

void FbEventAlerter::deliver(const QList<QPair<QString, int>>& counts)
{
    // Waiting thread: hand a copy to the alerter's own thread. Qt drops the events posted to an alerter that
    // is gone by the time they would be delivered.
    auto* e = new AlertEvent(counts);
    e->posted();
    QCoreApplication::postEvent(this, e);
}

bool FbEventAlerter::event(QEvent* e)
{
    AlertEvent::Received(e);
    if (e->type() != AlertEvent::kind())
        return QObject::event(e);
    auto* alert = static_cast<AlertEvent*>(e);
    // A handler may end the alerter (its connection was lost, its owner let it go): the call runs on a copy,
    // and the rest of this delivery is dropped once the alerter is gone or unregistered.
    const QPointer<FbEventAlerter> self(this);
    const auto onAlert = m_onAlert;
    if (!onAlert)
        return true;
    const auto counts = alert->counts;
    for (const auto& c : counts) {
        if (!self || !self->isRegistered())
            return true;
        onAlert(c.first, c.second);
    }
    return true;
}

} // namespace tarnel::platform
