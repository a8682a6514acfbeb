/*
 * Sends service messages to one writer that the whole process shares, guarded by a mutex. When no
 * writer is set, each message goes straight to standard error with a prefix and is flushed at
 * once.
 */
#include "messages.h"

#include "accesslog.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tarnvale::server {

namespace {

std::mutex sinkMutex;
LogWriter *sink = nullptr;

} // namespace

void setMessageLog(LogWriter *log)
{
    std::lock_guard lock(sinkMutex);
    sink = log;
}

void logMessage(std::string_view text)
{
    std::lock_guard lock(sinkMutex);
    if (sink) {
        sink->message(text);
        return;
    }
    const std::string line = "tarnvale-server: " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace tarnvale::server
