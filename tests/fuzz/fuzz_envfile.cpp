// The options file's reader on any bytes: it takes the text or refuses it with a ConfigError.
// What it takes is a list of distinct names, on rising lines, each value on one line; and each
// value, written back in double quotes with the four escapes, reads back the same.
#include "check.h"
#include "commands/checkconfig.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace tarnvale::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<Assignment> taken;
    try {
        taken = parseEnvironmentFile(text);
    } catch (const ConfigError &e) {
        const std::string why = e.what();
        FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);
        return 0;
    }
    int previous = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const Assignment &a = taken[i];
        FUZZ_CHECK(a.line > previous);
        previous = a.line;
        FUZZ_CHECK(!a.name.empty() && a.value.find('\n') == std::string::npos);
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(taken[j].name != a.name);
        std::string written = a.name + "=\"";
        for (const char c : a.value) {
            if (c == '"' || c == '\\' || c == '$' || c == '`')
                written += '\\';
            written += c;
        }
        written += "\"\n";
        try {
            const std::vector<Assignment> again = parseEnvironmentFile(written);
            FUZZ_CHECK(again.size() == 1 && again[0].name == a.name && again[0].value == a.value);
        } catch (const ConfigError &) {
            FUZZ_CHECK(false);
        }
    }
    return 0;
}
