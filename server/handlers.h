#pragma once

#include "catalogue.h"
#include "httpserver.h"
#include "protocol/form.h"
#include "ratelimit.h"
#include "store.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace tarnvale::server {

// Largest form the request script takes.
inline constexpr std::size_t maxFormBytes = 64 * 1024;

// How many forms the request script stores, per client address (an IPv6 client by its /64)
// and in all. Reports (broken link, bad mod, bug) and submissions are counted apart, so that
// a flood of one kind never stops the other. A form over its limit is answered with 429 (503
// for the overall ceiling), a Retry-After header and a sentence, and is not stored.
struct FormLimits {
    // A player who finds a dead server may report a dozen mods in a row; ten at once and then
    // one every six seconds lets that through, holds back a script (at most 14,400 a day from
    // one address) and still serves a few players behind one shared address.
    Rate reports{10, std::chrono::minutes(1)};
    // A maker submits a mod or a handful in one sitting, and each is checked by hand; more
    // than ten an hour from one address is a script or a mistake.
    Rate submissions{10, std::chrono::hours(1)};
    // Every stored form of every client: bounds how fast the database grows whatever the
    // number of addresses (each form is at most 64 KiB, most are a few hundred bytes).
    // A community catalogue receives a few hundred a day; one a second on average, with the
    // whole hour's worth allowed at once, leaves room for a busy day and bounds a flood to
    // 3,600 forms (at most 225 MiB) an hour.
    Rate forms{3600, std::chrono::hours(1)};
};

// What the service answers: the catalogue's files by GET and HEAD, and the request script
// that stores reports, bug reports and submissions.
class Handlers {
public:
    // Throws std::runtime_error when the catalogue folder has no "tarnvale" folder.
    Handlers(const Catalogue &catalogue, Store &store, const FormLimits &limits = {});
    ~Handlers();
    Handlers(const Handlers &) = delete;
    Handlers &operator=(const Handlers &) = delete;

    // The reply to one request. Safe to call from several threads at once.
    HttpReply handle(const HttpRequest &request);

private:
    HttpReply serveFile(const HttpRequest &request) const;
    HttpReply serveHomePage();
    HttpReply serveScriptGet(const HttpRequest &request) const;
    HttpReply handlePost(const HttpRequest &request);
    HttpReply brokenlink(const HttpRequest &request, const protocol::Form &fields);
    HttpReply badmod(const HttpRequest &request, const protocol::Form &fields);
    HttpReply getlisted(const HttpRequest &request, const protocol::Form &fields);
    HttpReply bug(const HttpRequest &request, const protocol::Form &fields);
    // Stores the form, then gives the reply: 500 instead when it could not be stored.
    HttpReply store(const HttpRequest &request, const protocol::Form &fields, HttpReply reply);
    bool isBanned(const std::string &address) const;
    // The refusal of a form over its limit, or nothing (the form is then counted).
    std::optional<HttpReply> overLimit(const HttpRequest &request, const std::string &action);

    Catalogue m_catalogue;
    Store &m_store;
    RateLimiter m_reports;
    RateLimiter m_submissions;
    RateLimiter m_forms; // one bucket for every client

    // The home page as last made, and when: made again at most once a second, so that a
    // flood of requests for it costs the database one query a second.
    std::mutex m_homeMutex;
    std::string m_home;
    std::chrono::steady_clock::time_point m_homeMade;
    int m_rootFd = -1;     // the catalogue folder: only its index.html is served
    int m_tarnvaleFd = -1; // DIR/tarnvale: everything under /tarnvale/
};

} // namespace tarnvale::server
