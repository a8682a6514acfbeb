#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Who a request comes from. The service counts, bans and records requests by one address:
// the connection's peer, or, when the peer is a proxy the operator trusts, the address that
// proxy put into X-Forwarded-For. Every address is checked with inet_pton and used in its
// canonical text form (inet_ntop), so that two spellings of one address are one client.
namespace tarnvale::server {

// An IPv4 or IPv6 address in the form inet_pton reads (no host names, ports, zones or
// brackets) given back as inet_ntop writes it; an IPv4 address mapped into IPv6
// ("::ffff:192.0.2.1") is given as the IPv4 address, as the service sees such a client on a
// dual-stack socket. Nothing for anything else.
std::optional<std::string> canonicalAddress(std::string_view text);

// The key under which an address's requests are counted: an IPv4 address alone, an IPv6
// address by its /64 network, since one subscriber usually holds a whole /64 and could
// otherwise take a fresh address for every request. The text must be canonical.
std::string limitKey(std::string_view address);

// The proxies whose X-Forwarded-For header the service believes.
class TrustedProxies {
public:
    // "ADDR[,ADDR...]": IPv4 or IPv6 addresses separated by commas (blanks around them are
    // allowed). Throws std::invalid_argument naming the first item that is not an address.
    static TrustedProxies parse(std::string_view list);

    bool empty() const { return m_addresses.empty(); }
    bool contains(std::string_view address) const;

    // The client of a request from this peer with this X-Forwarded-For value (several header
    // lines joined by commas, in order). A peer that is not trusted is the client, whatever it
    // sent. For a trusted peer the entries are read from the right, skipping trusted ones;
    // the first other entry is the client. The peer itself is the client when the header is
    // missing or an entry read before the client is not an address (the header cannot be
    // believed past it); when every entry is trusted, the left-most is.
    std::string client(const std::string &peer, std::string_view forwardedFor) const;

private:
    using Bytes = std::array<unsigned char, 16>;
    static std::optional<Bytes> bytes(std::string_view canonical);
    std::vector<Bytes> m_addresses; // IPv4 as IPv4-mapped IPv6
};

} // namespace tarnvale::server
