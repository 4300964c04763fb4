#include "Tarnel.Database.Connection.FIBPlus.h"

#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbEvents.h"
#include "FirebirdClient/FbScript.h"
#include "FirebirdClient/FbStoredProc.h"
#include "Tarnel.Database.BlockingCall.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Strings.h"

#include <QDebug>
#include <QScopeGuard>
#include <QThread>
#include <QRegularExpression>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnel {

using namespace platform;

TFBEditDataSet::TFBEditDataSet(TEditDataSetList* list, FbAttachment& db, FbTransaction& tr)
    : TEditDataSet(list), m_transaction(tr), m_dataSet(std::make_unique<FbDataSet>(db))
{
}

TFBEditDataSet::~TFBEditDataSet()
{
    m_dataSet->free();
}

void TFBEditDataSet::Open(bool)
{
    m_transaction.start();
    m_dataSet->open(m_transaction, SelectSQL);
}

void TFBEditDataSet::Close()
{
    m_dataSet->close();
}

void TFBEditDataSet::ApplyUpdates()
{
    // Nothing is ever edited in place, so there is nothing pending.
}

TFirebirdDBConnection::TFirebirdDBConnection(TDBConnectionOwner* pool, const TDBConnectionSettings& settings)
    : TBaseDBConnection(pool, settings), m_database(std::make_unique<FbAttachment>()),
      m_transaction(std::make_unique<FbTransaction>(*m_database, FbTxOptions::readCommitted(), false)),
      m_dataSet(std::make_unique<FbDataSet>(*m_database)), m_query(std::make_unique<FbStatement>(*m_database)),
      m_storedProc(std::make_unique<FbStoredProc>(*m_database))
{
    // Further rows of an open query wait on the server as the open does.
    m_dataSet->setFetchRunner([this](const std::function<void()>& fetch) { Blocking(fetch); });
}

TFirebirdDBConnection::~TFirebirdDBConnection()
{
    // Freed by a call given up on, on that call's thread: the alerter stops here and goes on its own thread.
    if (m_eventAlerter && m_eventAlerter->thread() != QThread::currentThread()) {
        m_eventAlerter->unregisterEvents();
        m_eventAlerter.release()->deleteLater();
    }
    m_eventAlerter.reset();
    m_editDataSets.Clear();
    m_dataSet->setFetchRunner({}); // it would wait through this connection
    // The rest waits on the server, so it is made off the window's thread, by a call that owns the pieces: a
    // call given up on frees them itself once it ends. The detach is reported here, on the owner's thread.
    struct Parts {
        std::unique_ptr<FbAttachment> database;
        std::unique_ptr<FbTransaction> transaction;
        std::unique_ptr<FbDataSet> dataSet;
        std::unique_ptr<FbStatement> query;
        std::unique_ptr<FbStoredProc> storedProc;
    };
    auto parts = std::make_shared<Parts>(Parts{std::move(m_database), std::move(m_transaction), std::move(m_dataSet),
                                               std::move(m_query), std::move(m_storedProc)});
    ++m_callsRunning;
    const bool attached = parts->database->isAttached();
    parts->database->setHooks({});
    if (attached)
        ReportEvent(TDBConnectionEventType::deBeforeDisconnect);
    const long long id = GetID();
    try {
        RunBlockingCall(QStringLiteral("Disconnecting from the server..."), [parts, id] {
            parts->dataSet->free();
            parts->query->free();
            parts->storedProc->free();
            try {
                parts->transaction->rollback();
            } catch (const std::exception& e) {
                qWarning("Connection %lld: rolling back on close failed: %s", id, e.what());
            }
            try {
                parts->database->detach();
            } catch (const std::exception& e) {
                qWarning("Connection %lld: detaching failed: %s", id, e.what());
            }
        });
    } catch (const std::exception&) {
        // Given up on: the detach goes on by itself. Its other failures were logged.
    }
    if (attached)
        ReportEvent(TDBConnectionEventType::deAfterDisconnect);
}

