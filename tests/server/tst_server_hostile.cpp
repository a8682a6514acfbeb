// The service under hostile input: replies and memory stay bounded, slow or silent clients
// cannot starve others, the port is its own, odd files are never read, request framing that
// a proxy could read differently is refused, and nothing raw reaches the terminal.
#include "serverfixture.h"

#include <QElapsedTimer>
#include <QMap>
#include <QScopeGuard>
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

// A blocking socket connected to the service on loopback, whose sends and receives give up after
// `seconds`; -1 when it cannot connect.
int connectedSocket(quint16 port, int seconds)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const timeval wait{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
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
    void malformedRequestsAreRefused_data();
    void malformedRequestsAreRefused();
    void http10ClosesWhateverItAsks();
    void chunkedBodyPastTheBoundGetsItsAnswer();
    void headsNearTheLimit_data();
    void headsNearTheLimit();
    void heldConnectionsLeaveRoomForOthers();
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
    const int fd = connectedSocket(server.port(), 5);
    QVERIFY(fd >= 0);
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
    // The engine reads these as no coding it knows (and the body as running to the close), so a
    // request pipelined behind would vanish into the body: refused at once instead.
    const QByteArray pipelined = "GET /tarnvale/maps.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    QTest::newRow("chunked and a space, a GET behind")
        << postHead("Transfer-Encoding: chunked \r\n") + "13\r\n" + form + "\r\n0\r\n\r\n" +
               pipelined;
    QTest::newRow("chunked and a tab, a GET behind")
        << postHead("Transfer-Encoding: chunked\t\r\n") + "13\r\n" + form + "\r\n0\r\n\r\n" +
               pipelined;
}

void TestServerHostile::ambiguousFramingIsRefused()
{
    QFETCH(QByteArray, request);
    ServerFixture server;
    QVERIFY(server.start());
    const RawReply reply = exchange(server.port(), request);
    QCOMPARE(reply.status, 400);
    QVERIFY(reply.closedByServer);
    QCOMPARE(reply.raw.count("HTTP/1.1 "), 1); // nothing behind it is read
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
    // Refused (no target may hold them), and shown escaped.
    exchange(server.port(), clientGet("/tarnvale/\x1b]0;owned\x07\x1b[2J%1B.txt"));
    exchange(server.port(), clientGet("/tarnvale/c1\xc2\x9b"
                                      "31m.txt"));
    QCOMPARE(server.stop(), 0);
    const QByteArray log = server.process().readAllStandardError();
    QVERIFY2(log.contains("\"GET /tarnvale/\\x1B]0;owned\\x07\\x1B[2J%1B.txt HTTP/1.0\" 400"),
             log.constData());
    QVERIFY2(log.contains("\"GET /tarnvale/c1\\xC2\\x9B31m.txt HTTP/1.0\" 400"), log.constData());
    for (const char c : log)
        QVERIFY2(static_cast<unsigned char>(c) >= 0x20 || c == '\n', log.toHex().constData());
}

