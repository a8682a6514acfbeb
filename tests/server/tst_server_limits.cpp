// The request script under abuse: forms over their rate are answered with 429 (503 for the
// ceiling on all forms), Retry-After and a sentence, and nothing of them is stored; limits an
// operator raises take a load from one address; behind a trusted proxy the client named in
// X-Forwarded-For is the one counted, banned and stored, and nobody else can name one.
#include "serverfixture.h"

#include <QTcpSocket>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const QByteArray report = "action=badmod&version=2.1211&mod=Rat+Maze";
const QByteArray submission =
    "modname=Snowy&modlink=http:%2F%2Fexample.com%2Fs.zip&modmaker=Me&map=Wizard"
    "&pc=True&action=getlisted";
const QByteArray bug = "action=bug&version=2.1211&summary=s&details=It+crashed";

// The n-th report about a mod of its own (the mod is its last field), as a repeat of an open
// report is answered but not stored again; other forms as they are.
QByteArray unique(const QByteArray &form, int n)
{
    return form == report ? form + "+" + QByteArray::number(n) : form;
}

// The status of a form posted with this X-Forwarded-For header.
int postedWith(quint16 port, const QByteArray &forwardedFor, const QByteArray &form)
{
    const QByteArray request = clientPost(form).replace(
        "Accept: */*\r\n", "Accept: */*\r\nX-Forwarded-For: " + forwardedFor + "\r\n");
    return exchange(port, request).status;
}

// One request on a new connection, by plain sockets (the load runs it from several threads);
// returns the reply's status, 0 when there was none.
int postOnce(quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    QByteArray reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, n);
    }
    ::close(fd);
    return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

} // namespace

class TestServerLimits : public QObject {
    Q_OBJECT
private slots:
    void formsOverTheirLimit_data();
    void formsOverTheirLimit();
    void bucketRefills();
    void raisedLimitsTakeALoad();
    void trustedProxyNamesTheClient();
    void untrustedPeerCannotNameAClient();
    void proxyConnectionsCountByTheirClients();
    void bansHoldForEverySpelling_data();
    void bansHoldForEverySpelling();
    void oneNetworkCannotStarveTheRest();
    void refusedFormCostsNothing();
    void badLimitOptionsAreRefused_data();
    void badLimitOptionsAreRefused();
};

void TestServerLimits::formsOverTheirLimit_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<QByteArray>>("forms");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("refusal"); // words of the first refusal

    QTest::newRow("under the limit, all stored")
        << QStringList{"--report-rate", "3/hour"} << QList<QByteArray>{report, report, report}
        << QList<int>{200, 200, 200} << QByteArray();
    QTest::newRow("over the limit, refused")
        << QStringList{"--report-rate", "3/hour"}
        << QList<QByteArray>{report, report, report, report, report}
        << QList<int>{200, 200, 200, 429, 429}
        << QByteArray("Too many reports from your address; try again in 20 minutes");
    QTest::newRow("default: ten reports a minute")
        << QStringList{} << QList<QByteArray>(11, report) << (QList<int>(10, 200) << 429)
        << QByteArray("try again in 6 seconds");
    QTest::newRow("reports and submissions counted apart")
        << QStringList{"--report-rate", "1/hour", "--submission-rate", "1/hour"}
        << QList<QByteArray>{report, submission, report, submission}
        << QList<int>{200, 200, 429, 429} << QByteArray("try again in 60 minutes");
    QTest::newRow("default: ten submissions an hour")
        << QStringList{"--report-rate", "off"} << QList<QByteArray>(11, submission)
        << (QList<int>(10, 200) << 429)
        << QByteArray("Too many submissions from your address; try again in 6 minutes");
    QTest::newRow("bug reports count as reports")
        << QStringList{"--report-rate", "1/day"} << QList<QByteArray>{bug, report, submission}
        << QList<int>{200, 429, 200} << QByteArray("in 24 hours");
    QTest::newRow("a bug report over the limit gets a page")
        << QStringList{"--report-rate", "1/day"} << QList<QByteArray>{report, bug}
        << QList<int>{200, 429} << QByteArray("<p>Too many reports");
    QTest::newRow("ceiling on a network's forms")
        << QStringList{"--form-rate", "2/hour"} << QList<QByteArray>{report, submission, report}
        << QList<int>{200, 200, 503}
        << QByteArray("Too many reports and submissions from your network at the moment");
    QTest::newRow("raised by the operator")
        << QStringList{"--report-rate", "off"} << QList<QByteArray>(30, report)
        << QList<int>(30, 200) << QByteArray();
}