void TFirebirdDBConnection::Blocking(const std::function<void()>& call)
{
    // Given up on, or on its way out (its pieces went to the detach, which the window's events may outlast).
    if (GetGivenUp() || !m_database)
        throw EAbort();
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    ++m_callsRunning;
    const auto returned = qScopeGuard([this] { --m_callsRunning; });
    try {
        RunHeld(QStringLiteral("Waiting for the server..."), [this, call, ended] {
            const auto mark = qScopeGuard([&] {
                *ended = true;
                // Given up on meanwhile: nobody uses the connection any more, so its end is this call's.
                if (GetGivenUp())
                    LetGoOfServer();
            });
            call();
        });
    } catch (const EAbort&) {
        if (!*ended) {
            GiveUp();
            if (*ended) // it ended just now, maybe before it could see it was given up on
                LetGoOfServer();
        }
        throw;
    }
}

void TFirebirdDBConnection::LetGoOfServer()
{
    // Once: the call's thread and the owner's may both come here when the call ends as it is given up on.
    if (m_letGo.exchange(true))
        return;
    // An attachment left behind would be ended by the client library's own shutdown at the process's exit,
    // long after its server may have gone.
    m_database->setHooks({});
    // Event requests use the handle until their threads have stopped.
    if (m_eventAlerter)
        m_eventAlerter->unregisterEvents();
    // The statement only: the rows the data set holds are its owner's, who may still look at them.
    m_dataSet->statement().free();
    m_query->free();
    m_storedProc->free();
    try {
        m_transaction->rollback();
        m_database->detach();
    } catch (const std::exception& e) {
        qWarning("Connection %lld: letting go of a connection given up on failed: %s", static_cast<long long>(GetID()),
                 e.what());
    }
}

void TFirebirdDBConnection::Connect()
{
    if (m_database->isAttached())
        return;
    const TDBConnectionSettings& s = GetSettings();
    FbLoginParams login;
    login.server = s.Server;
    login.port = s.Port;
    login.database = s.Database;
    login.user = s.Username;
    login.password = s.Password;
    login.role = s.Role;
    login.charSet = s.CharSet;
    login.dialect = 3;
    FbAttachmentHooks hooks;
    hooks.beforeConnect = [this] { ReportEvent(TDBConnectionEventType::deBeforeConnect); };
    hooks.afterConnect = [this] { ReportEvent(TDBConnectionEventType::deAfterConnect); };
    hooks.beforeDisconnect = [this] { ReportEvent(TDBConnectionEventType::deBeforeDisconnect); };
    hooks.afterDisconnect = [this] { ReportEvent(TDBConnectionEventType::deAfterDisconnect); };
    hooks.stopUsers = [this] {
        // The alerter's threads queue their requests on the handle again after every alert, so they stop
        // before the handle is released. The loss may be met inside one of the alerter's own alerts: the
        // alerter itself goes once that delivery has returned.
        if (m_eventAlerter) {
            m_eventAlerter->unregisterEvents();
            m_eventAlerter.release()->deleteLater();
        }
    };
    // The attachment is gone: its transaction, cursors and event requests went with it.
    hooks.lostConnection = [this] { ReportEvent(TDBConnectionEventType::deLostConnection); };
    m_database->setHooks(std::move(hooks));
    m_database->attach(login);
}

void TFirebirdDBConnection::OpenQuery(const QString& sql, bool noRollbackOnError)
{
    Log(QStringLiteral("DB Pool SQL Query (ID: %1) (SQL: \"%2\")").arg(GetID()).arg(sql));
    Blocking([this, sql, noRollbackOnError] { RunStatement(sql, true, false, noRollbackOnError); });
}

void TFirebirdDBConnection::ExecSQL(const QString& sql, bool noRollbackOnError)
{
    Log(QStringLiteral("DB Pool SQL Executed (ID: %1) (SQL: \"%2\")").arg(GetID()).arg(sql));
    Blocking([this, sql, noRollbackOnError] { RunStatement(sql, false, false, noRollbackOnError); });
}

void TFirebirdDBConnection::ExecProc(const QString& procName, bool noRollbackOnError)
{
    Log(QStringLiteral("DB Pool Stored Procedure executed (ID: %1) (Name: \"%2\")").arg(GetID()).arg(procName));
    Blocking([this, procName, noRollbackOnError] { RunStatement(procName, false, true, noRollbackOnError); });
}

