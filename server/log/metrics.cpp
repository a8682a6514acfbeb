/*
 * Turns the counters of Metrics into the Prometheus text page. The counting methods bump relaxed
 * atomics from any thread. text() reads each counter once and writes a HELP and TYPE pair per
 * family, followed by its samples, ending with the usual process figures read from the system. The
 * log writers named by setLogs are read through atomic pointers, and a null one shows 0.
 * Store-time buckets are kept separate and summed into the cumulative counts the format wants only
 * when the page is built.
 */
#include "log/metrics.h"

#include "log/accesslog.h"
#include "protocol/version.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnvale::server {

namespace {

// Each counter stands alone and the page needs no consistent snapshot, so no ordering between them
// is asked for.
constexpr auto relaxed = std::memory_order_relaxed;

// A sample's value: an integer as digits, a fraction with as many digits as it needs. Fifteen
// significant digits keep every count below 10^15 exact, and a time since the epoch to within
// ten microseconds.
std::string number(double value)
{
    char buf[32];
    // For example 0.0025 becomes "0.0025", 3 becomes "3", and 1.5e15, with more than fifteen
    // digits, becomes "1.5e+15".
    std::snprintf(buf, sizeof buf, "%.15g", value);
    return buf;
}

// Writes the two header lines a family needs before its samples, e.g. "# HELP x ..." then "# TYPE
// x counter".
void family(std::string &out, std::string_view name, std::string_view type, std::string_view help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Label values here are the service's own words (no quote, backslash or line break to escape).
void sample(std::string &out, std::string_view name, std::string_view labels, double value)
{
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += number(value);
    out += '\n';
}

// The process's figures as every Prometheus client library names them, so that the usual
// dashboards and alerts work unchanged. A figure the system does not give is left out, never
// shown as 0.
void processFigures(std::string &out, std::chrono::system_clock::time_point started)
{
    if (rusage usage{}; ::getrusage(RUSAGE_SELF, &usage) == 0) {
        const auto seconds = [](const timeval &t) {
            // A timeval of 2 seconds and 500000 microseconds gives 2.5.
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        family(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
        sample(out, "process_cpu_seconds_total", "",
               seconds(usage.ru_utime) + seconds(usage.ru_stime));
    }
    // Sizes in pages: the whole address space, then what is resident.
    unsigned long long pages = 0;
    unsigned long long residentPages = 0;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // The first two fields of statm are total and resident pages; if either cannot be read or the
    // page size is unknown, both gauges are left out.
    if (std::ifstream statm("/proc/self/statm"); pageSize > 0 && statm >> pages >> residentPages) {
        family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        sample(out, "process_virtual_memory_bytes", "",
               static_cast<double>(pages) * static_cast<double>(pageSize));
        family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        sample(out, "process_resident_memory_bytes", "",
               static_cast<double>(residentPages) * static_cast<double>(pageSize));
    }
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        double open = 0;
        while (const dirent *entry = ::readdir(fds)) {
            // Skips "." and ".." and any other name starting with a dot; every other entry is one
            // open descriptor.
            if (entry->d_name[0] != '.')
                ++open;
        }
        ::closedir(fds);
        family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        sample(out, "process_open_fds", "", open - 1); // not the one that listed them
    }
    // An unlimited descriptor limit has no number to show, so that gauge is left out.
    if (rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        sample(out, "process_max_fds", "", static_cast<double>(limit.rlim_cur));
    }
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    sample(out, "process_start_time_seconds", "",
           std::chrono::duration<double>(started.time_since_epoch()).count());
}

} // namespace

void Metrics::countReply(int status)
{
    // Picks the reply class from the hundreds digit: 404 gives 4 and slot 3. A status of 0, or any
    // outside 100 to 599, lands in slot 5, shown as "none".
    const int cls = status / 100;
    m_replies[cls >= 1 && cls <= 5 ? static_cast<std::size_t>(cls - 1) : 5].fetch_add(1, relaxed);
    // 429 and 503 are counted again on their own, on top of their class.
    if (status == 429)
        m_tooMany.fetch_add(1, relaxed);
    else if (status == 503)
        m_unavailable.fetch_add(1, relaxed);
}

void Metrics::countStored(std::string_view action)
{
    // An action that matches none of protocol::action::posted is counted nowhere.
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (actions[i] == action)
            m_stored[i].fetch_add(1, relaxed);
    }
}

void Metrics::observeStore(Clock::duration took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t bucket = 0;
    // Finds the first bound not below the time. For example, 0.003 s passes 0.001 and 0.0025 and
    // stops at 0.005, slot 2. Anything over 5 s runs off the end into slot 12, the +Inf bucket.
    while (bucket < storeBuckets.size() && seconds > storeBuckets[bucket])
        ++bucket;
    m_storeTimes[bucket].fetch_add(1, relaxed);
    // The sum is kept in whole nanoseconds so it fits an integer atomic; text() divides by 1e9.
    m_storeNanoseconds.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
        relaxed);
}

