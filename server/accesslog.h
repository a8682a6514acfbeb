#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// The access log: one line per request in the combined log format with the duration added,
//   client - - [12/Dec/2026:22:50:25 +0000] "GET /tarnvale/maps.txt HTTP/1.0" 200 1234 "referer"
//   "user agent" 0.000412
// written to standard error or to a file by a thread of its own, so that a slow reader of the
// log never holds up a request.
namespace tarnvale::server {

// What is known of one request when it ends. Empty texts are shown as "-".
struct AccessRecord {
    std::string client;
    std::chrono::system_clock::time_point received; // when its request line arrived
    bool requestLine = true; // false: the connection sent bytes but no request line was read
    std::string method;      // empty when the engine refused the request before its head ended
    std::string target;
    std::string version;
    int status = 0;                     // 0: no reply was sent
    std::optional<std::uint64_t> bytes; // body bytes of the reply; none: not known
    std::optional<std::string> referer;
    std::optional<std::string> userAgent;
    double seconds = 0; // from the request line to the end of the reply
};

// Every text from outside escaped: a quote as \", a backslash as \\, control bytes and bytes
// outside well-formed UTF-8 as \xNN (\n, \r and \t by name); at most `limit` bytes of the text
// are shown, then "...".
std::string logEscape(std::string_view text, std::size_t limit = 4096);

// The line, with its line break.
std::string formatAccessLine(const AccessRecord &record);

class AccessLog {
public:
    // Lines to standard error.
    AccessLog();
    // Lines appended to the file (created 0640 when missing); throws std::runtime_error when
    // it cannot be opened.
    explicit AccessLog(const std::string &path);
    // Writes what is waiting, for at most two seconds.
    ~AccessLog();
    AccessLog(const AccessLog &) = delete;
    AccessLog &operator=(const AccessLog &) = delete;

    // Queues a line without waiting: while more than `pendingLimit` bytes wait (the reader of
    // standard error is stuck, the disk is slow) lines are dropped, and their number is written
    // as soon as the log takes lines again.
    void write(std::string_view line);
    // Opens the file again under its name (after a log rotation moved it); nothing for
    // standard error. Throws std::runtime_error, keeping the old file, when it cannot.
    void reopen();

    static constexpr std::size_t pendingLimit = 4 << 20;

private:
    struct Shared;
    std::shared_ptr<Shared> m;
    std::string path;
    std::thread writer;
};

} // namespace tarnvale::server
