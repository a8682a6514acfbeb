/*
 * Converts text for output: escapes for terminals and logs, HTML and JSON, and a rewrite into
 * well-formed UTF-8, with small ASCII helpers and a timestamp beside them. printable decodes UTF-8
 * itself, while validUtf8, htmlText and jsonString share the eachCharacter walker, which reports
 * each well-formed sequence with its bytes and each stray byte as U+FFFD with no bytes. Which
 * characters are replaced or escaped is decided by protocol::isNeverApplied.
 */
#include "base/text.h"

#include "protocol/text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnvale::server {

// The separator goes only between pieces: {"a", "b"} with ';' gives "a;b", and no pieces give an
// empty string.
std::string join(const std::vector<std::string> &pieces, char separator)
{
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out += separator;
        out += pieces[i];
    }
    return out;
}

// Bytes at or above 0x80 fail the range test and are left as they are, so UTF-8 sequences pass
// unchanged.
std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

// Lowering keeps every byte count, so texts of different lengths never compare equal.
bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return asciiLower(a) == asciiLower(b);
}

std::string trim(std::string_view text)
{
    // Only spaces and tabs are trimmed; a CR or line break stays. Empty or all-blank text gives an
    // empty string.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string printable(std::string_view text)
{
    std::string out;
    auto escape = [&out](unsigned char b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", b);
        out += buf;
    };
    // Each turn consumes one ASCII byte or one decoded sequence, so i always advances.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            // Well-formed UTF-8 passes, except the C1 controls (U+0080 to U+009F), which some
            // terminals obey like ESC sequences, and the bidi controls and separators, which
            // could make a name in a listing read backwards; any other byte above 0x7F is
            // escaped, since a terminal in a single-byte encoding may take 0x9B for a control
            // sequence.
            char32_t cp = 0;
            const std::size_t n = protocol::decodeUtf8(text, i, cp);
            // cp >= 0xA0 sends the C1 range to the byte escape below: U+0085 (bytes C2 85) becomes
            // \xC2\x85.
            if (n > 0 && cp >= 0xA0 && protocol::isNeverApplied(cp)) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
                out += buf;
                i += n;
            } else if (n > 0 && cp >= 0xA0) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                // An undecodable byte is escaped alone (n is 0, so one byte), while a decoded C1
                // control has all n of its bytes escaped.
                for (const std::size_t end = i + (n > 0 ? n : 1); i < end; ++i)
                    escape(static_cast<unsigned char>(text[i]));
            }
            continue;
        }
        // Doubling the backslash keeps an escape added here from being confused with one that was
        // in the text.
        if (b == '\\')
            out += "\\\\";
        else if (b == '\r')
            out += "\\r";
        else if (b == '\n')
            out += "\\n";
        else if (b == '\t')
            out += "\\t";
        else if (b < 0x20 || b == 0x7F)
            escape(b);
        else
            out += static_cast<char>(b);
        ++i;
    }
    return out;
}

std::string htmlEscape(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

// Walks text one character at a time: visit(cp, bytes) for each well-formed sequence (NUL
// included, as U+0000), visit(U+FFFD, {}) for each byte that starts none.
template <typename Visit> void eachCharacter(std::string_view text, Visit visit)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        // NUL is tested before decoding so it is always reported as one byte with code point 0,
        // whatever decodeUtf8 does with it.
        std::size_t n = text[i] == '\0' ? 1 : protocol::decodeUtf8(text, i, cp);
        if (n == 0) {
            // The empty byte view marks a replacement, so visitors can tell a stray byte from a
            // real U+FFFD in the text.
            visit(char32_t(0xFFFD), std::string_view());
            ++i;
            continue;
        }
        visit(text[i] == '\0' ? char32_t(0) : cp, text.substr(i, n));
        i += n;
    }
}

} // namespace

std::string validUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    eachCharacter(text, [&out](char32_t cp, std::string_view bytes) {
        // Replacing NUL as well keeps the result free of zero bytes.
        if (bytes.empty() || cp == 0)
            protocol::appendUtf8(out, 0xFFFD);
        else
            out.append(bytes);
    });
    return out;
}

std::string htmlText(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    eachCharacter(text, [&clean](char32_t cp, std::string_view bytes) {
        // Tab and line break stay as they are; every other never-applied character is replaced
        // before escaping, and the replacement's bytes hold no markup characters for htmlEscape to
        // change.
        const bool control = cp != '\t' && cp != '\n' && protocol::isNeverApplied(cp);
        if (bytes.empty() || control)
            protocol::appendUtf8(clean, 0xFFFD);
        else
            clean.append(bytes);
    });
    return htmlEscape(clean);
}

void dropTrailingLineBreaks(std::string &text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    eachCharacter(text, [&out](char32_t cp, std::string_view bytes) {
        char buf[8];
        switch (cp) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
        }
        if (bytes.empty() || protocol::isNeverApplied(cp)) {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(bytes);
        }
    });
    out += '"';
    return out;
}

std::string utcNow()
{
    const auto now = std::chrono::system_clock::now();
    // Milliseconds are read once and split into seconds and remainder, so both parts come from the
    // same instant: 5123 ms gives 5 seconds and ".123Z".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime writes 19 characters for a four-digit year, which leaves room in 40 for the
    // fraction, the Z and the terminator.
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return buf;
}

} // namespace tarnvale::server
