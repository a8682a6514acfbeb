// The path a request target names, on any bytes: either refused, or a path of plain names
// that stays beneath the served folder (no "..", no ".", no empty or absolute part, no NUL).
#include "check.h"
#include "folder/catalogue.h"
#include "http/target.h"
#include "protocol/protocol.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view target(reinterpret_cast<const char *>(data), size);
    const std::string decoded = server::decodeTargetPath(target);
    FUZZ_CHECK(decoded.size() <= target.size());
    const auto relative = server::servedRelativePath(decoded);
    if (!relative)
        return 0;
    FUZZ_CHECK(!relative->empty() && relative->front() != '/');
    FUZZ_CHECK(relative->find('\0') == std::string::npos);
    const std::filesystem::path joined = std::filesystem::path("served") / *relative;
    const std::filesystem::path normal = joined.lexically_normal();
    FUZZ_CHECK(normal == joined);
    FUZZ_CHECK(*normal.begin() == "served");
    for (const auto &part : std::filesystem::path(*relative))
        FUZZ_CHECK(part != ".." && part != "." && !part.empty());
    return 0;
}
