#include "http/headcheck.h"

#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tarnvale::server {

namespace {

bool knownMethod(std::string_view method)
{
    static constexpr std::string_view methods[] = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                   "OPTIONS", "TRACE", "PATCH", "CONNECT"};
    return std::find(std::begin(methods), std::end(methods), method) != std::end(methods);
}

// A header name as HTTP allows it: one token, so no space, separator or control byte.
bool isToken(std::string_view name)
{
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Whether a request target holds a byte that no request target may hold: a control byte,
// a space, a byte outside ASCII (each is sent percent-encoded) or "#" (a fragment never goes
// on the wire). The other characters the grammar leaves out ("<>\"\\^`{|}") are sent unencoded
// by browsers and by the client itself (it encodes only controls, spaces and bytes outside
// ASCII), so they are taken.
bool forbiddenInTarget(std::string_view target)
{
    return std::any_of(target.begin(), target.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b >= 0x7F || b == '#';
    });
}

} // namespace

void HeadFacts::add(std::string_view name, std::string_view value)
{
    if (!isToken(name))
        badName = true;
    if (equalsIgnoreCase(name, "content-length")) {
        ++contentLengths;
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
            badLength = true;
        else
            length = value.size() > 18 ? UINT64_MAX : std::stoull(std::string(value));
    } else if (equalsIgnoreCase(name, "transfer-encoding")) {
        ++transferEncodings;
        if (!equalsIgnoreCase(value, "chunked"))
            otherCoding = true;
    } else if (equalsIgnoreCase(name, "host")) {
        ++hosts;
    }
}

std::optional<HeadRefusal> checkHead(const RequestLine &line, const HeadFacts &facts,
                                     std::uint64_t largestBody)
{
    const bool http11 = line.version == "HTTP/1.1";
    if (!http11 && line.version != "HTTP/1.0")
        return HeadRefusal{400, "The request could not be understood.\n"};
    if (!knownMethod(line.method))
        return HeadRefusal{400, "The request could not be understood.\n"};
    if (!line.targetWhole || forbiddenInTarget(line.target))
        return HeadRefusal{400, "The address holds a character an address may not hold.\n"};
    if (line.target.size() > maxTarget)
        return HeadRefusal{414, "The address is too long.\n"};
    if (facts.badName)
        return HeadRefusal{400, "A header's name is not a single word.\n"};
    if (http11 && facts.hosts != 1)
        return HeadRefusal{400, "An HTTP/1.1 request names its host exactly once.\n"};
    if (facts.contentLengths > 1 || facts.badLength || facts.transferEncodings > 1 ||
        facts.otherCoding || (facts.transferEncodings && facts.contentLengths) ||
        (facts.transferEncodings && !http11))
        return HeadRefusal{400, "The length of the request is given more than once or in a way "
                                "this service does not take.\n"};
    // Refused before a byte of it is read, so that a client waiting for "100 Continue" hears
    // the answer and none sends megabytes for nothing.
    if (facts.length > largestBody)
        return HeadRefusal{413, "The request is too large; nothing was stored.\n"};
    return std::nullopt;
}

} // namespace tarnvale::server
