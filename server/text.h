#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers of the service alone; what the client shares (UTF-8, lower case of upload
// addresses, forms, list fields) is in the protocol library (src/service/).
namespace tarnvale::server {

std::string join(const std::vector<std::string> &pieces, char separator);

// Letter case of ASCII only: header values, file extensions, addresses, the ticks of a submission.
std::string asciiLower(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Without leading and trailing spaces and tabs.
std::string trim(std::string_view text);

// For terminal output and log lines: control bytes and backslash shown as escapes, the rest
// unchanged.
std::string printable(std::string_view text);
std::string htmlEscape(std::string_view text);

// Current UTC time as 2024-05-01T12:00:00.123Z.
std::string utcNow();

} // namespace tarnvale::server
