// The --database value as messages show it, on any bytes: a value that is not a PostgreSQL
// URL is shown as given, and a URL shown masked holds no password that libpq would read.
// Second, URLs built around a password (user, password, host and the rest from the input,
// so that any of them may hold "/", "@", "%", "[" or "?"): the address shown never holds that
// password, whatever libpq makes of it, and the reason given for refusing such a URL is always
// one of the service's own, which quote nothing of it.
#include "check.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <libpq-fe.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// The password libpq reads from a connection string; nullopt when it cannot read it at all.
std::optional<std::string> passwordOf(const std::string &url)
{
    PQconninfoOption *options = PQconninfoParse(url.c_str(), nullptr);
    if (!options)
        return std::nullopt;
    std::string password;
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (std::strcmp(o->keyword, "password") == 0 && o->val)
            password = o->val;
    }
    PQconninfoFree(options);
    return password;
}

const std::set<std::string> &ownReasons();

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

void checkBuiltAround(const std::vector<std::string> &parts)
{
    const std::string &password = parts[1];
    const std::string url =
        "postgresql://" + parts[0] + ":" + password + "@" + parts[2] + "/" + parts[3];
    // Only a password that stands out: long enough, and nowhere else in the URL (a host
    // that happens to hold it may be shown).
    if (password.size() < 4 || occurrences(url, password) != 1 ||
        password.find('*') != std::string::npos)
        return;
    const std::string shown = tarnvale::server::maskPassword(url);
    FUZZ_CHECK(shown.find(password) == std::string::npos);
    // The reason for refusing it is one of the service's own, which quote nothing of it.
    if (const auto problem = tarnvale::server::databaseUrlProblem(url))
        FUZZ_CHECK(ownReasons().count(*problem) == 1);
}

// Every reason the service gives for a URL, each from a URL that has it.
const std::set<std::string> &ownReasons()
{
    static const std::set<std::string> reasons = [] {
        std::set<std::string> found;
        for (const char *url :
             {"postgresql://%zz", "postgresql://[::1", "postgresql://h?x", "postgresql://h/a@b",
              "postgresql://u:a@b@h/d", "postgresql://h:x/d", "postgresql://\0"}) {
            const std::string text(url, std::strlen(url) + (url[13] == '\0' ? 1 : 0));
            if (const auto reason = tarnvale::server::databaseUrlProblem(text))
                found.insert(*reason);
        }
        return found;
    }();
    return reasons;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string database(reinterpret_cast<const char *>(data), size);
    const std::string shown = tarnvale::server::maskPassword(database);
    if (!tarnvale::server::isPostgresUrl(database)) {
        FUZZ_CHECK(shown == database);
    } else {
        FUZZ_CHECK(tarnvale::server::isPostgresUrl(shown));
        // libpq reads a C string: it would stop at a NUL.
        if (database.find('\0') == std::string::npos) {
            if (const auto password = passwordOf(shown))
                FUZZ_CHECK(password->empty() || *password == "***");
        }
    }
    // The input as user, password, host and the rest, separated by NUL bytes.
    std::vector<std::string> parts(4);
    std::size_t k = 0;
    for (const char c : database) {
        if (c == '\0' && k + 1 < parts.size())
            ++k;
        else if (c != '\0')
            parts[k] += c;
    }
    checkBuiltAround(parts);
    return 0;
}
