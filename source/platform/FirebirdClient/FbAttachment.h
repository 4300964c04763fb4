// One attachment to one database: attach or create, the hooks around attaching and detaching, the
// lost-connection reaction, and the database information items the callers read.
#pragma once

#include "FbError.h"
#include "FbParamBlock.h"
#include "FbValue.h"

#include <ibase.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

namespace tarnel::platform {

// Where and as whom to attach. An empty server means a local path opened through the embedded engine
// (no server process); otherwise "server/port:path" over TCP (port 0: the default 3050).
struct FbLoginParams {
    QString server;
    int port = 0;
    QString database;
    QString user;
    QString password;
    QString role;
    QString charSet;  // empty: NONE
    int dialect = 3;
};

// The attach/connection target text for a login: "server/port:path", or the path alone for embedded.
QString FbTargetName(const QString& server, int port, const QString& path);

// Hooks around the attachment's life. Each may be empty. When a call on the attachment fails because the
// attachment is gone: stopUsers runs first, while the handle is still held, to stop whatever uses it on other
// threads (the event alerter); then the handle is released without waiting for the server; then
// lostConnection runs. Each of the two runs once per loss.
struct FbAttachmentHooks {
    std::function<void()> beforeConnect;
    std::function<void()> afterConnect;
    std::function<void()> beforeDisconnect;
    std::function<void()> afterDisconnect;
    std::function<void()> stopUsers;
    std::function<void()> lostConnection;
};

// Asks every attachment of the process to give up the call it is running (fb_cancel_operation): the call fails
// with the cancellation error and the server stops the work. For a run stopped by a signal; any thread.
void FbCancelAllOperations();

// Ends the embedded engine in order (fb_shutdown): no client call starts any more (one that would waits for the
// process to end), the calls still running get three quarters of timeoutMs to finish, then the engine ends the
// rest, every attachment and service is detached and its pages are written. A process that only ever reached
// servers has nothing to end. For a process about to end on a stop; nothing of the client library may be used
// after it. Returns whether it completed; false at once while FbEmbeddedServiceActionMayRun.
bool FbShutdownEngine(unsigned timeoutMs);
// The process attached to a database or the services manager through the embedded engine, which
// FbShutdownEngine then ends; a process that only ever reached servers has nothing to end.
void FbNoteEmbeddedEngineUse();
// Actions of the embedded services manager (a backup, a restore) run on a thread of the engine's own, which the
// engine's end would pull the database from under (a crash). An action counts from its start until its end is
// read; one let go of before (detached) goes on without us and stays counted. While any counts, FbShutdownEngine
// leaves the engine alone, and the process ends without ending it, as a killed one does.
void FbCountEmbeddedServiceAction(int delta);
bool FbEmbeddedServiceActionMayRun();

// The embedded engine failed to start a thread of its own (a thread limit): it keeps the handle of a thread that
// never ran and joins it when the database closes, which crashes the process. From then on no embedded
// attachment is detached, and the program ends without closing the engine (_exit).
bool FbEngineCannotClose();

class FbAttachment {
public:
    FbAttachment() = default;
    ~FbAttachment();  // detaches; a failure here is logged, never thrown
    FbAttachment(FbAttachment&& other) noexcept;
    FbAttachment& operator=(FbAttachment&&) = delete;
    FbAttachment(const FbAttachment&) = delete;
    FbAttachment& operator=(const FbAttachment&) = delete;

    void setHooks(FbAttachmentHooks hooks) { m_hooks = std::move(hooks); }

    // Attaches (or throws EFIBInterBaseError). Does nothing when already attached.
    void attach(const FbLoginParams& login);
    // Creates the database file through a parameter block (page size 0: the engine's default) and stays
    // attached to it. No part of the login is spliced into SQL.
    void create(const FbLoginParams& login, int pageSize = 0);
    // Detaches; hooks run before and after. Uncommitted work of open transactions is lost.
    void detach();
    // Drops the database file (the attachment must be the only one).
    void dropDatabase();

    bool isAttached() const { return m_handle != 0; }
    // Changes whenever the attachment ends or begins; transactions and statements compare it to know their
    // handles died with an earlier attachment (after a lost connection) and must not be used.
    uint64_t generation() const { return m_generation; }
    isc_db_handle* handle() { return &m_handle; }
    const FbTextCodec& codec() const { return m_codec; }
    const QString& target() const { return m_target; }

    // Threads other than the owner's that use the handle (event requests) count themselves here for as long
    // as they run; releasing the handle while one is counted is the owner's fault, and logged as such.
    void addHandleUser() { ++m_handleUsers; }
    void removeHandleUser() { --m_handleUsers; }

    // The one status check for calls made on this attachment or its transactions and statements:
    // throws on failure and, when the failure means the attachment is gone, runs the lost-connection
    // reaction first.
    void check(const FbStatus& status, const char* what);

    // isc_info_firebird_version: e.g. "LI-V3.0.11.33637 Firebird 3.0"; the first text of the answer.
    QString firebirdVersion();
    // isc_info_user_names: one entry per attachment (a user attached twice is listed twice).
    QStringList attachedUsers();
    // The server's attachment id of this attachment (isc_info_attachment_id), as MON$ATTACHMENT_ID shows it.
    int64_t attachmentId();
    // Asks the call running on this attachment to give up (fb_cancel_operation); any thread. The call fails
    // with the cancellation error, and so may the next one: the attachment is for closing afterwards.
    void cancelOperation();

private:
    QByteArray databaseInfo(char item, int maxBytes);
    void attachOrCreate(const FbLoginParams& login, bool create, int pageSize);
    void closeBroken();
    void warnIfStillUsed() const;
    // After FbEngineCannotClose: lets the handle go without closing it. Whether it did.
    bool leaveToDyingEngine();
    void noteEngineFailure(const FbStatus& status);

    isc_db_handle m_handle = 0;
    FbAttachmentHooks m_hooks;
    FbTextCodec m_codec;
    QString m_target;
    bool m_lostReported = false;
    bool m_embedded = false;
    uint64_t m_generation = 0;
    std::atomic<int> m_handleUsers{0};
};

}  // namespace tarnel::platform
