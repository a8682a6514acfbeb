/*
 * Routes the service's own messages either to a LogWriter installed with setMessageLog or straight
 * to standard error. Each message becomes one line, shaped by whether standard error is the
 * systemd journal's stream. The installed writer is kept in a file-wide pointer guarded by one
 * mutex, which both logMessage and setMessageLog take.
 */
#include "log/messages.h"

#include "base/text.h"
#include "log/accesslog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::server {

namespace {

std::mutex sinkMutex;
LogWriter *sink = nullptr;

const char *levelName(Level level)
{
    switch (level) {
    case Level::error:
        return "error";
    case Level::warning:
        return "warning";
    case Level::notice:
        break;
    }
    return "notice";
}

} // namespace

bool standardErrorIsJournal()
{
    // Worked out on the first call only; C++ initialises a function-local static once, even when
    // threads race to it.
    static const bool journal = [] {
        const char *stream = std::getenv("JOURNAL_STREAM");
        struct stat st {};
        if (!stream || ::fstat(STDERR_FILENO, &st) != 0)
            return false;
        // The variable holds "device:inode" in decimal, so standard error's own fstat figures are
        // joined the same way and compared as text.
        const std::string expected = std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                                     ":" +
                                     std::to_string(static_cast<unsigned long long>(st.st_ino));
        return expected == stream;
    }();
    return journal;
}

std::string messageLine(Level level, std::string_view text)
{
    std::string line;
    if (standardErrorIsJournal()) {
        line += '<';
        line += std::to_string(static_cast<int>(level));
        line += ">tarnvale-server: ";
    } else {
        line += utcNow();
        line += " tarnvale-server: ";
        line += levelName(level);
        line += ": ";
    }
    line += text;
    line += '\n';
    return line;
}

void setMessageLog(LogWriter *log)
{
    std::lock_guard lock(sinkMutex);
    sink = log;
}

void logMessage(Level level, std::string_view text)
{
    // The lock is held through the hand-over so setMessageLog cannot swap the writer mid-call; on
    // the direct path it also keeps lines from different threads from interleaving.
    std::lock_guard lock(sinkMutex);
    if (sink) {
        sink->message(level, text);
        return;
    }
    const std::string line = messageLine(level, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace tarnvale::server
