#include "commands/owner.h"

#include "base/text.h"

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tarnvale::server {

std::string shellQuoted(const std::string &argument)
{
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789@%+=:,./_-";
    if (!argument.empty() && argument.find_first_not_of(plain) == std::string::npos)
        return argument;
    std::string out = "'";
    for (const char c : argument) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::optional<std::string> rootRefusal(const std::string &folder, uid_t euid,
                                       std::span<const char *const> argv)
{
    // Refused rather than run as the owner: dropping to another user would silently change
    // which files the command can read (a --file only root may read, a backup folder), and the
    // operator who typed it would not learn that the account exists for this. Telling them
    // the line to use is as quick, and nothing is done behind their back.
    struct stat st {};
    if (euid != 0 || ::stat(folder.c_str(), &st) != 0 || st.st_uid == 0)
        return std::nullopt;
    std::string owner;
    std::string sudoUser;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        owner = found->pw_name;
        sudoUser = shellQuoted(owner);
    } else {
        owner = "uid " + std::to_string(st.st_uid);
        // sudo's way to name a bare uid
        sudoUser = std::string("'#").append(std::to_string(st.st_uid)).append("'");
    }
    std::string line = "sudo -u " + sudoUser;
    for (const char *argument : argv)
        line += " " + shellQuoted(argument);
    // Given as it is, to be pasted, unless an argument holds a character a terminal would
    // apply (a control, a bidi control), which is then shown escaped. A backslash stands for
    // itself in single quotes and on a terminal.
    std::string plain = line;
    std::erase(plain, '\\');
    const std::string shown = printable(plain) == plain ? line : printable(line);
    return printable(folder) + " belongs to " + printable(owner) +
           ", as whom the service runs: as root, this command would leave files there that " +
           "the service cannot write or replace. Run it as " + printable(owner) + ": " + shown;
}

} // namespace tarnvale::server
