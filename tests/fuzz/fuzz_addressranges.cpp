// --metrics-from on any bytes: the list is refused with a one-line reason that shows no raw
// control byte, or taken, and then each address it names alone is one it contains.
#include "base/clientaddress.h"
#include "base/text.h"
#include "check.h"
#include "protocol/text.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace tarnvale::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view list(reinterpret_cast<const char *>(data), size);
    AddressRanges ranges;
    try {
        ranges = AddressRanges::parse(list);
    } catch (const std::invalid_argument &e) {
        const std::string why = e.what();
        for (const char c : why)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        return 0;
    }
    for (const std::string_view item : tarnvale::protocol::pieces(list, ',')) {
        const std::string trimmed = trim(item);
        if (const auto address = canonicalAddress(trimmed))
            FUZZ_CHECK(ranges.contains(*address));
    }
    // Only canonical addresses are ever let in.
    FUZZ_CHECK(!ranges.contains("") && !ranges.contains("localhost"));
    return 0;
}
