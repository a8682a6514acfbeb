#include "http/httpserver.h"

#include "base/text.h"
#include "http/admission.h"
#include "http/headcheck.h"
#include "http/linger.h"
#include "http/target.h"
#include "log/accesslog.h"
#include "log/messages.h"
#include "log/metrics.h"
#include "protocol/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarnvale::server {

namespace {

using Clock = std::chrono::steady_clock;

// How often connections are checked against their request deadline.
constexpr auto sweepInterval = std::chrono::milliseconds(200);
// The most a reply's head takes: its status line, the headers the engine adds (date, length,
// Connection) and ours, which may take at most `ownHeadersMost` of it. The longest reply head
// we send, a 206 with its validators or a 429 with its Retry-After, takes about 250 bytes.
constexpr std::size_t replyHeadBytes = 1024;
constexpr std::size_t ownHeadersMost = 768;
// Refused connections linger at most this long, this many at once, for at most as many bytes
// as a body may have before it is refused.
constexpr auto lingerWait = std::chrono::seconds(2);
constexpr std::size_t lingerMost = 256;

// Connections one network may hold without a whole request head: given, or an eighth of all
// and never fewer than one address may open.
unsigned heldPerNetwork(const HttpServer::Limits &limits)
{
    return limits.heldPerNetwork ? limits.heldPerNetwork
                                 : std::max(limits.perAddress, limits.connections / 8);
}

std::string numericAddress(const sockaddr *addr)
{
    if (!addr)
        return {};
    char host[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, host,
                    sizeof host);
    } else if (addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) // a dual-stack socket's IPv4 client
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
        else
            ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    }
    return host;
}

MHD_Result readHead(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    static_cast<HeadFacts *>(cls)->add(key ? key : "", value ? value : "");
    return MHD_YES;
}

// The Range and If-Range headers of a request, with how often each came.
struct RangeHeads {
    int ranges = 0;
    int ifRanges = 0;
    std::string range;
    std::string ifRange;
};

MHD_Result collectRange(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    auto &heads = *static_cast<RangeHeads *>(cls);
    const std::string_view k = key ? key : "";
    if (equalsIgnoreCase(k, "Range") && ++heads.ranges == 1)
        heads.range = value ? value : "";
    else if (equalsIgnoreCase(k, "If-Range") && ++heads.ifRanges == 1)
        heads.ifRange = value ? value : "";
    return MHD_YES;
}

// Every X-Forwarded-For line of the request, joined by commas in the order received.
MHD_Result collectForwardedFor(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    auto &joined = *static_cast<std::optional<std::string> *>(cls);
    if (key && equalsIgnoreCase(key, "X-Forwarded-For")) {
        if (joined)
            *joined += ',';
        else
            joined.emplace();
        *joined += value ? value : "";
    }
    return MHD_YES;
}

// A request's head as it came: its bytes and its fields (header lines, query arguments,
// cookies and a chunked body's trailer lines).
struct HeadSize {
    std::size_t bytes = 0;
    std::size_t fields = 0;
};

MHD_Result countTrailer(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    auto &size = *static_cast<HeadSize *>(cls);
    size.bytes += std::strlen(key ? key : "") + std::strlen(value ? value : "") + 4; // ": ", CRLF
    ++size.fields;
    return MHD_YES;
}

// The bytes of the headers we add to a reply, as sent ("Name: value" and CRLF).
std::size_t ownHeaderBytes(const Response &reply, bool close)
{
    std::size_t bytes = reply.contentType.empty() ? 0 : 16 + reply.contentType.size();
    for (const auto &[name, value] : reply.headers)
        bytes += name.size() + value.size() + 4;
    return bytes + (close ? 19 : 0);
}

} // namespace

// The reply a suspended connection awaits from another thread (a form being stored). Shared
// by the connection and the thread that answers, which may come after the server has given
// the connection up.
struct AwaitedReply {
    std::mutex mutex;
    MHD_Connection *connection = nullptr;
    std::optional<Response> reply;
    bool answered = false;
    bool abandoned = false; // the server stopped: the connection is closed unanswered
};

