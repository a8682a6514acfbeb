// The command-line parser on any argv: it takes the line or refuses it with a UsageError, and
// what it takes holds only options of the command, each once, with values their checks pass.
#include "check.h"
#include "commands/commandline.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace tarnvale::server;

namespace {

// The action every command table entry points to; it does nothing and returns 0, since only
// parsing is under test.
int none(const std::string &, const Arguments &)
{
    return 0;
}

// Only approve and ban take one operand, each with its own check; serve takes none.
const CommandSpec commands[] = {
    {"serve", "", nullptr, "", none},
    {"approve", "ID", recordNumber, "", none},
    {"ban", "ADDRESS", notEmpty, "", none},
};
// Each option names the commands that accept it; an empty value name marks a flag, and off names
// listen as the option it excludes.
const OptionSpec options[] = {
    {"catalogue", "DIR", notEmpty, {"serve", "approve", "ban"}, ""},
    {"listen", "HOST:PORT", listenAddress, {"serve"}, ""},
    {"threads", "N", threadCount, {"serve"}, ""},
    {"timeout", "N", positiveNumber, {"serve"}, ""},
    {"all", "", nullptr, {"approve"}, ""},
    {"off", "", nullptr, {"serve"}, "", "listen"},
};

// A linear search by name that gives nullptr for a name outside the table, so an option the parser
// invented fails the check below.
const OptionSpec *find(const std::string &name)
{
    for (const OptionSpec &o : options) {
        if (o.name == name)
            return &o;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Arguments separated by NUL bytes, as the kernel hands them over; at most 16.
    std::vector<std::string> args{"tarnvale-server"};
    std::string current;
    // Stops once 16 arguments follow the program name, so args never exceeds 17 entries.
    for (std::size_t i = 0; i < size && args.size() < 17; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // A piece not ended by NUL is still an argument: empty input gives {program, ""}, while "a\0"
    // gives {program, "a"} with no trailing empty one.
    if (args.size() < 17 && (size == 0 || data[size - 1] != 0))
        args.push_back(current);
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());

    CommandLine line;
    try {
        line = parseCommandLine(static_cast<int>(argv.size()), argv.data(), commands, options,
                                "serve");
    } catch (const UsageError &e) {
        const std::string why = e.what();
        FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);
        return 0;
    }
    // Only a line asking to run is checked further; any other ask ends the case at once.
    if (line.ask != CommandLine::Ask::run)
        return 0;
    const CommandSpec *command = nullptr;
    for (const CommandSpec &c : commands) {
        if (c.name == line.command)
            command = &c;
    }
    FUZZ_CHECK(command);
    FUZZ_CHECK(line.args.positional.size() == (command->operand.empty() ? 0u : 1u));
    if (!command->operand.empty() && command->check)
        FUZZ_CHECK(!command->check(line.args.positional.front()));
    for (const auto &[name, value] : line.args.options) {
        const OptionSpec *option = find(name);
        FUZZ_CHECK(option);
        bool taken = false;
        for (const auto c : option->commands)
            taken = taken || c == line.command;
        FUZZ_CHECK(taken);
        if (option->value.empty()) // a flag holds no value
            FUZZ_CHECK(value.empty());
        if (option->check)
            FUZZ_CHECK(!option->check(value));
        // For example, off must never be taken together with listen.
        if (!option->excludes.empty())
            FUZZ_CHECK(!line.args.has(std::string(option->excludes)));
    }
    if (line.args.has("listen")) {
        const auto where = splitListenAddress(line.args.get("listen"));
        FUZZ_CHECK(where && where->port >= 0 && where->port <= 65535);
    }
    return 0;
}
