/*
 * Runs one discovery at a time in the background from a stored list of probes and limits, and
 * passes its status lines on. StartDiscovery copies the settings into a control object and starts
 * its thread; as its last step that thread calls ControlThreadTerminated, which marks the engine
 * idle. The ended control object stays in m_control until ReapControlThread joins it, at the next
 * start or in the destructor. A stop is only a request, ordered against the run's end by
 * m_stateLock. Separate locks guard the replacement of m_control, the window pointer and the list
 * of added addresses, since callers and the run's threads share them.
 */
#include "Tarnel.Network.HostDiscovery.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.LogFile.h"
#include "Tarnel.Network.Email.h"
#include "Tarnel.Network.HostDiscovery.Control.h"
#include "Tarnel.StopSignals.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.XML.Config.h"

#include <QSaveFile>
#include <algorithm>
#include <chrono>

namespace tarnel {

namespace {

const QString kSubConfig = QStringLiteral("DISCOVERY");
const QString kCommon = QStringLiteral("Common");
const QString kDiscoveries = QStringLiteral("Discoveries");
const QString kMail = QStringLiteral("Mail");

// The same zero-based index names both halves of an entry: the key Discovery0 in the Discoveries
// section holds its class name, and the section Discovery0 holds its settings.
QString DiscoverySection(int i)
{
    return QStringLiteral("Discovery%1").arg(i);
}

// A count read from a script: never more than the values of its section, each entry needing one of them, so a
// small file cannot ask for billions of entries.
int BoundedCount(const TXMLSubConfig& config, const QString& section, const QString& name)
{
    // A claimed count of 1000000 in a section with four values gives 4. The count key is one of
    // those values itself, so the bound is loose by one. A negative count passes through, and the
    // caller's loop then runs zero times.
    QStringList values;
    config.ReadValueNames(section, values);
    return std::min<int>(config.ReadInteger(section, name, 0), static_cast<int>(values.size()));
}

// The mail keys as the mail settings read them; the lists keep their order.
void SaveMailToConfig(const TSendMail& mail, TXMLSubConfig& config)
{
    config.WriteString(kMail, QStringLiteral("From"), mail.From());
    config.WriteString(kMail, QStringLiteral("Recipients"), mail.Recipients());
    config.WriteString(kMail, QStringLiteral("CC"), mail.CC());
    config.WriteString(kMail, QStringLiteral("Subject"), mail.Subject());
    config.WriteString(kMail, QStringLiteral("SMTPServer"), mail.SMTPServer());
    config.WriteString(kMail, QStringLiteral("SMTPUser"), mail.SMTPUser());
    config.WriteString(kMail, QStringLiteral("SMTPPwd"), HexXorEncode(mail.SMTPPassword(), MailSettingsKey()));
    config.WriteInteger(kMail, QStringLiteral("SMTPPort"), mail.SMTPPort());
    config.WriteStrings(kMail + QStringLiteral("-Attachments"), &mail.Attachments(), QStringLiteral("Item"));
    config.WriteStrings(kMail + QStringLiteral("-BodyText"), &mail.BodyText(), QStringLiteral("Item"));
}

// A static inside a function is built at its first call, and C++ makes that safe between threads.
// The hook can therefore be installed even while other files' globals are still being constructed.
std::mutex& ProgressHookLock()
{
    static std::mutex lock;
    return lock;
}

TDiscoveryProgressHook& ProgressHook()
{
    static TDiscoveryProgressHook hook;
    return hook;
}

} // namespace

// An empty hook uninstalls the window, as DoBeginDiscovery tests its copy before calling it. A run
// that has already begun keeps the view it was given.
void SetDiscoveryProgressHook(TDiscoveryProgressHook hook)
{
    std::lock_guard lock(ProgressHookLock());
    ProgressHook() = std::move(hook);
}

// The mail settings are created here and kept for the engine's whole life, so MailSettings() can
// return a reference without a null check.
THostDiscovery::THostDiscovery(QObject* owner)
    : TTarnelDBDataComponent(owner), m_mailSettings(std::make_unique<TSendMail>())
{
}

// The run's threads call back into this object, so nothing may be freed before they are done.
// StopDiscovery comes before m_destroying is set, which lets the cancel line still reach the
// handler; after that the handler is left alone.
THostDiscovery::~THostDiscovery()
{
    StopDiscovery();
    m_destroying = true;
    // The lower bound of 1 ms keeps this loop from spinning when SleepTime is zero or negative.
    while (m_running.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, SleepTime)));
    // m_running turns false while the control thread is still returning from
    // ControlThreadTerminated, so a join is needed even after the wait.
    ReapControlThread();
}

