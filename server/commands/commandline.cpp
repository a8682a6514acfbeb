/*
 * Parses argv against the command and option tables the caller gives, and builds the help text
 * from the same tables, so the two stay in step. parseCommandLine works in passes. It first scans
 * for help or version, then takes the command word, then checks each option against the table. It
 * then applies the exclusions between options, and finally the operand count and check. Every
 * refusal is a UsageError that quotes the user's text through printable. The functions at the end
 * are the ValueChecks the tables name, together with the two-way HOST:PORT conversion used by
 * --listen.
 */
#include "commands/commandline.h"

#include "base/text.h"

#include <algorithm>

namespace tarnvale::server {

// An absent option gives the fallback; a flag that was given gives "".
std::string Arguments::get(const std::string &name, const std::string &fallback) const
{
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
}

namespace {

bool allDigits(std::string_view text)
{
    // The empty string is not all digits, so every check built on this refuses "".
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// What the user wrote, quoted for the one-line message: argv is outside input too.
std::string quoted(std::string_view text)
{
    return "\"" + printable(text) + "\"";
}

const CommandSpec *findCommand(std::span<const CommandSpec> commands, std::string_view name)
{
    for (const CommandSpec &c : commands) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

const OptionSpec *findOption(std::span<const OptionSpec> options, std::string_view name)
{
    for (const OptionSpec &o : options) {
        if (o.name == name)
            return &o;
    }
    return nullptr;
}

bool takes(const OptionSpec &option, std::string_view command)
{
    return std::find(option.commands.begin(), option.commands.end(), command) !=
           option.commands.end();
}

} // namespace

CommandLine parseCommandLine(int argc, const char *const *argv,
                             std::span<const CommandSpec> commands,
                             std::span<const OptionSpec> options, std::string_view fallback)
{
    CommandLine line;
    // Asking for help or the version wins over everything else written, mistakes included.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--")
            break;
        if (a == "-h" || a == "--help") {
            line.ask = CommandLine::Ask::help;
            return line;
        }
        if (a == "--version")
            line.ask = CommandLine::Ask::version;
    }
    if (line.ask != CommandLine::Ask::run)
        return line;

    int i = 1;
    line.command = fallback;
    // The command is taken only when argv[1] does not start with "-", so "tarnvale-server
    // --threads 8" runs the fallback. An empty argv[1] counts as a command word, and is then
    // refused as the unknown command "".
    if (argc > 1 && argv[1][0] != '-') {
        line.command = argv[1];
        i = 2;
    }
    const CommandSpec *command = findCommand(commands, line.command);
    if (!command)
        throw UsageError("unknown command " + quoted(line.command));

    bool optionsEnded = false;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        // A lone "-" and any word that does not start with "-" are operands; after "--", every
        // word is.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            line.args.positional.emplace_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        // A single-dash word such as "-x" is refused here; only -h is taken, in the first scan.
        if (a.substr(0, 2) != "--")
            throw UsageError("unknown option " + quoted(a));
        std::string_view name = a.substr(2);
        std::optional<std::string_view> value;
        // The split is at the first "=": "--listen=:80" gives the value ":80". "--json=" carries
        // an empty value, so it is refused below as a flag with a value.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec *option = findOption(options, name);
        if (!option)
            throw UsageError("unknown option " + quoted("--" + std::string(name)));
        const std::string shown = "--" + std::string(name);
        if (!takes(*option, command->name))
            throw UsageError(shown + " is not an option of " + std::string(command->name));
        // The second copy of an option is refused even when both copies hold the same value.
        if (line.args.has(std::string(name)))
            throw UsageError(shown + " is given more than once");
        if (option->value.empty()) {
            if (value)
                throw UsageError(shown + " takes no value");
            line.args.options[std::string(name)] = "";
            continue;
        }
        if (!value) {
            // A following option is a forgotten value, not one that starts with "--".
            if (i + 1 >= argc || std::string_view(argv[i + 1]).substr(0, 2) == "--")
                throw UsageError(shown + " needs a value (" + std::string(option->value) + ")");
            value = argv[++i];
        }
        if (option->check) {
            if (const auto problem = option->check(*value))
                throw UsageError(shown + " " + quoted(*value) + ": " + *problem);
        }
        line.args.options[std::string(name)] = std::string(*value);
    }

    // This runs after every option has been read, so --db and --database clash in either order.
    for (const OptionSpec &o : options) {
        if (!o.excludes.empty() && line.args.has(std::string(o.name)) &&
            line.args.has(std::string(o.excludes)))
            throw UsageError("give --" + std::string(o.name) + " or --" + std::string(o.excludes) +
                             ", not both");
    }

