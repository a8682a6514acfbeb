// Stopping the service's HTTP server (HttpServer): it stops while clients keep connecting,
// with every event thread busy, and never ends the process; a request in flight is answered,
// a connection made while it waits is closed unanswered, and nothing of it listens once it
// has stopped. A configuration whose memory per connection cannot hold the bounds on a
// request's head and a reply's head never starts.
#include "http/httpserver.h"

#include <QDir>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using tarnvale::server::HttpServer;
using tarnvale::server::Request;
using tarnvale::server::Response;

class TestServerStop : public QObject {
    Q_OBJECT
private slots:
    void stopsWhileClientsConnect();
    void finishesTheRequestInFlight();
    void headBoundsMustFitTheConnectionMemory_data();
    void headBoundsMustFitTheConnectionMemory();
};

namespace {

// A connection to the port on loopback, or -1 when it is refused.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval wait{5, 0}; // a reply that never comes fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// Sends one HTTP/1.0 request and reads until the server closes: the whole reply, or nothing
// when the connection was closed unanswered.
QByteArray ask(int fd)
{
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0)
        return {};
    QByteArray reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, n);
    return reply;
}

// Whether a socket of this process listens on the TCP port. Asked of the process's own
// descriptors rather than by connecting: once the server has let the port go, another program
// may bind it at once (the tests beside this one bind free ports all the time), and a
// connection to it then says nothing about this server.
bool listensHere(int port)
{
    const QDir descriptors("/proc/self/fd");
    for (const QString &name : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const int fd = name.toInt();
        struct stat st {};
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            continue;
        const auto bound = address.ss_family == AF_INET6
                               ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                               : reinterpret_cast<const sockaddr_in &>(address).sin_port;
        if (ntohs(bound) == port)
            return true;
    }
    return false;
}

Response text(const char *body)
{
    Response reply;
    reply.contentType = "text/plain";
    reply.body = body;
    return reply;
}

} // namespace

// Stopped at a random moment while three clients connect as fast as they can. Before the
// engine's own way of ceasing to accept was replaced, about one stop in several hundred
// aborted the process (this test then failed in two runs of four); a failure is never chance.
void TestServerStop::stopsWhileClientsConnect()
{
    std::mt19937 random(20261213);
    std::atomic<int> answered{0}, wrong{0};
    for (int round = 0; round < 400; ++round) {
        HttpServer server(
            "127.0.0.1", 0, HttpServer::Limits{}, [](const Request &) { return text("x"); },
            nullptr);
        const int port = server.port();
        std::atomic<bool> go{true};
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&] {
                while (go) {
                    const int fd = connectTo(port);
                    if (fd < 0)
                        continue;
                    const QByteArray reply = ask(fd);
                    ::close(fd);
                    if (reply.startsWith("HTTP/1.1 200 ") && reply.endsWith("\r\n\r\nx"))
                        ++answered;
                    else if (!reply.isEmpty())
                        ++wrong; // a reply cut short or garbled
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
        server.stop();
        go = false;
        for (std::thread &t : clients)
            t.join();
        QVERIFY2(!listensHere(port), "the port still takes connections after the stop");
    }
    QCOMPARE(wrong.load(), 0);
    QVERIFY(answered > 0);
}

void TestServerStop::finishesTheRequestInFlight()
{
    std::mutex mutex;
    std::condition_variable changed;
    bool handling = false, release = false;
    HttpServer server(
        "127.0.0.1", 0, HttpServer::Limits{},
        [&](const Request &) {
            std::unique_lock lock(mutex);
            handling = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
            return text("done");
        },
        nullptr);
    const int port = server.port();
    QVERIFY(listensHere(port));

    const int inFlight = connectTo(port);
    QVERIFY(inFlight >= 0);
    QByteArray reply;
    std::thread client([&] { reply = ask(inFlight); });
    {
        std::unique_lock lock(mutex);
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(5), [&] { return handling; }));
    }
    std::thread stopper([&] { server.stop(); });
    // The stop waits for the handler. A connection made meanwhile is closed at once, unanswered
    // (the listening socket may already be closed too).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int late = connectTo(port);
    const QByteArray lateReply = late >= 0 ? ask(late) : QByteArray();
    if (late >= 0)
        ::close(late);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    client.join();
    stopper.join();
    ::close(inFlight);
    QVERIFY(lateReply.isEmpty());
    QVERIFY2(reply.startsWith("HTTP/1.1 200 ") && reply.endsWith("\r\n\r\ndone"),
             reply.constData());
    QVERIFY(!listensHere(port));
}

void TestServerStop::headBoundsMustFitTheConnectionMemory_data()
{
    QTest::addColumn<int>("poolBytes");
    QTest::addColumn<int>("headBytes");
    QTest::addColumn<bool>("starts");
    QTest::newRow("the defaults") << 32 * 1024 << 8 * 1024 << true;
    QTest::newRow("exactly enough") << 3 * 4096 + 1024 << 4096 << true;
    QTest::newRow("a byte short") << 3 * 4096 + 1023 << 4096 << false;
    QTest::newRow("a head as large as the memory") << 32 * 1024 << 32 * 1024 << false;
}

void TestServerStop::headBoundsMustFitTheConnectionMemory()
{
    QFETCH(int, poolBytes);
    QFETCH(int, headBytes);
    QFETCH(bool, starts);
    HttpServer::Limits limits;
    limits.poolBytes = std::size_t(poolBytes);
    limits.headBytes = std::size_t(headBytes);
    std::unique_ptr<HttpServer> server;
    QString error;
    try {
        server = std::make_unique<HttpServer>(
            "127.0.0.1", 0, limits, [](const Request &) { return text("x"); }, nullptr);
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    QCOMPARE(server != nullptr, starts);
    if (!starts)
        QVERIFY2(error.contains(QString::number(poolBytes) + " bytes"), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestServerStop)
#include "tst_server_stop.moc"