void TestServerHostile::malformedRequestsAreRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray get11 = "GET /tarnvale/maps.txt HTTP/1.1\r\n";
    // The engine hands the target on as a C string: everything after a NUL would be cut off.
    QTest::newRow("NUL in the target")
        << QByteArray("GET /tarnvale/maps.txt\0/../../x HTTP/1.0\r\n\r\n", 44) << 400;
    QTest::newRow("space in the target")
        << QByteArray("GET /tarnvale/maps.txt /x HTTP/1.0\r\n\r\n") << 400;
    QTest::newRow("tab in the target")
        << QByteArray("GET /tarnvale/maps.txt\t HTTP/1.0\r\n\r\n") << 400;
    QTest::newRow("byte outside ASCII in the target")
        << QByteArray("GET /tarnvale/m\xc3\xa4ps.txt HTTP/1.0\r\n\r\n") << 400;
    QTest::newRow("fragment in the target")
        << QByteArray("GET /tarnvale/maps.txt#x HTTP/1.0\r\n\r\n") << 400;
    QTest::newRow("space in a header name") << get11 + "Host: x\r\nX Bad: y\r\n\r\n" << 400;
    QTest::newRow("space before the colon") << get11 + "Host : x\r\n\r\n" << 400;
    QTest::newRow("HTTP/1.1 without Host") << get11 + "Accept: */*\r\n\r\n" << 400;
    QTest::newRow("HTTP/1.1 with two Hosts") << get11 + "Host: x\r\nHost: y\r\n\r\n" << 400;
    // What the client sends is taken: HTTP/1.0 without Host, braces a browser sends unencoded.
    QTest::newRow("HTTP/1.0 without Host")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.0\r\n\r\n") << 200;
    QTest::newRow("HTTP/1.1 with Host") << get11 + "Host: x\r\nConnection: close\r\n\r\n" << 200;
    QTest::newRow("braces in the target")
        << QByteArray("GET /tarnvale/a{b}.txt HTTP/1.0\r\n\r\n") << 404;
}

void TestServerHostile::malformedRequestsAreRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    ServerFixture server;
    server.writeFile("maps.txt", "Alpha,Beta");
    QVERIFY(server.start());
    const RawReply reply = exchange(server.port(), request);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.closedByServer);
    QCOMPARE(reply.body == "Alpha,Beta", status == 200);
    QCOMPARE(server.stop(), 0);
}

// The client reads a reply to its end, which is the close: an HTTP/1.0 connection is closed
// after every reply, whatever its Connection header asks.
void TestServerHostile::http10ClosesWhateverItAsks()
{
    ServerFixture server;
    server.writeFile("maps.txt", "Alpha");
    QVERIFY(server.start());
    for (const QByteArray &connection : {QByteArray("keep-alive"), QByteArray("Keep-Alive, x")}) {
        const RawReply reply = exchange(
            server.port(),
            "GET /tarnvale/maps.txt HTTP/1.0\r\nConnection: " + connection + "\r\n\r\n", 4000);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Connection").toLower(), QByteArray("close"));
        QVERIFY2(reply.closedByServer && reply.closeMs < 2000,
                 QByteArray::number(reply.closeMs).constData());
    }
    QCOMPARE(server.stop(), 0);
}

// A chunked body far larger than a form is read to its end without being kept, and refused
// then with its 400: the connection is not closed (nor reset) under the client.
void TestServerHostile::chunkedBodyPastTheBoundGetsItsAnswer()
{
    ServerFixture server;
    QVERIFY(server.start());
    const int fd = connectedSocket(server.port(), 10);
    QVERIFY(fd >= 0);
    QByteArray request = postHead("Transfer-Encoding: chunked\r\n");
    const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, 'a') + "\r\n"; // 64 KiB each
    for (int i = 0; i < 8 * 16 + 8; ++i) // half a MiB past 8 MiB
        request += chunk;
    request += "0\r\n\r\n";
    // Sent as far as the service takes it; the answer is read after.
    for (qsizetype sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    QByteArray reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, n);
    ::close(fd);
    QVERIFY2(reply.startsWith("HTTP/1.1 400"), reply.left(200).constData());
    QVERIFY2(reply.contains("larger than 64 KiB"), reply.constData());
    QVERIFY(storedForms(server.database()).isEmpty());
    QCOMPARE(server.stop(), 0);
}