struct HttpServer::Impl {
    // One socket, from its acceptance to its close.
    struct Socket {
        int fd = -1;
        bool armed = false; // a request is under way (or awaited) and must end by the deadline
        Clock::time_point deadline;
        Admission::Peer peer; // where it comes from, as the admission counts it
        bool counted = false; // counted open by the admission, until it closes
        bool held = false;    // open without a whole request head
        bool linger = false;  // closed after a refusal: drained before it is closed
        bool cutOff = false;  // its request did not come in time, under the mutex
        // Touched only by the connection's own event thread.
        unsigned requests = 0; // request lines read
        Clock::time_point opened = Clock::now();
        std::chrono::system_clock::time_point openedAt = std::chrono::system_clock::now();
    };

    // One request, from its request line to the end of its reply.
    struct Exchange {
        std::string target;
        const char *targetEnd = nullptr; // where the engine's copy of the target ends
        std::string method;
        std::string version;
        std::string address;
        bool started = false; // its head has arrived and was handed to the access handler
        std::optional<std::uint64_t> bytes; // body bytes of the reply queued, for the access log
        // When the engine handed the request over (its line had come), as other servers count.
        Clock::time_point begun = Clock::now();
        std::chrono::system_clock::time_point received = std::chrono::system_clock::now();
        std::size_t headBytes = 0;
        bool complete = false; // its body has been read to the end
        bool quiet = false;    // its reply asked to be logged quietly
        bool entered = false;  // forwarded by a proxy, it counts as its client's connection
        std::shared_ptr<AwaitedReply> awaited;
        Request request;
    };

    Limits limits;
    Handler handler;
    LogWriter *accessLog = nullptr;
    Metrics *metrics = nullptr;
    // The last quiet reply's line written: its status and when.
    std::mutex quietMutex;
    int quietStatus = -1;
    Clock::time_point quietLogged;
    int listenFd = -1;
    int boundPort = 0;
    MHD_Daemon *daemon = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    std::map<int, Socket *> sockets;                    // by descriptor, under the mutex
    Admission admission;                                // who may connect, under the mutex
    std::vector<std::shared_ptr<AwaitedReply>> awaited; // by suspended connections, under the mutex
    bool stopping = false;
    std::thread sweeper;
    std::atomic<int> inFlight{0};
    std::condition_variable drained; // inFlight has come down to 0
    std::mutex engineLogMutex;
    Clock::time_point lastEngineLine;     // under engineLogMutex
    std::uint64_t engineLinesLeftOut = 0; // under engineLogMutex
    // Cleared when the server stops: a connection accepted after that is closed at once.
    std::atomic<bool> accepting{true};
    LingeringClose lingering;

    Impl(const Limits &l)
        : limits(l), admission(Admission::Limits{l.connections, l.perAddress},
                               Admission::sharesFor(l.connections, heldPerNetwork(l))),
          lingering(lingerMost, lingerWait, l.bodyDropped)
    {
    }

    void bind(const std::string &host, int port);
    void sweep();
    static Socket *socketOf(MHD_Connection *connection);
    void arm(MHD_Connection *connection, bool on);
    void hold(Socket &socket, bool on);
    Admission::Peer peerOf(const sockaddr *addr) const;
    bool admits(const sockaddr *addr);
    MHD_Result queue(MHD_Connection *connection, Exchange &exchange, Response reply, bool close);
    MHD_Result answer(MHD_Connection *connection, Exchange &exchange, Answer answer);
    MHD_Result access(MHD_Connection *connection, const char *method, const char *version,
                      const char *upload, std::size_t *uploadSize, Exchange &exchange);
    std::optional<Response> refuseHead(MHD_Connection *connection, const char *version,
                                       Exchange &exchange);
    bool headWithinBounds(MHD_Connection *connection, const Exchange &exchange) const;
    std::string clientAddress(MHD_Connection *connection) const;
    void finished(MHD_Connection *connection, Exchange *exchange, MHD_RequestTerminationCode code);
    void closed(MHD_Connection *connection, Socket &socket);

