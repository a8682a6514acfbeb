#include "protocol/uploads.h"

#include "protocol/protocol.h"
#include "protocol/text.h"

namespace tarnvale::protocol {

namespace {

bool keepsInSegment(unsigned char b)
{
    return b > 0x20 && b < 0x7F && b != '%' && b != '?' && b != '#' && b != '/';
}

} // namespace

std::string uploadsPath()
{
    std::string out = path(uploadsFolder);
    out += '/';
    return out;
}

std::string encodeSegment(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (keepsInSegment(b))
            out += c;
        else
            appendPercentEncoded(out, b);
    }
    return out;
}

std::optional<std::string> decodeSegment(std::string_view segment)
{
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        if (segment.size() - i < 3 || hexValue(segment[i + 1]) < 0 || hexValue(segment[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hexValue(segment[i + 1]) * 16 + hexValue(segment[i + 2]));
        i += 2;
    }
    return out;
}

std::string uploadTarget(std::string_view author, std::string_view file)
{
    std::string out = uploadsPath();
    out += encodeSegment(lowerUpload(author));
    out += '/';
    out += encodeSegment(lowerUpload(file));
    return out;
}

} // namespace tarnvale::protocol
