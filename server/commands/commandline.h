#pragma once

#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The service's command line: a table of commands and options, one parser and one help text
// made from it. A new option is a new row in the table (server/main.cpp), with the commands
// that take it and the check of its value.
namespace tarnvale::server {

// A command line after the command word: its operands and --name value options (flags hold
// ""). Every value in it has passed its option's check.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::string get(const std::string &name, const std::string &fallback = {}) const;
};

// A command line that cannot be taken as written (unknown command or option, a missing or
// bad value): the program says why on one line and exits with 2, doing nothing.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Why a value cannot be taken ("takes a number above 0"), or nothing when it can.
using ValueCheck = std::optional<std::string> (*)(std::string_view value);

struct CommandSpec {
    std::string_view name;
    std::string_view operand; // its one operand in the help ("ID"; "[FILE]": optional), or empty
    ValueCheck check;         // of the operand; nullptr: any
    std::string_view help;
    // Runs it once the line is taken; returns the exit code. Throws UsageError for a value
    // found wrong only then, anything else for a failure (exit 1).
    int (*run)(const std::string &command, const Arguments &args);
};

struct OptionSpec {
    std::string_view name;  // without "--"
    std::string_view value; // the value's name in the help ("N"), or empty for a flag
    ValueCheck check;       // of the value; nullptr: any
    std::vector<std::string_view> commands; // the commands that take it
    std::string_view help;
    std::string_view excludes = {}; // an option that may not be given with it
};

struct CommandLine {
    enum class Ask { run, help, version };
    Ask ask = Ask::run;
    std::string command;
    Arguments args;
};

// argv as the program got it. "-h"/"--help" anywhere asks for the help and "--version" for
// the version, whatever else is written. The command is the first word when it does not start
// with "-", else `fallback`. Options take "--name value" or "--name=value"; each may be given
// once; "--" ends the options. Throws UsageError.
CommandLine parseCommandLine(int argc, const char *const *argv,
                             std::span<const CommandSpec> commands,
                             std::span<const OptionSpec> options, std::string_view fallback);

// The database named by --database (or its older spelling --db), by default the SQLite file
// in the catalogue folder (the caller's default).
std::string databaseOption(const Arguments &args, const std::string &defaultDatabase);

// The help text: the commands, then each option with the commands that take it.
std::string usageText(std::string_view program, std::span<const CommandSpec> commands,
                      std::span<const OptionSpec> options, std::string_view fallback);

// Value checks for the table.
std::optional<std::string> positiveNumber(std::string_view value); // 1 to 999999999
std::optional<std::string> threadCount(std::string_view value);    // 1 to 1024
std::optional<std::string> recordNumber(std::string_view value);   // a submission's number
std::optional<std::string> notEmpty(std::string_view value);
// A person's name as a decision records it and the home page shows it: 1 to 64 bytes of
// UTF-8 that show as they are (no control characters, no bidi controls or separators).
std::optional<std::string> personName(std::string_view value);
std::optional<std::string> listenAddress(std::string_view value);

// HOST:PORT as --listen takes it: a name or IPv4 address, an IPv6 address in brackets, or
// nothing (every address); a port from 0 (any free one) to 65535.
struct ListenAddress {
    std::string host; // without brackets; empty: every address
    int port = 0;
};
std::optional<ListenAddress> splitListenAddress(std::string_view value);
// HOST:PORT as --listen takes it back: an IPv6 address in brackets ("[::1]:8642"), every
// address as ":8642".
std::string listenAddressText(const std::string &host, int port);

} // namespace tarnvale::server