    // The engine's callbacks; `cls` is the Impl.
    static MHD_Result onAccept(void *cls, const sockaddr *addr, socklen_t);
    static void *onRequestLine(void *cls, const char *uri, MHD_Connection *connection);
    static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *,
                                const char *method, const char *version, const char *upload,
                                std::size_t *uploadSize, void **context);
    static void onCompleted(void *cls, MHD_Connection *connection, void **context,
                            MHD_RequestTerminationCode code);
    static void onConnection(void *cls, MHD_Connection *connection, void **context,
                             MHD_ConnectionNotificationCode code);
    static void onEngineMessage(void *cls, const char *format, va_list args);
    bool quietLineDue(int status);
};

bool HttpServer::Impl::quietLineDue(int status)
{
    constexpr auto interval = std::chrono::minutes(1);
    const auto now = Clock::now();
    std::lock_guard lock(quietMutex);
    if (status == quietStatus && now - quietLogged < interval)
        return false;
    quietStatus = status;
    quietLogged = now;
    return true;
}

void HttpServer::Impl::bind(const std::string &host, int port)
{
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc =
            ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
        rc != 0)
        throw std::runtime_error("cannot listen on " + where + ": " + ::gai_strerror(rc));
    std::string error = "no address";
    for (addrinfo *ai = found; ai && listenFd < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                ai->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        // SO_REUSEADDR lets a restarted service bind while old connections linger; it never
        // lets a second listener share the port (that would need SO_REUSEPORT, not set).
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        listenFd = fd;
    }
    ::freeaddrinfo(found);
    if (listenFd < 0)
        throw std::runtime_error("cannot listen on " + where + ": " + error);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    boundPort =
        ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

// Cuts off connections whose request did not arrive in time: a shutdown makes the event
// thread see the end of the stream and close the connection as usual.
void HttpServer::Impl::sweep()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        wake.wait_for(lock, sweepInterval);
        const auto now = Clock::now();
        for (auto &[fd, socket] : sockets) {
            if (socket->armed && now >= socket->deadline) {
                socket->armed = false;
                socket->cutOff = true;
                ::shutdown(fd, SHUT_RDWR);
            }
        }
    }
}

HttpServer::Impl::Socket *HttpServer::Impl::socketOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Socket *>(info->socket_context) : nullptr;
}

void HttpServer::Impl::arm(MHD_Connection *connection, bool on)
{
    Socket *socket = socketOf(connection);
    if (!socket)
        return;
    std::lock_guard lock(mutex);
    socket->armed = on;
    socket->deadline = Clock::now() + std::chrono::seconds(limits.requestSeconds);
}

// Under the mutex.
void HttpServer::Impl::hold(Socket &socket, bool on)
{
    if (socket.peer.networks.empty() || socket.fd < 0 || socket.held == on)
        return;
    socket.held = on;
    if (on)
        admission.hold(socket.fd, socket.peer.networks, Clock::now());
    else
        admission.release(socket.fd);
}

Admission::Peer HttpServer::Impl::peerOf(const sockaddr *addr) const
{
    Admission::Peer peer;
    peer.address = numericAddress(addr);
    peer.proxy = !limits.trustedProxies.empty() && limits.trustedProxies.contains(peer.address);
    if (!peer.proxy)
        peer.networks = heldNetworks(addr);
    return peer;
}

// The place the admission gave a connection the engine accepted on this thread, until the
// engine starts it, which it does on the same thread right after. One left here when the next
// connection is accepted was never started (the engine ran out of memory for it): its place
// is given back then.
namespace {
struct AdmittedPlace {
    const void *server = nullptr;
    Admission::Peer peer;
};
thread_local std::optional<AdmittedPlace> admittedHere;
} // namespace

// Whether a new connection from this peer is served: none once the server stops, nor past the
// admission's limits. When a wider network or all of them hold their share of connections
// without a whole request, the newcomer takes the place of the connection that has held one
// longest, which is cut off here (its event thread then closes it).
bool HttpServer::Impl::admits(const sockaddr *addr)
{
    if (!accepting.load())
        return false;
    Admission::Peer peer = peerOf(addr);
    std::lock_guard lock(mutex);
    if (admittedHere && admittedHere->server == this)
        admission.closed(admittedHere->peer);
    admittedHere.reset();
    const Admission::Decision decision = admission.open(peer, Clock::now());
    if (decision.evict) {
        if (const auto it = sockets.find(*decision.evict); it != sockets.end()) {
            Socket &slow = *it->second;
            slow.held = false; // released by the admission already
            slow.armed = false;
            slow.cutOff = true;
            ::shutdown(slow.fd, SHUT_RDWR);
        }
    }
    if (decision.admit)
        admittedHere = AdmittedPlace{this, std::move(peer)};
    return decision.admit;
}

