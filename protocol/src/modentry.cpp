/*
 * Builds and reads the "|"-separated entries of a mod list: name, author, map and file, then
 * optionally a size and a SHA-256 digest that check the file. modEntry joins the fields.
 * withFileCheck rebuilds an entry with a new check and keeps whatever followed the old one.
 * readFileCheck and its two field parsers accept only the exact forms appendCheck writes, so a
 * written check reads back.
 */
#include "protocol/modentry.h"

#include "protocol/text.h"

#include <stdexcept>

namespace tarnvale::protocol {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendField(std::string &out, std::string_view field)
{
    out += '|';
    out += field;
}

void appendCheck(std::string &out, const FileCheck &check)
{
    // A bad check is refused before anything is written, so a line never carries a check that
    // readFileCheck would reject.
    if (check.size > maxFileSize || !isSha256Field(check.sha256))
        throw std::invalid_argument("a file check needs a size up to 2^63 - 1 and 64 lower-case "
                                    "hex digits");
    appendField(out, std::to_string(check.size));
    appendField(out, check.sha256);
}

// Where field n ends: the offset of the "|" after it; npos when it is the last field or missing.
std::size_t endOfField(std::string_view entry, int n)
{
    std::size_t at = std::string_view::npos;
    std::size_t from = 0;
    // Example: "a|b|c" with n 2 finds the "|" at 1, then the one at 3, and returns 3. With n 3 the
    // third search fails and gives npos, and n 0 gives npos at once.
    for (int k = 0; k < n; ++k) {
        at = entry.find('|', from);
        if (at == std::string_view::npos)
            return at;
        from = at + 1;
    }
    return at;
}

} // namespace

std::optional<std::uint64_t> parseSizeField(std::string_view field)
{
    // 19 digits hold every value up to maxFileSize (9223372036854775807) and cannot overflow.
    if (field.empty() || field.size() > 19 || (field.size() > 1 && field[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
    }
    if (value > maxFileSize)
        return std::nullopt;
    return value;
}

bool isSha256Field(std::string_view field)
{
    if (field.size() != sha256HexDigits)
        return false;
    for (const char c : field) {
        // Upper-case hex digits are refused, matching what lowerHex writes.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::optional<FileCheck> readFileCheck(std::string_view entry)
{
    const std::optional<std::uint64_t> size = parseSizeField(nthField(entry, '|', modfield::size));
    const std::string_view digest = nthField(entry, '|', modfield::sha256);
    if (!size || !isSha256Field(digest))
        return std::nullopt;
    return FileCheck{*size, std::string(digest)};
}

std::string lowerHex(const unsigned char *bytes, std::size_t size)
{
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: the byte 0xAB gives "ab".
        out += hexDigits[bytes[i] >> 4];
        out += hexDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string modEntry(std::string_view name, std::string_view author, std::string_view map,
                     std::string_view file, const std::optional<FileCheck> &check)
{
    std::string out(name);
    appendField(out, author);
    appendField(out, map);
    appendField(out, file);
    if (check)
        appendCheck(out, *check);
    return out;
}

std::string withFileCheck(std::string_view entry, const FileCheck &check)
{
    // Fields missing from the old entry come in empty, and its old size and digest are replaced by
    // check.
    std::string out =
        modEntry(nthField(entry, '|', modfield::name), nthField(entry, '|', modfield::author),
                 nthField(entry, '|', modfield::map), nthField(entry, '|', modfield::file), check);
    // Whatever follows field 6, from its separator on.
    const std::size_t rest = endOfField(entry, modfield::sha256);
    if (rest != std::string_view::npos)
        out += entry.substr(rest);
    return out;
}

} // namespace tarnvale::protocol
