// The upload check on any first bytes, under names of every kind it knows: an empty file is
// always refused, a refusal is one line that shows as it is, and bytes that begin as their
// archive's format are never refused under that archive's name.
#include "check.h"
#include "folder/uploadkind.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static constexpr std::array<std::string_view, 8> names{
        "m.zip", "M.RAR", "m.7z", "m.tar.gz", "m.tar", "bloodgulch.map", "setup.exe", "readme"};
    if (size == 0)
        return 0;
    const std::string_view name = names[data[0] % names.size()];
    const std::string_view head(reinterpret_cast<const char *>(data + 1), size - 1);
    FUZZ_CHECK(server::uploadProblem(name, head, 0).has_value());
    const auto problem = server::uploadProblem(name, head, head.size() + 1);
    if (problem) {
        for (const char c : *problem)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    // The same bytes after a zip's first four, under a zip's name, are taken.
    if (name == "m.zip")
        FUZZ_CHECK(!server::uploadProblem(name, "PK\x03\x04" + std::string(head), head.size() + 4));
    return 0;
}