FbValue TFirebirdDBConnection::ParamValue(const TDBParam& p) const
{
    // Date and time parameters travel as date-time values, also when given as text.
    switch (p.DataType) {
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp:
        if (p.Value.kind() == FbValue::Kind::Text) {
            const QDateTime dt = p.Value.toDateTime();
            if (dt.isValid())
                return FbValue(dt);
        }
        return p.Value;
    default:
        return p.Value;
    }
}

void TFirebirdDBConnection::RunStatement(const QString& sql, bool isSelect, bool isProc, bool noRollbackOnError)
{
    try {
        StartTransaction();
        // Parameter names compare without regard to case, as the collection's do.
        QHash<QString, FbValue> values;
        for (const auto& p : GetParams())
            if (!values.contains(p.Name.toUpper()))
                values.insert(p.Name.toUpper(), ParamValue(p));
        const FbStatement::ParamLookup lookup = [&values](const QString& name) -> const FbValue* {
            const auto it = values.constFind(name.toUpper());
            return it == values.constEnd() ? nullptr : &it.value();
        };
        if (isSelect) {
            m_dataSet->close();
            m_dataSet->open(*m_transaction, sql, lookup);
        } else if (isProc) {
            m_storedProc->close();
            m_storedProc->execute(*m_transaction, sql, lookup);
            TDBParams& params = GetParams();
            params.Clear();
            for (const auto& out : m_storedProc->outputs())
                params.Add(out.name, TFieldType::ftString, FbValue(out.value.toString()), TDBParamType::ptOutput);
        } else {
            m_query->closeCursor();
            m_query->prepare(*m_transaction, sql);
            m_query->bind(*m_transaction, lookup);
            m_query->execute(*m_transaction);
        }
    } catch (...) {
        if (!isSelect && !noRollbackOnError) {
            try {
                Rollback();
            } catch (const std::exception& e) {
                qWarning("Connection %lld: rollback after a failed statement failed: %s",
                         static_cast<long long>(GetID()), e.what());
            }
        }
        throw;
    }
}

void TFirebirdDBConnection::ExecScript(const QString& scriptText, const QString& terminator)
{
    Log(QStringLiteral("DB Pool SQL Executed (ID: %1) (SQL: \"%2\")").arg(GetID()).arg(scriptText));
    StartTransaction();
    // The status of each statement is told on this thread: at once when the run is made here, after it when
    // the run is made elsewhere (the status may reach a window).
    struct Statuses {
        std::mutex lock;
        QStringList texts;
    };
    const auto statuses = std::make_shared<Statuses>();
    const auto caller = std::this_thread::get_id();
    const auto report = [this, statuses, caller](const QString& text) {
        if (std::this_thread::get_id() == caller) {
            ReportStatus(text);
            return;
        }
        std::lock_guard guard(statuses->lock);
        statuses->texts << text;
    };
    const auto tellStatuses = [this, statuses] {
        QStringList texts;
        {
            std::lock_guard guard(statuses->lock);
            texts.swap(statuses->texts);
        }
        for (const QString& text : texts)
            ReportStatus(text);
    };
    try {
        Blocking([this, scriptText, terminator, report] {
            FbScriptExecutor executor(*m_database, *m_transaction);
            executor.setTerminator(terminator);
            auto fail = [&report](const QString& error, const FbScriptStatement& s) {
                const QString text =
                    QStringLiteral("PARSE ERROR: %1 line %2 [%3]").arg(error, QString::number(s.line), s.text);
                report(text);
                throw ETarnelError(text);
            };
            FbScriptHooks hooks;
            hooks.statementDone = [&report](const FbScriptStatement& s) { report(s.text); };
            hooks.parseError = [&](const QString& message, const FbScriptStatement& s) { fail(message, s); };
            hooks.executeError = [&](const EFIBError& e, const FbScriptStatement& s) -> FbScriptErrorAction {
                fail(e.message(), s);
                return FbScriptErrorAction::Abort;
            };
            m_dataSet->close();
            executor.run(scriptText, hooks);
        });
    } catch (const EAbort&) {
        throw; // given up on: what it did is no longer this connection's to tell
    } catch (...) {
        tellStatuses();
        throw;
    }
    tellStatuses();
}

void TFirebirdDBConnection::StartTransaction()
{
    Blocking([this] {
        if (!m_transaction->isActive())
            m_transaction->start();
    });
}