MHD_Result HttpServer::Impl::queue(MHD_Connection *connection, Exchange &exchange, Response reply,
                                   bool close)
{
    // HTTP/1.0 closes after every reply, as the client needs, whatever Connection says.
    if (exchange.version != MHD_HTTP_VERSION_1_1)
        close = true;
    if (ownHeaderBytes(reply, close) > ownHeadersMost) {
        // Cannot come from a client: every header we send is short. Kept so the reply's head
        // never outgrows the room the constructor checked for it.
        logMessage(Level::error, "a reply's headers are longer than " +
                                     std::to_string(ownHeadersMost) + " bytes; answered 500");
        reply = Response::text(500, "The reply could not be made.\n");
    }
    MHD_Response *response = nullptr;
    const bool file = reply.file.valid();
    if (file) {
        // Sent with sendfile; the response owns the descriptor from here on.
        response = MHD_create_response_from_fd_at_offset64(
            reply.fileSize, reply.file.get(), static_cast<std::uint64_t>(reply.fileOffset));
        if (response)
            reply.file.release();
    } else {
        response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO; // out of memory: the connection is dropped
    if (!reply.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    for (const auto &[name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    exchange.quiet = reply.quietLog;
    // A reply to HEAD goes without its body.
    exchange.bytes = exchange.method == "HEAD" ? 0 : file ? reply.fileSize : reply.body.size();
    Socket *socket = socketOf(connection);
    // Refused with the request (or its body) still coming: the close must not reset it.
    if (socket && close && reply.status >= 400 && !exchange.complete)
        socket->linger = true;
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    arm(connection, false); // the request is in; sending the reply is bounded by idleness
    return result;
}

// A reply now, or the connection set waiting, off its event thread, for one from elsewhere.
MHD_Result HttpServer::Impl::answer(MHD_Connection *connection, Exchange &exchange, Answer answer)
{
    if (auto *reply = std::get_if<Response>(&answer))
        return queue(connection, exchange, std::move(*reply), false);
    auto wait = std::make_shared<AwaitedReply>();
    wait->connection = connection;
    exchange.awaited = wait;
    // The deferred reply bounds its own wait (a form is answered within the store's bound);
    // the request deadline no longer applies, and must not cut the connection meanwhile.
    arm(connection, false);
    // Suspended before stop() can see it, which resumes every connection it finds waiting.
    MHD_suspend_connection(connection);
    {
        std::lock_guard lock(mutex);
        awaited.push_back(wait);
    }
    std::get<DeferredResponse>(answer).start([wait](Response reply) {
        std::lock_guard lock(wait->mutex);
        if (wait->answered || wait->abandoned)
            return;
        wait->reply = std::move(reply);
        wait->answered = true;
        MHD_resume_connection(wait->connection);
    });
    return MHD_YES;
}

std::optional<Response> HttpServer::Impl::refuseHead(MHD_Connection *connection,
                                                     const char *version, Exchange &exchange)
{
    RequestLine line;
    line.method = exchange.method;
    line.version = version ? version : "";
    line.target = exchange.target;
    // The engine hands on the target as a C string: a NUL in it would end it early, and the
    // version would then not follow right after it.
    line.targetWhole = exchange.targetEnd && exchange.targetEnd + 1 == version;
    HeadFacts facts;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, readHead, &facts);
    if (const auto refusal = checkHead(line, facts, limits.bodyDropped))
        return Response::text(refusal->status, std::string(refusal->message));
    return std::nullopt;
}

// Whether the request's head keeps within the bounds the server was started with, so that the
// reply's head is sure to fit in the connection's memory beside it (see the constructor). Its
// trailer lines, read with a chunked body, count as its own.
bool HttpServer::Impl::headWithinBounds(MHD_Connection *connection, const Exchange &exchange) const
{
    HeadSize size;
    size.bytes = exchange.headBytes;
    const int fields = MHD_get_connection_values(
        connection,
        static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_COOKIE_KIND | MHD_GET_ARGUMENT_KIND),
        nullptr, nullptr);
    size.fields = static_cast<std::size_t>(std::max(fields, 0));
    MHD_get_connection_values(connection, MHD_FOOTER_KIND, countTrailer, &size);
    return size.bytes <= limits.headBytes && size.fields <= limits.headFields;
}

// The one address a request is known by, in the access log, the limits, the bans and the
// stored forms: the peer, or for a trusted proxy the client it names.
std::string HttpServer::Impl::clientAddress(MHD_Connection *connection) const
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    std::string peer = numericAddress(info ? info->client_addr : nullptr);
    if (limits.trustedProxies.empty() || !limits.trustedProxies.contains(peer))
        return peer;
    std::optional<std::string> forwardedFor;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectForwardedFor, &forwardedFor);
    return forwardedFor ? limits.trustedProxies.client(peer, *forwardedFor) : peer;
}

