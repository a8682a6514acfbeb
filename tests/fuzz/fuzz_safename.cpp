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

// A character never applied in a shown name, found by its bytes: a C0 control or DEL; a C1
// control, U+0080 to U+009F, is C2 80 to C2 9F; U+061C is D8 9C; U+200E and U+200F are E2 80 8E
// and 8F; U+2028 to U+202E are E2 80 A8 to AE; U+2066 to U+2069 are E2 81 A6 to A9. No other
// character's bytes hold these, since C2, D8 and E2 are never continuation bytes. Written apart
// from the service's own check, by bytes rather than by characters, so that the property does
// not restate the code it tests.
bool holdsNeverApplied(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x20 || lead == 0x7F)
            return true;
        const auto second = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if ((lead == 0xC2 && second >= 0x80 && second <= 0x9F) || (lead == 0xD8 && second == 0x9C))
            return true;
        if (lead == 0xE2 && ((second == 0x80 && (third == 0x8E || third == 0x8F ||
                                                 (third >= 0xA8 && third <= 0xAE))) ||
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
               (server::isSafePathName(lowered) && !holdsNeverApplied(lowered)));
    if (filed)
        FUZZ_CHECK(*filed == lowered);
    return 0;
}
