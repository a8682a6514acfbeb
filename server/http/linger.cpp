#include "http/linger.h"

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
    : m_most(most), m_wait(wait), m_budget(budget), m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_epoll || !m_wake)
        throw std::runtime_error("cannot make the closing thread's event set");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake.get();
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_wake.get(), &event);
    m_thread = std::thread([this] { run(); });
}

LingeringClose::~LingeringClose()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake.get(), &one, sizeof one);
    m_thread.join();
    for (auto it = m_sockets.begin(); it != m_sockets.end();)
        it = release(it);
}

void LingeringClose::add(Fd socket)
{
    std::lock_guard lock(m_mutex);
    if (!socket || m_sockets.size() >= m_most)
        return; // closed at once
    const int fd = socket.get();
    // Nothing more is sent: the client reads the reply, then an end of stream.
    ::shutdown(fd, SHUT_WR);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0)
        m_sockets[fd] = {std::move(socket), std::chrono::steady_clock::now() + m_wait, m_budget};
}

// Out of the event set explicitly before the close: the engine's own descriptor of the same
// socket may still be open, which would keep the registration, and this number may be reused
// at once.
LingeringClose::Sockets::iterator LingeringClose::release(Sockets::iterator it)
{
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, it->first, nullptr);
    return m_sockets.erase(it);
}

void LingeringClose::run()
{
    std::vector<epoll_event> ready(64);
    char sink[16384];
    for (;;) {
        const int n =
            ::epoll_wait(m_epoll.get(), ready.data(), static_cast<int>(ready.size()), 100);
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            if (fd == m_wake.get())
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
                (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                release(it);
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_sockets.begin(); it != m_sockets.end();) {
            it = now < it->second.until ? std::next(it) : release(it);
        }
    }
}

} // namespace tarnvale::server
