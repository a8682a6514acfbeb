#include "log/accesslog.h"

#include "base/fd.h"
#include "base/text.h"
#include "log/messages.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tarnvale::server {

std::string logEscape(std::string_view text, std::size_t limit)
{
    const bool cut = text.size() > limit;
    // printable() escapes everything but the quote, and never writes one itself.
    std::string out = printable(text.substr(0, limit));
    std::string quoted;
    quoted.reserve(out.size() + 8);
    for (const char c : out) {
        if (c == '"')
            quoted += "\\\"";
        else
            quoted += c;
    }
    if (cut)
        quoted += "...";
    return quoted;
}

namespace {

std::string orDash(const std::string &text)
{
    return text.empty() ? "-" : text;
}

std::string quotedOrDash(const std::optional<std::string> &text)
{
    return text ? "\"" + logEscape(*text) + "\"" : "\"-\"";
}

} // namespace

std::string formatAccessLine(const AccessRecord &r)
{
    // The month by name in English whatever the locale, as log readers expect.
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t secs = std::chrono::system_clock::to_time_t(r.received);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char time[40];
    std::snprintf(time, sizeof time, "[%02d/%s/%04d:%02d:%02d:%02d +0000]", tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);

    std::string line = orDash(logEscape(r.client, 256));
    line += " - - ";
    line += time;
    line += " \"";
    if (r.requestLine) {
        line += orDash(logEscape(r.method, 64));
        line += ' ';
        line += orDash(logEscape(r.target));
        line += ' ';
        line += orDash(logEscape(r.version, 64));
    } else {
        line += '-';
    }
    line += "\" ";
    line += r.status > 0 ? std::to_string(r.status) : "-";
    line += ' ';
    line += r.bytes ? std::to_string(*r.bytes) : "-";
    line += ' ';
    line += quotedOrDash(r.referer);
    line += ' ';
    line += quotedOrDash(r.userAgent);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " %.6f\n", r.seconds < 0 ? 0.0 : r.seconds);
    line += seconds;
    return line;
}

namespace {

Fd openLogFile(const std::string &path, bool nonBlocking)
{
    Fd fd(::open(path.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY |
                     (nonBlocking ? O_NONBLOCK : 0),
                 0640));
    if (!fd)
        throw std::runtime_error("cannot open the access log " + printable(path) + ": " +
                                 std::strerror(errno));
    return fd;
}

} // namespace

// Shared with the writing thread, which may outlive the writer when its file descriptor blocks
// for good (a reader of standard error that never reads again).
struct LogWriter::Shared {
    Fd file;                // the log file, when there is one
    int fd = STDERR_FILENO; // where the lines go: the file or standard error
    std::string path;       // empty: standard error
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::string pending;            // whole lines, under the mutex
    std::uint64_t droppedLines = 0; // since the last report of them, under the mutex
    std::uint64_t droppedMessages = 0;
    std::atomic<std::uint64_t> linesDroppedInAll{0};
    std::atomic<std::uint64_t> messagesDroppedInAll{0};
    bool reopenAsked = false;
    bool stopping = false;
    bool done = false;

    void queue(std::string_view line, std::uint64_t &dropped, std::atomic<std::uint64_t> &inAll)
    {
        std::lock_guard lock(mutex);
        if (pending.size() + line.size() > pendingLimit) {
            ++dropped;
            inAll.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const bool wasEmpty = pending.empty();
        pending.append(line);
        if (wasEmpty)
            wake.notify_one();
    }

    void run()
    {
        std::string writing;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] {
                return !pending.empty() || droppedLines || droppedMessages || reopenAsked ||
                       stopping;
            });
            if (pending.empty() && !droppedLines && !droppedMessages && !reopenAsked && stopping)
                break;
            if (reopenAsked) {
                reopenAsked = false;
                lock.unlock();
                reopenFile();
                lock.lock();
                continue;
            }
            if (droppedLines)
                writing += messageLine(Level::warning,
                                       std::to_string(droppedLines) +
                                           " access log lines dropped: the log could not take "
                                           "them fast enough");
            if (droppedMessages)
                writing += messageLine(Level::warning,
                                       std::to_string(droppedMessages) +
                                           " messages dropped: the log could not take them fast "
                                           "enough");
            droppedLines = droppedMessages = 0;
            writing += pending;
            pending.clear();
            lock.unlock();
            // The lines gathered meanwhile go out together in one write; no lock is held
            // while it waits.
            writeAll(writing);
            writing.clear();
            lock.lock();
        }
        done = true;
        idle.notify_all();
    }

    // On the writing thread, so that neither the thread taking signals nor a request waits
    // for it. Opened without waiting: a FIFO that nobody reads fails (ENXIO) instead of
    // holding the thread; a file is then written in the ordinary blocking way.
    void reopenFile()
    {
        if (path.empty())
            return;
        try {
            Fd opened = openLogFile(path, true);
            ::fcntl(opened.get(), F_SETFL, ::fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
            fd = opened.get();
            file = std::move(opened);
        } catch (const std::exception &e) {
            logMessage(Level::error,
                       std::string(e.what()) + "; the log goes on in the file opened before");
        }
    }

    void writeAll(std::string_view text) const
    {
        while (!text.empty()) {
            const ssize_t n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return; // a full disk or a closed reader: these lines are lost, the service goes on
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

LogWriter::LogWriter() : m(std::make_shared<Shared>())
{
    writer = std::thread([shared = m] { shared->run(); });
}

LogWriter::LogWriter(const std::string &path) : m(std::make_shared<Shared>())
{
    m->file = openLogFile(path, false);
    m->fd = m->file.get();
    m->path = path;
    writer = std::thread([shared = m] { shared->run(); });
}

LogWriter::~LogWriter()
{
    std::unique_lock lock(m->mutex);
    m->stopping = true;
    m->wake.notify_one();
    // The thread holds its own reference: if its write never returns, it is left behind and
    // the process exits without it.
    const bool done = m->idle.wait_for(lock, std::chrono::seconds(2), [this] { return m->done; });
    lock.unlock();
    if (done)
        writer.join();
    else
        writer.detach();
}

void LogWriter::write(std::string_view line)
{
    m->queue(line, m->droppedLines, m->linesDroppedInAll);
}

void LogWriter::message(Level level, std::string_view text)
{
    m->queue(messageLine(level, text), m->droppedMessages, m->messagesDroppedInAll);
}

std::uint64_t LogWriter::droppedLines() const
{
    return m->linesDroppedInAll.load(std::memory_order_relaxed);
}

std::uint64_t LogWriter::droppedMessages() const
{
    return m->messagesDroppedInAll.load(std::memory_order_relaxed);
}

void LogWriter::reopen()
{
    std::lock_guard lock(m->mutex);
    m->reopenAsked = true;
    m->wake.notify_one();
}

} // namespace tarnvale::server
