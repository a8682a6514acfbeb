#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvale::server {

// Work on the database, done by threads of its own, so that no thread serving connections ever
// waits for a commit, a locked file or a slow database server. Bounded twice: at most
// `capacity` jobs wait, and none waits longer than `bound`. A job not begun by its deadline is
// given up (its `expire` runs instead of `run`), so that its client is told in time, and a
// form it was told was not stored is never stored later.
class StoreQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Job {
        // Runs on a worker, given the job's deadline: a write that cannot begin by then is
        // to be given up too.
        std::function<void(Clock::time_point deadline)> run;
        // Runs instead of `run` when the job waited until its deadline, or when the queue stops
        // before it began. Exactly one of the two runs.
        std::function<void()> expire;
    };

    StoreQueue(unsigned workers, std::size_t capacity, std::chrono::milliseconds bound);
    // Stops as stop() does, waiting for the running jobs for as long as they take.
    ~StoreQueue();
    StoreQueue(const StoreQueue &) = delete;
    StoreQueue &operator=(const StoreQueue &) = delete;

    // Queues the job; false, running nothing, when `capacity` jobs wait already or the queue
    // has stopped.
    bool submit(Job job);
    // Takes no more jobs, gives up every waiting one, then waits up to `wait` for those
    // running; false when one is still running then (a write that does not return). May be
    // called again.
    bool stop(std::chrono::milliseconds wait);

    std::chrono::milliseconds bound() const { return m_bound; }

private:
    // A job in the queue, not yet taken by a worker, and when it is given up.
    struct QueuedJob {
        Job job;
        Clock::time_point deadline;
    };
    void work();
    void reap();

    const std::size_t m_capacity;
    const std::chrono::milliseconds m_bound;
    std::mutex m_mutex;
    std::condition_variable m_queued;  // workers wait for jobs
    std::condition_variable m_changed; // the reaper waits for the front's deadline
    std::condition_variable m_idle;    // stop() waits for running jobs
    std::deque<QueuedJob> m_waiting;   // by deadline, since every job waits as long
    unsigned m_running = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    std::thread m_reaper;
};

} // namespace tarnvale::server
