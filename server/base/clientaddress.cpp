#include "base/clientaddress.h"

#include "base/text.h"
#include "protocol/text.h"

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
    std::string terminated(address);
    if (address.find(':') == std::string_view::npos ||
        ::inet_pton(AF_INET6, terminated.c_str(), &v6) != 1)
        return terminated;
    std::memset(&v6.s6_addr[8], 0, 8);
    char out[longestAddress] = {};
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out) + "/64";
}

namespace {

// An address as 16 bytes, IPv4 mapped into IPv6; nothing when it is not one.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view text, bool *v4 = nullptr)
{
    if (text.empty() || text.size() >= longestAddress || text.find('\0') != std::string::npos)
        return std::nullopt;
    const std::string terminated(text);
    std::array<unsigned char, 16> b{};
    in_addr a4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &a4) == 1) {
        b[10] = b[11] = 0xFF;
        std::memcpy(&b[12], &a4, 4);
        if (v4)
            *v4 = true;
        return b;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), &a6) != 1)
        return std::nullopt;
    std::memcpy(b.data(), &a6, 16);
    if (v4)
        *v4 = IN6_IS_ADDR_V4MAPPED(&a6);
    return b;
}

void clearHostBits(std::array<unsigned char, 16> &b, unsigned bits)
{
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned kept = bits > i * 8 ? std::min(bits - i * 8, 8u) : 0;
        b[i] &= static_cast<unsigned char>(0xFF00u >> kept);
    }
}

bool samePrefix(const std::array<unsigned char, 16> &a, const std::array<unsigned char, 16> &b,
                unsigned bits)
{
    std::array<unsigned char, 16> x = a, y = b;
    clearHostBits(x, bits);
    clearHostBits(y, bits);
    return x == y;
}

// Whether the network of these bits holds the IPv4-mapped range ::ffff:0:0/96, or, for the
// IPv6 prefixes up to /96, any part of it.
bool coversMapped(const std::array<unsigned char, 16> &b, unsigned bits)
{
    std::array<unsigned char, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    return bits <= 96 && samePrefix(b, mapped, bits);
}

std::string addressText(const std::array<unsigned char, 16> &b, bool v4)
{
    char out[longestAddress] = {};
    if (v4)
        ::inet_ntop(AF_INET, &b[12], out, sizeof out);
    else
        ::inet_ntop(AF_INET6, b.data(), out, sizeof out);
    return out;
}

} // namespace

std::string networkKey(std::string_view address, unsigned v4Bits, unsigned v6Bits)
{
    bool v4 = false;
    auto b = addressBytes(address, &v4);
    if (!b)
        return std::string(address);
    const unsigned bits = v4 ? 96 + std::min(v4Bits, 32u) : std::min(v6Bits, 128u);
    clearHostBits(*b, bits);
    return addressText(*b, v4) + "/" + std::to_string(v4 ? bits - 96 : bits);
}

std::optional<BannedRange> BannedRange::parse(std::string_view text, std::string *why)
{
    const std::size_t slash = text.find('/');
    BannedRange range;
    auto b = addressBytes(text.substr(0, slash), &range.m_v4);
    if (!b)
        return std::nullopt;
    range.m_bytes = *b;
    if (slash == std::string_view::npos) {
        range.m_alone = true;
        // An IPv6 address stands for its /64, except in ::/64, which holds the range IPv4
        // clients are compared in (::ffff:0:0/96) and the IPv4-compatible one (::/96): there
        // the /64 would ban every IPv4 client, so the address stands for itself.
        range.m_bits = range.m_v4 || coversMapped(range.m_bytes, 64) ? 128 : 64;
        return range;
    }
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    const unsigned bits = static_cast<unsigned>(std::stoul(std::string(digits)));
    // A mapped IPv4 address's length counts the 96 bits before it; a plain one's does not.
    const bool mappedSpelling =
        range.m_v4 && text.substr(0, slash).find(':') != std::string_view::npos;
    const unsigned total = range.m_v4 && !mappedSpelling ? bits + 96 : bits;
    if (total > 128 || (range.m_v4 && total < 96)) {
        if (!mappedSpelling || total > 128)
            return std::nullopt;
        range.m_v4 = false; // wider than the mapped IPv4 space: an IPv6 network
    }
    range.m_bits = total;
    if (range.m_v4 && total == 128) {
        range.m_alone = true; // /32: the address itself
        return range;
    }
    // An IPv6 network over the mapped range would take in IPv4 clients unseen: "::/64" is
    // not a way to ban them all. They are named as an IPv4 network (spelt mapped or not).
    if (!range.m_v4 && coversMapped(range.m_bytes, total)) {
        if (why)
            *why = "covers every IPv4 client (through the range ::ffff:0:0/96 they are compared "
                   "in); give an IPv4 address or network instead";
        return std::nullopt;
    }
    clearHostBits(range.m_bytes, total);
    return range;
}

std::string BannedRange::text() const
{
    std::string address = addressText(m_bytes, m_v4);
    if (m_alone)
        return address;
    return address + "/" + std::to_string(m_v4 ? m_bits - 96 : m_bits);
}

bool BannedRange::contains(std::string_view address) const
{
    const auto b = addressBytes(address);
    return b && samePrefix(*b, m_bytes, m_bits);
}

bool isBannedBy(std::string_view list, std::string_view address)
{
    for (const std::string_view entry : protocol::pieces(list, '|')) {
        // Blanks around an entry (a line break an editor left) do not unban anyone here.
        const std::size_t first = entry.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos)
            continue;
        const std::string_view trimmed =
            entry.substr(first, entry.find_last_not_of(" \t\r\n") - first + 1);
        if (const auto range = BannedRange::parse(trimmed)) {
            if (range->contains(address))
                return true;
        } else if (equalsIgnoreCase(trimmed, address)) {
            return true;
        }
    }
    return false;
}

std::optional<TrustedProxies::Bytes> TrustedProxies::bytes(std::string_view canonical)
{
    const std::string terminated(canonical);
    Bytes b{};
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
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

AddressRanges AddressRanges::parse(std::string_view list)
{
    AddressRanges ranges;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        std::string item = trim(list.substr(start, comma - start));
        // An IPv6 address alone is that address, not the /64 a ban takes it for.
        if (item.find('/') == std::string::npos && item.find(':') != std::string::npos)
            item += "/128";
        std::string why;
        const auto range = BannedRange::parse(item, &why);
        if (!range)
            throw std::invalid_argument(
                "\"" + printable(trim(list.substr(start, comma - start))) + "\" " +
                (why.empty() ? "is not an IPv4 or IPv6 address or a network ADDRESS/BITS" : why));
        ranges.m_ranges.push_back(*range);
        start = comma + 1;
    }
    return ranges;
}

bool AddressRanges::contains(std::string_view address) const
{
    return std::any_of(m_ranges.begin(), m_ranges.end(),
                       [&](const BannedRange &r) { return r.contains(address); });
}

TrustedProxies TrustedProxies::parse(std::string_view list)
{
    TrustedProxies proxies;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = trim(list.substr(start, comma - start));
        const auto canonical = canonicalAddress(item);
        if (!canonical)
            throw std::invalid_argument("\"" + printable(item) +
                                        "\" is not an IPv4 or IPv6 address");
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
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const auto address = canonicalAddress(trim(*entry));
        if (!address)
            return peer;
        if (!contains(*address))
            return *address;
        leftmost = *address;
    }
    return leftmost;
}

} // namespace tarnvale::server
