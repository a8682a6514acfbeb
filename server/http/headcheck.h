#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The checks on a request's head once the engine has read it, as pure functions over what it
// read: its request line and, folded one header at a time, what its headers say about its
// framing and host. What the engine would read otherwise than a proxy in front might (a
// second length, a coding other than exactly "chunked") is refused, so that the two can never
// disagree on where a request ends and one request hide another.
namespace tarnvale::server {

// Longest request target taken; longer ones get 414.
constexpr std::size_t maxTarget = 8192;

struct RequestLine {
    std::string_view method;
    std::string_view version;
    std::string_view target;
    // The target the engine handed on ends where its line says: it holds no NUL, which would
    // have ended it early.
    bool targetWhole = true;
};

// What the headers say, read as the engine reads them: the first Transfer-Encoding, read as
// chunked only when its value is exactly "chunked" in any letter case, and a Content-Length
// only when it is digits alone.
struct HeadFacts {
    int contentLengths = 0;
    int transferEncodings = 0;
    int hosts = 0;
    bool badLength = false;
    bool otherCoding = false;
    bool badName = false;
    std::uint64_t length = 0; // the (last) length given; UINT64_MAX past 18 digits

    void add(std::string_view name, std::string_view value);
};

struct HeadRefusal {
    int status; // 400, 413 or 414
    std::string_view message;
};

// Why the request is refused before it is handled, if it is: a version other than HTTP/1.0
// and 1.1, an unknown method, a target with a byte no target may hold or longer than
// `maxTarget`, a header name that is not one token, an HTTP/1.1 request without exactly one
// Host, a length given twice or in a way not taken, or a body announced larger than
// `largestBody`.
std::optional<HeadRefusal> checkHead(const RequestLine &line, const HeadFacts &facts,
                                     std::uint64_t largestBody);

} // namespace tarnvale::server
