/*
 * Runs database jobs on worker threads with a reaper thread beside them, all sharing one deque
 * under m_mutex. submit() appends a job with its deadline and wakes a worker through m_queued and
 * the reaper through m_changed. A worker takes the front job and runs or expires it outside the
 * lock, while the reaper expires a front job whose deadline passed before any worker took it.
 * stop() closes the queue, expires every waiting job, joins the reaper and waits for running jobs
 * through m_idle and m_running.
 */
#include "store/storequeue.h"

#include <algorithm>
#include <utility>

namespace tarnvale::server {

// Capacity and worker count are raised to at least 1, so a queue made with 0 still takes jobs and
// has a worker to run them.
StoreQueue::StoreQueue(unsigned workers, std::size_t capacity, std::chrono::milliseconds bound)
    : m_capacity(std::max<std::size_t>(capacity, 1)), m_bound(bound)
{
    for (unsigned i = 0; i < std::max(workers, 1u); ++i)
        m_workers.emplace_back([this] { work(); });
    m_reaper = std::thread([this] { reap(); });
}

StoreQueue::~StoreQueue()
{
    // If jobs still run after a day, stop() returns false without joining, and the loop below
    // joins however long they take.
    stop(std::chrono::hours(24));
    for (std::thread &worker : m_workers) {
        if (worker.joinable())
            worker.join();
    }
}

bool StoreQueue::submit(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_waiting.size() >= m_capacity)
            return false;
        // Every job gets now + m_bound, so the deque stays ordered by deadline and the reaper need
        // only watch the front.
        m_waiting.push_back({std::move(job), Clock::now() + m_bound});
    }
    m_queued.notify_one();
    m_changed.notify_one();
    return true;
}

void StoreQueue::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
        if (m_waiting.empty())
            return; // stopping, and nothing left to begin
        QueuedJob next = std::move(m_waiting.front());
        m_waiting.pop_front();
        // The reaper may be sleeping until this job's deadline; waking it makes it wait for the
        // new front instead.
        m_changed.notify_one();
        ++m_running;
        lock.unlock();
        if (Clock::now() >= next.deadline)
            next.job.expire();
        else
            next.job.run(next.deadline);
        // The job's captured state is destroyed here, so its destructors never run while m_mutex
        // is held.
        next = {}; // what the job holds goes before the lock is taken again
        lock.lock();
        --m_running;
        m_idle.notify_all();
    }
}

// Gives up jobs that waited until their deadline while every worker was busy (a write held by
// a locked database): their clients are answered now rather than when a worker is free.
void StoreQueue::reap()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_waiting.empty()) {
            m_changed.wait(lock);
            continue;
        }
        const Clock::time_point deadline = m_waiting.front().deadline;
        if (Clock::now() < deadline) {
            m_changed.wait_until(lock, deadline);
            continue;
        }
        QueuedJob expired = std::move(m_waiting.front());
        m_waiting.pop_front();
        lock.unlock();
        // Runs without the lock, so a slow expire holds up neither submit() nor the workers.
        expired.job.expire();
        expired = {};
        lock.lock();
    }
}

bool StoreQueue::stop(std::chrono::milliseconds wait)
{
    std::deque<QueuedJob> givenUp;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // The swap empties m_waiting under the lock, so workers woken next find nothing and
        // return.
        givenUp.swap(m_waiting);
    }
    m_queued.notify_all();
    m_changed.notify_all();
    for (QueuedJob &w : givenUp)
        w.job.expire();
    givenUp.clear();
    if (m_reaper.joinable())
        m_reaper.join();
    bool finished = false;
    {
        std::unique_lock lock(m_mutex);
        finished = m_idle.wait_for(lock, wait, [this] { return m_running == 0; });
    }
    if (finished) {
        for (std::thread &worker : m_workers) {
            if (worker.joinable())
                worker.join();
        }
    }
    return finished;
}

} // namespace tarnvale::server
