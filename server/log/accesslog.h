#pragma once

#include "log/messages.h"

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
// written to standard error or to a file by a thread of its own (LogWriter), so that a slow
// reader of the log never holds up a request, and gathered per event thread, so that a request
// wakes no other thread to log its line.
namespace tarnvale::server {

// What is known of one request when it ends. Empty texts are shown as "-".
struct AccessRecord {
    std::string client;
    // When the engine handed it over (its request line read), or for a connection cut off
    // before that, when it was accepted.
    std::chrono::system_clock::time_point received;
    bool requestLine = true; // false: the connection sent bytes but no request line was read
    std::string method;      // empty when the engine refused the request before its head ended
    std::string target;
    std::string version;
    int status = 0;                     // 0: no reply was sent
    std::optional<std::uint64_t> bytes; // body bytes of the reply; none: not known
    std::optional<std::string> referer;
    std::optional<std::string> userAgent;
    double seconds = 0; // from `received` to the end of the reply
};

// Every text from outside escaped: a quote as \", a backslash as \\, control bytes and bytes
// outside well-formed UTF-8 as \xNN (\n, \r and \t by name); at most `limit` bytes of the text
// are shown, then "...".
std::string logEscape(std::string_view text, std::size_t limit = 4096);

// The line, with its line break.
std::string formatAccessLine(const AccessRecord &record);

// The lines of the service's logs, written by a thread of its own so that a slow or stuck
// reader of the log (a journal that stopped reading, a slow disk, a FIFO) never holds up a
// request: access log lines, and the service's own messages when the log is standard error.
//
// Each thread that writes access log lines gathers them in a buffer of its own, handed to the
// writing thread when `bufferBytes` are in it; the writing thread takes every buffer at least
// once a second, before it opens the file again, and when the writer ends. A line is written
// whole or not at all: when the file takes only part of the lines (a full disk, a file size
// limit), the cut line is taken back and counted as lost with the ones after it.
class LogWriter {
public:
    // Lines to standard error.
    LogWriter();
    // Lines appended to the file (created 0640 when missing); throws std::runtime_error when
    // it cannot be opened.
    explicit LogWriter(const std::string &path);
    // Writes what is waiting, for at most two seconds.
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // Queue a line without waiting: while more than `pendingLimit` bytes wait, lines are
    // dropped, and their number is written as soon as the log takes lines again. write()
    // takes an access log line, message() one of the service's messages (messageLine()), which
    // is handed on at once.
    void write(std::string_view line);
    void message(Level level, std::string_view text);
    // Asks for the file to be opened again under its name (after a log rotation moved it); the
    // writing thread first writes every line gathered so far to the file it has, then opens
    // the new one without waiting for a FIFO that has no reader, and keeps the old file, saying
    // why, when it cannot. Nothing is opened for standard error.
    void reopen();
    // Lines and messages dropped since the writer began because it could not keep up.
    std::uint64_t droppedLines() const;
    std::uint64_t droppedMessages() const;
    // Lines the file did not take (a full disk, a file size limit) since the writer began.
    std::uint64_t lostLines() const;

    static constexpr std::size_t pendingLimit = 4 << 20;
    static constexpr std::size_t bufferBytes = 64 << 10;
    static constexpr std::chrono::seconds flushInterval{1};

private:
    struct Shared;
    std::shared_ptr<Shared> m;
    std::thread writer;
};

} // namespace tarnvale::server