void Metrics::setLogs(const LogWriter *access, const LogWriter *messages)
{
    // Stored atomically, so text() on another thread may read the pointers while they are being
    // set.
    m_accessLog = access;
    m_messageLog = messages;
}

std::string Metrics::text(const std::vector<std::pair<std::string, std::size_t>> &rateTables) const
{
    std::string out;
    family(out, "tarnvale_http_requests_total", "counter",
           "Requests answered, by the class of the status sent (none: no reply was sent).");
    static constexpr std::string_view classes[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "none"};
    // m_replies and classes both have six entries, matched index for index.
    for (std::size_t i = 0; i < m_replies.size(); ++i)
        sample(out, "tarnvale_http_requests_total", "class=\"" + std::string(classes[i]) + "\"",
               static_cast<double>(m_replies[i].load(relaxed)));
    family(out, "tarnvale_http_too_many_requests_total", "counter",
           "Replies 429: forms over their client's limit.");
    sample(out, "tarnvale_http_too_many_requests_total", "",
           static_cast<double>(m_tooMany.load(relaxed)));
    family(out, "tarnvale_http_unavailable_total", "counter",
           "Replies 503: forms over their network's limit or not stored in time, a busy home "
           "page, a database that did not answer a health check.");
    sample(out, "tarnvale_http_unavailable_total", "",
           static_cast<double>(m_unavailable.load(relaxed)));

    family(out, "tarnvale_forms_stored_total", "counter", "Forms stored, by action.");
    for (std::size_t i = 0; i < actions.size(); ++i)
        sample(out, "tarnvale_forms_stored_total", "action=\"" + std::string(actions[i]) + "\"",
               static_cast<double>(m_stored[i].load(relaxed)));

    family(out, "tarnvale_store_seconds", "histogram",
           "Time to store one form, its commit included, in seconds.");
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < m_storeTimes.size(); ++i) {
        // The running total turns separate bucket counts into cumulative ones: counts 2, 3, 1 are
        // shown as 2, 5, 6. After the loop, count covers every bucket and doubles as the
        // histogram's _count.
        count += m_storeTimes[i].load(relaxed);
        // The slot after the last bound has no bound and is labelled "+Inf".
        const std::string bound = i < storeBuckets.size() ? number(storeBuckets[i]) : "+Inf";
        sample(out, "tarnvale_store_seconds_bucket", "le=\"" + bound + "\"",
               static_cast<double>(count));
    }
    sample(out, "tarnvale_store_seconds_sum", "",
           static_cast<double>(m_storeNanoseconds.load(relaxed)) / 1e9);
    sample(out, "tarnvale_store_seconds_count", "", static_cast<double>(count));

    family(out, "tarnvale_store_failures_total", "counter",
           "Writes the database did not take (an error, or not in time), by what was written: "
           "a form, or the heartbeat written while no form is.");
    sample(out, "tarnvale_store_failures_total", "write=\"form\"",
           static_cast<double>(m_storeFailures[0].load(relaxed)));
    sample(out, "tarnvale_store_failures_total", "write=\"heartbeat\"",
           static_cast<double>(m_storeFailures[1].load(relaxed)));

    family(out, "tarnvale_open_connections", "gauge", "Connections open now.");
    sample(out, "tarnvale_open_connections", "", static_cast<double>(m_connections.load(relaxed)));

    family(out, "tarnvale_rate_table_entries", "gauge",
           "Clients and networks a limit on forms keeps a count for now.");
    for (const auto &[name, entries] : rateTables)
        sample(out, "tarnvale_rate_table_entries", "limit=\"" + name + "\"",
               static_cast<double>(entries));

    family(out, "tarnvale_log_lines_dropped_total", "counter",
           "Lines dropped because the log could not take them fast enough, by log.");
    // Each pointer is loaded once, so both samples of a log read the same writer; a log not yet
    // given shows 0.
    const LogWriter *access = m_accessLog.load();
    const LogWriter *messages = m_messageLog.load();
    sample(out, "tarnvale_log_lines_dropped_total", "log=\"access\"",
           static_cast<double>(access ? access->droppedLines() : 0));
    sample(out, "tarnvale_log_lines_dropped_total", "log=\"messages\"",
           static_cast<double>(messages ? messages->droppedMessages() : 0));

    family(out, "tarnvale_log_lines_lost_total", "counter",
           "Access log lines the file did not take (a full disk, a file size limit), left out "
           "whole.");
    sample(out, "tarnvale_log_lines_lost_total", "log=\"access\"",
           static_cast<double>(access ? access->lostLines() : 0));

    family(out, "tarnvale_build_info", "gauge", "The service's version, as a label; always 1.");
    sample(out, "tarnvale_build_info", "version=\"" + std::string(protocol::version) + "\"", 1);
    // The process figures come last, after every family of the service's own.
    processFigures(out, m_started);
    return out;
}

} // namespace tarnvale::server
