#include "log/repeats.h"

namespace tarnvale::server {

RepeatedMessages::RepeatedMessages(Clock::duration interval) : m_interval(interval) {}

std::string RepeatedMessages::countLine(const Kind &kind)
{
    return std::to_string(kind.unsaid) + " more like this: " + kind.text;
}

std::vector<std::string> RepeatedMessages::occurred(const std::string &kind,
                                                    const std::string &text, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    auto it = m_kinds.find(kind);
    if (it == m_kinds.end()) {
        // A new kind when there is room; otherwise counted with the others beyond it.
        const std::string key = m_kinds.size() < maxKinds ? kind : std::string();
        it = m_kinds.find(key);
        if (it == m_kinds.end()) {
            m_kinds.emplace(key, Kind{now, 0, text});
            return {text};
        }
    }
    Kind &k = it->second;
    k.text = text;
    if (now - k.said < m_interval) {
        ++k.unsaid;
        return {};
    }
    k.said = now;
    if (k.unsaid == 0)
        return {text}; // quiet for a whole interval: said in full again
    ++k.unsaid;
    std::vector<std::string> lines{countLine(k)};
    k.unsaid = 0;
    return lines;
}

std::vector<std::string> RepeatedMessages::due(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    for (auto it = m_kinds.begin(); it != m_kinds.end();) {
        Kind &k = it->second;
        if (now - k.said < m_interval) {
            ++it;
        } else if (k.unsaid > 0) {
            lines.push_back(countLine(k));
            k.unsaid = 0;
            k.said = now;
            ++it;
        } else {
            it = m_kinds.erase(it); // quiet for an interval: its next one is said in full
        }
    }
    return lines;
}

} // namespace tarnvale::server
