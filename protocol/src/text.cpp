/*
 * Decodes and encodes UTF-8, percent-encodes and percent-decodes bytes, and lowers letter case
 * through a sorted table of simple mappings. decodeUtf8 is the single test of well-formedness.
 * isValidUtf8 walks a text with it. lowerUpload uses it to tell a UTF-8 sequence, which it lowers
 * through lowerCodePoint and re-encodes with appendUtf8, from a stray byte, which it copies.
 */
#include "protocol/text.h"

#include <algorithm>
#include <iterator>

namespace tarnvale::protocol {

namespace {

struct CaseMapping {
    char32_t from;
    char32_t to;
};

constexpr CaseMapping lowerTable[] = {
#include "casetable.inc"
};

// The binary search in lowerCodePoint needs the table sorted by from; an unsorted table fails the
// build instead of missing mappings.
static_assert(std::is_sorted(std::begin(lowerTable), std::end(lowerTable),
                             [](CaseMapping a, CaseMapping b) { return a.from < b.from; }));

} // namespace

std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t &cp)
{
    // An offset at or past the end reads as no sequence. cp is written only when a sequence is
    // accepted.
    if (i >= text.size())
        return 0;
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0; // below this the same code point has a shorter form
    if (lead == 0x00) {
        return 0;
    } else if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0; // a continuation byte, C0/C1 (always overlong) or F5..FF
    }
    // i is below the size here, so the subtraction cannot wrap. A sequence cut off by the end of
    // the text is refused.
    if (text.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (c & 0x3F);
    }
    // Examples: E0 80 AF gives 0x2F, below 0x800, an overlong form. ED A0 80 gives 0xD800, a
    // surrogate. F4 90 80 80 gives 0x110000, past the top.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    cp = value;
    return length;
}

bool isValidUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = decodeUtf8(text, i, cp);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Example: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendPercentEncoded(std::string &out, unsigned char byte)
{
    constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text, PercentRules rules)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // At least two bytes must follow the "%". Skipping both digits means a decoded "%25"
        // yields a "%" that is not read again.
        if (c == '%' && text.size() - i > 2 && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '%' && rules == PercentRules::Strict) {
            return std::nullopt;
        } else {
            // Under Form only a literal "+" becomes a space; "%2B" still gives "+". "100%" stays
            // "100%" under Keep and Form.
            out += c == '+' && rules == PercentRules::Form ? ' ' : c;
        }
    }
    return out;
}

char32_t lowerCodePoint(char32_t cp)
{
    if (cp < 0x80)
        return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
    const auto *hit = std::lower_bound(std::begin(lowerTable), std::end(lowerTable), cp,
                                       [](CaseMapping m, char32_t c) { return m.from < c; });
    return hit != std::end(lowerTable) && hit->from == cp ? hit->to : cp;
}

std::string lowerUpload(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t length = decodeUtf8(bytes, i, cp);
        if (length == 0) {
            // A byte that starts no well-formed sequence is copied alone, and the next byte is
            // tried as a lead: "\xC4X" becomes "\xC4x". NUL is copied the same way, since
            // decodeUtf8 refuses it.
            out += bytes[i++];
            continue;
        }
        appendUtf8(out, lowerCodePoint(cp));
        i += length;
    }
    return out;
}

} // namespace tarnvale::protocol
