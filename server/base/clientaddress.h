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

// The network of a canonical address, as text: the address with all but its first `v4Bits`
// (IPv4) or `v6Bits` (IPv6) bits cleared and the length, "192.0.2.0/24", "2001:db8:1::/48".
// Requests are shared out by network so that the many addresses of one subscriber or one
// hosting network count as one. The address itself (for a malformed one, its text) when
// it cannot be read.
std::string networkKey(std::string_view address, unsigned v4Bits, unsigned v6Bits);

// One entry of the banned-address list: an address, or a network given with its length.
// An IPv4 address stands for itself; an IPv6 address alone stands for its /64 network, as the
// limits count it (one subscriber usually holds a whole /64 and could move inside it), except
// in ::/64, which holds the IPv4-mapped and IPv4-compatible addresses: there ("::1", "::")
// it stands for itself. A length makes it cover more or, for IPv6, less ("2001:db8::1/128"
// is that address alone).
class BannedRange {
public:
    // "ADDR" or "ADDR/BITS", ADDR as inet_pton reads it (no names, zones, ports or brackets)
    // and BITS from 0 to 32 (IPv4) or 128 (IPv6) without leading zeros. An IPv4 address
    // mapped into IPv6 ("::ffff:192.0.2.1", "::ffff:192.0.2.0/120") is the IPv4 address or
    // network, as the service sees such a client. An IPv6 network that holds the range IPv4
    // clients are compared in ("::/64", "::ffff:0:0/95", "::/0") is refused, with the reason
    // in why: IPv4 clients are banned by an IPv4 network. Nothing for anything else.
    static std::optional<BannedRange> parse(std::string_view text, std::string *why = nullptr);

    // The entry as the list keeps it: IPv4 dotted, IPv6 compressed in lower case (inet_ntop);
    // an address alone as the address, so that the client, which compares its own address with
    // each entry as text, still finds it; a network as its first address and "/BITS" ("/32"
    // for IPv4 is the address alone).
    std::string text() const;
    // Whether a client, by its canonical address, is banned by this entry.
    bool contains(std::string_view address) const;
    // Whether an address alone was widened to its /64 network.
    bool widened() const { return m_alone && !m_v4 && m_bits == 64; }

private:
    using Bytes = std::array<unsigned char, 16>;
    Bytes m_bytes{};     // IPv4 mapped into IPv6; a network's host bits cleared
    unsigned m_bits = 0; // the length of the covered prefix, of the 128 bits
    bool m_v4 = false;
    bool m_alone = false; // written as an address without a length
};

// Whether the banned-address list (entries joined by "|") bans this client (canonical
// address). An entry the service cannot read as an address or network still bans the client
// whose address it names exactly, ignoring letter case, as the client itself compares them.
bool isBannedBy(std::string_view list, std::string_view address);

// Addresses and networks the operator names (--metrics-from): each an address, which stands
// for itself alone (IPv6 too), or a network ADDRESS/BITS.
class AddressRanges {
public:
    // "ITEM[,ITEM...]", blanks around items allowed. Throws std::invalid_argument naming the
    // first item that is neither.
    static AddressRanges parse(std::string_view list);
    // Whether a client, by its canonical address, is in one of them.
    bool contains(std::string_view address) const;

private:
    std::vector<BannedRange> m_ranges;
};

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
