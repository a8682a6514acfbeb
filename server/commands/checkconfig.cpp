/*
 * Checks an options file the way the packaged units will read it, in three layers.
 * parseEnvironmentFile splits the text into NAME=VALUE assignments and refuses any value that
 * systemd and a shell would read differently. checkOptionsFile keeps the two unit variables,
 * splits each value into words as systemd does, and hands those words to parseCommandLine behind a
 * fixed "tarnvale-server serve" prefix. checkOptionsFileAt reads the file, with a size bound,
 * before all of this. Most refusals are a ConfigError that refuse starts with "line N: ", and the
 * outermost layer puts the path in front of it.
 */
#include "commands/checkconfig.h"

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tarnvale::server {

namespace {

// The variables the packaged units read, and what each runs: the service, or an instance
// whose --listen its name gives.
struct UnitVariable {
    std::string_view name;
    // True when the words go to an instance: checkOptions then adds a --listen of its own and
    // refuses one in the words.
    bool instance;
};
constexpr UnitVariable unitVariables[] = {
    {"TARNVALE_OPTIONS", false},
    {"TARNVALE_INSTANCE_OPTIONS", true},
};

// An options file is a few lines; anything larger is not one.
constexpr std::size_t largestFile = 64 * 1024;

// Being [[noreturn]] lets it end a branch that would otherwise need a return, as the bare-value
// branch of parseValue does.
[[noreturn]] void refuse(int line, const std::string &reason)
{
    throw ConfigError("line " + std::to_string(line) + ": " + reason);
}

bool validName(std::string_view name)
{
    // A leading digit is refused, so "1X" fails while "_X" passes; after that, only ASCII letters,
    // digits and "_" are taken.
    if (name.empty() || (name.front() >= '0' && name.front() <= '9'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The value after "=": bare, '...' or "...", alone on its line (blanks may follow).
std::string parseValue(int line, std::string_view raw)
{
    std::string value;
    // "NAME=" gives the empty string.
    if (raw.empty())
        return value;
    const char quote = raw.front();
    if (quote != '"' && quote != '\'') {
        // Trailing blanks are trimmed: "ab  " gives "ab". An all-blank value gives npos, and npos
        // + 1 wraps to 0, so the result is empty. Leading blanks stay and are refused below.
        const std::string_view bare = raw.substr(0, raw.find_last_not_of(" \t") + 1);
        const auto bad = bare.find_first_of(" \t\"'\\$`");
        if (bad == std::string_view::npos)
            return std::string(bare);
        const char c = bare[bad];
        const std::string what = c == ' '    ? "a blank"
                                 : c == '\t' ? "a tab"
                                             : "\"" + std::string(1, c) + "\"";
        refuse(line, "the value holds " + what + " outside quotes: put it in double quotes");
    }
    // Inside '...' every byte is kept as written, up to the next matching quote, so a
    // single-quoted value cannot hold a "'".
    std::size_t i = 1;
    for (; i < raw.size() && raw[i] != quote; ++i) {
        char c = raw[i];
        if (quote == '"' && c == '$')
            refuse(line, "a \"$\" in the value: systemd takes it as it is, a shell as a variable "
                         "(write \\$ for a $)");
        if (quote == '"' && c == '`')
            refuse(line, "a \"`\" in the value: a shell runs what follows (write \\` for a `)");
        // An escape keeps only the byte after the backslash: "a\$b" yields a$b. A backslash that
        // is the last byte of the line would join the next line, so it is refused.
        if (quote == '"' && c == '\\') {
            if (i + 1 == raw.size())
                refuse(line, "the value goes on to the next line: write it on one line");
            c = raw[++i];
            if (c != '"' && c != '\\' && c != '$' && c != '`')
                refuse(line, "\"\\" + printable(std::string(1, c)) +
                                 "\" in the value: only \\\" \\\\ \\$ \\` are read alike by "
                                 "systemd and a shell");
        }
        value += c;
    }
    // i reaches the end only when no closing quote was found.
    if (i == raw.size())
        refuse(line, "the value's quote is not closed on its line");
    // Only blanks may follow the closing quote: "'x' y" is refused.
    if (raw.substr(i + 1).find_first_not_of(" \t") != std::string_view::npos)
        refuse(line, "text after the value's closing quote");
    return value;
}

// The words systemd makes of an unbraced $VARIABLE in ExecStart=: split at blanks, with no
// quote or escape read again.
std::vector<std::string> words(std::string_view value)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    // Quotes are not read again here, so the value "--catalogue /srv/a b" becomes three words,
    // "--catalogue", "/srv/a" and "b".
    while ((at = value.find_first_not_of(" \t\n\r", at)) != std::string_view::npos) {
        // The last word has no blank after it; find_first_of then gives npos, which min clamps to
        // the size.
        const std::size_t end = std::min(value.find_first_of(" \t\n\r", at), value.size());
        out.emplace_back(value.substr(at, end - at));
        at = end;
    }
    return out;
}

void checkOptions(const Assignment &a, bool instance, std::span<const CommandSpec> commands,
                  std::span<const OptionSpec> options)
{
    const std::string where = a.name + ": ";
    // The words are checked as the options of serve. For an instance, a placeholder --listen
    // stands in for the one its name supplies, so the whole command line is checked as the
    // instance would get it.
    std::vector<std::string> argv{"tarnvale-server", "serve"};
    if (instance)
        argv.insert(argv.end(), {"--listen", "127.0.0.1:8642"});
    for (std::string &word : words(a.value)) {
        // These are refused here because parseCommandLine answers them with Ask::help or
        // Ask::version instead of throwing, so the check would pass.
        if (word == "-h" || word == "--help" || word == "--version")
            refuse(a.line, where + "\"" + printable(word) + "\" would print and exit, not serve");
        if (instance && (word == "--listen" || word.starts_with("--listen=")))
            refuse(a.line, where + "--listen is given by each instance's name "
                                   "(tarnvale-server@PORT), not here");
        argv.push_back(std::move(word));
    }
    // The pointers point into argv's strings, which must stay unchanged until parseCommandLine
    // returns.
    std::vector<const char *> pointers;
    pointers.reserve(argv.size());
    for (const std::string &arg : argv)
        pointers.push_back(arg.c_str());
    try {
        // The parsed result is dropped; only a UsageError matters, and it becomes a refusal on the
        // assignment's line.
        parseCommandLine(static_cast<int>(pointers.size()), pointers.data(), commands, options,
                         "serve");
    } catch (const UsageError &e) {
        refuse(a.line, where + e.what());
    }
}

} // namespace

std::vector<Assignment> parseEnvironmentFile(std::string_view text)
{
    // The whole file is refused before any line is read, so this error has no line number.
    if (text.find('\0') != std::string_view::npos || validUtf8(text) != text)
        throw ConfigError("the file is not text (a NUL byte or bytes outside UTF-8)");
    std::vector<Assignment> out;
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line with no newline is still read; at then passes the size, which ends the loop.
        // A file ending in "\n" gives no extra empty line.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // CRLF line endings are read like LF.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::size_t first = line.find_first_not_of(" \t");
        // "#" and ";" count as comments only at the first non-blank byte. "A=x # y" is a bare
        // value with a blank in it, and is refused.
        if (first == std::string_view::npos || line[first] == '#' || line[first] == ';')
            continue;
        line.remove_prefix(first);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            refuse(number, "no NAME=VALUE");
        // The name ends at the first "=", so the value may hold "=": "A=b=c" sets A to "b=c".
        const std::string_view name = line.substr(0, eq);
        if (name.starts_with("export "))
            refuse(number, "\"export\" is not read by systemd: write NAME=VALUE alone");
        // "NAME =x" is refused for its blank before the name check runs.
        if (name.find_first_of(" \t") != std::string_view::npos)
            refuse(number, "blanks around \"=\"");
        if (!validName(name))
            refuse(number, "\"" + printable(name) + "\" is not a variable's name");
        // A repeated name is refused with the line that set it first.
        for (const Assignment &earlier : out) {
            if (earlier.name == name)
                refuse(number, std::string(name) + " is set on line " +
                                   std::to_string(earlier.line) + " already: the later would win");
        }
        out.push_back({number, std::string(name), parseValue(number, line.substr(eq + 1))});
    }
    return out;
}

std::string checkOptionsFile(std::string_view text, std::span<const CommandSpec> commands,
                             std::span<const OptionSpec> options)
{
    std::string summary;
    // Variables other than the two unit variables reach the service unchecked, unless they start
    // with TARNVALE_.
    for (const Assignment &a : parseEnvironmentFile(text)) {
        const auto *unit = std::find_if(std::begin(unitVariables), std::end(unitVariables),
                                        [&](const UnitVariable &v) { return v.name == a.name; });
        if (unit == std::end(unitVariables)) {
            // Others (libpq's PGSSLMODE, say) reach the service's environment as they are.
            if (a.name.starts_with("TARNVALE_"))
                refuse(a.line, a.name + " is read by no unit (TARNVALE_OPTIONS, "
                                        "TARNVALE_INSTANCE_OPTIONS)");
            continue;
        }
        checkOptions(a, unit->instance, commands, options);
        // The count reported is the number of words systemd will pass; "--threads 8" counts as 2.
        const std::size_t count = words(a.value).size();
        summary += (summary.empty() ? "" : ", ") + a.name + ": " + std::to_string(count) +
                   (count == 1 ? " word" : " words");
    }
    // For example "TARNVALE_OPTIONS: 2 words, TARNVALE_INSTANCE_OPTIONS: 1 word". An empty file,
    // or one holding only other variables, gives the defaults text.
    return summary.empty() ? "no options (the defaults)" : summary;
}

std::string checkOptionsFileAt(const std::string &path, std::span<const CommandSpec> commands,
                               std::span<const OptionSpec> options)
{
    // Without waiting, so that a FIFO given by mistake is refused rather than read.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        throw std::runtime_error("cannot read " + printable(path) + ": " + std::strerror(errno));
    // An empty result is reported as a file that is not regular or is larger than largestFile.
    const std::optional<std::string> text = readAllBounded(fd, largestFile);
    if (!text)
        throw std::runtime_error("cannot read " + printable(path) +
                                 ": not a regular file of at most 64 KiB");
    try {
        return checkOptionsFile(*text, commands, options);
    } catch (const ConfigError &e) {
        throw ConfigError(printable(path) + " " + e.what());
    }
}

} // namespace tarnvale::server
