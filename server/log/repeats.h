#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarnvale::server {

// Messages that may come thousands of times a minute (every form failing while the disk is
// full) said once per kind, then counted: "N more like this: <message>" at most once a
// minute per kind, so that the journal keeps the first line and the count rather than a
// flood. Safe to use from several threads; the caller says the lines it is given.
class RepeatedMessages {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedMessages(Clock::duration interval = std::chrono::minutes(1));

    // One occurrence of `kind` (what makes two messages alike), said as `text`. Returns the
    // lines to say now: the text when nothing of its kind was said in the last interval, the
    // count of those left unsaid once the interval has passed, and otherwise none.
    std::vector<std::string> occurred(const std::string &kind, const std::string &text,
                                      Clock::time_point now);
    // The counts due at `now`, for kinds that went quiet: called every second or so.
    std::vector<std::string> due(Clock::time_point now);

    // Kinds are kept apart up to this many; any beyond count together.
    static constexpr std::size_t maxKinds = 64;

private:
    struct Kind {
        Clock::time_point said; // when a line of it was last said
        std::size_t unsaid = 0; // occurrences since
        std::string text;       // the last of them
    };
    static std::string countLine(const Kind &kind);

    const Clock::duration m_interval;
    std::mutex m_mutex;
    std::map<std::string, Kind> m_kinds;
};

} // namespace tarnvale::server
