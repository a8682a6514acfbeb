#pragma once

#include "base/fd.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

namespace tarnvale::server {

// Closes refused connections gently. A reply that refuses a request before its body has been
// read (too large, framing that cannot be trusted) is followed by a close while the client is
// still sending; closing a socket with unread data makes the kernel reset the connection, and
// a reset destroys the reply the client has not read yet. So the socket is kept a little longer
// by a thread of its own, which reads and drops what still comes until the client closes its
// side or its time or byte budget is used up, and closes it then.
class LingeringClose {
public:
    // At most `most` sockets at once, each for at most `wait` and `budget` bytes read.
    LingeringClose(std::size_t most, std::chrono::milliseconds wait, std::size_t budget);
    ~LingeringClose();
    LingeringClose(const LingeringClose &) = delete;
    LingeringClose &operator=(const LingeringClose &) = delete;

    // Takes over a descriptor of a connected socket (a duplicate of the engine's, which closes
    // its own): drains it and closes it. When `most` sockets linger already, closes it at once.
    void add(Fd socket);

private:
    struct Lingering {
        Fd socket;
        std::chrono::steady_clock::time_point until;
        std::size_t left; // bytes it may still send
    };
    using Sockets = std::map<int, Lingering>; // by descriptor

    void run();
    Sockets::iterator release(Sockets::iterator it);

    const std::size_t m_most;
    const std::chrono::milliseconds m_wait;
    const std::size_t m_budget;
    Fd m_epoll;
    Fd m_wake; // an eventfd that ends the thread
    std::mutex m_mutex;
    Sockets m_sockets;
    std::thread m_thread;
};

} // namespace tarnvale::server
