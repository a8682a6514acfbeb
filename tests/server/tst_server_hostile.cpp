// The service under hostile input: replies and memory stay bounded, slow or silent clients
// cannot starve others, the port is its own, odd files are never read, request framing that
// a proxy could read differently is refused, and nothing raw reaches the terminal.
#include "serverfixture.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 memoryGrowthLimitKiB = 16 * 1024;

// The liveness bound for a fresh client while others misbehave. Sanitizer builds run several
// times slower, so they get a few seconds; it still catches a client left waiting for good.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 answeredWithinMs = 4000;
#else
constexpr qint64 answeredWithinMs = 1000;
#endif

// A request head whose body follows.
QByteArray postHead(const QByteArray &headers)
{
    return "POST /tarnvale/request.php HTTP/1.1\r\nHost: x\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n" +
           headers + "\r\n";
}

} // namespace

class TestServerHostile : public QObject {
    Q_OBJECT
private slots:
    void rangeRequestGetsWholeFileOnce();
    void slowSendersCannotStarveAFreshClient();
    void hugeHeaderBlockIsRefused();
    void secondInstanceOnTheSamePortExits();
    void fifoIsNotServedAndStopStillWorks();
    void hugeAnnouncedBodyIsRefusedAtOnce();
    void ambiguousFramingIsRefused_data();
    void ambiguousFramingIsRefused();
    void accessLogEscapesControlBytes();
};

void TestServerHostile::rangeRequestGetsWholeFileOnce()
{
    ServerFixture server;
    QByteArray file(1 << 20, '\0');
    for (int i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 7);
    server.writeFile("uploads/someone/big.zip", file);
    QVERIFY(server.start());
    const qint64 pid = server.process().processId();
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt")).status, 404);
    const qint64 before = peakMemoryKiB(pid);
    QVERIFY(before > 0);

    QByteArray ranges = "bytes=0-1048575";
    for (int i = 1; i < 300; ++i)
        ranges += ",0-1048575";
    const QByteArray request =
        "GET /tarnvale/uploads/someone/big.zip HTTP/1.0\r\nRange: " + ranges + "\r\n\r\n";
    for (int i = 0; i < 4; ++i) {
        const RawReply reply = exchange(server.port(), request, 8000);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body.size(), file.size());
        QCOMPARE(reply.body, file);
    }
    QVERIFY2(peakMemoryKiB(pid) - before < memoryGrowthLimitKiB,
             QByteArray::number(peakMemoryKiB(pid) - before).constData());
    QCOMPARE(server.stop(), 0);
}

void TestServerHostile::slowSendersCannotStarveAFreshClient()
{
    ServerFixture server;
    server.writeFile("maps.txt", "Alpha,Beta");
    constexpr int perAddress = 16;
    constexpr int deadlineSeconds = 2;
    QVERIFY(server.start({"--per-address", QString::number(perAddress), "--request-timeout",
                          QString::number(deadlineSeconds)}));

    // 32 clients from another loopback address, each sending its head a byte at a time.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 32; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(QHostAddress("127.0.0.2"), 0));
        socket->connectToHost("127.0.0.1", server.port());
        QVERIFY(socket->waitForConnected(5000));
        socket->write("GET /tarnvale/maps.txt HTTP/1.1\r\nX-Slow: ");
        slow.push_back(std::move(socket));
    }
    auto trickle = [&slow] {
        for (auto &socket : slow) {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->write("a");
                socket->flush();
            }
            socket->waitForReadyRead(1);
        }
    };
    auto open = [&slow] {
        int n = 0;
        for (const auto &socket : slow)
            n += socket->state() == QAbstractSocket::ConnectedState;
        return n;
    };
    for (int i = 0; i < 3; ++i) {
        trickle();
        QThread::msleep(100);
    }
    // They count against their address's limit: the ones beyond it were turned away.
    QVERIFY2(open() <= perAddress, QByteArray::number(open()).constData());
    QVERIFY(open() > 0);

    // A fresh client is answered at once while they trickle on.
    QElapsedTimer timer;
    timer.start();
    const RawReply fresh = exchange(server.port(), clientGet("/tarnvale/maps.txt"));
    const qint64 answeredMs = timer.elapsed();
    QCOMPARE(fresh.status, 200);
    QCOMPARE(fresh.body, QByteArray("Alpha,Beta"));
    QVERIFY2(answeredMs < answeredWithinMs, QByteArray::number(answeredMs).constData());

    // However busily they trickle, their requests are cut off at the deadline.
    QElapsedTimer trickling;
    trickling.start();
    while (open() > 0 && trickling.elapsed() < (deadlineSeconds + 4) * 1000) {
        trickle();
        QThread::msleep(200);
    }
    QCOMPARE(open(), 0);
    // And their address is welcome again.
    QTcpSocket again;
    QVERIFY(again.bind(QHostAddress("127.0.0.2"), 0));
    again.connectToHost("127.0.0.1", server.port());
    QVERIFY(again.waitForConnected(5000));
    again.write(clientGet("/tarnvale/maps.txt"));
    QByteArray raw;
    while (again.waitForReadyRead(3000))
        raw += again.readAll();
    QVERIFY2(raw.startsWith("HTTP/1.1 200"), raw.constData());
    QCOMPARE(server.stop(), 0);
}

