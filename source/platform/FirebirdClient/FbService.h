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
    FbService(FbService&& other) noexcept : m_handle(other.m_handle) { other.m_handle = 0; }
    FbService& operator=(FbService&&) = delete;
    FbService(const FbService&) = delete;
    FbService& operator=(const FbService&) = delete;

    // Empty server: the embedded services manager ("service_mgr"); else "server/port:service_mgr".
    void attach(const QString& server, int port, const QString& user, const QString& password);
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
};

}  // namespace tarnel::platform
