// The safe-name check on any bytes: a name it lets through is one entry of its folder, and
// the name the service files an upload under is checked in its final form.
#include "catalogue.h"
#include "check.h"
#include "protocol/text.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view name(reinterpret_cast<const char *>(data), size);
    if (server::isSafePathName(name)) {
        FUZZ_CHECK(!name.empty() && name != "." && name != "..");
        FUZZ_CHECK(name.find('/') == std::string_view::npos);
        FUZZ_CHECK(name.find('\0') == std::string_view::npos);
        const std::filesystem::path joined = std::filesystem::path("folder") / std::string(name);
        FUZZ_CHECK(joined.lexically_normal().parent_path() == "folder");
    }
    const auto filed = server::uploadName(name);
    FUZZ_CHECK(filed.has_value() == server::isSafePathName(protocol::lowerUpload(name)));
    if (filed)
        FUZZ_CHECK(*filed == protocol::lowerUpload(name) && server::isSafePathName(*filed));
    return 0;
}
