#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace tarnvale::server {

// The service's one owner of a file descriptor: closes it when it goes, moves and never copies.
// Closing keeps errno, so that a function may give up its descriptor and still report why it
// failed.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Hands the descriptor to the caller, who closes it.
    int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor held and holds `fd` instead.
    void reset(int fd = -1) noexcept
    {
        if (const int old = std::exchange(m_fd, fd); old >= 0 && old != fd) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }

private:
    int m_fd = -1;
};

} // namespace tarnvale::server