// A connection given up on has nothing more to end: what it started is the server's to roll back.
void TFirebirdDBConnection::Commit()
{
    if (GetGivenUp() || !m_transaction || !m_transaction->isActive())
        return;
    std::optional<THourGlassGuard> busy;
    if (GetAutoHourGlass())
        busy.emplace();
    Blocking([this] {
        m_dataSet->close();
        m_transaction->commit();
    });
}

void TFirebirdDBConnection::Rollback()
{
    if (GetGivenUp() || !m_transaction || !m_transaction->isActive())
        return;
    std::optional<THourGlassGuard> busy;
    if (GetAutoHourGlass())
        busy.emplace();
    Blocking([this] {
        m_dataSet->close();
        m_transaction->rollback();
    });
}

bool TFirebirdDBConnection::GetConnected() const
{
    return !GetGivenUp() && m_database && m_database->isAttached();
}

TEditDataSet* TFirebirdDBConnection::NewEditDataSet()
{
    return m_editDataSets.Add(std::make_unique<TFBEditDataSet>(&m_editDataSets, *m_database, *m_transaction));
}

bool TFirebirdDBConnection::GetInTransaction() const
{
    return m_transaction && m_transaction->isActive();
}

int TFirebirdDBConnection::GetBlobSize(const QString& fieldName)
{
    const int i = m_dataSet->statement().columnIndex(fieldName);
    if (i < 0 || !m_dataSet->statement().columnIsBlob(i))
        return 0;
    const FbValue& v = m_dataSet->field(i);
    return static_cast<int>(v.kind() == FbValue::Kind::Bytes ? v.toBytes().size()
                                                             : m_database->codec().encode(v.toString()).size());
}

void TFirebirdDBConnection::GetAttachedUsers(QStringList* list)
{
    if (!list)
        return;
    const auto users = std::make_shared<QStringList>();
    Blocking([this, users] { *users = m_database->attachedUsers(); });
    *list = *users;
}

void TFirebirdDBConnection::RegisterEvents(const QStringList& names)
{
    if (!m_eventAlerter) {
        m_eventAlerter = std::make_unique<FbEventAlerter>(*m_database);
        m_eventAlerter->setOnAlert([this](const QString& name, int count) {
            ReportEventAlert(name, count);
        });
    }
    if (m_eventAlerter->isRegistered())
        m_eventAlerter->unregisterEvents();
    m_eventAlerter->eventNames() << names;
    // The alerter stays on this thread; its requests are queued with the server, which may not answer.
    Blocking([alerter = m_eventAlerter.get()] { alerter->registerEvents(); });
}

bool TFirebirdDBConnection::GetServerVersion(int& major, int& minor, int& release, int& build)
{
    if (!GetConnected())
        return false;
    const auto version = std::make_shared<QString>();
    Blocking([this, version] { *version = m_database->firebirdVersion(); });
    QString text = *version;
    major = ExtractVersionNumber(text);
    minor = ExtractVersionNumber(text);
    release = ExtractVersionNumber(text);
    build = ExtractVersionNumber(text);
    return true;
}

QString TFirebirdDBConnection::TranslateError(const std::exception& error, bool detailed) const
{
    return TranslateDatabaseError(error, detailed);
}

// --- error texts ----------------------------------------------------------------------------------------------

namespace {

bool IsBlankOrControl(QChar c)
{
    return c.unicode() <= 32 || c.unicode() == 127;
}

QString TrimControls(const QString& text)
{
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && IsBlankOrControl(text[b]))
        ++b;
    while (e > b && IsBlankOrControl(text[e - 1]))
        --e;
    return text.mid(b, e - b);
}

const char* const kDatabaseExists = "The database alreadys exists. Please delete it or choose a different name.";
const char* const kDatabaseNotFound =
    "The database could not be found on the server. Please check that you have entered the database path and "
    "name correctly. The path must be entered from the perspective of the server. For example, if the database "
    "file is on the servers \"c:\" drive in the directory \"\\databases\" and is named \"Tarnel.fdb\",the "
    "database path will be \"c:\\databases\\Tarnel.fdb\". Remember that Tarnel databases cannot be accessed via "
    "mapped drives.";
const char* const kLockConflict =
    "Cannot update this record as it is currently being updated by another user. Please try again in a few "
    "moments.";
