// The strict UTF-8 decoder and the lower case of upload addresses on any bytes.
#include "check.h"
#include "protocol/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace tarnvale::protocol;

namespace {

std::size_t countOf(std::string_view s, char c)
{
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    // Every sequence the decoder accepts is the one shortest form of a scalar value other than
    // NUL: encoding its code point again gives the very same bytes.
    bool valid = true;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = decodeUtf8(text, i, cp);
        if (length == 0) {
            valid = false;
            ++i;
            continue;
        }
        FUZZ_CHECK(cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
        std::string again;
        appendUtf8(again, cp);
        FUZZ_CHECK(again == text.substr(i, length));
        i += length;
    }
    FUZZ_CHECK(isValidUtf8(text) == valid);

    // Lower-casing keeps valid text valid, is stable when applied twice, and never makes or
    // removes a character that means something in a path or an address.
    const std::string lower = lowerUpload(text);
    FUZZ_CHECK(!valid || isValidUtf8(lower));
    FUZZ_CHECK(lowerUpload(lower) == lower);
    for (const char c : std::string_view("/.\\%?#\0", 8))
        FUZZ_CHECK(countOf(lower, c) == countOf(text, c));
    return 0;
}