MHD_Result HttpServer::Impl::access(MHD_Connection *connection, const char *method,
                                    const char *version, const char *upload,
                                    std::size_t *uploadSize, Exchange &exchange)
{
    if (!exchange.started) {
        exchange.started = true;
        ++inFlight;
        exchange.method = method ? method : "";
        exchange.version = version ? version : "";
        exchange.address = clientAddress(connection);
        if (const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE))
            exchange.headBytes = info->header_size;
        bool crowded = false;
        if (Socket *socket = socketOf(connection)) {
            std::lock_guard lock(mutex);
            hold(*socket, false); // its head is in
            socket->linger = false;
            if (socket->peer.proxy) {
                exchange.entered = admission.enter(exchange.address);
                crowded = !exchange.entered;
            }
        }
        if (auto refusal = refuseHead(connection, version, exchange))
            // The framing cannot be trusted, so nothing after the head is read.
            return queue(connection, exchange, std::move(*refusal), true);
        if (!headWithinBounds(connection, exchange))
            return queue(connection, exchange,
                         Response::text(431, "The request's headers are too large.\n"), true);
        if (crowded) {
            // The client has as many requests under way as it may have connections open.
            // Closed like every refusal before the body: the proxy opens another.
            Response busy = Response::text(
                429, "Too many requests from your address at once; try again in a moment.\n");
            busy.headers.emplace_back("Retry-After", "1");
            return queue(connection, exchange, std::move(busy), true);
        }

        Request &r = exchange.request;
        r.method = exchange.method;
        r.target = exchange.target;
        const auto question = r.target.find('?');
        r.path = decodeTargetPath(std::string_view(r.target).substr(0, question));
        if (question != std::string::npos)
            r.query = r.target.substr(question + 1);
        r.remoteAddress = exchange.address;
        if (const char *type =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Type"))
            r.contentType = type;
        RangeHeads ranges;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collectRange, &ranges);
        if (ranges.ranges == 1)
            r.range = std::move(ranges.range);
        if (ranges.ifRanges > 0)
            r.ifRange = ranges.ifRanges == 1 ? std::move(ranges.ifRange) : std::string();
        return MHD_YES; // the body, if any, comes in the next calls
    }

    if (exchange.awaited) {
        // Resumed: the deferred reply has come, or the server gave the connection up.
        std::optional<Response> reply;
        {
            std::lock_guard lock(exchange.awaited->mutex);
            if (!exchange.awaited->abandoned)
                reply = std::move(exchange.awaited->reply);
        }
        {
            std::lock_guard lock(mutex);
            std::erase(awaited, exchange.awaited);
        }
        exchange.awaited.reset();
        if (!reply)
            return MHD_NO;
        return queue(connection, exchange, std::move(*reply), false);
    }

    if (*uploadSize > 0) {
        Request &r = exchange.request;
        const std::size_t size = *uploadSize;
        *uploadSize = 0;
        // Past the bound the body is read and dropped: the engine takes a reply only once
        // the whole request is in, and a chunked body says its length only by ending (one
        // that never ends is cut off at the request time-out).
        if (r.body.size() + size <= limits.body)
            r.body.append(upload, size);
        else
            r.bodyTooLarge = true;
        return MHD_YES;
    }

    // The whole request has arrived. Nothing is handled (nor stored) whose reply could not be
    // sent.
    exchange.complete = true;
    if (!headWithinBounds(connection, exchange))
        return queue(connection, exchange,
                     Response::text(431, "The request's headers are too large.\n"), true);
    return answer(connection, exchange, handler(exchange.request));
}

