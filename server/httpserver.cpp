#include "httpserver.h"

#include "accesslog.h"
#include "catalogue.h"
#include "protocol/text.h"
#include "text.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <linux/tcp.h>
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

HttpReply::HttpReply(HttpReply &&other) noexcept
    : status(other.status), contentType(std::move(other.contentType)), body(std::move(other.body)),
      fd(std::exchange(other.fd, -1)), fileSize(other.fileSize), headers(std::move(other.headers))
{
}

HttpReply &HttpReply::operator=(HttpReply &&other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        status = other.status;
        contentType = std::move(other.contentType);
        body = std::move(other.body);
        fd = std::exchange(other.fd, -1);
        fileSize = other.fileSize;
        headers = std::move(other.headers);
    }
    return *this;
}

HttpReply::~HttpReply()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

using Clock = std::chrono::steady_clock;

// Longest request target taken; longer ones get 414.
constexpr std::size_t maxTarget = 8192;
// How often connections are checked against their request deadline.
constexpr auto sweepInterval = std::chrono::milliseconds(200);

HttpReply textReply(int status, std::string text)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = std::move(text);
    return reply;
}

bool knownMethod(std::string_view method)
{
    static constexpr std::string_view methods[] = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                   "OPTIONS", "TRACE", "PATCH", "CONNECT"};
    for (const std::string_view m : methods) {
        if (method == m)
            return true;
    }
    return false;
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

// Why the framing of a request cannot be trusted, or nothing. A body length given twice
// (even twice the same), a length beside a transfer coding, or a coding the server does not
// speak could be read differently by a proxy in front, which would let one request hide
// another.
struct Framing {
    int contentLengths = 0;
    int transferEncodings = 0;
    bool badLength = false;
    bool otherCoding = false;
    std::uint64_t length = 0; // the (last) length given
};

MHD_Result countFraming(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    auto &f = *static_cast<Framing *>(cls);
    const std::string name = asciiLower(key ? key : "");
    const std::string_view v = value ? value : "";
    if (name == "content-length") {
        ++f.contentLengths;
        if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos)
            f.badLength = true;
        else
            f.length = v.size() > 18 ? UINT64_MAX : std::stoull(std::string(v));
    } else if (name == "transfer-encoding") {
        ++f.transferEncodings;
        if (asciiLower(trim(v)) != "chunked")
            f.otherCoding = true;
    }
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

} // namespace

struct HttpServer::Impl {
    // One socket, from its acceptance to its close.
    struct Socket {
        int fd = -1;
        bool armed = false; // a request is under way (or awaited) and must end by the deadline
        Clock::time_point deadline;
        // For the access log; touched only by the connection's own event thread.
        unsigned requests = 0; // request lines read
        Clock::time_point opened = Clock::now();
        std::chrono::system_clock::time_point openedAt = std::chrono::system_clock::now();
    };

    // One request, from its request line to the end of its reply.
    struct Exchange {
        std::string target;
        std::string method;
        std::string version;
        std::string address;
        bool started = false; // its head has arrived and was handed to the access handler
        std::optional<std::uint64_t> bytes; // body bytes of the reply queued, for the access log
        Clock::time_point begun = Clock::now();
        std::chrono::system_clock::time_point received = std::chrono::system_clock::now();
        std::optional<HttpReply> refusal; // decided at the head, sent once the body is read
        std::size_t bodySeen = 0;
        HttpRequest request;
    };

    Limits limits;
    Handler handler;
    AccessLog *accessLog = nullptr;
    int listenFd = -1;
    int boundPort = 0;
    MHD_Daemon *daemon = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    std::map<int, Socket *> sockets; // by descriptor, under the mutex
    bool stopping = false;
    std::thread sweeper;
    std::atomic<int> inFlight{0};
    // Cleared when the server stops: a connection accepted after that is closed at once.
    std::atomic<bool> accepting{true};

    void bind(const std::string &host, int port);
    void sweep();
    void arm(MHD_Connection *connection, bool on);
    MHD_Result queue(MHD_Connection *connection, Exchange &exchange, HttpReply reply, bool close);
    MHD_Result access(MHD_Connection *connection, const char *method, const char *version,
                      const char *upload, std::size_t *uploadSize, Exchange &exchange);
    std::optional<HttpReply> refuseHead(MHD_Connection *connection, const char *version,
                                        Exchange &exchange);
    std::string clientAddress(MHD_Connection *connection) const;
    void finished(MHD_Connection *connection, Exchange *exchange);
    void closed(MHD_Connection *connection, const Socket &socket);
};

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
                ::shutdown(fd, SHUT_RDWR);
            }
        }
    }
}

