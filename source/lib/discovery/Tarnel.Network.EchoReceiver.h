// One raw ICMP socket per family for every ping client of the process. The kernel copies each echo reply of
// the host to every raw ICMP socket, so a socket per client multiplies the work of each reply by the number
// of clients and, with many probe threads, replies are lost before anyone reads them. This socket has a large
// receive buffer; one thread reads it and hands each reply to the request waiting for it, matched by
// identifier, sequence and address.
#pragma once

#include "Tarnel.Network.Address.h"
#include "Tarnel.Network.ICMP.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace tarnel {

class TEchoReceiver {
public:
    using Clock = std::chrono::steady_clock;

    // A share of the family's socket, opened with its reader for the first share and closed after the last.
    // Raises ETarnelError when no raw ICMP socket can be opened.
    static std::shared_ptr<TEchoReceiver> Acquire(bool ipv6);
    ~TEchoReceiver();
    TEchoReceiver(const TEchoReceiver&) = delete;
    TEchoReceiver& operator=(const TEchoReceiver&) = delete;

    // A request in flight; registered before it is sent, so that no reply comes too early to be taken.
    class Waiter {
    public:
        Waiter(TEchoReceiver& receiver, const TEchoHeader& header, const sockaddr* target);
        ~Waiter();
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        // The arrival time of the reply, or nothing when the deadline passed first.
        std::optional<Clock::time_point> Wait(Clock::time_point deadline);

    private:
        friend class TEchoReceiver;
        TEchoReceiver& m_receiver;
        uint32_t m_key;
        sockaddr_storage m_target{};
        std::condition_variable m_arrived;
        std::optional<Clock::time_point> m_arrival;
    };

    // Sends an echo request with that time to live; 0 or the errno of the send.
    int Send(const QByteArray& packet, const TSocketAddress& target, int ttl);
    // Replies read that no request was waiting for (another program's, or a late one); dropped.
    int ForeignReplies() const;

private:
    TEchoReceiver(bool ipv6, int fd, int wake);
    void Read();

    const bool m_ipv6;
    const int m_fd;
    const int m_wake; // an eventfd that ends the reader
    mutable std::mutex m_lock;
    std::unordered_multimap<uint32_t, Waiter*> m_waiting;
    int m_foreign = 0;
    std::thread m_reader;
};

} // namespace tarnel