const char* const kNoServicesManager =
    "Could not attach to the services manager. This is probably because you are trying to connect to a server on "
    "which the Firebird service is not running. Please make sure that Firebird is installed on the server and "
    "that the Firebird service has been started.";

// Firebird 3 says "file exists" through the operating system's error rather than in the text.
bool FileAlreadyExists(const EFIBError& e)
{
    if (e.message().contains(QLatin1String("database or file exists"), Qt::CaseInsensitive))
        return true;
    if (const auto* ib = dynamic_cast<const EFIBInterBaseError*>(&e)) {
        for (int64_t code : ib->unixErrors())
            if (code == EEXIST)
                return true;
    }
    return false;
}

bool HasCode(const EFIBError& e, int64_t code)
{
    const auto* ib = dynamic_cast<const EFIBInterBaseError*>(&e);
    return ib && ib->hasCode(code);
}

bool IsServiceAttach(const EFIBError& e)
{
    const auto* ib = dynamic_cast<const EFIBInterBaseError*>(&e);
    return ib && ib->call() == QLatin1String("isc_service_attach");
}

// Step 3: the fixed sentences for errors a user can act on; an empty result when none applies.
std::optional<QString> FixedText(const EFIBError& e)
{
    switch (e.ibErrorCode()) {
    case 268785060:
        return e.message();
    case isc_io_error:
        return QString::fromLatin1(FileAlreadyExists(e) ? kDatabaseExists : kDatabaseNotFound);
    case isc_lock_conflict:
        return QString::fromLatin1(kLockConflict);
    case isc_service_att_err:
        return QString::fromLatin1(kNoServicesManager);
    // Firebird 3 reports a row held by another transaction under these codes too.
    case isc_update_conflict:
    case isc_deadlock:
        return HasCode(e, isc_update_conflict) ? std::optional<QString>(QString::fromLatin1(kLockConflict))
                                               : std::nullopt;
    // ... and a services manager it cannot reach as a network error of the service attach. A database attach
    // that fails so keeps the server's own text.
    case isc_network_error:
        if (IsServiceAttach(e)
            && (HasCode(e, isc_net_connect_err) || HasCode(e, isc_net_lookup_err)
                || HasCode(e, isc_net_connect_listen_err)))
            return QString::fromLatin1(kNoServicesManager);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

QString TrimErrorText(const QString& text)
{
    QString t = TrimControls(text);
    while (!t.isEmpty() && (t.back() == QLatin1Char(' ') || t.back() == QLatin1Char('.'))) {
        t.chop(1);
        t = TrimControls(t);
    }
    return t;
}

QString TranslateDatabaseError(const std::exception& error, bool detailed)
{
    const auto* fib = dynamic_cast<const EFIBError*>(&error);
    if (!fib)
        return TrimControls(ControlCharsToSpaces(ExceptionMessage(error)));
    if (detailed) {
        return TrimControls(QStringLiteral("SQL Code: %1%2IB Error Code: %3%4Error Message:%5%6")
                                .arg(fib->sqlCode())
                                .arg(QChar(10))
                                .arg(fib->ibErrorCode())
                                .arg(QChar(10))
                                .arg(QChar(10))
                                .arg(TrimErrorText(fib->message())));
    }
    QString result;
    if (const auto fixed = FixedText(*fib)) {
        result = *fixed;
    } else {
        static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
        const QStringList lines = fib->ibMessage().split(lineBreak);
        if (lines.size() >= 3) {
            result = TrimControls(lines[2]);
        } else {
            result = TrimErrorText(fib->ibMessage());
            if (result.startsWith(QLatin1String("exception"))) {
                const qsizetype cr = result.indexOf(QChar(13));
                if (cr >= 0)
                    result.remove(0, cr + 1);
            }
        }
    }
    const qsizetype at = result.indexOf(QLatin1String("At trigger"));
    if (at >= 0)
        result = TrimControls(result.left(at));
    return TrimControls(ControlCharsToSpaces(result));
}

QString GetDatabaseErrorText(const std::exception& error, int detailed)
{
    const TFirebirdDBConnection connection(nullptr, {});
    return connection.TranslateError(error, detailed == 1);
}

} // namespace tarnel
