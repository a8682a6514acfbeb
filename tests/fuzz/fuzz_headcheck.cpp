// The checks on a request's head, on any request line and headers: a head that is taken is
// HTTP/1.0 or 1.1 with a known method, a target of printable ASCII without "#" no longer than
// the bound, header names that are single tokens, exactly one Host on HTTP/1.1, and its length
// given at most once, in digits, or as exactly "chunked" alone on HTTP/1.1, within the bound.
#include "check.h"
#include "http/headcheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace tarnvale::server;

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

// The input: a first byte of flags, then lines split at '\n': method, target, version, then
// "name:value" headers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    constexpr std::uint64_t largestBody = 1000;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (lines.size() < 3)
        return 0;
    RequestLine line{lines[0], lines[2], lines[1], (data[0] & 1) != 0};
    HeadFacts facts;
    int hosts = 0, lengths = 0, codings = 0;
    bool lengthDigits = true, chunked = true, tokens = true;
    std::uint64_t length = 0;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        const std::string_view name = lines[i].substr(0, colon);
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view() : lines[i].substr(colon + 1);
        facts.add(name, value);
        tokens = tokens && !name.empty() &&
                 name.find_first_of(" \t\r\n:\"(),/;<=>?@[\\]{}") == std::string_view::npos;
        for (const char c : name)
            tokens = tokens && static_cast<unsigned char>(c) > 0x20 &&
                     static_cast<unsigned char>(c) < 0x7F;
        if (sameIgnoringCase(name, "host"))
            ++hosts;
        if (sameIgnoringCase(name, "content-length")) {
            ++lengths;
            lengthDigits = lengthDigits && !value.empty() &&
                           value.find_first_not_of("0123456789") == std::string_view::npos;
            if (lengthDigits)
                length = value.size() > 18 ? UINT64_MAX : std::stoull(std::string(value));
        }
        if (sameIgnoringCase(name, "transfer-encoding")) {
            ++codings;
            chunked = chunked && sameIgnoringCase(value, "chunked");
        }
    }
    const auto refusal = checkHead(line, facts, largestBody);
    if (refusal) {
        FUZZ_CHECK(refusal->status == 400 || refusal->status == 413 || refusal->status == 414);
        FUZZ_CHECK(!refusal->message.empty() && refusal->message.back() == '\n');
        return 0;
    }
    const bool http11 = line.version == "HTTP/1.1";
    FUZZ_CHECK(http11 || line.version == "HTTP/1.0");
    FUZZ_CHECK(!line.method.empty() && line.targetWhole);
    FUZZ_CHECK(line.target.size() <= maxTarget);
    for (const char c : line.target) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b < 0x7F && b != '#');
    }
    FUZZ_CHECK(tokens);
    FUZZ_CHECK(!http11 || hosts == 1);
    FUZZ_CHECK(lengths <= 1 && codings <= 1 && (lengths == 0 || codings == 0));
    FUZZ_CHECK(lengthDigits && chunked);
    FUZZ_CHECK(codings == 0 || http11);
    FUZZ_CHECK(length <= largestBody);
    return 0;
}