void TestServerLimits::formsOverTheirLimit()
{
    QFETCH(QStringList, options);
    QFETCH(QList<QByteArray>, forms);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, refusal);

    ServerFixture server;
    QVERIFY(server.start(options));
    int stored = 0;
    bool firstRefusal = true;
    for (qsizetype i = 0; i < forms.size(); ++i) {
        const RawReply reply = exchange(server.port(), clientPost(unique(forms[i], int(i))));
        QCOMPARE(reply.status, statuses[i]);
        if (reply.status == 200) {
            ++stored;
            continue;
        }
        // How long to wait, in the header and in words the client shows as they are.
        bool number = false;
        QVERIFY(reply.header("Retry-After").toInt(&number) > 0 && number);
        QVERIFY2(reply.body.contains("not stored") && reply.body.count('.') == 1,
                 reply.body.constData());
        if (firstRefusal)
            QVERIFY2(reply.body.contains(refusal), reply.body.constData());
        firstRefusal = false;
    }
    QCOMPARE(storedForms(server.database()).size(), stored);
    QCOMPARE(server.stop(), 0);
}

void TestServerLimits::bucketRefills()
{
    ServerFixture server;
    QVERIFY(server.start({"--report-rate", "2/s"}));
    QCOMPARE(exchange(server.port(), clientPost(unique(report, 1))).status, 200);
    QCOMPARE(exchange(server.port(), clientPost(unique(report, 2))).status, 200);
    const RawReply refused = exchange(server.port(), clientPost(unique(report, 3)));
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.header("Retry-After"), QByteArray("1"));
    // A refusal costs nothing: asked again until the bucket holds one, it is refused until then.
    int status = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return (status = exchange(server.port(), clientPost(unique(report, 4))).status) != 429;
        },
        5000));
    QCOMPARE(status, 200);
    QCOMPARE(storedForms(server.database()).size(), 3);
    QCOMPARE(server.stop(), 0);
}

