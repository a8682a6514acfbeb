#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

// Which connections may hold a place without having sent a whole request head. Held
// connections are counted per network at more than one level, as one holder is likely to have
// its addresses placed: an IPv4 /24 within its /16, an IPv6 /64 within its /56 within its /48.
// A network holds at most its share at each level, and all of them together at most a ceiling,
// so that networks holding half-sent requests never take every place: a client from a network
// that holds nothing always gets one.
namespace tarnvale::server {

// The networks a peer's held connections count in, narrowest first, as bytes ("4" and the
// /24, then "4" and the /16; "6" and the /64, /56, /48). An IPv4-mapped IPv6 address counts as
// its IPv4 address. Empty for anything else.
std::vector<std::string> heldNetworks(const sockaddr *addr);

class Admission {
public:
    using Clock = std::chrono::steady_clock;
    using Id = int; // the connection's descriptor

    struct Shares {
        unsigned narrowest = 125; // an IPv4 /24, an IPv6 /64
        unsigned wider = 250;     // an IPv4 /16, an IPv6 /56 or /48
        unsigned inAll = 500;
        // A connection held this long has sent its head too slowly for a crowded service: it
        // gives its place up to a newcomer when a share or the ceiling is reached.
        std::chrono::milliseconds slowHead{500};
    };
    // The shares for at most `connections` open connections and `perNetwork` held from one
    // narrowest network: a quarter of the connections for each wider network, half of them in
    // all.
    static Shares sharesFor(unsigned connections, unsigned perNetwork);

    struct Decision {
        bool admit = false;
        std::optional<Id> evict; // to be closed for the newcomer; already released here
    };

    explicit Admission(const Shares &shares) : m_shares(shares) {}

    // Whether a new connection from these networks gets a place now, and whose place it
    // takes: refused when its narrowest network holds its share; when a wider network of its
    // or all of them together hold theirs, it takes the place of the connection held longest
    // there among those whose narrowest network holds more than its own, if that one has held
    // at least `slowHead`, and is refused otherwise. A connection
    // with no networks (a trusted proxy) is never counted nor refused.
    Decision admit(const std::vector<std::string> &networks, Clock::time_point now);
    // The connection holds a place from `since` until it is released (its head is whole, or
    // it closed). Holding twice or releasing what is not held changes nothing.
    void hold(Id id, const std::vector<std::string> &networks, Clock::time_point since);
    void release(Id id);

    unsigned held(const std::string &network) const;
    std::size_t heldInAll() const { return m_order.size(); }

private:
    struct Holder {
        Id id;
        std::vector<std::string> networks;
        Clock::time_point since;
    };
    unsigned shareAt(std::size_t level) const;
    std::optional<Id> longestHeld(const std::string *within, unsigned newcomers,
                                  Clock::time_point now) const;

    Shares m_shares;
    std::list<Holder> m_order; // by the time they began holding, oldest first
    std::map<Id, std::list<Holder>::iterator> m_byId;
    std::map<std::string, unsigned> m_counts;
};

} // namespace tarnvale::server