void HttpServer::Impl::arm(MHD_Connection *connection, bool on)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context)
        return;
    auto *socket = static_cast<Socket *>(info->socket_context);
    std::lock_guard lock(mutex);
    socket->armed = on;
    socket->deadline = Clock::now() + std::chrono::seconds(limits.requestSeconds);
}

MHD_Result HttpServer::Impl::queue(MHD_Connection *connection, Exchange &exchange, HttpReply reply,
                                   bool close)
{
    MHD_Response *response = nullptr;
    const bool file = reply.fd >= 0;
    if (reply.fd >= 0) {
        // Sent with sendfile; the response owns the descriptor from here on.
        response = MHD_create_response_from_fd64(reply.fileSize, reply.fd);
        if (response)
            reply.fd = -1;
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
    // A reply to HEAD goes without its body.
    exchange.bytes = exchange.method == "HEAD" ? 0 : file ? reply.fileSize : reply.body.size();
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    arm(connection, false); // the request is in; sending the reply is bounded by idleness
    return result;
}

std::optional<HttpReply> HttpServer::Impl::refuseHead(MHD_Connection *connection,
                                                      const char *version, Exchange &exchange)
{
    const std::string_view v = version ? version : "";
    if (v != MHD_HTTP_VERSION_1_0 && v != MHD_HTTP_VERSION_1_1)
        return textReply(400, "The request could not be understood.\n");
    if (!knownMethod(exchange.method))
        return textReply(400, "The request could not be understood.\n");
    if (exchange.target.size() > maxTarget)
        return textReply(414, "The address is too long.\n");
    Framing framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, countFraming, &framing);
    if (framing.contentLengths > 1 || framing.badLength || framing.transferEncodings > 1 ||
        framing.otherCoding || (framing.transferEncodings && framing.contentLengths) ||
        (framing.transferEncodings && v == MHD_HTTP_VERSION_1_0))
        return textReply(400, "The length of the request is given more than once or in a way "
                              "this service does not take.\n");
    // Refused before a byte of it is read, so that a client waiting for "100 Continue" hears
    // the answer and none sends megabytes for nothing.
    if (framing.length > limits.bodyDropped)
        return textReply(413, "The request is too large; nothing was stored.\n");
    return std::nullopt;
}

// The one address a request is known by, in the access log, the limits, the bans and the
// stored forms: the peer, or for a trusted proxy the client it names.
std::string HttpServer::Impl::clientAddress(MHD_Connection *connection) const
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string peer = numericAddress(info ? info->client_addr : nullptr);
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
        if (auto refusal = refuseHead(connection, version, exchange))
            // The framing cannot be trusted, so nothing after the head is read.
            return queue(connection, exchange, std::move(*refusal), true);

        HttpRequest &r = exchange.request;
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
        return MHD_YES; // the body, if any, comes in the next calls
    }

    if (*uploadSize > 0) {
        HttpRequest &r = exchange.request;
        const std::size_t size = *uploadSize;
        exchange.bodySeen += size;
        *uploadSize = 0;
        if (r.body.size() + size <= limits.body)
            r.body.append(upload, size);
        else
            r.bodyTooLarge = true;
        // A body this large is no form: answer now and close rather than read on.
        if (exchange.bodySeen > limits.bodyDropped)
            return queue(connection, exchange, handler(r), true);
        return MHD_YES;
    }

    // The whole request has arrived.
    HttpReply reply = handler(exchange.request);
    return queue(connection, exchange, std::move(reply), false);
}

