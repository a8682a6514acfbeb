/*
 * Small string helpers for the server: joining, ASCII-only lower case and comparison, trimming
 * spaces and tabs, escaping for terminals and for HTML, and a UTC timestamp with milliseconds.
 * Each function stands alone and returns a new string, and only printable leans on the protocol
 * library's UTF-8 decoder to tell well-formed sequences from stray bytes.
 */
#include "text.h"

#include "service/text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnvale::server {

std::string join(const std::vector<std::string> &pieces, char separator)
{
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The separator goes before every piece but the first: {"a","b","c"} with ',' gives
        // "a,b,c", and an empty vector gives an empty string.
        if (i)
            out += separator;
        out += pieces[i];
    }
    return out;
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return asciiLower(a) == asciiLower(b);
}

std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // For "  ab \t" the first kept index is 2 and the last is 3, giving "ab"; empty or all-blank
    // input returns an empty string.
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
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            // Well-formed UTF-8 passes, except the C1 controls (U+0080 to U+009F), which some
            // terminals obey like ESC sequences; any other byte above 0x7F is escaped, since a
            // terminal in a single-byte encoding may take 0x9B for a control sequence.
            char32_t cp = 0;
            const std::size_t n = protocol::decodeUtf8(text, i, cp);
            if (n > 0 && cp >= 0xA0) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                // With no decoded length a single byte is escaped and the scan moves on to the
                // next one; otherwise every byte of the rejected sequence is escaped, so U+0085
                // (bytes C2 85) becomes \xC2\x85.
                for (const std::size_t end = i + (n > 0 ? n : 1); i < end; ++i)
                    escape(static_cast<unsigned char>(text[i]));
            }
            continue;
        }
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

std::string utcNow()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // Seconds and milliseconds come from one clock reading, so they agree; strftime returns the
    // length it wrote, and the fraction is appended right after it, so a count ending in 123 gives
    // ".123Z".
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return buf;
}

} // namespace tarnvale::server