// Returns a snapshot: addresses appended by a run after the call do not show up in the returned
// list.
QStringList THostDiscovery::AddedIPs() const
{
    std::lock_guard lock(m_addedLock);
    return m_addedIPs;
}

void THostDiscovery::AppendAddedIPs(const QStringList& addresses)
{
    std::lock_guard lock(m_addedLock);
    m_addedIPs << addresses;
}

// m_running is tested first because the control object outlives its run, and its Paused flag may
// still be set from a run that was stopped while paused.
bool THostDiscovery::Paused() const
{
    return m_running.load() && m_control && m_control->Paused.load();
}

void THostDiscovery::LoadFromFile(const QString& fileName)
{
    TXMLConfig document;
    document.LoadFromFile(fileName);
    // The section is looked up before anything is changed, so a document without it throws and
    // leaves the current settings and probes whole.
    const TXMLSubConfig* sub = document.SubConfigs().Find(kSubConfig);
    if (!sub)
        throw ETarnelError(
            QStringLiteral("The discovery script \"%1\" has no \"%2\" settings").arg(fileName, kSubConfig));
    LoadFromConfig(*sub);
}

// Each common key falls back to the field's present value, so a script that names only some keys
// changes only those, while the probe list is emptied first in any case. Numbers are stored as
// read; StartDiscovery brings them into range.
void THostDiscovery::LoadFromConfig(const TXMLSubConfig& config)
{
    m_discoveries.Clear();
    OnlyDiscoverExistingIPs =
        config.ReadBool(kCommon, QStringLiteral("OnlyDiscoverExistingIPs"), OnlyDiscoverExistingIPs);
    CreateIPRecords = config.ReadBool(kCommon, QStringLiteral("CreateIPRecords"), CreateIPRecords);
    RecordListOfAddedIPs = config.ReadBool(kCommon, QStringLiteral("RecordListOfAddedIPs"), RecordListOfAddedIPs);
    MaxActiveThreadCount = config.ReadInteger(kCommon, QStringLiteral("MaxActiveThreadCount"), MaxActiveThreadCount);
    SleepTime = config.ReadInteger(kCommon, QStringLiteral("SleepTime"), SleepTime);
    DatabaseUpdateCount = config.ReadInteger(kCommon, QStringLiteral("DatabaseUpdateCount"), DatabaseUpdateCount);
    MaxUpdateThreads = config.ReadInteger(kCommon, QStringLiteral("MaxUpdateThreads"), MaxUpdateThreads);
    ThrottleDelay = config.ReadInteger(kCommon, QStringLiteral("ThrottleDelay"), ThrottleDelay);
    MailOnCompletion = config.ReadBool(kCommon, QStringLiteral("MailOnCompletion"), MailOnCompletion);
    MailIncludeDiscoveredIPs =
        config.ReadBool(kCommon, QStringLiteral("MailIncludeDiscoveredIPs"), MailIncludeDiscoveredIPs);
    MailAttachLog = config.ReadBool(kCommon, QStringLiteral("MailAttachLog"), MailAttachLog);

    // One bad entry does not stop the others. Kept probes close up: if Discovery1 of three is
    // skipped, the probe of Discovery2 ends up at index 1.
    const int count = BoundedCount(config, kDiscoveries, QStringLiteral("DiscoveryCount"));
    for (int i = 0; i < count; ++i) {
        const QString className = config.ReadString(kDiscoveries, QStringLiteral("Discovery%1").arg(i), QString());
        // Declared outside the try block so the names gathered while loading are still there for
        // the report below, and fresh for each entry so no probe is blamed for another's values.
        std::vector<TXMLBadNumber> badNumbers;
        try {
            TBaseIPDiscoveryItem& probe = m_discoveries.AddByClassName(className);
            // A number that is no number keeps its key's default and is named; every other key is read.
            config.CollectBadNumbers(&badNumbers);
            // The collector points at the local vector, so it has to be detached on both ways out;
            // otherwise config would hold a pointer to a vector that ends with this pass.
            try {
                probe.LoadFromConfig(DiscoverySection(i), config);
            } catch (...) {
                config.CollectBadNumbers(nullptr);
                // Half loaded, it would run with defaults nobody chose: the entry is skipped, as its line says.
                m_discoveries.Delete(m_discoveries.Count() - 1);
                // The outer handler writes the skip line. It also takes exceptions from
                // AddByClassName, which is called before this inner block, so in that case no
                // probe is deleted.
                throw;
            }
            config.CollectBadNumbers(nullptr);
        } catch (const std::exception& e) {
            // A misspelt or missing probe would otherwise drop out of a scheduled run unseen.
            DoDiscoveryStatus(QStringLiteral("Discovery%1 (%2) skipped: %3").arg(i).arg(className, ExceptionMessage(e)),
                              TIPDiscoveryStatus::isErrorGeneral);
            // Bad numbers already gathered for a skipped entry are not reported, because no probe
            // is left that would run with the defaults.
            continue;
        }
        for (const TXMLBadNumber& bad : badNumbers)
            DoDiscoveryStatus(QStringLiteral("Discovery%1 (%2): %3 \"%4\" is not a number; its default %5 is kept")
                                  .arg(i)
                                  .arg(className, bad.Name, bad.Value)
                                  .arg(bad.Default),
                              TIPDiscoveryStatus::isErrorGeneral);
    }
    m_mailSettings->LoadFromConfig(kMail, config);
}

