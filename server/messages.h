#pragma once

#include <string_view>

// The service's own messages ("tarnvale-server: storing a form failed: ..."), one line each.
// While the service runs they go through its log writer, so that a reader of standard error
// that is stuck never holds a thread (they are dropped and counted instead); the moderation
// commands write them directly.
namespace tarnvale::server {

class LogWriter;

// Where messages go from now on; nullptr: directly to standard error. The writer must stay
// until it is replaced.
void setMessageLog(LogWriter *log);
// Writes "tarnvale-server: TEXT" and a line break. The text is the caller's to escape.
void logMessage(std::string_view text);

} // namespace tarnvale::server
