// A relay on loopback between a client and the run's Firebird server, which the test can cut: for the client
// it is as if the server had gone away, while the server itself goes on serving the other tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel::test {

// Copies bytes both ways between each connection accepted on a loopback port and a second one
// opened to the target port. One thread polls, accepts and copies; cut() and the destructor run on
// the caller's thread and share m_sockets and m_cut with it under m_mutex. A caller checks port()
// first, because 0 means that the relay does not listen.
class TcpRelay {
public:
    // Listens on a free port of 127.0.0.1 and relays every connection to 127.0.0.1:targetPort.
    explicit TcpRelay(int targetPort) : m_target(targetPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 8) != 0)
            return;
        // Binding to port 0 let the system choose, so the real port is read back.
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last: the thread reads the listener and the target without the lock.
        m_thread = std::thread([this] { run(); });
    }
    ~TcpRelay()
    {
        // The thread polls the listener, so it is joined before that is closed. After an early
        // return of the constructor there is no thread to join.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        cut();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return m_port; }

    // Closes every relayed connection; later ones are refused.
    void cut()
    {
        std::lock_guard lock(m_mutex);
        // Also stops a copying pass that polled before the cut from using the descriptors closed
        // here.
        m_cut = true;
        for (int fd : m_sockets) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        m_sockets.clear();
    }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void run()
    {
        char buffer[64 * 1024];
        while (!m_stop) {
            // The listener is entry 0, so fds[i] belongs to m_sockets[i - 1].
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            {
                std::lock_guard lock(m_mutex);
                for (int fd : m_sockets)
                    fds.push_back({fd, POLLIN, 0});
            }
            // With no traffic the loop looks at m_stop again after 50 ms. The lock is not held
            // while waiting, so cut() can get in.
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            std::lock_guard lock(m_mutex);
            // New pairs go to the end, which leaves the indexes of the polled entries valid.
            if (fds[0].revents & POLLIN)
                accept();
            for (size_t i = 1; i < fds.size() && !m_cut; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const size_t index = i - 1;
                if (index >= m_sockets.size())
                    break;
                // Flipping the lowest bit gives the other half of the pair: 2 gives 3, 3 gives 2.
                const int peer = m_sockets[index ^ 1];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                // End of stream, an error or a short send closes both halves. Erasing them shifts
                // the later indexes, so the pass ends and the rest is polled again.
                if (n <= 0 || ::send(peer, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    closePair(index & ~size_t(1));
                    break;
                }
            }
        }
    }

    void accept()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(m_target);
        // After a cut a waiting client is still accepted, then closed at once without a connection
        // to the target.
        if (m_cut || server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            return;
        }
        m_sockets.push_back(client);
        m_sockets.push_back(server);
    }

    void closePair(size_t first)
    {
        ::close(m_sockets[first]);
        ::close(m_sockets[first + 1]);
        m_sockets.erase(m_sockets.begin() + static_cast<std::ptrdiff_t>(first),
                        m_sockets.begin() + static_cast<std::ptrdiff_t>(first + 2));
    }

    int m_target;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    bool m_cut = false;
    std::vector<int> m_sockets; // pairs: client, server
    std::thread m_thread;
};

} // namespace tarnel::test