void THostDiscovery::SaveToFile(const QString& fileName) const
{
    TXMLConfig document;
    document.Clear();
    TXMLSubConfig* sub = document.SubConfigs().AddSubConfig(kSubConfig, true);
    SaveToConfig(*sub);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a save
    // that fails or throws halfway leaves the old script as it was.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        throw EFileError(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, file.errorString()));
    document.SaveToStream(file, false);
    // commit() also fails when an earlier write to the file failed, so this one test covers the
    // output of SaveToStream too.
    if (!file.commit())
        throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(fileName, file.errorString()));
}

// Writes the fields as they stand, not the limited values a run takes: a MaxActiveThreadCount of
// 5000 is saved as 5000, although a run uses 1000.
void THostDiscovery::SaveToConfig(TXMLSubConfig& config) const
{
    config.WriteBool(kCommon, QStringLiteral("OnlyDiscoverExistingIPs"), OnlyDiscoverExistingIPs);
    config.WriteBool(kCommon, QStringLiteral("CreateIPRecords"), CreateIPRecords);
    config.WriteBool(kCommon, QStringLiteral("RecordListOfAddedIPs"), RecordListOfAddedIPs);
    config.WriteInteger(kCommon, QStringLiteral("MaxActiveThreadCount"), MaxActiveThreadCount);
    config.WriteInteger(kCommon, QStringLiteral("SleepTime"), SleepTime);
    config.WriteInteger(kCommon, QStringLiteral("DatabaseUpdateCount"), DatabaseUpdateCount);
    config.WriteInteger(kCommon, QStringLiteral("MaxUpdateThreads"), MaxUpdateThreads);
    config.WriteInteger(kCommon, QStringLiteral("ThrottleDelay"), ThrottleDelay);
    config.WriteBool(kCommon, QStringLiteral("MailOnCompletion"), MailOnCompletion);
    config.WriteBool(kCommon, QStringLiteral("MailIncludeDiscoveredIPs"), MailIncludeDiscoveredIPs);
    config.WriteBool(kCommon, QStringLiteral("MailAttachLog"), MailAttachLog);
    // Entries are renumbered from their present place in the list, so a gap left by an entry
    // skipped at loading is gone after saving.
    config.WriteInteger(kDiscoveries, QStringLiteral("DiscoveryCount"), m_discoveries.Count());
    for (int i = 0; i < m_discoveries.Count(); ++i) {
        config.WriteString(kDiscoveries, QStringLiteral("Discovery%1").arg(i), m_discoveries.Items(i).ClassName());
        m_discoveries.Items(i).SaveToConfig(DiscoverySection(i), config);
    }
    SaveMailToConfig(*m_mailSettings, config);
}

void THostDiscovery::Assign(const THostDiscovery& source)
{
    MaxActiveThreadCount = source.MaxActiveThreadCount;
    DatabaseUpdateCount = source.DatabaseUpdateCount;
    CreateIPRecords = source.CreateIPRecords;
    OnlyDiscoverExistingIPs = source.OnlyDiscoverExistingIPs;
    MailOnCompletion = source.MailOnCompletion;
    MailIncludeDiscoveredIPs = source.MailIncludeDiscoveredIPs;
    MailAttachLog = source.MailAttachLog;
    m_discoveries.Assign(source.m_discoveries);
    m_mailSettings->Assign(source.m_mailSettings.get());
}

