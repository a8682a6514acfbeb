/*
 * Decides which connections get a place, counting open connections in all and per client address,
 * and, separately, connections still waiting for a whole request head, per network at several
 * prefix lengths. The server calls `open` on accept and `closed` on close, and `enter` and `leave`
 * around each request a proxy forwards. It calls `hold` while a head is outstanding and `release`
 * once it is in. `admit` compares the held counts with the shares and may evict the longest
 * holder, releasing it here so the caller only has to close it.
 */
#include "http/admission.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnvale::server {

// Each key is a family byte followed by the leading address bytes: 3 and 2 bytes for the IPv4 /24
// and /16; 8, 7 and 6 bytes for the IPv6 /64, /56 and /48.
std::vector<std::string> heldNetworks(const sockaddr *addr)
{
    const auto prefix = [](char family, const unsigned char *bytes, std::size_t n) {
        std::string network(1, family);
        network.append(reinterpret_cast<const char *>(bytes), n);
        return network;
    };
    const unsigned char *v4 = nullptr;
    if (addr && addr->sa_family == AF_INET) {
        v4 = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr);
    } else if (addr && addr->sa_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) { // a dual-stack socket's IPv4 client
            // The last four bytes of a mapped address are the IPv4 address, so such a client
            // shares its networks with plain IPv4 peers.
            v4 = in6.s6_addr + 12;
        } else {
            return {prefix('6', in6.s6_addr, 8), prefix('6', in6.s6_addr, 7),
                    prefix('6', in6.s6_addr, 6)};
        }
    }
    if (!v4)
        return {};
    return {prefix('4', v4, 3), prefix('4', v4, 2)};
}

// For example, 1000 connections and 125 per network give inAll 500, wider max(250,125)=250 and
// narrowest min(125,250)=125; narrowest never exceeds wider.
Admission::Shares Admission::sharesFor(unsigned connections, unsigned perNetwork)
{
    Shares s;
    s.inAll = std::max(connections / 2, 1u);
    s.wider = std::max(connections / 4, perNetwork);
    s.narrowest = std::min(perNetwork, s.wider);
    return s;
}

unsigned Admission::shareAt(std::size_t level) const
{
    return level == 0 ? m_shares.narrowest : m_shares.wider;
}

unsigned Admission::held(const std::string &network) const
{
    const auto it = m_counts.find(network);
    return it == m_counts.end() ? 0 : it->second;
}

// The connection held longest (within a network, or anywhere) whose narrowest network holds
// more than the newcomer's, if it has held too long. Holders of one network cannot take each
// other's places, nor those of networks holding no more than theirs, so that reopening what
// was cut never wears the others' places down to fresh ones.
std::optional<Admission::Id> Admission::longestHeld(const std::string *within, unsigned newcomers,
                                                    Clock::time_point now) const
{
    for (const Holder &h : m_order) {
        // `m_order` is oldest first, so once one holder is too young, every later one is too.
        if (now - h.since < m_shares.slowHead)
            return std::nullopt; // the rest began holding later still
        if (within && std::find(h.networks.begin(), h.networks.end(), *within) == h.networks.end())
            continue;
        // Strictly greater: a holder whose narrowest network holds as many as the newcomer's, 3
        // against 3 say, is skipped.
        if (held(h.networks.front()) > newcomers)
            return h.id;
    }
    return std::nullopt;
}

unsigned Admission::openFrom(const std::string &address) const
{
    const auto it = m_byAddress.find(address);
    return it == m_byAddress.end() ? 0 : it->second;
}

Admission::Decision Admission::open(const Peer &peer, Clock::time_point now)
{
    if (m_open >= m_limits.connections)
        return {false, std::nullopt};
    // A proxy's own address is never checked here; its forwarded requests count through `enter`
    // instead.
    if (!peer.proxy && openFrom(peer.address) >= m_limits.perAddress)
        return {false, std::nullopt};
    Decision decision = admit(peer.networks, now);
    if (!decision.admit)
        return decision;
    ++m_open;
    if (!peer.proxy)
        ++m_byAddress[peer.address];
    return decision;
}

void Admission::closed(const Peer &peer)
{
    if (m_open > 0)
        --m_open;
    if (!peer.proxy)
        leave(peer.address);
}

bool Admission::enter(const std::string &client)
{
    // `operator[]` inserts a zero entry; when `perAddress` is 0 the refusal erases it again so no
    // empty counts stay behind.
    unsigned &count = m_byAddress[client];
    if (count >= m_limits.perAddress) {
        if (count == 0)
            m_byAddress.erase(client);
        return false;
    }
    ++count;
    return true;
}

void Admission::leave(const std::string &client)
{
    const auto it = m_byAddress.find(client);
    if (it == m_byAddress.end())
        return;
    if (--it->second == 0)
        m_byAddress.erase(it);
}

Admission::Decision Admission::admit(const std::vector<std::string> &networks,
                                     Clock::time_point now)
{
    // No networks means a proxy or an unknown family: admitted without being counted.
    if (networks.empty())
        return {true, std::nullopt};
    if (held(networks.front()) >= shareAt(0))
        return {false, std::nullopt};
    const std::string *full = nullptr;
    bool crowded = false;
    // The first full wider level wins, and the victim is then sought only within that network.
    for (std::size_t level = 1; level < networks.size() && !full; ++level) {
        if (held(networks[level]) >= shareAt(level))
            full = &networks[level];
    }
    // The ceiling in all is checked only when no wider network is full.
    if (!full)
        crowded = heldInAll() >= m_shares.inAll;
    if (!full && !crowded)
        return {true, std::nullopt};
    const std::optional<Id> victim = longestHeld(full, held(networks.front()), now);
    if (!victim)
        return {false, std::nullopt};
    // Released here; the caller must close the evicted connection.
    release(*victim);
    return {true, victim};
}

void Admission::hold(Id id, const std::vector<std::string> &networks, Clock::time_point since)
{
    if (networks.empty() || m_byId.contains(id))
        return;
    // Kept in the order they began holding: one that began earlier than the last goes before.
    auto at = m_order.end();
    // Walks back from the end, which is normally where a new holder goes, keeping `m_order` sorted
    // by `since`.
    while (at != m_order.begin() && std::prev(at)->since > since)
        --at;
    // List iterators stay valid across other inserts and erases, so `m_byId` can keep them.
    m_byId[id] = m_order.insert(at, Holder{id, networks, since});
    for (const std::string &n : networks)
        ++m_counts[n];
}

void Admission::release(Id id)
{
    const auto it = m_byId.find(id);
    if (it == m_byId.end())
        return;
    for (const std::string &n : it->second->networks) {
        // Zero counts are erased so `held` finds them absent and the map does not grow.
        if (--m_counts[n] == 0)
            m_counts.erase(n);
    }
    m_order.erase(it->second);
    m_byId.erase(it);
}

} // namespace tarnvale::server