// As a load test sends them: 2,000 reports from one address over 4 connections at a time,
// every one answered 200 and stored, once the operator has raised the limits.
void TestServerLimits::raisedLimitsTakeALoad()
{
    ServerFixture server;
    QVERIFY(server.start({"--report-rate", "5000/min", "--form-rate", "5000/min"}));
    constexpr int connections = 4;
    constexpr int each = 500;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    const quint16 port = server.port();
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&answered, port, c] {
            for (int i = 0; i < each; ++i) {
                const QByteArray mod = QByteArray::number(c * each + i);
                if (postOnce(port, clientPost("action=badmod&version=2.1211&mod=" + mod)) == 200)
                    ++answered;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(answered.load(), connections * each);
    QCOMPARE(storedForms(server.database()).size(), connections * each);
    QCOMPARE(server.stop(), 0);
}

void TestServerLimits::trustedProxyNamesTheClient()
{
    ServerFixture server;
    server.writeFile("bannedips.txt", "203.0.113.66");
    QVERIFY(server.start({"--trusted-proxy", "127.0.0.1,::1", "--report-rate", "1/hour"}));
    const auto from = [port = server.port()](const QByteArray &xff, const QByteArray &form) {
        return postedWith(port, xff, form);
    };
    QCOMPARE(from("203.0.113.9", report), 200);
    // Counted by the client the proxy names, not by the proxy.
    QCOMPARE(from("203.0.113.10", report), 200);
    QCOMPARE(from("203.0.113.9", report), 429);
    // A client cannot hide behind an entry of its own left of the proxy's.
    QCOMPARE(from("198.51.100.1, 203.0.113.9", report), 429);
    // The ban is on the named client.
    QCOMPARE(from("203.0.113.66", submission), 403);
    // Junk: the proxy itself is the client.
    QCOMPARE(from("203.0.113.11, not-an-address", report), 200);
    QCOMPARE(from("203.0.113.11:5000", report), 429);

    QList<QByteArray> clients;
    for (const StoredForm &form : storedForms(server.database()))
        clients << form.client;
    QCOMPARE(clients, (QList<QByteArray>{"203.0.113.9", "203.0.113.10", "127.0.0.1"}));
    QCOMPARE(server.stop(), 0);
}

void TestServerLimits::untrustedPeerCannotNameAClient()
{
    ServerFixture server;
    // A proxy is trusted, but not this peer.
    QVERIFY(server.start({"--trusted-proxy", "192.0.2.1", "--report-rate", "1/hour"}));
    const auto from = [port = server.port()](const QByteArray &xff, const QByteArray &form) {
        return postedWith(port, xff, form);
    };
    QCOMPARE(from("203.0.113.9", report), 200);
    QCOMPARE(from("203.0.113.10", report), 429); // still counted as the peer
    server.writeFile("bannedips.txt", "127.0.0.1");
    QCOMPARE(from("203.0.113.10", submission), 403); // still banned as the peer
    const QList<StoredForm> forms = storedForms(server.database());
    QCOMPARE(forms.size(), 1);
    QCOMPARE(forms.first().client, QByteArray("127.0.0.1"));
    QCOMPARE(server.stop(), 0);
}

// Behind a trusted proxy the limit per address counts the clients it names, request by
// request: the proxy may open more connections than one address may, and a client with as
// many requests under way as it may have connections gets 429 for one more, however many
// connections the proxy has.
void TestServerLimits::proxyConnectionsCountByTheirClients()
{
    ServerFixture server;
    server.writeFile("maps.txt", "Alpha");
    QVERIFY(server.start({"--trusted-proxy", "127.0.0.1", "--per-address", "2"}));
    std::vector<std::unique_ptr<QTcpSocket>> proxy;
    // A kept-alive request on a new connection of the proxy; its reply's head, or what came.
    const auto forward = [&](const QByteArray &client, const QByteArray &request) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost("127.0.0.1", server.port());
        if (!socket->waitForConnected(5000))
            return QByteArray("not connected");
        socket->write(QByteArray(request).replace(
            "HTTP/1.0\r\n", "HTTP/1.1\r\nX-Forwarded-For: " + client + "\r\n"));
        socket->waitForBytesWritten(3000);
        QByteArray raw;
        if (!request.startsWith("POST"))
            while (!raw.contains("\r\n\r\n") && socket->waitForReadyRead(3000))
                raw += socket->readAll();
        proxy.push_back(std::move(socket));
        return raw.left(12);
    };
    const QByteArray get = clientGet("/tarnvale/maps.txt");
    // Six connections of the proxy at once, each with a request of its own client.
    for (int i = 0; i < 6; ++i)
        QCOMPARE(forward("203.0.113." + QByteArray::number(i), get), QByteArray("HTTP/1.1 200"));
    // Two forms of one client under way (their bodies not sent yet): a third request of it
    // is refused, another client's is not.
    const QByteArray post = "POST /tarnvale/request.php HTTP/1.0\r\nHost: x\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 22\r\n\r\n";
    forward("198.51.100.7", post);
    forward("198.51.100.7", post);
    for (const std::size_t form : {6, 7})
        QVERIFY(waitUntilRead(server.port(), proxy[form]->localPort(), 3000));
    // Read is not yet handed over: asked again until the heads count (a GET changes nothing).
    QTRY_COMPARE_WITH_TIMEOUT(forward("198.51.100.7", get), QByteArray("HTTP/1.1 429"), 5000);
    QCOMPARE(forward("198.51.100.8", get), QByteArray("HTTP/1.1 200"));
    // One form ends: its client has a place again.
    QTcpSocket &first = *proxy[6];
    first.write("action=badmod&mod=0001");
    QVERIFY(first.waitForReadyRead(5000));
    QVERIFY(first.readAll().startsWith("HTTP/1.1 200"));
    // The place is given back once the server has seen the reply out, just after it is sent.
    QTRY_COMPARE_WITH_TIMEOUT(forward("198.51.100.7", get), QByteArray("HTTP/1.1 200"), 5000);
    proxy.clear();
    QCOMPARE(server.stop(), 0);
}

void TestServerLimits::bansHoldForEverySpelling_data()
{
    QTest::addColumn<QString>("ban");       // as given to the ban command
    QTest::addColumn<QByteArray>("client"); // as the trusted proxy names it
    QTest::addColumn<bool>("banned");
    QTest::newRow("IPv4 mapped, its client")
        << "::ffff:127.0.0.5" << QByteArray("127.0.0.5") << true;
    QTest::newRow("IPv6 long upper case, its client")
        << "2001:DB8:0:0::1" << QByteArray("2001:db8::1") << true;
    QTest::newRow("IPv6, another address of its /64")
        << "2001:db8::1" << QByteArray("2001:db8::beef:1") << true;
    QTest::newRow("IPv6, the next /64") << "2001:db8::1" << QByteArray("2001:db8:0:1::1") << false;
    QTest::newRow("IPv6 /128, another address")
        << "2001:db8::1/128" << QByteArray("2001:db8::2") << false;
    QTest::newRow("IPv6 /128, the address")
        << "2001:db8::1/128" << QByteArray("2001:db8::1") << true;
    QTest::newRow("IPv6 /48") << "2001:db8:aa::/48" << QByteArray("2001:db8:aa:bb::1") << true;
    QTest::newRow("IPv4 /24") << "198.51.100.0/24" << QByteArray("198.51.100.200") << true;
    QTest::newRow("IPv4 /24, outside") << "198.51.100.0/24" << QByteArray("198.51.101.1") << false;
    QTest::newRow("IPv4, its neighbour") << "192.0.2.7" << QByteArray("192.0.2.8") << false;
}

