#pragma once

#include "commands/commandline.h"

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The options file of the packaged units, /etc/default/tarnvale-server, checked as the units
// will take it: read as systemd reads an EnvironmentFile=, each options variable split into
// words as an unbraced $VARIABLE in ExecStart= is, and the words taken by the command line's
// own parser, so that a file that passes here is one the service starts with.
namespace tarnvale::server {

// A file or a line that cannot be taken, with its reason ("line 4: ...").
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Assignment {
    int line = 0;
    std::string name;
    std::string value;
};

// NAME=VALUE lines, blank lines and comments (# or ; first). A value is bare (no blank, quote,
// backslash or $) or wholly in '...' (taken as it is) or "..." (\" \\ \$ \` escaped), on one
// line. Stricter than systemd, which takes more and skips what it cannot read: what this
// refuses is read differently by systemd and a shell, or dropped by one of them. Throws
// ConfigError.
std::vector<Assignment> parseEnvironmentFile(std::string_view text);

// Checks the text of an options file against the service's commands and options; throws
// ConfigError naming the line, the variable and the reason. Returns a one-line summary.
std::string checkOptionsFile(std::string_view text, std::span<const CommandSpec> commands,
                             std::span<const OptionSpec> options);

// The file at `path`, read (at most 64 KiB) and checked. Throws ConfigError, and
// std::runtime_error when it cannot be read.
std::string checkOptionsFileAt(const std::string &path, std::span<const CommandSpec> commands,
                               std::span<const OptionSpec> options);

} // namespace tarnvale::server
