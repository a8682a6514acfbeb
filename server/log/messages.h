#pragma once

#include <string>
#include <string_view>

// The service's own messages ("storing a form failed: ..."), one line each, with a level.
// While the service runs they go through its log writer, so that a reader of standard error
// that is stuck never holds a thread (they are dropped and counted instead).
namespace tarnvale::server {

class LogWriter;

// How much a message matters, numbered as syslog ranks it.
enum class Level { error = 3, warning = 4, notice = 5 };

// Whether standard error is the journal's stream (systemd sets $JOURNAL_STREAM to its device
// and inode), read once.
bool standardErrorIsJournal();
// The line a message is written as, with its line break. To the journal:
// "<3>tarnvale-server: TEXT", the journal keeping the level and adding its own time;
// elsewhere "2026-12-13T08:16:43.186Z tarnvale-server: error: TEXT". The text is the caller's
// to escape.
std::string messageLine(Level level, std::string_view text);

// Where messages go from now on; nullptr: directly to standard error. The writer must stay
// until it is replaced.
void setMessageLog(LogWriter *log);
void logMessage(Level level, std::string_view text);

} // namespace tarnvale::server
