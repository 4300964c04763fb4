// The services manager: attach to "host/port:service_mgr" (or the embedded one), start an action, read its
// output to the end; errors the service reports are raised as errors.
#pragma once

#include "FbError.h"
#include "FbParamBlock.h"

#include <ibase.h>

#include <QString>
#include <QStringList>
#include <optional>

namespace tarnel::platform {

class FbService {
public:
    FbService() = default;
    ~FbService();  // detaches; a failure is logged
    FbService(FbService&& other) noexcept
        : m_handle(other.m_handle), m_embedded(other.m_embedded), m_actionRunning(other.m_actionRunning)
    {
        other.m_handle = 0;
        other.m_actionRunning = false;
    }
    FbService& operator=(FbService&&) = delete;
    FbService(const FbService&) = delete;
    FbService& operator=(const FbService&) = delete;

    // Empty server: the embedded services manager ("service_mgr"); else "server/port:service_mgr".
    void attach(const QString& server, int port, const QString& user, const QString& password);
    // Detaches. An embedded action whose end was not read goes on without us (FbCountEmbeddedServiceAction).
    void detach();
    bool isAttached() const { return m_handle != 0; }

    // Starts an action: a request block that begins with the action byte (FbParamBlock(0).addTag(action)...).
    void start(const FbParamBlock& request);
    // One wait of at most `timeoutSeconds` (0: the server's default) for the next output line, so a caller
    // can keep its window alive between waits. Raises the service's error when the action failed.
    struct Poll {
        enum class Kind { Line, NothingYet, End } kind = Kind::End;
        QString line;
    };
    Poll pollLine(int timeoutSeconds);
    // The next line of the running action's output, waiting as long as it takes; nullopt once the output has
    // ended. Raises the service's error when the action failed.
    std::optional<QString> readLine();
    // For an action that reads its input from the client ("stdin" as its file): one wait of at most
    // `timeoutSeconds` that first hands over `input` when `sendInput` (the answer to the action's last
    // request, empty once the input has ended), then asks for the next output line and how many bytes the
    // action wants next (`requested`, 0 when it wants none).
    struct InputPoll {
        Poll::Kind kind = Poll::Kind::End;
        QString line;
        uint32_t requested = 0;
    };
    InputPoll pollWithInput(QByteArrayView input, bool sendInput, int timeoutSeconds);
    // The answer to that query, as the services manager sent it; a malformed one raises.
    static InputPoll parseInputAnswer(QByteArrayView answer);
    // The most one query can hand over.
    static constexpr int kMaxInputChunk = 65000;
    // One wait of at most `timeoutSeconds` for the running action's output, as much of it as one answer holds
    // (some 64 KB) without regard to lines: a long listing (the server log) takes one round trip per answer
    // rather than one per line. FbServiceLines splits it. Raises the service's error when the action failed.
    struct Chunk {
        Poll::Kind kind = Poll::Kind::End; // Line: bytes holds output
        QByteArray bytes;
    };
    Chunk pollChunk(int timeoutSeconds);
    // The answer to that query, as the services manager sent it; a malformed one raises.
    static Chunk parseChunkAnswer(QByteArrayView answer);
    // Every remaining line, up to `maxLines` (more raises rather than cutting the output).
    QStringList readToEnd(int maxLines = 1000000);
    // Whether the last started action is still running.
    bool isRunning();
    // The server's version text (isc_info_svc_server_version).
    QString serverVersion();
    // The bytes of one text item of the services manager (isc_info_svc_get_env: the server's root folder,
    // isc_info_svc_user_dbpath: its security database; both need an administrator's login).
    QByteArray infoText(unsigned char item);

    isc_svc_handle* handle() { return &m_handle; }

private:
    QByteArray query(const QByteArray& send, const QByteArray& items, int bufferSize);
    static QByteArray timeoutItem(int timeoutSeconds);

    isc_svc_handle m_handle = 0;
    bool m_embedded = false;
    // An action was started and its end not yet read (counted by FbCountEmbeddedServiceAction when embedded).
    bool m_actionRunning = false;
    void actionEnded();
};

// The lines of a running action's output, read a chunk at a time (FbService::pollChunk). A line's end ("\n",
// "\r\n") is not part of it. Bounded: output beyond `maxBytes` raises rather than being read.
class FbServiceLines {
public:
    FbServiceLines(FbService& service, qsizetype maxBytes) : m_service(&service), m_maxBytes(maxBytes) {}
    // Without a service: the caller feeds the chunks.
    explicit FbServiceLines(qsizetype maxBytes) : m_maxBytes(maxBytes) {}
    // The next line, NothingYet when the wait of at most `timeoutSeconds` brought no whole line, or the end.
    FbService::Poll next(int timeoutSeconds);
    // Adds output; raises once more than maxBytes came in all.
    void feed(QByteArrayView bytes);
    // A whole line held, or, once `ended`, the last one without its end; nullopt when there is none.
    std::optional<QString> take(bool ended);

private:
    FbService* m_service = nullptr;
    qsizetype m_maxBytes;
    qsizetype m_total = 0;
    QByteArray m_pending;
    qsizetype m_at = 0; // where the next line starts in m_pending
    bool m_ended = false;
};

}  // namespace tarnel::platform