void TestServerHostile::headsNearTheLimit_data()
{
    // Each row sends a form of one shape with a growing head, across where the service and
    // the engine stop taking it: `first` and `last` are the filler sizes, `step` the growth.
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("step");
    // The head may take 8 KiB, in 100 fields: header lines, query arguments, cookies and
    // trailers of a chunked body.
    QTest::newRow("one large header") << "large" << 7700 << 8600 << 32;
    QTest::newRow("head, then the body apart") << "apart" << 7700 << 8600 << 64;
    QTest::newRow("one large cookie") << "cookie" << 7700 << 8600 << 32;
    QTest::newRow("many short header lines") << "lines" << 80 << 120 << 2;
    QTest::newRow("many cookies") << "cookies" << 80 << 120 << 2;
    QTest::newRow("many trailer lines") << "trailers" << 80 << 120 << 2;
    // Bytes pipelined behind the form stay in the connection's memory with its head.
    QTest::newRow("bytes behind the form") << "behind" << 7000 << 8600 << 128;
}

void TestServerHostile::headsNearTheLimit()
{
    QFETCH(QString, shape);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, step);
    ServerFixture server;
    QVERIFY(server.start(raisedFormLimits));
    // Every request names itself in its target, to find its line in the log, and its body a
    // mod of its own, as a repeat of an open report is not stored again.
    const auto bodyOf = [](int n) {
        return "action=badmod&mod=" + QByteArray::number(n).rightJustified(4, '0');
    };
    // The fields each request has besides those its shape adds: Host, Content-Type, its
    // framing, the query argument (and the Cookie line, or Connection with trailers).
    constexpr int ownFields = 4;
    const auto line = [](int i) {
        return "X-" + QByteArray::number(i).rightJustified(5, '0') + ": " + QByteArray(30, 'a') +
               "\r\n";
    };
    const auto request = [&](int n, int size) {
        QByteArray head =
            "POST /tarnvale/request.php?probe=" + QByteArray::number(n) +
            (shape == "trailers" ? " HTTP/1.1\r\nConnection: close\r\n" : " HTTP/1.0\r\n") +
            "Host: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
            (shape == "trailers" ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 22\r\n");
        if (shape == "lines") {
            for (int i = 0; i < size; ++i)
                head += line(i);
        } else if (shape == "cookies") {
            head += "Cookie: ";
            for (int i = 0; i < size; ++i)
                head += (i ? "; c" : "c") + QByteArray::number(i) + "=v";
            head += "\r\n";
        } else if (shape == "cookie") {
            head += "Cookie: c=" + QByteArray(size, 'a') + "\r\n";
        } else if (shape != "trailers") {
            head += "X-Fill: " + QByteArray(size, 'a') + "\r\n";
        }
        return head + "\r\n";
    };
    // The body of the n-th request, which for trailers is chunked with `size` trailer lines.
    const auto body = [&](int n, int size) {
        if (shape != "trailers")
            return bodyOf(n) + (shape == "behind" ? QByteArray(2048, 'z') : QByteArray());
        QByteArray chunked = "16\r\n" + bodyOf(n) + "\r\n0\r\n";
        for (int i = 0; i < size; ++i)
            chunked += line(i);
        return chunked + "\r\n";
    };
    QMap<int, int> statuses; // by request; 0: no reply
    QMap<int, qsizetype> headSizes;
    int n = 0;
    for (int size = first; size <= last; size += step, ++n) {
        const QByteArray head = request(n, size);
        headSizes[n] = head.size();
        const qsizetype before = storedForms(server.database()).size();
        RawReply reply;
        if (shape == "apart") {
            QTcpSocket socket;
            socket.connectToHost("127.0.0.1", server.port());
            QVERIFY(socket.waitForConnected(5000));
            socket.write(head);
            socket.waitForBytesWritten(1000);
            socket.waitForReadyRead(20); // the head alone, then the body
            socket.write(body(n, size));
            QByteArray raw;
            while (socket.state() == QAbstractSocket::ConnectedState &&
                   socket.waitForReadyRead(3000))
                raw += socket.readAll();
            raw += socket.readAll();
            reply.status = raw.startsWith("HTTP/1.1 ") ? raw.mid(9, 3).toInt() : 0;
        } else {
            reply = exchange(server.port(), head + body(n, size));
        }
        const bool stored = storedForms(server.database()).size() == before + 1;
        // Answered with 200 if and only if stored; nothing else stores anything.
        QVERIFY2((reply.status == 200) == stored,
                 qPrintable(QString("head %1: status %2, stored %3")
                                .arg(head.size())
                                .arg(reply.status)
                                .arg(stored)));
        statuses[n] = reply.status;
        // Taken exactly while within the bounds.
        const bool within = shape == "lines" || shape == "cookies" || shape == "trailers"
                                ? size + ownFields + (shape == "lines" ? 0 : 1) <= 100
                                : head.size() <= 8 * 1024;
        QVERIFY2((reply.status == 200) == within,
                 qPrintable(QString("head %1, %2 fields: status %3")
                                .arg(head.size())
                                .arg(size)
                                .arg(reply.status)));
    }
    QVERIFY(statuses.first() == 200);
    QVERIFY(statuses.last() != 200);
    // The log's status is the one sent, "-" where nothing was.
    QCOMPARE(server.stop(), 0);
    const QByteArray log = server.process().readAllStandardError();
    for (const QByteArray &line : log.split('\n')) {
        const qsizetype at = line.indexOf("?probe=");
        if (at < 0)
            continue;
        const int which = line.mid(at + 7, line.indexOf(' ', at) - at - 7).toInt();
        const QList<QByteArray> fields = line.split('"');
        const QByteArray status = fields.value(2).trimmed().split(' ').value(0);
        QCOMPARE(status, statuses[which] ? QByteArray::number(statuses[which]) : QByteArray("-"));
        statuses.remove(which);
    }
    if (!statuses.isEmpty())
        QFAIL(qPrintable(QString("a request has no line in the log: %1, head %2 bytes, status %3")
                             .arg(statuses.firstKey())
                             .arg(headSizes.value(statuses.firstKey()))
                             .arg(statuses.first())));
}

