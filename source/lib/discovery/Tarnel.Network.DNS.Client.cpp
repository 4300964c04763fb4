/*
 * Sends one DNS query to one server and waits for the outcome on the calling thread. DNSServerSpec
 * checks the server text and gives it the form c-ares reads; DNSExchange then opens a channel of
 * its own, sends the query and drives the channel's sockets with poll until the callback has
 * filled Pending. The raw answer goes through DecodeDNSMessage, and failures on the way come back
 * as text in the result.
 */
#include "Tarnel.Network.DNS.Client.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.IP.h"
#include "Tarnel.Network.Address.h"

#include <ares.h>

#include <algorithm>
#include <mutex>
#include <poll.h>

namespace tarnel {

namespace {

void InitLibrary()
{
    // When several threads ask at once, one runs the initialisation and the others wait until it
    // is done.
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Channel {
    ares_channel Handle = nullptr;
    // Frees the channel on each way out of DNSExchange; the null test covers an initialisation
    // that gave no channel.
    ~Channel()
    {
        if (Handle)
            ares_destroy(Handle);
    }
};

struct Pending {
    bool Done = false;
    int Status = ARES_SUCCESS;
    QByteArray Answer;
};

// c-ares calls this with the outcome, a timeout included. The answer buffer belongs to c-ares and
// ends with the call, hence the copy.
void OnAnswer(void* arg, int status, int, unsigned char* answer, int length)
{
    auto* pending = static_cast<Pending*>(arg);
    pending->Done = true;
    pending->Status = status;
    if (status == ARES_SUCCESS && answer && length > 0)
        pending->Answer = QByteArray(reinterpret_cast<const char*>(answer), length);
}

bool ParsePort(const QString& text, int& port)
{
    bool ok = false;
    port = text.toInt(&ok);
    // Ports 1 to 65535 pass; "0", "65536" and "53x" do not.
    return ok && port > 0 && port < 65536;
}

} // namespace

QString DNSServerSpec(const QString& server)
{
    const QString text = server.trimmed();
    QString host = text;
    int port = 53;
    // Brackets mark an address with a port: in "[fd00::53]:53" the close is at 9, so the host is
    // the 8 characters from 1. Without brackets, exactly one colon means IPv4 with a port; a bare
    // "fd00::53" has more and keeps port 53.
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QStringLiteral("]:"));
        if (close < 0 || !ParsePort(text.mid(close + 2), port))
            return {};
        host = text.mid(1, close - 1);
    } else if (text.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        if (!ParsePort(text.mid(colon + 1), port))
            return {};
        host = text.left(colon);
    }
    TSocketAddress address;
    if (!ToSocketAddress(host, static_cast<uint16_t>(port), address))
        return {};
    const QString shortForm = SocketAddressText(address.Get());
    if (address.Family() == AF_INET6)
        return QStringLiteral("[%1]:%2").arg(shortForm).arg(port);
    return QStringLiteral("%1:%2").arg(shortForm).arg(port);
}

TDNSExchange DNSExchange(const QString& name, int recordType, const QString& server, int timeoutMs)
{
    TDNSExchange result;
    const QString spec = DNSServerSpec(server);
    if (spec.isEmpty()) {
        result.Error = QStringLiteral("\"%1\" is not a DNS server address").arg(server.trimmed());
        return result;
    }
    InitLibrary();
    Channel channel;
    ares_options options{};
    // A timeout of 0 or less becomes 1 ms. With one try c-ares does not repeat the query after a
    // timeout; that is left to callers such as ReverseDNSLookup.
    options.timeout = std::max(timeoutMs, 1);
    options.tries = 1;
    options.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH;
    int status = ares_init_options(&channel.Handle, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
    if (status == ARES_SUCCESS)
        status = ares_set_servers_ports_csv(channel.Handle, spec.toLatin1().constData());
    if (status != ARES_SUCCESS) {
        result.Error = QString::fromLatin1(ares_strerror(status));
        return result;
    }

    unsigned char* query = nullptr;
    int queryLength = 0;
    status = ares_create_query(name.toLatin1().constData(), 1, recordType, 0, 1, &query, &queryLength, 0);
    if (status != ARES_SUCCESS) {
        result.Error =
            QStringLiteral("Cannot ask for \"%1\": %2").arg(name, QString::fromLatin1(ares_strerror(status)));
        return result;
    }
    Pending pending;
    ares_send(channel.Handle, query, queryLength, OnAnswer, &pending);
    ares_free_string(query);

    // c-ares holds a pointer to pending, so the loop may end only after the callback has run.
    while (!pending.Done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel.Handle, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events)
                fds[count++] = pollfd{sockets[i], events, 0};
        }
        timeval wait{};
        timeval* left = ares_timeout(channel.Handle, nullptr, &wait);
        // Microseconds round up: 200 left gives 1 ms, where rounding down would give 0 and make
        // the loop spin. With no timeout known, wait 10 ms.
        const int ms = left ? static_cast<int>(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000) : 10;
        const int ready = ::poll(fds, count, ms);
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            // Error and hang-up count as readable, so that c-ares reads the socket and finds the
            // failure itself.
            const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL);
            const bool writable = fds[i].revents & POLLOUT;
            if (readable || writable)
                ares_process_fd(channel.Handle, readable ? fds[i].fd : ARES_SOCKET_BAD,
                                writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
        // Timeouts are handled on every turn, whatever the sockets did.
        if (!pending.Done)
            ares_process_fd(channel.Handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }

    if (pending.Status == ARES_ETIMEOUT) {
        result.Result = TDNSExchange::TimedOut;
        result.Error = QStringLiteral("No answer from DNS server %1 within %2 ms").arg(spec).arg(timeoutMs);
        return result;
    }
    if (pending.Status != ARES_SUCCESS) {
        result.Error =
            QStringLiteral("DNS server %1: %2").arg(spec, QString::fromLatin1(ares_strerror(pending.Status)));
        return result;
    }
    // Result becomes Answered only after the decoding, so a raise leaves it at Failed.
    try {
        result.Message = DecodeDNSMessage(pending.Answer);
        result.Result = TDNSExchange::Answered;
    } catch (const ETarnelError& e) {
        result.Error = e.message();
    }
    return result;
}

} // namespace tarnel