void HttpServer::Impl::finished(MHD_Connection *connection, Exchange *exchange,
                                MHD_RequestTerminationCode code)
{
    if (!exchange)
        return;
    if (exchange->started && --inFlight == 0) {
        // Under the mutex, so that a stop() between its check and its wait cannot miss it.
        {
            const std::lock_guard lock(mutex);
        }
        drained.notify_all();
    }
    if (exchange->entered) {
        const std::lock_guard lock(mutex);
        admission.leave(exchange->address);
    }
    Socket *socket = socketOf(connection);
    // The status of the reply sent, by the handlers or by the engine itself: a reply the
    // connection ended before it was sent whole (the client went away, the request was cut
    // off) is logged as not sent.
    int status = 0;
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS))
        status = static_cast<int>(info->http_status);
    // The engine ends a connection it refused a head on (and answered) as one with an error.
    const bool sent =
        code == MHD_REQUEST_TERMINATED_COMPLETED_OK ||
        (!exchange->started && status >= 400 && code == MHD_REQUEST_TERMINATED_WITH_ERROR);
    if (!sent)
        status = 0;
    // The engine refused the head by itself while it may still be coming.
    if (socket && !exchange->started && status >= 400)
        socket->linger = true;
    if (metrics)
        metrics->countReply(status);
    if (accessLog && (!exchange->quiet || quietLineDue(status))) {
        AccessRecord record;
        // A request the engine refused before its head was complete (431, a bad length)
        // never reached the access handler: its method and version are not known.
        record.client = exchange->started ? exchange->address : clientAddress(connection);
        record.received = exchange->received;
        record.method = exchange->method;
        record.target = exchange->target;
        record.version = exchange->version;
        record.status = status;
        record.bytes = sent ? exchange->bytes : std::nullopt;
        if (const char *v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Referer"))
            record.referer = v;
        if (const char *v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "User-Agent"))
            record.userAgent = v;
        record.seconds = std::chrono::duration<double>(Clock::now() - exchange->begun).count();
        accessLog->write(formatAccessLine(record));
    }
    delete exchange;
}

// A connection that ends without a request line read. The engine answers a garbage line or
// an unknown HTTP version (400, 505) without handing anything on, and a connection can be cut
// off before its line came: such a connection gets a line with "-" as its request and status.
// One that sent nothing (a probe, a browser's spare connection, the idle end of every
// kept-alive connection) or went away by itself before its line came gets none. A connection
// closed after a refusal lingers, so that the refusal reaches its client.
void HttpServer::Impl::closed(MHD_Connection *connection, Socket &socket)
{
    if (socket.linger && socket.fd >= 0) {
        if (Fd copy(::fcntl(socket.fd, F_DUPFD_CLOEXEC, 0)); copy)
            lingering.add(std::move(copy));
    }
    if (!accessLog || socket.requests > 0)
        return;
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
    const bool refused = info && info->http_status >= 400;
    bool cutOff = false;
    {
        std::lock_guard lock(mutex);
        cutOff = socket.cutOff;
    }
    if (!refused && !cutOff)
        return;
    AccessRecord record;
    record.client = clientAddress(connection);
    record.received = socket.openedAt;
    record.requestLine = false;
    record.seconds = std::chrono::duration<double>(Clock::now() - socket.opened).count();
    accessLog->write(formatAccessLine(record));
}

MHD_Result HttpServer::Impl::onAccept(void *cls, const sockaddr *addr, socklen_t)
{
    return static_cast<Impl *>(cls)->admits(addr) ? MHD_YES : MHD_NO;
}