// Settings and probes are copied into the control object before its thread starts, so later edits
// to them affect only the next run. A start during a run just writes a status line, whereas a
// missing session or an unknown mode throws before the previous run's control object is touched.
void THostDiscovery::StartDiscovery(const TIPList& list, uint8_t mode)
{
    if (m_running.load()) {
        DoDiscoveryStatus(QStringLiteral("Discovery is already running"), TIPDiscoveryStatus::isErrorGeneral);
        return;
    }
    TTarnelDB* session = GetTarnelDB();
    if (!session || !session->GetConnectionPool())
        throw ETarnelError(QStringLiteral("The host discovery has no database session"));
    // The modes are numbered 0 to 3 without gaps and the type is unsigned, so comparing with the
    // highest one is a full check.
    if (mode > dmAddresses)
        throw ETarnelError(QStringLiteral("Unknown discovery mode %1").arg(mode));
    // The previous run has ended but its thread may not have been joined yet, which must happen
    // before its control object is replaced.
    ReapControlThread();

    auto control = std::make_unique<THostDiscoveryControlThread>(this);
    control->SetInputList(list);
    control->Mode = mode;
    control->OnlyDiscoverExistingIPs = OnlyDiscoverExistingIPs;
    control->Pool = session->GetConnectionPool();
    control->AddressViewName = session->GetTableViewName(QStringLiteral("ADDRESSES"));
    // Only the control object gets limited values: a thread count of 0 becomes 1, and a SleepTime
    // of 5000 becomes 1000. A ThrottleDelay of 0 is allowed and stays 0.
    control->MaxActiveThreadCount = std::clamp(MaxActiveThreadCount, 1, kMaxActiveThreadCountLimit);
    control->SleepTime = std::clamp(SleepTime, kMinSleepTime, kMaxSleepTime);
    control->DatabaseUpdateCount = std::clamp(DatabaseUpdateCount, 1, kMaxDatabaseUpdateCount);
    control->MaxUpdateThreads = std::clamp(MaxUpdateThreads, 1, kMaxUpdateThreadsLimit);
    control->ThrottleDelay = std::clamp(ThrottleDelay, kMinThrottleDelay, kMaxThrottleDelay);
    control->Probes.Assign(m_discoveries);
    control->ProgressID = ProgressID;
    m_lastRunFailed = false;
    {
        // StopDiscoveryWithin may look at m_control from another thread, so the pointer is
        // replaced under the lock it uses.
        std::lock_guard lock(m_controlLock);
        m_control = std::move(control);
    }
    // Comes before the thread starts because the window may be created here, and the control
    // object needs its View before it reports anything. A begin handler still sees Running() as
    // false.
    DoBeginDiscovery();
    m_control->View = ProgressView();
    // Set before Start: a very short run could end at once, and setting it afterwards would
    // overwrite the false written by ControlThreadTerminated and leave the engine running forever.
    m_running = true;
    m_control->Start();
}

// Returns without waiting; the run winds down on its own threads and ends through
// ControlThreadTerminated.
void THostDiscovery::StopDiscovery()
{
    if (!m_running.load())
        return;
    // Sent before m_stateLock is taken, since a handler that calls StopDiscovery again would
    // otherwise lock the same non-recursive mutex twice.
    DoDiscoveryStatus(QStringLiteral("  *** Discovery cancelled by user. Waiting for discovery threads to finish. ***"),
                      TIPDiscoveryStatus::isStatusGeneral);
    std::lock_guard lock(m_stateLock);
    // The run may have ended meanwhile: then there is nothing left to stop.
    if (!m_running.load())
        return;
    // While m_stateLock is held and m_running is true, the run's last step is still to come, so it
    // is certain to clear the m_stopping set here.
    m_control->RequestStop();
    m_stopping = true;
}

