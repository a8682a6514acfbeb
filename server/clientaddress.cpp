/*
 * Turns address text into one canonical form and decides which address a request is charged to.
 * canonicalAddress checks a text with inet_pton and rewrites it with inet_ntop, unfolding
 * IPv4-mapped IPv6. TrustedProxies keeps each proxy as 16 bytes, so contains matches an address
 * however it was spelled, and client applies contains to X-Forwarded-For entries from the right.
 */
#include "clientaddress.h"

#include "protocol/text.h"
#include "text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>

namespace tarnvale::server {

namespace {

// Longest text form of an IPv6 address with an embedded IPv4 one, plus the terminator.
constexpr std::size_t longestAddress = INET6_ADDRSTRLEN;

} // namespace

std::optional<std::string> canonicalAddress(std::string_view text)
{
    // inet_pton needs a terminated string; a longer text is no address, and a NUL inside
    // would cut it short.
    if (text.empty() || text.size() >= longestAddress || text.find('\0') != std::string::npos)
        return std::nullopt;
    const std::string terminated(text);
    char out[longestAddress] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
        ::inet_ntop(AF_INET, &v4, out, sizeof out);
        return std::string(out);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), &v6) != 1)
        return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
        ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    else
        ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out);
}

std::string limitKey(std::string_view address)
{
    in6_addr v6{};
    const std::string terminated(address);
    // Text without a colon, or that inet_pton refuses as IPv6, is its own key unchanged.
    if (address.find(':') == std::string_view::npos ||
        ::inet_pton(AF_INET6, terminated.c_str(), &v6) != 1)
        return terminated;
    // Zeroing bytes 8 to 15 keeps only the /64 prefix: "2001:db8:1:2:aa:bb:cc:dd" becomes
    // "2001:db8:1:2::/64".
    std::memset(&v6.s6_addr[8], 0, 8);
    char out[longestAddress] = {};
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out) + "/64";
}

std::optional<TrustedProxies::Bytes> TrustedProxies::bytes(std::string_view canonical)
{
    const std::string terminated(canonical);
    Bytes b{};
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
        // This is the IPv4-mapped layout, so an IPv4 proxy compares equal to the same address
        // however the list spelled it.
        b[10] = b[11] = 0xFF;
        std::memcpy(&b[12], &v4, 4);
        return b;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
        std::memcpy(b.data(), &v6, 16);
        return b;
    }
    return std::nullopt;
}

TrustedProxies TrustedProxies::parse(std::string_view list)
{
    TrustedProxies proxies;
    std::size_t start = 0;
    // "<=" also reads the text after the last comma, so an empty list or a trailing comma yields
    // an empty item, which makes parse throw.
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = trim(list.substr(start, comma - start));
        const auto canonical = canonicalAddress(item);
        if (!canonical)
            throw std::invalid_argument("\"" + printable(item) +
                                        "\" is not an IPv4 or IPv6 address");
        // This cannot be empty: the canonical text was just parsed.
        proxies.m_addresses.push_back(*bytes(*canonical));
        start = comma + 1;
    }
    return proxies;
}

bool TrustedProxies::contains(std::string_view address) const
{
    const auto b = bytes(address);
    return b && std::find(m_addresses.begin(), m_addresses.end(), *b) != m_addresses.end();
}

std::string TrustedProxies::client(const std::string &peer, std::string_view forwardedFor) const
{
    if (!contains(peer))
        return peer;
    const std::vector<std::string_view> entries = protocol::pieces(forwardedFor, ',');
    std::string leftmost = peer;
    // Example: with trusted peer P and header "c, Q" where Q is trusted, Q is skipped and c is
    // returned.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const auto address = canonicalAddress(trim(*entry));
        // An entry that is not an address makes everything to its left unbelievable, so the peer
        // stands.
        if (!address)
            return peer;
        if (!contains(*address))
            return *address;
        leftmost = *address;
    }
    return leftmost;
}

} // namespace tarnvale::server
