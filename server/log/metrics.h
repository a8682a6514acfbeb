#pragma once

#include "protocol/protocol.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the service counts for the operator's monitoring, and the page GET /metrics shows it
// on, in the Prometheus text format (version 0.0.4). Counting is a few relaxed atomic
// increments, so it is always on; only the addresses given to --metrics-from read the page.
namespace tarnvale::server {

class LogWriter;

class Metrics {
public:
    using Clock = std::chrono::steady_clock;

    // A reply's status as it was sent; 0 when none was (the client went away, a request cut
    // off by its time-out).
    void countReply(int status);
    // A form stored, by its action (one of protocol::action::posted).
    void countStored(std::string_view action);
    // A write the store did not take (an error, or its time ran out): a form, or the
    // heartbeat written while no form is.
    void countStoreFailure(bool heartbeat)
    {
        m_storeFailures[heartbeat ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
    }
    // How long one form took to store, its commit included.
    void observeStore(Clock::duration took);
    void connectionOpened() { m_connections.fetch_add(1, std::memory_order_relaxed); }
    void connectionClosed() { m_connections.fetch_sub(1, std::memory_order_relaxed); }
    // The logs whose dropped lines the page counts; given before the service serves.
    void setLogs(const LogWriter *access, const LogWriter *messages);

    // The page, with the sizes of the form limits' tables (name, entries) that the caller
    // keeps.
    std::string text(const std::vector<std::pair<std::string, std::size_t>> &rateTables) const;

    // The upper bounds of the store-time histogram's buckets, in seconds.
    static constexpr std::array<double, 12> storeBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,   0.25,   0.5,   1,    2.5,   5};

private:
    static constexpr const auto &actions = protocol::action::posted;
    // 1xx to 5xx, then replies not sent.
    std::array<std::atomic<std::uint64_t>, 6> m_replies{};
    std::atomic<std::uint64_t> m_tooMany{};     // 429
    std::atomic<std::uint64_t> m_unavailable{}; // 503
    std::array<std::atomic<std::uint64_t>, actions.size()> m_stored{};
    // Each bucket counts the forms that took no longer than its bound and longer than the
    // one before (the last: longer than every bound); the page adds them up.
    std::array<std::atomic<std::uint64_t>, storeBuckets.size() + 1> m_storeTimes{};
    std::atomic<std::uint64_t> m_storeNanoseconds{};
    std::array<std::atomic<std::uint64_t>, 2> m_storeFailures{}; // forms, heartbeats
    std::atomic<std::int64_t> m_connections{};
    std::atomic<const LogWriter *> m_accessLog{nullptr};
    std::atomic<const LogWriter *> m_messageLog{nullptr};
    // When the service started, for process_start_time_seconds.
    const std::chrono::system_clock::time_point m_started = std::chrono::system_clock::now();
};

} // namespace tarnvale::server
