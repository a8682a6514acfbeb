// JSON strings of the moderation listings, on any bytes: well-formed UTF-8 with no raw control
// byte, and for text that is UTF-8 already, exactly that text once the escapes are read back.
#include "base/text.h"
#include "check.h"
#include "protocol/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace tarnvale;

namespace {

// Reads back the escapes jsonString writes; false for anything else.
bool unescape(std::string_view json, std::string &out)
{
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        return false;
    json = json.substr(1, json.size() - 2);
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"')
            return false; // an unescaped quote would end the string
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= json.size())
            return false;
        switch (json[i]) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            if (i + 4 >= json.size())
                return false;
            char32_t cp = 0;
            for (int k = 1; k <= 4; ++k) {
                const int v = protocol::hexValue(json[i + k]);
                if (v < 0)
                    return false;
                cp = cp * 16 + char32_t(v);
            }
            i += 4;
            if (cp == 0)
                out += '\0';
            else
                protocol::appendUtf8(out, cp);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string json = server::jsonString(text);
    FUZZ_CHECK(protocol::isValidUtf8(json));
    for (const char c : json)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    std::string back;
    FUZZ_CHECK(unescape(json, back));
    if (protocol::isValidUtf8(text))
        FUZZ_CHECK(back == text);
    // The page text is UTF-8 too, with no markup character left raw.
    const std::string html = server::htmlText(text);
    FUZZ_CHECK(protocol::isValidUtf8(html));
    FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos);
    return 0;
}