bool THostDiscovery::StopDiscoveryWithin(std::chrono::milliseconds windDown)
{
    // The end is fixed before the status line goes out, so time spent in a slow handler counts
    // against windDown.
    const auto end = std::chrono::steady_clock::now() + windDown;
    // A settled run told its outcome already: it is not cancelled, only its wait for its row is cut short.
    const bool settled = RunSettled();
    if (m_running.load()) {
        if (!settled)
            DoDiscoveryStatus(
                QStringLiteral("  *** Discovery cancelled by user. Waiting for discovery threads to finish. ***"),
                TIPDiscoveryStatus::isStatusGeneral);
        std::lock_guard lock(m_stateLock);
        if (m_running.load()) {
            m_control->RequestStop(windDown);
            m_stopping = true;
        }
    }
    // Without a control object no row is pending, so a missing one ends the wait for a settled
    // run.
    const auto rowPending = [this] {
        std::lock_guard lock(m_controlLock);
        return m_control && !m_control->RowEnded();
    };
    // An unsettled run is waited for until it ends, a settled one only until its row has ended,
    // even if its thread is still busy. The steady clock keeps the limit right when the system
    // time is changed.
    while (m_running.load() && (!settled || rowPending()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!m_running.load())
        return true;
    // Held in a database call (a server that stopped answering): the row is not left to look as if the run
    // were going on without a word.
    std::lock_guard lock(m_controlLock);
    // A run whose row has ended but whose thread still works gets no error line; the caller learns
    // of it only through the false result.
    if (m_control && !m_control->RowEnded())
        DoDiscoveryStatus(QStringLiteral("*** ERROR: The batch operation %1 could not be updated: the database did "
                                         "not answer before the run had to end")
                              .arg(m_control->ProgressID),
                          TIPDiscoveryStatus::isErrorGeneral);
    return false;
}

// Does nothing when idle, and a pause never carries over, because each start makes a new control
// object.
void THostDiscovery::PauseDiscovery()
{
    if (m_running.load())
        m_control->Paused = true;
}

void THostDiscovery::ResumeDiscovery()
{
    if (m_running.load())
        m_control->Paused = false;
}

void THostDiscovery::DoBeginDiscovery()
{
    // A view that is already set is kept, so the hook is not asked for a second window.
    if (ShowDiscoveryProgress && !ProgressView()) {
        TDiscoveryProgressHook hook;
        {
            // The hook is copied under the lock and called without it: it runs foreign code that
            // may take long or install another hook, which would lock the same mutex again.
            std::lock_guard lock(ProgressHookLock());
            hook = ProgressHook();
        }
        if (hook) {
            std::shared_ptr<TDiscoveryProgressView> view = hook(*this);
            std::lock_guard lock(m_viewLock);
            m_view = std::move(view);
        }
    }
    if (OnBeginDiscovery)
        OnBeginDiscovery(this);
}

// The view is moved out before it is told of the end, so the engine has forgotten the window by
// then and a second call cannot tell it again. Later status lines go to the log and the handler
// only.
void THostDiscovery::DoEndDiscovery()
{
    std::shared_ptr<TDiscoveryProgressView> view;
    {
        std::lock_guard lock(m_viewLock);
        view = std::move(m_view);
    }
    if (view)
        view->EndDiscovery();
    if (OnEndDiscovery)
        OnEndDiscovery(this);
    m_stopping = false;
}

void THostDiscovery::DoDiscoveryStatus(const QString& msg, TIPDiscoveryStatus status)
{
    if (LogFile)
        LogFile->Log({msg});
    // The local shared pointer keeps the window object alive during this call, even if
    // DoEndDiscovery drops the engine's share on another thread.
    if (std::shared_ptr<TDiscoveryProgressView> view = ProgressView())
        view->StatusLine(msg, status);
    // Once the destructor has set m_destroying, lines still reach the log and the window but no
    // longer the handler.
    if (!m_destroying.load() && OnDiscoveryStatus)
        OnDiscoveryStatus(this, msg, status);
}

std::shared_ptr<TDiscoveryProgressView> THostDiscovery::ProgressView() const
{
    std::lock_guard lock(m_viewLock);
    return m_view;
}

// m_running falls last, so whoever sees it false finds the outcome stored and the end handlers
// done. During DoEndDiscovery it is still true: a handler that calls StartDiscovery there is
// refused, which also keeps the control thread from joining itself.
void THostDiscovery::ControlThreadTerminated(bool failed)
{
    m_lastRunFailed = failed;
    DoEndDiscovery();
    std::lock_guard lock(m_stateLock);
    // A stop that came while the run ended must not leave the engine "Stopping".
    m_stopping = false;
    m_running = false;
}

// The pointer is taken under the lock but joined outside it, so a slow join does not hold up
// others who need m_control. Must not be called on the control thread. Does nothing if no run was
// ever started.
void THostDiscovery::ReapControlThread()
{
    std::unique_ptr<THostDiscoveryControlThread> ended;
    {
        std::lock_guard lock(m_controlLock);
        ended = std::move(m_control);
    }
    if (ended)
        ended->Join();
}

} // namespace tarnel