void HttpServer::Impl::finished(MHD_Connection *connection, Exchange *exchange)
{
    if (!exchange)
        return;
    if (exchange->started)
        --inFlight;
    if (accessLog) {
        AccessRecord record;
        // A request the engine refused before its head was complete (431, a bad length)
        // never reached the access handler: its method and version are not known.
        record.client = exchange->started ? exchange->address : clientAddress(connection);
        record.received = exchange->received;
        record.method = exchange->method;
        record.target = exchange->target;
        record.version = exchange->version;
        // The status of the reply queued, by the handlers or by the engine itself.
        if (const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS))
            record.status = static_cast<int>(info->http_status);
        record.bytes = exchange->bytes;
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
// an unknown HTTP version (400, 505) without handing anything on, so such a connection gets a
// line with "-" as its request and status. One that sent nothing at all (a probe, a
// browser's spare connection, the idle end of every kept-alive connection) gets none.
void HttpServer::Impl::closed(MHD_Connection *connection, const Socket &socket)
{
    if (!accessLog || socket.requests > 0 || socket.fd < 0)
        return;
    tcp_info tcp{};
    socklen_t size = sizeof tcp;
    // Segments that carried data from the client (a bare FIN or ACK is not counted).
    if (::getsockopt(socket.fd, IPPROTO_TCP, TCP_INFO, &tcp, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof tcp.tcpi_data_segs_in ||
        tcp.tcpi_data_segs_in == 0)
        return;
    AccessRecord record;
    record.client = clientAddress(connection);
    record.received = socket.openedAt;
    record.requestLine = false;
    record.seconds = std::chrono::duration<double>(Clock::now() - socket.opened).count();
    accessLog->write(formatAccessLine(record));
}

HttpServer::HttpServer(const std::string &host, int port, const Limits &limits, Handler handler,
                       AccessLog *accessLog)
    : m(std::make_unique<Impl>())
{
    m->limits = limits;
    m->handler = std::move(handler);
    m->accessLog = accessLog;
    m->bind(host, port);

    using Exchange = Impl::Exchange;
    using Socket = Impl::Socket;
    auto uriLog = [](void *, const char *uri, MHD_Connection *connection) -> void * {
        auto *exchange = new Exchange;
        exchange->target = uri ? uri : "";
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info && info->socket_context)
            ++static_cast<Socket *>(info->socket_context)->requests;
        return exchange;
    };
    auto access = [](void *cls, MHD_Connection *connection, const char *, const char *method,
                     const char *version, const char *upload, std::size_t *uploadSize,
                     void **context) -> MHD_Result {
        auto *impl = static_cast<Impl *>(cls);
        if (!*context) // no request line seen by the log callback: cannot happen, but be safe
            *context = new Exchange;
        return impl->access(connection, method, version, upload, uploadSize,
                            *static_cast<Exchange *>(*context));
    };
    auto completed = [](void *cls, MHD_Connection *connection, void **context,
                        MHD_RequestTerminationCode) {
        auto *impl = static_cast<Impl *>(cls);
        impl->finished(connection, static_cast<Exchange *>(*context));
        *context = nullptr;
        impl->arm(connection, true); // the next request on a kept-alive connection
    };
    auto notify = [](void *cls, MHD_Connection *connection, void **context,
                     MHD_ConnectionNotificationCode code) {
        auto *impl = static_cast<Impl *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context) // before the lock: it writes a line
            impl->closed(connection, *static_cast<Socket *>(*context));
        std::lock_guard lock(impl->mutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            auto *socket = new Socket;
            socket->fd = info ? info->connect_fd : -1;
            socket->armed = true;
            socket->deadline = Clock::now() + std::chrono::seconds(impl->limits.requestSeconds);
            if (socket->fd >= 0)
                impl->sockets[socket->fd] = socket;
            *context = socket;
        } else if (auto *socket = static_cast<Socket *>(*context)) {
            // Called before the descriptor is closed, so the sweeper never shuts down a
            // descriptor number that has meanwhile been reused.
            impl->sockets.erase(socket->fd);
            delete socket;
            *context = nullptr;
        }
    };

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, m->listenFd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.connections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits.perAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idleSeconds), nullptr},
        // The request line and header block live in this pool: it is their limit.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.headBytes), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK,
         reinterpret_cast<intptr_t>(
             static_cast<void *(*)(void *, const char *, MHD_Connection *)>(uriLog)),
         m.get()},
        {MHD_OPTION_NOTIFY_COMPLETED,
         reinterpret_cast<intptr_t>(static_cast<MHD_RequestCompletedCallback>(completed)), m.get()},
        {MHD_OPTION_NOTIFY_CONNECTION,
         reinterpret_cast<intptr_t>(static_cast<MHD_NotifyConnectionCallback>(notify)), m.get()},
    };
    if (limits.threads > 1)
        options.push_back({MHD_OPTION_THREAD_POOL_SIZE, limits.threads, nullptr});
    options.push_back({MHD_OPTION_END, 0, nullptr});

    auto acceptPolicy = [](void *cls, const sockaddr *, socklen_t) -> MHD_Result {
        return static_cast<Impl *>(cls)->accepting.load() ? MHD_YES : MHD_NO;
    };

    m->sweeper = std::thread([impl = m.get()] { impl->sweep(); });
    m->daemon = MHD_start_daemon(flags, 0, static_cast<MHD_AcceptPolicyCallback>(acceptPolicy),
                                 m.get(), static_cast<MHD_AccessHandlerCallback>(access), m.get(),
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
    const auto until = Clock::now() + std::chrono::seconds(m->limits.requestSeconds);
    while (m->inFlight > 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
