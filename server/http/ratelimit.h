#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// How fast the request script takes forms: per client and in all.
namespace tarnvale::server {

// A rate: at most count forms per period, of which all may come at once; count 0 means no
// limit.
struct Rate {
    unsigned count = 0;
    std::chrono::seconds period{1};
    bool unlimited() const { return count == 0; }
};

// "N/UNIT" with N from 1 to 1000000000 and UNIT one of s, sec, second, min, minute, h, hour,
// d, day ("10/min", "5/hour"), or "off" for no limit. Nothing for anything else.
std::optional<Rate> parseRate(std::string_view text);
// As parseRate reads it: "10/min", "off".
std::string formatRate(const Rate &rate);
// "40 seconds", "1 minute", "3 hours": a wait as a reply tells it, rounded up.
std::string waitInWords(std::chrono::seconds wait);

// A token bucket per key: each holds up to the rate's count and fills again at count per
// period. The table of keys is bounded: a bucket that has filled up again says no more than a
// missing one and is dropped, the least recently used first; when the table is full of
// buckets still filling, the least recently used is dropped all the same (its key starts
// afresh), so that any number of clients never takes more memory than maxKeys buckets.
// Safe to use from several threads at once.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // 65,536 buckets take about 14 MiB (IPv6 keys, measured).
    explicit RateLimiter(Rate rate, std::size_t maxKeys = 65536);

    // Takes one form from the key's bucket and returns zero, or, when the bucket is empty,
    // takes nothing and returns how long until it holds one again (at least a second).
    std::chrono::seconds take(const std::string &key, Clock::time_point now = Clock::now());
    // Gives back the token a take() took, for a form that was refused after all (by another
    // limit, or because it could not be stored): it costs its sender nothing. Nothing when the
    // key's bucket was forgotten meanwhile (it was full again).
    void refund(const std::string &key, Clock::time_point now = Clock::now());

    const Rate &rate() const { return m_rate; }
    std::size_t size() const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
        std::list<std::string>::iterator use; // its place in m_recent
    };
    double refill(Bucket &bucket, Clock::time_point now) const;

    const Rate m_rate;
    const std::size_t m_maxKeys;
    const double m_perSecond; // tokens gained per second
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
    std::list<std::string> m_recent; // keys, most recently used first
};

} // namespace tarnvale::server
