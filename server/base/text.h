#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers of the service alone; what the client shares (UTF-8, lower case of upload
// addresses, forms, list fields) is in the protocol library (protocol/).
namespace tarnvale::server {

std::string join(const std::vector<std::string> &pieces, char separator);

// Letter case of ASCII only: header values, file extensions, addresses, the ticks of a submission.
std::string asciiLower(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Without leading and trailing spaces and tabs.
std::string trim(std::string_view text);

// The characters never applied in a name shown or listed are protocol::isNeverApplied's
// (protocol/text.h): controls, bidi controls, line and paragraph separators.

// For terminal output and log lines: control bytes and backslash shown as escapes (\n, \xNN),
// the bidi controls and separators as \u202E, the rest unchanged.
std::string printable(std::string_view text);
std::string htmlEscape(std::string_view text);
// Well-formed UTF-8 whatever the bytes: each byte that does not start a well-formed sequence
// (and NUL) becomes U+FFFD.
std::string validUtf8(std::string_view text);
// For a page: validUtf8, the characters never applied (but tab and line break) as U+FFFD,
// then htmlEscape.
std::string htmlText(std::string_view text);
// A JSON string, quotes included, for any bytes: '"', '\\' and the characters never applied
// escaped as \uXXXX or their short forms;
// a byte that does not start a well-formed UTF-8 sequence becomes \uFFFD; NUL is \u0000.
std::string jsonString(std::string_view text);

// Drops the line breaks (LF or CR) at the end of a text: what an editor leaves after the last
// entry of a list file, which the client would read as part of that entry.
void dropTrailingLineBreaks(std::string &text);

// Current UTC time as 2024-05-01T12:00:00.123Z.
std::string utcNow();

} // namespace tarnvale::server