// The engine's first sight of a request: its target, before any header. The exchange made
// here is the request's context until onCompleted; the request's duration counts from here.
void *HttpServer::Impl::onRequestLine(void *, const char *uri, MHD_Connection *connection)
{
    auto *exchange = new Exchange;
    exchange->target = uri ? uri : "";
    exchange->targetEnd = uri ? uri + exchange->target.size() : nullptr;
    if (Socket *socket = socketOf(connection))
        ++socket->requests;
    return exchange;
}

MHD_Result HttpServer::Impl::onRequest(void *cls, MHD_Connection *connection, const char *,
                                       const char *method, const char *version, const char *upload,
                                       std::size_t *uploadSize, void **context)
{
    auto *impl = static_cast<Impl *>(cls);
    if (!*context) // no request line seen by onRequestLine: cannot happen, but be safe
        *context = new Exchange;
    return impl->access(connection, method, version, upload, uploadSize,
                        *static_cast<Exchange *>(*context));
}

void HttpServer::Impl::onCompleted(void *cls, MHD_Connection *connection, void **context,
                                   MHD_RequestTerminationCode code)
{
    auto *impl = static_cast<Impl *>(cls);
    impl->finished(connection, static_cast<Exchange *>(*context), code);
    *context = nullptr;
    impl->arm(connection, true); // the next request on a kept-alive connection
    if (Socket *socket = socketOf(connection)) {
        std::lock_guard lock(impl->mutex);
        impl->hold(*socket, true); // and it holds the connection until its head is in
    }
}

void HttpServer::Impl::onConnection(void *cls, MHD_Connection *connection, void **context,
                                    MHD_ConnectionNotificationCode code)
{
    auto *impl = static_cast<Impl *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context) // before the lock: it writes a line
        impl->closed(connection, *static_cast<Socket *>(*context));
    std::lock_guard lock(impl->mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *fdInfo =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo *peer =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        const sockaddr *addr = peer ? peer->client_addr : nullptr;
        auto *socket = new Socket;
        socket->fd = fdInfo ? fdInfo->connect_fd : -1;
        socket->armed = true;
        socket->deadline = Clock::now() + std::chrono::seconds(impl->limits.requestSeconds);
        if (admittedHere && admittedHere->server == impl) {
            socket->peer = std::move(admittedHere->peer);
            socket->counted = true;
        } else {
            socket->peer = impl->peerOf(addr); // not admitted here: held, but not counted open
        }
        admittedHere.reset();
        impl->hold(*socket, true);
        if (socket->fd >= 0)
            impl->sockets[socket->fd] = socket;
        *context = socket;
        if (impl->metrics)
            impl->metrics->connectionOpened();
    } else if (auto *socket = static_cast<Socket *>(*context)) {
        // Called before the descriptor is closed, so the sweeper never shuts down a
        // descriptor number that has meanwhile been reused.
        impl->hold(*socket, false);
        if (socket->counted)
            impl->admission.closed(socket->peer);
        impl->sockets.erase(socket->fd);
        delete socket;
        *context = nullptr;
        if (impl->metrics)
            impl->metrics->connectionClosed();
    }
}

// What the engine itself has to say (a failed accept, a socket error, memory running out) goes
// to the service's log. Its account of a connection it closes over one client's request ends
// "Closing connection." and is left out: the access log has a line for that request already.
// Anything a client can cause many times is bounded too: one line a second at most, with the
// number left out since the last one.
void HttpServer::Impl::onEngineMessage(void *cls, const char *format, va_list args)
{
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0)
        return;
    std::string_view line(text, std::min(std::size_t(n), sizeof text - 1));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    // A head too large for the connection's memory is answered 431, which the access log
    // records: the engine's own word for it would be a second line for the one request.
    if (line.ends_with("Closing connection.") || line.starts_with("Not enough memory in pool to"))
        return;
    auto *impl = static_cast<Impl *>(cls);
    std::uint64_t leftOut = 0;
    {
        std::lock_guard lock(impl->engineLogMutex);
        const auto now = Clock::now();
        if (now - impl->lastEngineLine < std::chrono::seconds(1)) {
            ++impl->engineLinesLeftOut;
            return;
        }
        impl->lastEngineLine = now;
        leftOut = std::exchange(impl->engineLinesLeftOut, 0);
    }
    std::string message = "the HTTP engine: " + printable(line);
    if (leftOut > 0)
        message += " (" + std::to_string(leftOut) + " earlier messages of the engine left out)";
    logMessage(Level::warning, message);
}

