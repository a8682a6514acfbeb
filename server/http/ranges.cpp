/*
 * Reads a single-range Range header against a file size, renders the matching Content-Range, and
 * builds the validators (entity tag, HTTP date) that an If-Range value is compared with.
 * chooseRange yields a RangeChoice, which contentRange then renders for the same size.
 * validatorsOf and ifRangeMatches decide beforehand whether a Range is honoured at all.
 */
#include "http/ranges.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>

namespace tarnvale::server {

namespace {

constexpr auto largest = std::numeric_limits<std::uint64_t>::max();

// Decimal digits, at least one; a number too large for 64 bits reads as the largest, which
// lies past the end of any file.
std::optional<std::uint64_t> digits(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Saturates instead of wrapping: once value * 10 + digit would pass the largest, value
        // stays there, so a twenty-digit number reads as the largest and any range starting there
        // lies past the end.
        value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
    }
    return value;
}

RangeChoice part(std::uint64_t first, std::uint64_t length)
{
    return {RangeChoice::Kind::part, first, length};
}

constexpr RangeChoice unsatisfiable{RangeChoice::Kind::unsatisfiable, 0, 0};

} // namespace

RangeChoice chooseRange(std::string_view value, std::uint64_t size)
{
    constexpr std::string_view unit = "bytes=";
    if (value.size() < unit.size() || !equalsIgnoreCase(value.substr(0, unit.size()), unit))
        return {};
    const std::string_view spec = value.substr(unit.size());
    // A list ("0-1,5-9") never reads as digits on both sides of the first "-": whole file.
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos)
        return {};
    const std::string_view firstText = spec.substr(0, dash);
    const std::string_view lastText = spec.substr(dash + 1);
    const auto last = digits(lastText);
    if (firstText.empty()) { // the last N bytes
        if (!last)
            return {};
        if (*last == 0)
            return unsatisfiable;
        if (size == 0) // no byte to send: the (empty) whole file
            return {};
        // A suffix longer than the file is cut to it: "bytes=-500" on a 200-byte file gives
        // part(0, 200).
        const std::uint64_t n = std::min(*last, size);
        return part(size - n, n);
    }
    const auto first = digits(firstText);
    // A last number that is not digits, or a B below A, falls back to the whole file rather than
    // to an error.
    if (!first || (!lastText.empty() && !last) || (last && *last < *first))
        return {};
    if (*first >= size)
        return unsatisfiable;
    // An open or overlong end stops at the last byte: "bytes=100-" and "bytes=100-999" on a
    // 150-byte file both give first 100, end 149, length 50.
    const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
    return part(*first, end - *first + 1);
}

std::string contentRange(const RangeChoice &choice, std::uint64_t size)
{
    if (choice.kind != RangeChoice::Kind::part)
        return "bytes */" + std::to_string(size);
    // part(100, 50) of a 150-byte file gives "bytes 100-149/150"; a part from chooseRange has a
    // length of at least one, so the subtraction cannot underflow.
    return "bytes " + std::to_string(choice.first) + "-" +
           std::to_string(choice.first + choice.length - 1) + "/" + std::to_string(size);
}

std::string httpDate(std::time_t when)
{
    static constexpr std::array<const char *, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
    static constexpr std::array<const char *, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // A failed conversion, or a year that does not fit four digits, gives the epoch's date
    // instead.
    if (!::gmtime_r(&when, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
        return "Thu, 01 Jan 1970 00:00:00 GMT";
    char out[32];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return out;
}

FileValidators validatorsOf(const struct stat &st)
{
    char tag[96];
    // Hex fields for the inode, the size, and the change time with its nanoseconds, quoted so that
    // the value reads as a strong tag.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx.%lx\"",
                  static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_ctim.tv_sec),
                  static_cast<unsigned long>(st.st_ctim.tv_nsec));
    return {tag, httpDate(st.st_mtim.tv_sec)};
}

bool ifRangeMatches(std::string_view value, const FileValidators &current)
{
    if (value.empty())
        return false;
    // A quoted value is an entity tag; anything else, a weak "W/" tag included, is compared with
    // the date.
    if (value.front() == '"')
        return value == current.etag;
    return value == current.lastModified;
}

} // namespace tarnvale::server
