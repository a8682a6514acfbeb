#pragma once

#include "base/clientaddress.h"
#include "base/files.h"
#include "folder/catalogue.h"
#include "http/httpserver.h"
#include "http/ratelimit.h"
#include "log/metrics.h"
#include "log/repeats.h"
#include "protocol/form.h"
#include "store/store.h"
#include "store/storequeue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tarnvale::server {

// Largest form the request script takes.
inline constexpr std::size_t maxFormBytes = 64 * 1024;

// How long a form may wait to be stored before it is answered with 503 and given up.
inline constexpr std::chrono::seconds storeBound{5};
// How long the heartbeat may take to be stored, from its turn on a store thread.
inline constexpr std::chrono::seconds healthBound{2};
// While no form has been stored for this long, the heartbeat is written.
inline constexpr std::chrono::seconds heartbeatAfter{1};
// GET /healthz answers 200 only while a form or the heartbeat was stored within this time:
// the time a form's client is promised.
inline constexpr std::chrono::seconds storedWithin = storeBound;

// How many forms the request script stores, per client address (an IPv6 client by its /64)
// and per network (an IPv4 /24, an IPv6 /48). Reports (broken link, bad mod, bug) and
// submissions are counted apart, so that a flood of one kind never stops the other. A form
// over its limit is answered with 429 (503 for its network's), a Retry-After header and a
// sentence, and is not stored.
struct FormLimits {
    // A player who finds a dead server may report a dozen mods in a row; ten at once and then
    // one every six seconds lets that through, holds back a script (at most 14,400 a day from
    // one address) and still serves a few players behind one shared address.
    Rate reports{10, std::chrono::minutes(1)};
    // A maker submits a mod or a handful in one sitting, and each is checked by hand; more
    // than ten an hour from one address is a script or a mistake.
    Rate submissions{10, std::chrono::hours(1)};
    // Every stored form of one network: bounds how fast a network of many addresses (a
    // hosting provider, a subscriber's whole IPv6 /48) grows the database, without one
    // network's flood stopping everybody else. A community catalogue receives a few hundred
    // forms a day; one a second on average, with the whole hour's worth allowed at once,
    // leaves room for a busy day, and each form's fields are bounded (knownFields), so a
    // flood from one network adds at most about 60 MiB an hour (17 KiB a form at most).
    Rate forms{3600, std::chrono::hours(1)};
};

// What the service answers: the catalogue's files by GET and HEAD, the request script
// that stores reports, bug reports and submissions, and for the operator GET /healthz and
// GET /metrics. Forms are stored, and the home page's
// decisions read, by threads of their own (a StoreQueue), so that a slow or locked database
// never holds a thread that serves files.
class Handlers {
public:
    // Throws std::runtime_error when the catalogue folder has no "tarnvale" folder.
    // `storeWorkers` threads use the store at once. What is stored is counted in `metrics`
    // (when given), whose page only the clients in `metricsFrom` read.
    Handlers(const Catalogue &catalogue, Store &store, const FormLimits &limits = {},
             unsigned storeWorkers = 4, Metrics *metrics = nullptr,
             const AddressRanges &metricsFrom = AddressRanges::parse("127.0.0.0/8,::1"));
    ~Handlers();
    Handlers(const Handlers &) = delete;
    Handlers &operator=(const Handlers &) = delete;

    // The answer to one request: a reply at once, or one given later by a store thread.
    // Safe to call from several threads at once.
    Answer handle(const Request &request);

    // Stores what is already on its way, giving up what waits (those clients are answered
    // 503), for at most `wait`; false when a write was still under way (a database that does
    // not return), in which case the Handlers must outlive its thread.
    bool stop(std::chrono::milliseconds wait);

private:
    Response serveFile(const Request &request) const;
    // A reply that sends the open file, typed by its name, whole or the one range the request
    // asks for; 404 when there is none.
    static Response fileReply(const Request &request, Fd fd, std::string_view name);
    Answer serveHomePage(const Request &request);
    Response serveScriptGet(const Request &request) const;
    Response serveHealth();
    // Why the service is not healthy now, shown to whoever asks and, in detail, logged.
    struct Problem {
        std::string shown;
        std::string detail;
    };
    std::optional<Problem> unhealthy(std::chrono::steady_clock::time_point now);
    // The outcome of a form's or the heartbeat's write, for the health check.
    void wrote(const std::optional<Problem> &failure);
    // A form the store did not take: counted, logged once per kind (then counted in the log).
    void formFailed(const std::string &action, const std::string &why, bool inTime);
    // Hands the heartbeat to a store thread, as a form is handed.
    void beat();
    // The lists the client reads, each opened and read from: what keeps them from being served.
    std::optional<Problem> listsProblem() const;
    // The health watcher's thread: writes the heartbeat while no form is stored, reads the
    // lists, and says when the health changes and how many failures went unsaid.
    void watch();
    void stopWatching();
    Response serveMetrics(const Request &request) const;
    Answer handlePost(const Request &request);
    bool isBanned(const std::string &address) const;
    // The tokens the form takes from its client's and its network's buckets, or the refusal
    // of a form over a limit (which then costs nothing).
    struct Tokens {
        RateLimiter *client = nullptr;
        std::string clientKey;
        std::string networkKey;
    };
    std::variant<Tokens, Response> takeTokens(const Request &request, const std::string &action);
    void refund(const Tokens &tokens);
    // Hands the form to a store thread; the reply follows once it is committed (or not).
    Answer store(const Request &request, protocol::Form fields, Response answer);
    // Makes the home page again from the database, on a store thread, then answers those
    // waiting for it; the last page made is kept when the database is busy past the deadline.
    void remakeHomePage(std::chrono::steady_clock::time_point deadline);
    void answerHomePage();

    Catalogue m_catalogue;
    Store &m_store;
    RateLimiter m_reports;
    RateLimiter m_submissions;
    RateLimiter m_forms; // one bucket for each network

    // The home page as last made, and when: made again at most once a second, so that a
    // flood of requests for it costs the database one query a second.
    std::mutex m_homeMutex;
    std::string m_home;
    std::chrono::steady_clock::time_point m_homeMade;
    bool m_homeMaking = false;
    std::vector<std::function<void(Response)>> m_homeWaiting; // for the page being made
    Folder m_root;   // the catalogue folder: only its index.html is served
    Folder m_served; // DIR/tarnvale: everything under /tarnvale/
    Metrics *m_metrics = nullptr;
    AddressRanges m_metricsFrom;

    // Whether forms are being stored: when the last write (a form's or the heartbeat's) was
    // committed, why the last one failed when none was since, and whether the lists read.
    std::mutex m_healthMutex;
    std::chrono::steady_clock::time_point m_lastStored;
    std::optional<Problem> m_writeProblem;
    std::optional<Problem> m_listsProblem;
    bool m_beating = false; // a heartbeat is on its way
    bool m_watching = true;
    std::condition_variable m_watchWake;
    RepeatedMessages m_failures; // store failures and late writes, as said in the log

    StoreQueue m_queue;    // its threads stop before anything above goes
    std::thread m_watcher; // last: started once everything it uses is there
};

} // namespace tarnvale::server
