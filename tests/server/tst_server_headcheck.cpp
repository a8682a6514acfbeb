// The checks on a request's head, as a table: each refusal with its status, and the heads
// next to them that are taken.
#include "http/headcheck.h"

#include <QTest>

using tarnvale::server::checkHead;
using tarnvale::server::HeadFacts;
using tarnvale::server::maxTarget;
using tarnvale::server::RequestLine;

// Table-driven checks of checkHead. Each row gives a request line, its header lines, whether the
// target arrived whole, and the status expected.
class TestServerHeadCheck : public QObject {
    Q_OBJECT
private slots:
    void heads_data();
    void heads();
};

// Accepted rows sit beside refusals that differ in one detail. For example, a length of 8388608 is
// accepted and the same head with 8388609 gets 413.
void TestServerHeadCheck::heads_data()
{
    QTest::addColumn<QByteArray>("line");    // method, target, version, as sent
    QTest::addColumn<QByteArray>("headers"); // "name: value" lines
    QTest::addColumn<bool>("targetWhole");
    QTest::addColumn<int>("status"); // 0: taken

    const QByteArray get = "GET /tarnvale/maps.txt HTTP/1.1";
    QTest::newRow("list GET") << get << QByteArray("Host: x") << true << 0;
    QTest::newRow("HTTP/1.0 without a host")
        << QByteArray("GET / HTTP/1.0") << QByteArray() << true << 0;
    QTest::newRow("form with its length") << QByteArray("POST /tarnvale/request.php HTTP/1.0")
                                          << QByteArray("Content-Length: 19") << true << 0;
    QTest::newRow("chunked in any letter case")
        << QByteArray("POST /tarnvale/request.php HTTP/1.1")
        << QByteArray("Host: x\nTransfer-Encoding: ChUnKeD") << true << 0;
    QTest::newRow("characters browsers send unencoded")
        << QByteArray("GET /a<b>{c}|d^e`f\\g\"h HTTP/1.1") << QByteArray("Host: x") << true << 0;
    // The target is "/" plus maxTarget-1 letters, so exactly maxTarget bytes; "target too long"
    // adds one letter and expects 414.
    QTest::newRow("longest target")
        << "GET /" + QByteArray(int(maxTarget) - 1, 'a') + " HTTP/1.0" << QByteArray() << true << 0;

    QTest::newRow("HTTP/1.2") << QByteArray("GET / HTTP/1.2") << QByteArray() << true << 400;
    QTest::newRow("unknown method") << QByteArray("BREW / HTTP/1.0") << QByteArray() << true << 400;
    QTest::newRow("method in small letters")
        << QByteArray("get / HTTP/1.0") << QByteArray() << true << 400;
    // This row differs from an accepted one only in targetWhole being false, and checkHead refuses
    // it with 400 on that flag.
    QTest::newRow("NUL in the target")
        << QByteArray("GET /a HTTP/1.0") << QByteArray() << false << 400;
    QTest::newRow("fragment") << QByteArray("GET /a#b HTTP/1.0") << QByteArray() << true << 400;
    QTest::newRow("byte outside ASCII")
        << QByteArray("GET /\xc3\xa9 HTTP/1.0") << QByteArray() << true << 400;
    QTest::newRow("control byte") << QByteArray("GET /\x1b[2J HTTP/1.0") << QByteArray() << true
                                  << 400;
    QTest::newRow("target too long")
        << "GET /" + QByteArray(int(maxTarget), 'a') + " HTTP/1.0" << QByteArray() << true << 414;
    QTest::newRow("header name with a space")
        << get << QByteArray("Host: x\nX Y: z") << true << 400;
    QTest::newRow("HTTP/1.1 without a host") << get << QByteArray() << true << 400;
    QTest::newRow("two hosts") << get << QByteArray("Host: x\nhost: y") << true << 400;
    QTest::newRow("two lengths") << get
                                 << QByteArray("Host: x\nContent-Length: 3\n"
                                               "Content-Length: 3")
                                 << true << 400;
    // Content-Length must be bare digits: a leading plus or an empty value is refused, not read as
    // 3 or 0.
    QTest::newRow("signed length")
        << get << QByteArray("Host: x\nContent-Length: +3") << true << 400;
    QTest::newRow("empty length") << get << QByteArray("Host: x\nContent-Length: ") << true << 400;
    QTest::newRow("length beside chunked")
        << get << QByteArray("Host: x\nContent-Length: 3\nTransfer-Encoding: chunked") << true
        << 400;
    // heads() strips only one space after the colon, so the value stays "chunked " and is refused
    // as an unknown coding.
    QTest::newRow("chunked with a space")
        << get << QByteArray("Host: x\nTransfer-Encoding: chunked ") << true << 400;
    QTest::newRow("gzip coding") << get << QByteArray("Host: x\nTransfer-Encoding: gzip, chunked")
                                 << true << 400;
    // The same header accepted on HTTP/1.1 in any letter case is refused on HTTP/1.0.
    QTest::newRow("chunked to HTTP/1.0")
        << QByteArray("POST / HTTP/1.0") << QByteArray("Transfer-Encoding: chunked") << true << 400;
    QTest::newRow("body over the bound")
        << get << QByteArray("Host: x\nContent-Length: 8388609") << true << 413;
    QTest::newRow("body at the bound")
        << get << QByteArray("Host: x\nContent-Length: 8388608") << true << 0;
    // A length too large for any integer is answered 413 rather than 400, so it is judged as over
    // the bound, not as malformed.
    QTest::newRow("length of 30 digits")
        << get << QByteArray("Host: x\nContent-Length: 999999999999999999999999999999") << true
        << 413;
}

// Rebuilds the head as checkHead takes it: the request line split on single spaces, then each
// header added to HeadFacts in order.
void TestServerHeadCheck::heads()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, headers);
    QFETCH(bool, targetWhole);
    QFETCH(int, status);

    const QList<QByteArray> parts = line.split(' ');
    // Every row must split into exactly three parts, so no target may hold a space.
    QCOMPARE(parts.size(), 3);
    RequestLine request;
    request.method = std::string_view(parts[0].constData(), parts[0].size());
    request.target = std::string_view(parts[1].constData(), parts[1].size());
    request.version = std::string_view(parts[2].constData(), parts[2].size());
    request.targetWhole = targetWhole;
    HeadFacts facts;
    // An empty header string means no headers at all; splitting it would give one empty header
    // line.
    const QList<QByteArray> lines = headers.isEmpty() ? QList<QByteArray>() : headers.split('\n');
    for (const QByteArray &h : lines) {
        const qsizetype colon = h.indexOf(':');
        const QByteArray name = h.left(colon);
        // Only one space after the colon is dropped. "Content-Length: " gives an empty value, and
        // "Transfer-Encoding: chunked " keeps its trailing space.
        const QByteArray value =
            h.mid(colon + 1).startsWith(' ') ? h.mid(colon + 2) : h.mid(colon + 1);
        facts.add(std::string_view(name.constData(), name.size()),
                  std::string_view(value.constData(), value.size()));
    }
    // 8 << 20 is 8388608 bytes, the body bound that the "at the bound" and "over the bound" rows
    // sit on either side of.
    const auto refusal = checkHead(request, facts, 8 << 20);
    QCOMPARE(refusal ? refusal->status : 0, status);
    // Every refusal message must end in a full stop and a newline.
    if (refusal)
        QVERIFY(refusal->message.ends_with(".\n"));
}

QTEST_GUILESS_MAIN(TestServerHeadCheck)
#include "tst_server_headcheck.moc"