// Whatever spelling the operator gives ban, the clients it names are refused, every form
// of theirs; an IPv6 address bans its /64.
void TestServerLimits::bansHoldForEverySpelling()
{
    QFETCH(QString, ban);
    QFETCH(QByteArray, client);
    QFETCH(bool, banned);
    ServerFixture server;
    QVERIFY(server.start(QStringList{"--trusted-proxy", "127.0.0.1"} + raisedFormLimits));
    QByteArray said;
    QCOMPARE(server.command({"ban", ban}, &said), 0);
    QVERIFY2(said.contains("banned"), said.constData());
    const int expected = banned ? 403 : 200;
    QCOMPARE(postedWith(server.port(), client, submission), expected);
    QCOMPARE(postedWith(server.port(), client, report), expected);
    QCOMPARE(postedWith(server.port(), client, bug), expected);
    QCOMPARE(storedForms(server.database()).size(), banned ? 0 : 3);
    QCOMPARE(server.stop(), 0);
}

// The ceiling on forms is counted per network: hundreds of addresses of one network drain
// their own, and the rest of the world is still served.
void TestServerLimits::oneNetworkCannotStarveTheRest()
{
    ServerFixture server;
    QVERIFY(server.start({"--trusted-proxy", "127.0.0.1", "--form-rate", "20/hour"}));
    int taken = 0;
    for (int i = 0; i < 40; ++i) { // 40 addresses of one /24, one report each
        const int status =
            postedWith(server.port(), "198.51.100." + QByteArray::number(i + 1), report);
        QVERIFY(status == 200 || status == 503);
        taken += status == 200;
    }
    QCOMPARE(taken, 20);
    // IPv6: one /48 is one network, whatever its /64s.
    for (int i = 0; i < 25; ++i)
        postedWith(server.port(), "2001:db8:7:" + QByteArray::number(i, 16) + "::1", report);
    QCOMPARE(postedWith(server.port(), "2001:db8:7:ff::1", report), 503);
    // Others, in other networks, are still served.
    QCOMPARE(postedWith(server.port(), "203.0.113.5", report), 200);
    QCOMPARE(postedWith(server.port(), "198.51.101.1", submission), 200);
    QCOMPARE(postedWith(server.port(), "2001:db8:8::1", bug), 200);
    QCOMPARE(storedForms(server.database()).size(), 20 + 20 + 3);
    QCOMPARE(server.stop(), 0);
}

// A form refused by its network's ceiling leaves its sender's own count as it was.
void TestServerLimits::refusedFormCostsNothing()
{
    ServerFixture server;
    QVERIFY(server.start(
        {"--trusted-proxy", "127.0.0.1", "--report-rate", "1/hour", "--form-rate", "1/s"}));
    QCOMPARE(postedWith(server.port(), "198.51.100.1", report), 200); // the network's one
    QCOMPARE(postedWith(server.port(), "198.51.100.2", report), 503); // its network is full
    // Until the network's bucket holds one again, each refusal gives its own token back.
    int status = 0;
    QVERIFY(QTest::qWaitFor(
        [&] { return (status = postedWith(server.port(), "198.51.100.2", report)) != 503; }, 5000));
    QCOMPARE(status, 200); // its own is untouched
    QCOMPARE(postedWith(server.port(), "198.51.100.2", report), 429);
    QCOMPARE(storedForms(server.database()).size(), 2);
    QCOMPARE(server.stop(), 0);
}

void TestServerLimits::badLimitOptionsAreRefused_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("rate without a unit")
        << QStringList{"--report-rate", "10"} << QByteArray("--report-rate");
    QTest::newRow("rate of zero") << QStringList{"--submission-rate", "0/hour"}
                                  << QByteArray("--submission-rate");
    QTest::newRow("ceiling in weeks")
        << QStringList{"--form-rate", "5/week"} << QByteArray("--form-rate");
    QTest::newRow("proxy by name") << QStringList{"--trusted-proxy", "localhost"}
                                   << QByteArray("\"localhost\" is not an IPv4 or IPv6 address");
    QTest::newRow("proxy network")
        << QStringList{"--trusted-proxy", "127.0.0.1,10.0.0.0/8"} << QByteArray("\"10.0.0.0/8\"");
}

void TestServerLimits::badLimitOptionsAreRefused()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, message);
    ServerFixture server;
    QProcess process;
    process.start(TARNVALE_SERVER_BIN,
                  QStringList{"--catalogue", server.catalogue(), "--listen", "127.0.0.1:0"} +
                      options);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(!process.readAllStandardOutput().contains("listening"));
    const QByteArray error = process.readAllStandardError();
    QVERIFY2(error.contains(message), error.constData());
}

QTEST_GUILESS_MAIN(TestServerLimits)
#include "tst_server_limits.moc"
