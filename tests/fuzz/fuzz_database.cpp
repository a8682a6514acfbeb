// The --database value as messages show it, on any bytes: a value that is not a PostgreSQL
// URL is shown as given, and a URL shown masked holds no password that libpq would read.
#include "check.h"
#include "store.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <libpq-fe.h>
#include <optional>
#include <string>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string database(reinterpret_cast<const char *>(data), size);
    const std::string shown = tarnvale::server::maskPassword(database);
    if (!tarnvale::server::isPostgresUrl(database)) {
        FUZZ_CHECK(shown == database);
        return 0;
    }
    FUZZ_CHECK(tarnvale::server::isPostgresUrl(shown));
    if (database.find('\0') != std::string::npos)
        return 0; // libpq reads a C string: it would stop at the NUL
    if (const auto password = passwordOf(shown))
        FUZZ_CHECK(password->empty() || *password == "***");
    return 0;
}