HttpServer::HttpServer(const std::string &host, int port, const Limits &limits, Handler handler,
                       LogWriter *accessLog, Metrics *metrics)
    : m(std::make_unique<Impl>(limits))
{
    // The engine keeps a request's head, a copy of its cookies and an index of its fields in
    // the connection's memory, and builds the reply's head there: it must hold the bound on
    // the head three times over (the head, its cookies again, the index of at most
    // `headFields` fields, each far smaller than the head bound) and the reply's head.
    if (limits.poolBytes < 3 * limits.headBytes + replyHeadBytes)
        throw std::runtime_error("the memory for each connection (" +
                                 std::to_string(limits.poolBytes) +
                                 " bytes) cannot hold three times a request head of " +
                                 std::to_string(limits.headBytes) +
                                 " bytes and a reply's head of " + std::to_string(replyHeadBytes));
    m->limits.heldPerNetwork = heldPerNetwork(limits);
    m->handler = std::move(handler);
    m->accessLog = accessLog;
    m->metrics = metrics;
    m->bind(host, port);

    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                           MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    // The admission keeps the limits on connections. The engine has a ceiling of its own,
    // shared out evenly among its threads: raised so that no thread reaches its part first.
    const auto engineCeiling =
        static_cast<intptr_t>(limits.connections) * std::max(limits.threads, 1);
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, m->listenFd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, engineCeiling, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idleSeconds), nullptr},
        // The request's head and the reply's head share this memory: see the check above.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.poolBytes), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::onRequestLine), m.get()},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::onCompleted), m.get()},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::onConnection), m.get()},
    };
    if (limits.threads > 1)
        options.push_back({MHD_OPTION_THREAD_POOL_SIZE, limits.threads, nullptr});
    options.push_back({MHD_OPTION_END, 0, nullptr});

    m->sweeper = std::thread([impl = m.get()] { impl->sweep(); });
    // The engine's messages go to the service's log from the start: the logger comes first.
    m->daemon = MHD_start_daemon(flags, 0, &Impl::onAccept, m.get(), &Impl::onRequest, m.get(),
                                 MHD_OPTION_EXTERNAL_LOGGER, &Impl::onEngineMessage, m.get(),
                                 MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!m->daemon) {
        {
            std::lock_guard lock(m->mutex);
            m->stopping = true;
        }
        m->wake.notify_all();
        m->sweeper.join();
        ::close(m->listenFd);
        throw std::runtime_error("cannot start serving on port " + std::to_string(m->boundPort));
    }
}

HttpServer::~HttpServer()
{
    stop();
}

int HttpServer::port() const
{
    return m->boundPort;
}

void HttpServer::stop()
{
    if (!m->daemon)
        return;
    // No new connection is served from here on: one accepted meanwhile is closed at once, and
    // the listening socket is closed with the daemon below. The engine's own way of ceasing to
    // accept is not used: with several event threads it removes the socket from each thread's
    // epoll set while that thread may be removing it too, and the loser of that race aborts
    // the process.
    m->accepting = false;
    // Requests whose head has arrived finish; none outlives its deadline.
    {
        std::unique_lock lock(m->mutex);
        m->drained.wait_for(lock, std::chrono::seconds(m->limits.requestSeconds),
                            [this] { return m->inFlight == 0; });
    }
    // A connection still waiting for its deferred reply is given up: the engine may not stop
    // with one suspended, so it is resumed to be closed unanswered.
    {
        std::lock_guard lock(m->mutex);
        for (const std::shared_ptr<AwaitedReply> &w : m->awaited) {
            std::lock_guard waitLock(w->mutex);
            if (!w->answered) {
                w->abandoned = true;
                MHD_resume_connection(w->connection);
            }
        }
    }
    MHD_stop_daemon(m->daemon);
    m->daemon = nullptr;
    {
        std::lock_guard lock(m->mutex);
        m->stopping = true;
    }
    m->wake.notify_all();
    m->sweeper.join();
}

} // namespace tarnvale::server
