#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

// Who may connect. Open connections are counted in all, against a ceiling, and per client
// address, against a limit; a trusted proxy's connections count in all but not as its own
// address's: the requests it forwards count, while they last, as open connections of the
// client it names, so that one busy proxy is not mistaken for one greedy client.
//
// Beside those limits, which connections may hold a place without having sent a whole request
// head. Held connections are counted per network at more than one level, as one holder is
// likely to have its addresses placed: an IPv4 /24 within its /16, an IPv6 /64 within its /56
// within its /48. A network holds at most its share at each level, and all of them together at
// most a ceiling, so that networks holding half-sent requests never take every place: a client
// from a network that holds nothing always gets one.
//
// Not thread-safe: the server calls it under its own lock.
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

    struct Limits {
        unsigned connections = 1000; // open in all
        unsigned perAddress = 64;    // open from one client address
    };

    // Where a connection comes from.
    struct Peer {
        std::string address;               // canonical
        bool proxy = false;                // a trusted proxy: not counted as its own address's
        std::vector<std::string> networks; // where it counts as held (none for a proxy)
    };

    struct Decision {
        bool admit = false;
        std::optional<Id> evict; // to be closed for the newcomer; already released here
    };

    explicit Admission(const Shares &shares) : m_shares(shares) {}
    Admission(const Limits &limits, const Shares &shares) : m_limits(limits), m_shares(shares) {}

    // Whether a new connection from this peer gets a place now, and counts it open if so
    // (until `closed`): refused once `connections` are open, and, unless the peer is a trusted
    // proxy, once its address has `perAddress` open connections and forwarded requests; then
    // as `admit(networks)` decides.
    Decision open(const Peer &peer, Clock::time_point now);
    // A connection counted by `open` has closed.
    void closed(const Peer &peer);
    // A request a trusted proxy forwards for this client counts as one of its open connections
    // until `leave`: false, and not counted, when the client has its `perAddress` already.
    bool enter(const std::string &client);
    void leave(const std::string &client);
    std::size_t openInAll() const { return m_open; }
    unsigned openFrom(const std::string &address) const;

    // Whether a new connection from these networks gets a place now among the held ones, and
    // whose place it takes: refused when its narrowest network holds its share; when a wider
    // network of its or all of them together hold theirs, it takes the place of the connection
    // held longest there among those whose narrowest network holds more than its own, if that
    // one has held at least `slowHead`, and is refused otherwise. A connection with no
    // networks (a trusted proxy) is never counted nor refused.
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

    Limits m_limits;
    Shares m_shares;
    std::size_t m_open = 0;
    std::map<std::string, unsigned> m_byAddress; // open connections and forwarded requests
    std::list<Holder> m_order;                   // by the time they began holding, oldest first
    std::map<Id, std::list<Holder>::iterator> m_byId;
    std::map<std::string, unsigned> m_counts;
};

} // namespace tarnvale::server
