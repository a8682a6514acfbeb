/*
 * Builds the request target of an uploaded file: each name is lowered with lowerUpload, then
 * percent-encoded as one path segment under the uploads path.
 */
#include "protocol/uploads.h"

#include "protocol/protocol.h"
#include "protocol/text.h"

namespace tarnvale::protocol {

namespace {

bool keepsInSegment(unsigned char b)
{
    // Only printable ASCII from "!" to "~" is kept, so a space and DEL are escaped: "my mod.zip"
    // gives "my%20mod.zip".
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
    return percentDecode(segment, PercentRules::Strict);
}

std::string uploadTarget(std::string_view author, std::string_view file)
{
    std::string out = uploadsPath();
    // Lowering comes before encoding, so the escapes keep their upper-case hex digits; lowered
    // afterwards, "%C4" would turn into "%c4".
    out += encodeSegment(lowerUpload(author));
    out += '/';
    out += encodeSegment(lowerUpload(file));
    return out;
}

} // namespace tarnvale::protocol
