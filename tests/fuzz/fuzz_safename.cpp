// The safe-name check on any bytes: a name it lets through is one entry of its folder, and
// the name the service files an upload under is checked in its final form, and shows as it is.
#include "check.h"
#include "folder/catalogue.h"
#include "protocol/text.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

using namespace tarnvale;

namespace {

// An invisible layout control in UTF-8, found by its bytes: U+2028 to U+202E are E2 80 A8 to
// E2 80 AE, U+2066 to U+2069 are E2 81 A6 to E2 81 A9. No other character's bytes hold these
// three, since E2 is never a continuation byte. Written apart from the service's own check, by
// bytes rather than by characters, so that the property does not restate the code it tests.
bool holdsLayoutControl(std::string_view text)
{
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto second = static_cast<unsigned char>(text[i + 1]);
        const auto third = static_cast<unsigned char>(text[i + 2]);
        if (lead == 0xE2 && ((second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
                             (second == 0x81 && third >= 0xA6 && third <= 0xA9)))
            return true;
    }
    return false;
}

} // namespace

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
    const std::string lowered = protocol::lowerUpload(name);
    FUZZ_CHECK(filed.has_value() ==
               (server::isSafePathName(lowered) && !holdsLayoutControl(lowered)));
    if (filed)
        FUZZ_CHECK(*filed == lowered);
    return 0;
}
