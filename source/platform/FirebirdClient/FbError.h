// Errors of the Firebird client layer and the one status check every client call goes through.
#pragma once

#include "Tarnel.Exceptions.h"

#include <ibase.h>

#include <QString>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tarnel::platform {

// A database error raised by the client layer itself (a missing parameter, a value that does not fit);
// the codes stay 0 unless the server reported the error.
class EFIBError : public Exception {
public:
    // Without a server text (an error of the client layer itself) the message serves as the text.
    explicit EFIBError(const QString& message, int32_t sqlCode = 0, int64_t ibErrorCode = 0, QString ibMessage = {})
        : Exception(message), m_sqlCode(sqlCode), m_ibErrorCode(ibErrorCode),
          m_ibMessage(ibMessage.isEmpty() && ibErrorCode == 0 ? message : std::move(ibMessage))
    {
    }
    int32_t sqlCode() const noexcept { return m_sqlCode; }
    // The first code of the status vector, e.g. 335544345.
    int64_t ibErrorCode() const noexcept { return m_ibErrorCode; }
    // The server's own text: its lines (one per message of the status vector) joined by CR LF.
    const QString& ibMessage() const noexcept { return m_ibMessage; }

private:
    int32_t m_sqlCode;
    int64_t m_ibErrorCode;
    QString m_ibMessage;
};

// An error the server (or the client library) reported through a status vector.
class EFIBInterBaseError : public EFIBError {
public:
    EFIBInterBaseError(const QString& message, int32_t sqlCode, int64_t ibErrorCode, QString ibMessage,
                       std::vector<int64_t> status, QString call = {})
        : EFIBError(message, sqlCode, ibErrorCode, std::move(ibMessage)), m_status(std::move(status)),
          m_call(std::move(call))
    {
    }
    // The whole status vector up to and including its isc_arg_end; string arguments are not kept.
    const std::vector<int64_t>& statusVector() const noexcept { return m_status; }
    // Whether `code` appears anywhere in the vector as an error code (isc_arg_gds).
    bool hasCode(int64_t code) const;
    // The numbers of isc_arg_unix entries (errno values the server saw).
    std::vector<int64_t> unixErrors() const;
    // The client call that failed, e.g. "isc_service_attach".
    const QString& call() const noexcept { return m_call; }

private:
    std::vector<int64_t> m_status;
    QString m_call;
};

// The client calls in flight: every call is made while its status lives, and the status counts it. A process
// that ends the client (FbShutdownEngine) closes the gate first: the calls in flight are waited for, and a call
// that would start afterwards waits for the process to end, since the client library crashes when its end races
// a call of another thread.
void EnterClientCall();
void LeaveClientCall();
// Closes the gate for good and waits up to `wait` for the calls in flight to end. Whether none is left.
bool CloseClientCalls(std::chrono::milliseconds wait);

// One status vector; check() after every client call turns a failure into EFIBInterBaseError.
class FbStatus {
public:
    FbStatus()
    {
        EnterClientCall();
        clear();
    }
    ~FbStatus() { LeaveClientCall(); }
    FbStatus(const FbStatus&) = delete;
    FbStatus& operator=(const FbStatus&) = delete;
    ISC_STATUS* vector() { return m_vector; }
    const ISC_STATUS* vector() const { return m_vector; }
    bool failed() const { return m_vector[0] == 1 && m_vector[1] != 0; }
    void clear();
    // Throws EFIBInterBaseError when the last call failed; `what` names the call for the message.
    void check(const char* what) const;
    [[noreturn]] void raise(const char* what) const;
    // The error the vector holds, without throwing it.
    EFIBInterBaseError toError(const char* what) const;
    // The vector says the attachment is gone (network failure, shut down or deleted from the monitor tables).
    bool isLostConnection() const;

private:
    ISC_STATUS_ARRAY m_vector;
};

// Codes that mean the attachment itself is gone.
bool IsLostConnectionCode(int64_t code);
// The error says the attachment is gone (server stopped, network lost, database shut down).
bool IsLostConnection(const std::exception& error);

// A length for one of the client API's 16-bit fields. A length that does not fit is refused before anything is
// sent, since the cast would send a shorter (and so a different) request.
short FbShortLength(qsizetype length, const char* what);           // at most 32,767
unsigned short FbUShortLength(qsizetype length, const char* what); // at most 65,535

} // namespace tarnel::platform
