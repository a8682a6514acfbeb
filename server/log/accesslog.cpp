#include "log/accesslog.h"

#include "base/fd.h"
#include "base/text.h"
#include "log/messages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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
    constexpr mode_t logMode = 0640;
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | (nonBlocking ? O_NONBLOCK : 0);
    // A log made here is readable by the group (the operators who read it) whatever the umask
    // (the unit's is 077); one that was there keeps the mode it has, so that an operator's
    // choice or a rotation's survives.
    Fd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, logMode));
    if (fd && ::fchmod(fd.get(), logMode) != 0)
        throw std::runtime_error("cannot set the mode of the access log " + printable(path) + ": " +
                                 std::strerror(errno));
    if (!fd && errno == EEXIST)
        fd.reset(::open(path.c_str(), flags | O_CREAT, logMode));
    if (!fd)
        throw std::runtime_error("cannot open the access log " + printable(path) + ": " +
                                 std::strerror(errno));
    return fd;
}

} // namespace

// The lines one thread has gathered and not yet handed on.
struct ThreadLines {
    std::mutex mutex; // taken by its thread for every line, and by the writing thread to empty it
    std::string lines;
};

namespace {

// Each writer is told apart by a number never used again, so that a thread never takes a
// buffer of an earlier writer that happened to live at the same address.
std::atomic<std::uint64_t> writerCount{0};

struct ThreadEntry {
    std::uint64_t writer;
    std::shared_ptr<ThreadLines> lines;
};
// The calling thread's buffers, one per writer it wrote to.
thread_local std::vector<ThreadEntry> threadBuffers;

std::uint64_t lineCount(std::string_view text)
{
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

// Shared with the writing thread, which may outlive the writer when its file descriptor blocks
// for good (a reader of standard error that never reads again).
struct LogWriter::Shared {
    const std::uint64_t id = ++writerCount;
    Fd file;                // the log file, when there is one
    int fd = STDERR_FILENO; // where the lines go: the file or standard error
    std::string path;       // empty: standard error
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<std::shared_ptr<ThreadLines>> buffers; // every thread's, under the mutex
    std::string pending;                               // whole lines handed on, under the mutex
    std::uint64_t droppedLines = 0; // since the last report of them, under the mutex
    std::uint64_t droppedMessages = 0;
    std::atomic<std::uint64_t> linesDroppedInAll{0};
    std::atomic<std::uint64_t> messagesDroppedInAll{0};
    std::atomic<std::uint64_t> linesLostInAll{0};
    bool losing = false; // on the writing thread: the file refuses lines, and that was said
    bool reopenAsked = false;
    bool stopping = false;
    bool done = false;

    ThreadLines &linesOfThisThread()
    {
        for (const ThreadEntry &e : threadBuffers) {
            if (e.writer == id)
                return *e.lines;
        }
        // Buffers of writers that have ended are let go here, once per new writer a thread
        // writes to.
        std::erase_if(threadBuffers, [](const ThreadEntry &e) { return e.lines.use_count() == 1; });
        auto lines = std::make_shared<ThreadLines>();
        {
            std::lock_guard lock(mutex);
            buffers.push_back(lines);
        }
        threadBuffers.push_back({id, lines});
        return *lines;
    }

    // Lines gathered by one thread: kept in its buffer until it is full, then handed on.
    void gather(std::string_view line)
    {
        ThreadLines &own = linesOfThisThread();
        std::string full;
        {
            std::lock_guard lock(own.mutex);
            own.lines.append(line);
            if (own.lines.size() < bufferBytes)
                return;
            full.swap(own.lines);
        }
        handOn(full, droppedLines, linesDroppedInAll);
    }

    void handOn(std::string_view text, std::uint64_t &dropped, std::atomic<std::uint64_t> &inAll)
    {
        std::lock_guard lock(mutex);
        if (pending.size() + text.size() > pendingLimit) {
            const std::uint64_t lines = lineCount(text);
            dropped += lines;
            inAll.fetch_add(lines, std::memory_order_relaxed);
            return;
        }
        const bool wasEmpty = pending.empty();
        pending.append(text);
        if (wasEmpty)
            wake.notify_one();
    }

    // Under the mutex: every thread's lines so far, after those handed on before them.
    void collect(std::string &into)
    {
        for (const std::shared_ptr<ThreadLines> &lines : buffers) {
            std::lock_guard lock(lines->mutex);
            if (lines->lines.empty())
                continue;
            if (pending.size() + lines->lines.size() > pendingLimit) {
                const std::uint64_t n = lineCount(lines->lines);
                droppedLines += n;
                linesDroppedInAll.fetch_add(n, std::memory_order_relaxed);
            } else {
                into.append(lines->lines);
            }
            lines->lines.clear();
        }
    }

    void run()
    {
        std::string writing;
        std::string gathered;
        auto nextCollect = std::chrono::steady_clock::now() + flushInterval;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait_until(lock, nextCollect, [this] {
                return !pending.empty() || droppedLines || droppedMessages || reopenAsked ||
                       stopping;
            });
            const auto now = std::chrono::steady_clock::now();
            const bool ending = stopping;
            if (now >= nextCollect || reopenAsked || ending) {
                collect(gathered);
                nextCollect = now + flushInterval;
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
            writing += gathered;
            pending.clear();
            gathered.clear();
            const bool reopening = std::exchange(reopenAsked, false);
            lock.unlock();
            // The lines gathered meanwhile go out together in one write; no lock is held
            // while it waits.
            if (!writing.empty())
                writeWhole(writing);
            writing.clear();
            if (reopening)
                reopenFile();
            lock.lock();
            if (ending && pending.empty() && !droppedLines && !droppedMessages)
                break;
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

    // Writes whole lines. When the file takes only part of them, the line it cut is taken back
    // (a file can be cut short again; a pipe or terminal cannot, and gets the line's end so
    // that the next line starts on its own); the lines not written are counted, and said once
    // until the file takes lines again.
    void writeWhole(std::string_view text)
    {
        std::size_t written = 0;
        int error = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        if (written == text.size()) {
            losing = false;
            return;
        }
        const std::size_t lastEnd = text.substr(0, written).rfind('\n');
        const std::size_t whole = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
        if (written > whole) {
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            const auto cut = static_cast<off_t>(written - whole);
            if (end < cut || ::ftruncate(fd, end - cut) != 0)
                (void)!::write(fd, "\n", 1);
        }
        const std::uint64_t lost = lineCount(text.substr(whole));
        linesLostInAll.fetch_add(lost, std::memory_order_relaxed);
        if (std::exchange(losing, true))
            return;
        const std::string where = path.empty() ? "on standard error" : printable(path);
        logMessage(Level::error, "the log " + where + " took no more lines (" +
                                     std::strerror(error) +
                                     "): lines are left out whole, and counted, until it takes "
                                     "them again");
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
    m->gather(line);
}

void LogWriter::message(Level level, std::string_view text)
{
    m->handOn(messageLine(level, text), m->droppedMessages, m->messagesDroppedInAll);
}

std::uint64_t LogWriter::droppedLines() const
{
    return m->linesDroppedInAll.load(std::memory_order_relaxed);
}

std::uint64_t LogWriter::droppedMessages() const
{
    return m->messagesDroppedInAll.load(std::memory_order_relaxed);
}

std::uint64_t LogWriter::lostLines() const
{
    return m->linesLostInAll.load(std::memory_order_relaxed);
}

void LogWriter::reopen()
{
    std::lock_guard lock(m->mutex);
    m->reopenAsked = true;
    m->wake.notify_one();
}

} // namespace tarnvale::server
