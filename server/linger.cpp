#include "linger.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarnvale::server {

LingeringClose::LingeringClose(std::size_t most, std::chrono::milliseconds wait, std::size_t budget)
    : m_most(most), m_wait(wait), m_budget(budget)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0)
        throw std::runtime_error("cannot make the closing thread's event set");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
    m_thread = std::thread([this] { run(); });
}

LingeringClose::~LingeringClose()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    for (const auto &[fd, lingering] : m_sockets)
        release(fd);
    ::close(m_wake);
    ::close(m_epoll);
}

void LingeringClose::add(int fd)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_sockets.size() < m_most) {
            // Nothing more is sent: the client reads the reply, then an end of stream.
            ::shutdown(fd, SHUT_WR);
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = fd;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0) {
                m_sockets[fd] = {std::chrono::steady_clock::now() + m_wait, m_budget};
                return;
            }
        }
    }
    ::close(fd);
}

// Out of the event set explicitly: the engine's own descriptor of the same socket may still be
// open, which would keep the registration, and this number may be reused at once.
void LingeringClose::release(int fd)
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
}

void LingeringClose::run()
{
    std::vector<epoll_event> ready(64);
    char sink[16384];
    for (;;) {
        const int n = ::epoll_wait(m_epoll, ready.data(), static_cast<int>(ready.size()), 100);
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            if (fd == m_wake)
                return;
            const auto it = m_sockets.find(fd);
            if (it == m_sockets.end())
                continue;
            // Drained as far as it goes; an end of stream, an error or a client that sends
            // more than its budget ends the wait.
            ssize_t got = 0;
            while (it->second.left > 0 &&
                   (got = ::recv(fd, sink, std::min(sizeof sink, it->second.left), MSG_DONTWAIT)) >
                       0)
                it->second.left -= static_cast<std::size_t>(got);
            if (it->second.left == 0 || got == 0 ||
                (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                m_sockets.erase(it);
                release(fd);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_sockets.begin(); it != m_sockets.end();) {
            if (now < it->second.until) {
                ++it;
                continue;
            }
            release(it->first);
            it = m_sockets.erase(it);
        }
    }
}

} // namespace tarnvale::server
