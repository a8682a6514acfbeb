#pragma once

#include "base/clientaddress.h"
#include "base/fd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnvale::server {

class LogWriter;
class Metrics;

// One request as the handlers see it, once its head and body have arrived.
struct Request {
    std::string method;
    std::string target;        // as sent on the request line
    std::string path;          // the target's path, percent-decoded byte for byte (NUL kept)
    std::string query;         // after "?", raw
    std::string remoteAddress; // the client's, canonical (see HttpServer::Limits::trustedProxies)
    std::string contentType;
    // Range and If-Range, each when sent exactly once. A second Range leaves none (the whole
    // file is sent); a second If-Range leaves an empty one, which matches no file.
    std::optional<std::string> range;
    std::optional<std::string> ifRange;
    std::string body;          // up to HttpServer::Limits::body bytes
    bool bodyTooLarge = false; // more was sent, and dropped
};

// A reply: a text held in memory, or an open regular file of which the server sends fileSize
// bytes from fileOffset on, and then closes.
struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
    Fd file;
    std::uint64_t fileSize = 0;
    std::uint64_t fileOffset = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // A reply monitors ask for again and again (a health check): its line goes into the access
    // log when its status differs from the last such line's, and otherwise once a minute.
    bool quietLog = false;

    // A reply of that status whose body is the text, plain UTF-8 unless a type is given.
    static Response text(int status, std::string body,
                         std::string type = "text/plain; charset=utf-8")
    {
        Response reply;
        reply.status = status;
        reply.contentType = std::move(type);
        reply.body = std::move(body);
        return reply;
    }
};

// A reply given later, by another thread (a form being stored): the connection waits, off its
// event thread, until the function handed to `start` is called. `start` runs once the
// connection waits; it must lead to exactly one call of that function, from any thread.
struct DeferredResponse {
    std::function<void(std::function<void(Response)> answer)> start;
};
using Answer = std::variant<Response, DeferredResponse>;

// The service's HTTP server, on the HTTP engine (libmicrohttpd: "the engine" in this folder and
// in log/ always means that library): one event thread (or a few) on a socket of its own, every
// connection and wait bounded. It answers by itself what it cannot hand on: a request line or
// header block it cannot parse or that is too large, an unknown method, a request target, header
// name or length it cannot trust; the connection is closed after each of those, after every reply
// to HTTP/1.0 (whatever its Connection header says), and when a client asks for it. HTTP/1.1
// connections are kept alive.
class HttpServer {
public:
    struct Limits {
        int threads = 4;              // event threads; none ever waits for the database
        unsigned connections = 1000;  // open connections in all
        unsigned perAddress = 64;     // open connections from one client address
        unsigned idleSeconds = 5;     // silence on a connection before it is closed
        unsigned requestSeconds = 10; // from the first byte of a request to its last
        // Connections that have not yet sent a whole request head, from one network (an IPv4
        // /24, an IPv6 /64): 0 is an eighth of `connections`, and never fewer than
        // `perAddress`. The addresses of a few networks then cannot hold every connection open
        // with requests that never end, which would leave every other client waiting.
        unsigned heldPerNetwork = 0;
        // A request's line and headers (with a chunked body's trailers) take at most
        // `headBytes` as sent, in at most `headFields` header lines, query arguments, cookies
        // and trailers; a larger head gets 431 before it is handled. Our own client sends
        // about 200 bytes in 5 lines; a browser rarely 2 KiB.
        std::size_t headBytes = 8 * 1024;
        std::size_t headFields = 100;
        // Each connection's memory, where the engine keeps the request's head and what it
        // reads of it and builds the reply's head: at least three times `headBytes` and 1 KiB
        // (the server refuses to start otherwise). Up to 32 KiB it comes from the heap; a
        // larger pool is mapped and unmapped for every connection, which cost more than half
        // the rate of one-request connections.
        std::size_t poolBytes = 32 * 1024;
        std::size_t body = 64 * 1024; // body bytes kept for the handler; the rest is dropped
        // A body announced larger gets 413 before any of it is read; a refused client's
        // connection is drained of at most this much before it is closed.
        std::size_t bodyDropped = 8 << 20;
        // Peers (a reverse proxy in front) whose X-Forwarded-For names the client. A trusted
        // peer's connections count only in all; each request it forwards counts against
        // `perAddress` as a connection of the client it names, while it lasts (one over gets
        // 429).
        TrustedProxies trustedProxies;
    };
    using Handler = std::function<Answer(const Request &)>;

    // Binds HOST:PORT exclusively (port 0: any free port). Throws std::runtime_error when
    // the address cannot be had, naming it. Every request, refused ones included, gets a line
    // in the access log when one is given, and is counted in `metrics` when given; both must
    // outlive the server.
    HttpServer(const std::string &host, int port, const Limits &limits, Handler handler,
               LogWriter *accessLog, Metrics *metrics = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const;

    // Takes no new connection, lets requests whose head has arrived finish (at most the
    // request time), then closes every connection: one still waiting for a deferred reply is
    // closed unanswered.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace tarnvale::server
