/*
 * Parses and prints rate settings, words a wait for a reply, and limits forms per key with token
 * buckets. take first lets refill top a bucket up by the elapsed time and then consumes from it;
 * refund gives a token back. Both hold one mutex over the bucket map and the recency list, which
 * name the same keys, each bucket keeping its own position in the list.
 */
#include "http/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace tarnvale::server {

namespace {

struct Unit {
    std::string_view name;
    std::chrono::seconds length;
};

// The first name of each length is the one formatRate writes.
constexpr Unit units[] = {
    {"s", std::chrono::seconds(1)},      {"sec", std::chrono::seconds(1)},
    {"second", std::chrono::seconds(1)}, {"min", std::chrono::minutes(1)},
    {"minute", std::chrono::minutes(1)}, {"hour", std::chrono::hours(1)},
    {"h", std::chrono::hours(1)},        {"day", std::chrono::hours(24)},
    {"d", std::chrono::hours(24)},
};

} // namespace

std::optional<Rate> parseRate(std::string_view text)
{
    if (text == "off")
        return Rate{};
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view number = text.substr(0, slash);
    const std::string_view unit = text.substr(slash + 1);
    // At most ten digits keeps std::stoull from overflowing; the count check then bounds the value
    // to one billion.
    if (number.empty() || number.size() > 10 ||
        number.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const unsigned long long count = std::stoull(std::string(number));
    if (count == 0 || count > 1000000000ULL)
        return std::nullopt;
    for (const Unit &u : units) {
        if (u.name == unit)
            return Rate{static_cast<unsigned>(count), u.length};
    }
    return std::nullopt;
}

std::string formatRate(const Rate &rate)
{
    if (rate.unlimited())
        return "off";
    for (const Unit &u : units) {
        // The first unit of that length wins, so 60 seconds prints as "min"; a length that no unit
        // has prints in seconds.
        if (u.length == rate.period)
            return std::to_string(rate.count) + "/" + std::string(u.name);
    }
    return std::to_string(rate.count) + "/" + std::to_string(rate.period.count()) + "s";
}

std::string waitInWords(std::chrono::seconds wait)
{
    // Below 90 seconds the wait is given in seconds, below 90 minutes in minutes rounded up, and
    // otherwise in hours: 100 s gives "2 minutes", 5400 s gives "2 hours". Zero or less reads as
    // one second.
    const long long s = std::max<long long>(wait.count(), 1);
    auto words = [](long long n, const char *unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (s < 90)
        return words(s, "second");
    if (s < 90 * 60)
        return words((s + 59) / 60, "minute");
    return words((s + 3599) / 3600, "hour");
}

// A maxKeys below one is raised to one, so a new key always finds room. A rate of 10/min fills at
// about 0.167 tokens a second.
RateLimiter::RateLimiter(Rate rate, std::size_t maxKeys)
    : m_rate(rate), m_maxKeys(std::max<std::size_t>(maxKeys, 1)),
      m_perSecond(rate.unlimited()
                      ? 0.0
                      : static_cast<double>(rate.count) / static_cast<double>(rate.period.count()))
{
}

double RateLimiter::refill(Bucket &bucket, Clock::time_point now) const
{
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    // A now at or before the last update adds nothing, and the rate's count caps the tokens.
    if (elapsed > 0) {
        bucket.tokens = std::min<double>(m_rate.count, bucket.tokens + elapsed * m_perSecond);
        bucket.updated = now;
    }
    return bucket.tokens;
}

std::chrono::seconds RateLimiter::take(const std::string &key, Clock::time_point now)
{
    if (m_rate.unlimited())
        return std::chrono::seconds(0);
    std::lock_guard lock(m_mutex);
    // Buckets that have filled up again are forgotten, oldest first, so that the table
    // shrinks back after a burst of clients.
    while (!m_recent.empty()) {
        // Only the buckets at the list's tail are checked. The loop stops at the first bucket
        // still refilling, so a full bucket behind it waits for a later call.
        Bucket &oldest = m_buckets.at(m_recent.back());
        if (refill(oldest, now) < m_rate.count)
            break;
        m_buckets.erase(m_recent.back());
        m_recent.pop_back();
    }
    auto it = m_buckets.find(key);
    if (it == m_buckets.end()) {
        // m_recent is not empty here, because the map already holds at least maxKeys keys and
        // maxKeys is at least one.
        if (m_buckets.size() >= m_maxKeys) {
            m_buckets.erase(m_recent.back());
            m_recent.pop_back();
        }
        m_recent.push_front(key);
        it =
            m_buckets.emplace(key, Bucket{static_cast<double>(m_rate.count), now, m_recent.begin()})
                .first;
    } else {
        // splice moves the key to the front without invalidating the iterator the bucket stores.
        m_recent.splice(m_recent.begin(), m_recent, it->second.use);
    }
    Bucket &bucket = it->second;
    if (refill(bucket, now) >= 1.0) {
        bucket.tokens -= 1.0;
        return std::chrono::seconds(0);
    }
    // At 10/min with 0.4 tokens left: 0.6 / 0.167 = 3.6 s, rounded up to 4.
    const double wait = (1.0 - bucket.tokens) / m_perSecond;
    return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(wait))));
}

void RateLimiter::refund(const std::string &key, Clock::time_point now)
{
    if (m_rate.unlimited())
        return;
    std::lock_guard lock(m_mutex);
    const auto it = m_buckets.find(key);
    if (it == m_buckets.end())
        return;
    Bucket &bucket = it->second;
    bucket.tokens = std::min<double>(m_rate.count, refill(bucket, now) + 1.0);
}

std::size_t RateLimiter::size() const
{
    std::lock_guard lock(m_mutex);
    return m_buckets.size();
}

} // namespace tarnvale::server
