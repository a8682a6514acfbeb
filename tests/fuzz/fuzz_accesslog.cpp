// An access log line from any request: one line, no control byte and no invisible layout
// control, and each field from outside read back from its escaped form exactly (up to where it
// is cut).
#include "base/text.h"
#include "check.h"
#include "log/accesslog.h"
#include "protocol/text.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace tarnvale::server;

namespace {

bool hexDigits(std::string_view text, std::size_t from, std::size_t count)
{
    if (from + count > text.size())
        return false;
    for (std::size_t i = from; i < from + count; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// The log's escapes undone: \" \\ \n \r \t \xNN \uXXXX.
std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        FUZZ_CHECK(i + 1 < text.size()); // a lone backslash would be ambiguous
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x') {
            FUZZ_CHECK(hexDigits(text, i + 1, 2));
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c == 'u') { // only the bidi controls and separators that would pass unseen
            FUZZ_CHECK(hexDigits(text, i + 1, 4));
            const auto cp =
                static_cast<char32_t>(std::stoi(std::string(text.substr(i + 1, 4)), nullptr, 16));
            FUZZ_CHECK(cp >= 0xA0 && tarnvale::protocol::isNeverApplied(cp));
            tarnvale::protocol::appendUtf8(out, cp);
            i += 4;
        } else {
            FUZZ_CHECK(c == '"' || c == '\\');
            out += c;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Fields separated by NUL bytes: method, target, version, referer, user agent.
    std::vector<std::string> fields(5);
    std::size_t k = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && k + 1 < fields.size())
            ++k;
        else
            fields[k] += static_cast<char>(data[i]);
    }
    AccessRecord r;
    r.client = "192.0.2.1";
    r.method = fields[0];
    r.target = fields[1];
    r.version = fields[2];
    r.referer = fields[3];
    r.userAgent = fields[4];
    r.status = size % 2 ? 200 : 0;
    const std::string line = formatAccessLine(r);

    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    }
    const std::string_view body(line.data(), line.size() - 1); // without its line break
    for (std::size_t i = 0; i < body.size();) {
        char32_t cp = 0;
        const std::size_t n = tarnvale::protocol::decodeUtf8(body, i, cp);
        FUZZ_CHECK(n == 0 || !tarnvale::protocol::isNeverApplied(cp));
        i += n > 0 ? n : 1;
    }
    // Each field alone: the escape reads back, and a quote in it is always escaped.
    for (const std::string &field : fields) {
        const std::string escaped = logEscape(field, 1 << 20);
        FUZZ_CHECK(unescape(escaped) == field);
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\')
                ++i;
            else
                FUZZ_CHECK(escaped[i] != '"');
        }
    }
    // Cut fields show their start and say so.
    const std::string cut = logEscape(fields[1], 16);
    if (fields[1].size() > 16) {
        FUZZ_CHECK(cut.size() >= 3 && cut.compare(cut.size() - 3, 3, "...") == 0);
        FUZZ_CHECK(unescape(cut.substr(0, cut.size() - 3)) == fields[1].substr(0, 16));
    }
    return 0;
}
