// A mod list entry's file check on any bytes: what is read is exactly what the fields say in
// their one spelling, and setting a check on any entry reads back as that check with fields 1
// to 4 and 7 on unchanged.
#include "check.h"
#include "protocol/modentry.h"
#include "protocol/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace tarnvale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view entry(reinterpret_cast<const char *>(data), size);

    if (const std::optional<FileCheck> check = readFileCheck(entry)) {
        FUZZ_CHECK(std::to_string(check->size) == nthField(entry, '|', modfield::size));
        FUZZ_CHECK(check->size <= maxFileSize);
        FUZZ_CHECK(check->sha256 == nthField(entry, '|', modfield::sha256));
        FUZZ_CHECK(isSha256Field(check->sha256));
    }
    if (const std::optional<std::uint64_t> value = parseSizeField(entry))
        FUZZ_CHECK(std::to_string(*value) == entry);

    // A check made from the input's own bytes where they allow, a fixed one otherwise.
    FileCheck check{size, std::string(64, 'a')};
    for (std::size_t i = 0; i < 64 && i < size; ++i)
        check.sha256[i] = "0123456789abcdef"[data[i] & 0x0f];
    const std::string written = withFileCheck(entry, check);
    FUZZ_CHECK(readFileCheck(written) == check);
    for (int n = modfield::name; n <= modfield::file; ++n)
        FUZZ_CHECK(nthField(std::string_view(written), '|', n) == nthField(entry, '|', n));
    for (int n = modfield::sha256 + 1; n <= modfield::sha256 + 4; ++n)
        FUZZ_CHECK(nthField(std::string_view(written), '|', n) == nthField(entry, '|', n));
    return 0;
}