void TestServerHostile::hugeHeaderBlockIsRefused()
{
    ServerFixture server;
    server.writeFile("maps.txt", "Alpha");
    QVERIFY(server.start());
    const qint64 pid = server.process().processId();
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt")).status, 200);
    const qint64 before = peakMemoryKiB(pid);

    // Up to 300 MB of 8,000-byte header lines, until the service stops taking them.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const QByteArray head = "GET /tarnvale/maps.txt HTTP/1.1\r\nHost: x\r\n";
    QCOMPARE(::send(fd, head.constData(), head.size(), MSG_NOSIGNAL), head.size());
    const QByteArray line = "X-Fill: " + QByteArray(7990, 'a') + "\r\n";
    constexpr qint64 flood = 300'000'000;
    qint64 sent = 0;
    while (sent < flood) {
        const ssize_t n = ::send(fd, line.constData(), line.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);

    // Refused once the head passes its limit; the rest only filled the socket buffers.
    QVERIFY2(sent < 64 * 1024 * 1024, QByteArray::number(sent).constData());
    if (got > 0) {
        const QByteArray reply(buffer, static_cast<int>(got));
        QVERIFY2(reply.startsWith("HTTP/1.1 431") || reply.startsWith("HTTP/1.1 413"),
                 reply.constData());
    }
    QVERIFY2(peakMemoryKiB(pid) - before < memoryGrowthLimitKiB,
             QByteArray::number(peakMemoryKiB(pid) - before).constData());
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt")).status, 200);
    QCOMPARE(server.stop(), 0);
}

void TestServerHostile::secondInstanceOnTheSamePortExits()
{
    ServerFixture first;
    first.writeFile("maps.txt", "First");
    QVERIFY(first.start());
    ServerFixture other;
    QProcess second;
    second.start(TARNVALE_SERVER_BIN, {"--catalogue", other.catalogue(), "--listen",
                                       "127.0.0.1:" + QString::number(first.port())});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    const QByteArray error = second.readAllStandardError();
    QVERIFY2(error.contains("cannot listen on 127.0.0.1:" + QByteArray::number(first.port())),
             error.constData());
    QVERIFY(!second.readAllStandardOutput().contains("listening"));
    // Every client still reaches the first one.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(exchange(first.port(), clientGet("/tarnvale/maps.txt")).body, QByteArray("First"));
    QCOMPARE(first.stop(), 0);
}

void TestServerHostile::fifoIsNotServedAndStopStillWorks()
{
    ServerFixture server;
    QVERIFY(::mkfifo(server.path("uploads/pipe.zip").toLocal8Bit().constData(), 0644) == 0);
    QVERIFY(QFile::link("uploads/pipe.zip", server.path("pipe-link.zip")));
    QVERIFY(server.start());
    for (int i = 0; i < 8; ++i) {
        const QByteArray target = i % 2 ? "/tarnvale/pipe-link.zip" : "/tarnvale/uploads/pipe.zip";
        const RawReply reply = exchange(server.port(), clientGet(target));
        QCOMPARE(reply.status, 404);
        QVERIFY(reply.closedByServer);
    }
    QCOMPARE(server.stop(), 0);
}

void TestServerHostile::hugeAnnouncedBodyIsRefusedAtOnce()
{
    ServerFixture server;
    QVERIFY(server.start());
    // Answered from the head alone: no body follows, and none is waited for.
    const RawReply reply = exchange(
        server.port(), postHead("Content-Length: 100000000000\r\nExpect: 100-continue\r\n"));
    QCOMPARE(reply.status, 413);
    QVERIFY(reply.closedByServer);
    QVERIFY(!reply.raw.contains("100 Continue"));
    QVERIFY(storedForms(server.database()).isEmpty());
    QCOMPARE(server.stop(), 0);
}

void TestServerHostile::ambiguousFramingIsRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    const QByteArray form = "action=badmod&mod=x";
    QTest::newRow("two different lengths")
        << postHead("Content-Length: 19\r\nContent-Length: 5\r\n") + form;
    QTest::newRow("the same length twice")
        << postHead("Content-Length: 19\r\nContent-Length: 19\r\n") + form;
    QTest::newRow("length and chunked")
        << postHead("Content-Length: 19\r\nTransfer-Encoding: chunked\r\n") + "13\r\n" + form +
               "\r\n0\r\n\r\n";
    QTest::newRow("chunked and length")
        << postHead("Transfer-Encoding: chunked\r\nContent-Length: 19\r\n") + "13\r\n" + form +
               "\r\n0\r\n\r\n";
    QTest::newRow("unknown coding") << postHead("Transfer-Encoding: gzip\r\n") + form;
    QTest::newRow("chunked twice")
        << postHead("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "13\r\n" +
               form + "\r\n0\r\n\r\n";
    QTest::newRow("chunked in HTTP/1.0") << QByteArray(postHead("Transfer-Encoding: chunked\r\n") +
                                                       "13\r\n" + form + "\r\n0\r\n\r\n")
                                                .replace("HTTP/1.1", "HTTP/1.0");
}

void TestServerHostile::ambiguousFramingIsRefused()
{
    QFETCH(QByteArray, request);
    ServerFixture server;
    QVERIFY(server.start());
    const RawReply reply = exchange(server.port(), request);
    QCOMPARE(reply.status, 400);
    QVERIFY(reply.closedByServer);
    QVERIFY(storedForms(server.database()).isEmpty());
    // The same form with one plain length is taken: the refusal is about the framing.
    const QByteArray plain = "action=badmod&mod=x";
    QCOMPARE(exchange(server.port(), clientPost(plain)).status, 200);
    QCOMPARE(storedForms(server.database()).size(), 1);
    QCOMPARE(server.stop(), 0);
}

void TestServerHostile::accessLogEscapesControlBytes()
{
    ServerFixture server;
    QVERIFY(server.start()); // the log is on by default, to standard error
    exchange(server.port(), clientGet("/tarnvale/\x1b]0;owned\x07\x1b[2J%1B.txt"));
    exchange(server.port(), clientGet("/tarnvale/c1\xc2\x9b"
                                      "31m.txt"));
    QCOMPARE(server.stop(), 0);
    const QByteArray log = server.process().readAllStandardError();
    QVERIFY2(log.contains("\"GET /tarnvale/\\x1B]0;owned\\x07\\x1B[2J%1B.txt HTTP/1.0\" 404"),
             log.constData());
    QVERIFY2(log.contains("\"GET /tarnvale/c1\\xC2\\x9B31m.txt HTTP/1.0\" 404"), log.constData());
    for (const char c : log)
        QVERIFY2(static_cast<unsigned char>(c) >= 0x20 || c == '\n', log.toHex().constData());
}

QTEST_GUILESS_MAIN(TestServerHostile)
#include "tst_server_hostile.moc"