// A thousand connections held open with heads that never end, from 250 addresses of four
// /24 networks: each network holds at most its share of the connection cap, so a client from
// elsewhere is answered at once while they hold.
void TestServerHostile::heldConnectionsLeaveRoomForOthers()
{
    ServerFixture server;
    server.writeFile("maps.txt", "Alpha");
    QVERIFY(server.start({"--per-address", "8"}));
    std::vector<int> held;
    const auto closeAll = qScopeGuard([&held] {
        for (const int fd : held)
            ::close(fd);
    });
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        QVERIFY(fd >= 0);
        held.push_back(fd);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // 127.1.N.H: network N of four, host H of about 63 in each.
        from.sin_addr.s_addr =
            htonl((127u << 24) | (1u << 16) | (unsigned(i % 4) << 8) | (unsigned(i / 4 % 62) + 1));
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to); // completes on its own
    }
    // Each starts a request it never finishes.
    const QByteArray start = "GET /tarnvale/maps.txt HTTP/1.1\r\nX-Slow: ";
    QElapsedTimer sending;
    sending.start();
    std::vector<bool> begun(held.size(), false);
    for (std::size_t done = 0; done < held.size() && sending.elapsed() < 5000;) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (!begun[i] &&
                ::send(held[i], start.constData(), size_t(start.size()), MSG_NOSIGNAL) >= 0) {
                begun[i] = true;
                ++done;
            } else if (!begun[i] && errno != EAGAIN && errno != ENOTCONN) {
                begun[i] = true; // refused by the service: counts as tried
                ++done;
            }
        }
    }
    QElapsedTimer timer;
    timer.start();
    const RawReply fresh = exchange(server.port(), clientGet("/tarnvale/maps.txt"));
    const qint64 answeredMs = timer.elapsed();
    QCOMPARE(fresh.status, 200);
    QVERIFY2(answeredMs < answeredWithinMs, QByteArray::number(answeredMs).constData());
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerHostile)
#include "tst_server_hostile.moc"