    // Every command takes at most one operand.
    const std::size_t wanted = command->operand.empty() ? 0 : 1;
    // An operand in brackets ("[FILE]") may be left out.
    const bool optional = command->operand.starts_with('[');
    const auto &operands = line.args.positional;
    // "approve 5 6" is refused with "approve does not take "6"".
    if (operands.size() > wanted)
        throw UsageError(std::string(command->name) + " does not take " + quoted(operands[wanted]));
    if (operands.size() < wanted && !optional)
        throw UsageError(std::string(command->name) + " needs " + std::string(command->operand));
    // The check runs only on a given operand, so an omitted "[FILE]" skips it.
    if (!operands.empty() && command->check) {
        if (const auto problem = command->check(operands.front()))
            throw UsageError(std::string(command->operand) + " " + quoted(operands.front()) + ": " +
                             *problem);
    }
    return line;
}

std::string usageText(std::string_view program, std::span<const CommandSpec> commands,
                      std::span<const OptionSpec> options, std::string_view fallback)
{
    constexpr std::size_t column = 26;
    constexpr std::size_t width = 80;
    // The left part, then the help filled in words up to the width, each further line
    // indented to the column.
    const auto row = [](const std::string &left, std::string_view help) {
        std::string out = "  " + left;
        std::size_t lineStart = 0;
        // A left part of 25 bytes or more, the two-space indent included, would leave no blank
        // before the help; the help then starts on the next line.
        if (out.size() + 1 > column) {
            out += "\n";
            lineStart = out.size();
        }
        // After that line break, the distance from lineStart is 0, so the full 26 spaces are
        // added. "  --threads N" (13 bytes) gets 13.
        out += std::string(column - (out.size() - lineStart), ' ');
        bool first = true;
        while (!help.empty()) {
            const auto space = help.find(' ');
            const std::string_view word = help.substr(0, space);
            help = space == std::string_view::npos ? std::string_view() : help.substr(space + 1);
            // Each line is measured from its own start, so a word goes to a new line when a blank
            // plus the word would pass column 80. A word longer than the room is not broken.
            if (!first && out.size() - lineStart + 1 + word.size() > width) {
                out += "\n";
                lineStart = out.size();
                out += std::string(column, ' ');
            } else if (!first) {
                out += ' ';
            }
            out += word;
            first = false;
        }
        return out + "\n";
    };
    std::string out = "usage: " + std::string(program) + " [COMMAND] [OPERAND] [OPTIONS]\n\n";
    out += "Commands (" + std::string(fallback) + " when none is given):\n";
    for (const CommandSpec &c : commands) {
        std::string left(c.name);
        if (!c.operand.empty())
            left += " " + std::string(c.operand);
        out += row(left, c.help);
    }
    out += "\nOptions (each for the commands named after it):\n";
    for (const OptionSpec &o : options) {
        std::string left = "--" + std::string(o.name);
        if (!o.value.empty())
            left += " " + std::string(o.value);
        std::string help(o.help);
        help += " [";
        // The help ends with the commands that take the option, as in "[approve delist]".
        for (std::size_t k = 0; k < o.commands.size(); ++k)
            help += (k ? " " : "") + std::string(o.commands[k]);
        help += "]";
        out += row(left, help);
    }
    out += row("-h, --help", "print this help and exit");
    out += row("--version", "print the version and exit");
    out += "\nExit status: 0 done; 1 failed (cannot listen, the database, the files); 2 the\n"
           "command line cannot be taken (nothing was done).\n";
    return out;
}

std::optional<std::string> positiveNumber(std::string_view value)
{
    // At most nine digits keeps the value below 10^9; all zeros ("000") is refused, while leading
    // zeros are taken ("007" is 7).
    if (!allDigits(value) || value.size() > 9 || value.find_first_not_of('0') == value.npos)
        return "takes a number from 1 to 999999999";
    return std::nullopt;
}

std::optional<std::string> threadCount(std::string_view value)
{
    // A message from positiveNumber ends the test early, so stoul sees only one to nine digits and
    // cannot overflow.
    if (positiveNumber(value) || std::stoul(std::string(value)) > 1024)
        return "takes a number from 1 to 1024";
    return std::nullopt;
}

std::optional<std::string> recordNumber(std::string_view value)
{
    // At most 18 digits stays below 2^63. Zero is taken.
    if (!allDigits(value) || value.size() > 18)
        return "is not a submission number";
    return std::nullopt;
}

std::optional<std::string> notEmpty(std::string_view value)
{
    if (value.empty())
        return "must not be empty";
    return std::nullopt;
}

std::optional<std::string> personName(std::string_view value)
{
    // The value must come back unchanged from both validUtf8 and printable, so any byte either
    // would alter or drop is refused.
    if (value.empty() || value.size() > 64 || validUtf8(value) != value ||
        printable(value) != value)
        return "takes a name of 1 to 64 bytes of UTF-8 without control characters";
    return std::nullopt;
}

std::optional<ListenAddress> splitListenAddress(std::string_view value)
{
    // The split is at the last colon, so "[::1]:8642" splits before the port. ":8642" gives the
    // empty host, and "8642" with no colon is refused.
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = value.substr(0, colon);
    const std::string_view port = value.substr(colon + 1);
    // stoi runs only on one to five digits, so it cannot overflow; 65536 to 99999 are refused by
    // value.
    if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535)
        return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        // An IPv6 address, possibly with a zone ("fe80::1%eth0").
        if (host.empty() ||
            host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos ||
            host.find(':') == std::string_view::npos)
            return std::nullopt;
    } else if (host.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ.-") != std::string_view::npos) {
        // An unbracketed IPv6 address could not be told from its port; anything else (a
        // space, a control byte) is no host name.
        return std::nullopt;
    }
    return ListenAddress{std::string(host), std::stoi(std::string(port))};
}

std::string listenAddressText(const std::string &host, int port)
{
    // This is the inverse of splitListenAddress: ("::1", 8642) gives "[::1]:8642", and ("", 8642)
    // gives ":8642".
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

std::optional<std::string> listenAddress(std::string_view value)
{
    if (!splitListenAddress(value))
        return "takes HOST:PORT (an IPv6 address in brackets, a port from 0 to 65535, 0 for "
               "any free one)";
    return std::nullopt;
}

std::string databaseOption(const Arguments &args, const std::string &defaultDatabase)
{
    // With one of the two given, --database is used first, then --db, then the caller's default.
    if (args.has("database") && args.has("db"))
        throw UsageError("give --database or --db, not both");
    return args.get("database", args.get("db", defaultDatabase));
}

} // namespace tarnvale::server
