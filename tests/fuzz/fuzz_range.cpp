// The service's Range rule, on any header value and file size: a part always lies wholly in
// the file, a list or another unit is always the whole file, a part or an unsatisfiable range
// is always one "bytes=" spec of digits, and its Content-Range says exactly what is sent.
#include "check.h"
#include "http/ranges.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace tarnvale::server;
using Kind = RangeChoice::Kind;

namespace {

bool startsWithBytesUnit(std::string_view value)
{
    constexpr std::string_view unit = "bytes=";
    if (value.size() < unit.size())
        return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        const char c = value[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != unit[i])
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // Small files most of the time, any size now and then.
    std::uint64_t fileSize = data[0];
    std::size_t used = 1;
    if (data[0] >= 0xF0 && size >= 9) {
        std::memcpy(&fileSize, data + 1, sizeof fileSize);
        used = 9;
    }
    const std::string_view value(reinterpret_cast<const char *>(data + used), size - used);
    const RangeChoice choice = chooseRange(value, fileSize);

    if (choice.kind == Kind::whole)
        return 0;
    const std::string_view spec = value.substr(6);
    FUZZ_CHECK(startsWithBytesUnit(value));
    FUZZ_CHECK(spec.find_first_not_of("0123456789-") == std::string_view::npos);
    FUZZ_CHECK(spec.find('-') == spec.rfind('-'));
    const std::string header = contentRange(choice, fileSize);
    if (choice.kind == Kind::unsatisfiable) {
        FUZZ_CHECK(header == "bytes */" + std::to_string(fileSize));
        return 0;
    }
    FUZZ_CHECK(choice.length >= 1);
    FUZZ_CHECK(choice.first < fileSize);
    FUZZ_CHECK(choice.length <= fileSize - choice.first);
    // A suffix ends at the end; a range from A begins at A.
    if (spec.front() == '-')
        FUZZ_CHECK(choice.first + choice.length == fileSize);
    FUZZ_CHECK(header == "bytes " + std::to_string(choice.first) + "-" +
                             std::to_string(choice.first + choice.length - 1) + "/" +
                             std::to_string(fileSize));
    return 0;
}
