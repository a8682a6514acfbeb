// Who a request comes from and how fast it may post: addresses checked and written one way,
// X-Forwarded-For believed only from a trusted proxy, rates as an operator writes them, and a
// table of buckets that stays bounded whatever the number of clients.
#include "base/clientaddress.h"
#include "http/ratelimit.h"

#include <QTest>
#include <stdexcept>

using namespace tarnvale::server;
using namespace std::chrono_literals;

class TestServerClients : public QObject {
    Q_OBJECT
private slots:
    void canonicalAddresses_data();
    void canonicalAddresses();
    void ipv6CountedPerNetwork();
    void bannedRanges_data();
    void bannedRanges();
    void forwardedClient_data();
    void forwardedClient();
    void trustedListRefusesNonAddresses();
    void rates_data();
    void rates();
    void bucketEmptiesAndRefills();
    void refundedTokenCostsNothing();
    void tableStaysBounded();
};

void TestServerClients::canonicalAddresses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("canonical"); // empty: not an address
    QTest::newRow("IPv4") << QByteArray("192.0.2.1") << QByteArray("192.0.2.1");
    QTest::newRow("IPv6 upper case, long")
        << QByteArray("2001:DB8:0:0:0:0:0:1") << QByteArray("2001:db8::1");
    QTest::newRow("IPv4 mapped") << QByteArray("::FFFF:192.0.2.1") << QByteArray("192.0.2.1");
    QTest::newRow("leading zeros") << QByteArray("192.0.2.01") << QByteArray();
    QTest::newRow("with a port") << QByteArray("192.0.2.1:80") << QByteArray();
    QTest::newRow("IPv6 in brackets") << QByteArray("[2001:db8::1]") << QByteArray();
    QTest::newRow("IPv6 zone") << QByteArray("fe80::1%eth0") << QByteArray();
    QTest::newRow("host name") << QByteArray("localhost") << QByteArray();
    QTest::newRow("NUL inside") << QByteArray("1.2.3.4\0junk", 12) << QByteArray();
    QTest::newRow("space") << QByteArray(" 1.2.3.4") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("very long") << QByteArray(200, '1') << QByteArray();
}

void TestServerClients::canonicalAddresses()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, canonical);
    const auto got = canonicalAddress(std::string_view(text.constData(), text.size()));
    QCOMPARE(got.has_value(), !canonical.isEmpty());
    if (got)
        QCOMPARE(QByteArray::fromStdString(*got), canonical);
}

void TestServerClients::ipv6CountedPerNetwork()
{
    QCOMPARE(limitKey("2001:db8:1:2:aaaa::1"), limitKey("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    QCOMPARE(limitKey("2001:db8:1:2::9"), std::string("2001:db8:1:2::/64"));
    QVERIFY(limitKey("2001:db8:1:2::1") != limitKey("2001:db8:1:3::1"));
    QCOMPARE(limitKey("192.0.2.1"), std::string("192.0.2.1"));
    QVERIFY(limitKey("192.0.2.1") != limitKey("192.0.2.2"));
    // Networks, as forms and held connections are shared out.
    QCOMPARE(networkKey("192.0.2.77", 24, 48), std::string("192.0.2.0/24"));
    QCOMPARE(networkKey("2001:db8:1:ffff::1", 24, 48), std::string("2001:db8:1::/48"));
    QCOMPARE(networkKey("2001:db8:1:ffff::1", 24, 64), std::string("2001:db8:1:ffff::/64"));
}

void TestServerClients::bannedRanges_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("written"); // as ban keeps it; empty: not an address or network
    QTest::addColumn<QByteArray>("banned");  // clients it bans, by canonical address
    QTest::addColumn<QByteArray>("spared");  // clients it does not
    QTest::newRow("IPv4 address") << QByteArray("192.0.2.7") << QByteArray("192.0.2.7")
                                  << QByteArray("192.0.2.7")
                                  << QByteArray("192.0.2.8 2001:db8::c000:207");
    QTest::newRow("IPv4 mapped into IPv6")
        << QByteArray("::FFFF:127.0.0.5") << QByteArray("127.0.0.5") << QByteArray("127.0.0.5")
        << QByteArray("127.0.0.6");
    QTest::newRow("IPv6 address: its /64")
        << QByteArray("2001:DB8:0:0::1") << QByteArray("2001:db8::1")
        << QByteArray("2001:db8::1 2001:db8::ffff:ffff:ffff:ffff")
        << QByteArray("2001:db8:0:1::1 2001:db9::1");
    QTest::newRow("IPv6 address alone")
        << QByteArray("2001:db8::1/128") << QByteArray("2001:db8::1/128")
        << QByteArray("2001:db8::1") << QByteArray("2001:db8::2");
    QTest::newRow("IPv6 /48") << QByteArray("2001:db8:1:ff::9/48") << QByteArray("2001:db8:1::/48")
                              << QByteArray("2001:db8:1:ffff::1") << QByteArray("2001:db8:2::1");
    QTest::newRow("IPv4 /24, host bits cleared")
        << QByteArray("198.51.100.77/24") << QByteArray("198.51.100.0/24")
        << QByteArray("198.51.100.0 198.51.100.255") << QByteArray("198.51.101.1");
    QTest::newRow("IPv4 /32 is the address")
        << QByteArray("192.0.2.9/32") << QByteArray("192.0.2.9") << QByteArray("192.0.2.9")
        << QByteArray("192.0.2.8");
    QTest::newRow("IPv4 /0") << QByteArray("0.0.0.0/0") << QByteArray("0.0.0.0/0")
                             << QByteArray("1.2.3.4 255.255.255.255") << QByteArray("::1");
    QTest::newRow("mapped network") << QByteArray("::ffff:10.0.0.0/104") << QByteArray("10.0.0.0/8")
                                    << QByteArray("10.9.9.9") << QByteArray("11.0.0.1");
    // ::/64 holds the range IPv4 clients are compared in: an address there is itself alone,
    // and an IPv6 network over that range is refused (IPv4 clients are banned as IPv4).
    QTest::newRow("::1 alone") << QByteArray("::1") << QByteArray("::1") << QByteArray("::1")
                               << QByteArray("127.0.0.1 0.0.0.1 ::2 1.2.3.4");
    QTest::newRow(":: alone") << QByteArray("::") << QByteArray("::") << QByteArray("::")
                              << QByteArray("0.0.0.0 ::1 1.2.3.4");
    QTest::newRow("::abcd alone") << QByteArray("::abcd") << QByteArray("::abcd")
                                  << QByteArray("::abcd")
                                  << QByteArray("0.0.171.205 ::abce 192.0.2.1");
    QTest::newRow("::1/64") << QByteArray("::1/64") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("::/0") << QByteArray("::/0") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("mapped range widened")
        << QByteArray("::ffff:0:0/95") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("mapped range is every IPv4 client")
        << QByteArray("::ffff:0:0/96") << QByteArray("0.0.0.0/0") << QByteArray("1.2.3.4 127.0.0.1")
        << QByteArray("::1 2001:db8::1");
    QTest::newRow("IPv4-compatible range")
        << QByteArray("::/96") << QByteArray("::/96") << QByteArray("::1.2.3.4 ::1")
        << QByteArray("1.2.3.4 2001:db8::1");
    QTest::newRow("global address: its /64")
        << QByteArray("2a01:4f8:c0c:1234::7") << QByteArray("2a01:4f8:c0c:1234::7")
        << QByteArray("2a01:4f8:c0c:1234:ffff::1") << QByteArray("2a01:4f8:c0c:1235::7 127.0.0.1");
    QTest::newRow("IPv4 /33") << QByteArray("192.0.2.0/33") << QByteArray() << QByteArray()
                              << QByteArray();
    QTest::newRow("IPv6 /129") << QByteArray("::/129") << QByteArray() << QByteArray()
                               << QByteArray();
    QTest::newRow("leading zero") << QByteArray("192.0.2.0/08") << QByteArray() << QByteArray()
                                  << QByteArray();
    QTest::newRow("sign") << QByteArray("192.0.2.0/+8") << QByteArray() << QByteArray()
                          << QByteArray();
    QTest::newRow("two lengths") << QByteArray("192.0.2.0/8/8") << QByteArray() << QByteArray()
                                 << QByteArray();
    QTest::newRow("zone") << QByteArray("fe80::1%eth0/64") << QByteArray() << QByteArray()
                          << QByteArray();
}

void TestServerClients::bannedRanges()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, banned);
    QFETCH(QByteArray, spared);
    const auto range = BannedRange::parse(entry.toStdString());
    QCOMPARE(range.has_value(), !written.isEmpty());
    if (!range)
        return;
    QCOMPARE(QByteArray::fromStdString(range->text()), written);
    // What ban writes reads back as the same entry.
    QCOMPARE(QByteArray::fromStdString(BannedRange::parse(range->text())->text()), written);
    const std::string list = "203.0.113.250|" + entry.toStdString() + "\n";
    for (const QByteArray &client : banned.split(' ')) {
        QVERIFY2(range->contains(client.toStdString()), client.constData());
        QVERIFY2(isBannedBy(list, client.toStdString()), client.constData());
    }
    for (const QByteArray &client : spared.split(' '))
        QVERIFY2(!isBannedBy(list, client.toStdString()), client.constData());
}

void TestServerClients::forwardedClient_data()
{
    QTest::addColumn<QByteArray>("peer");
    QTest::addColumn<QByteArray>("forwardedFor");
    QTest::addColumn<QByteArray>("client");
    // Trusted: 127.0.0.1 and 10.0.0.2 (a second proxy in front of the first).
    QTest::newRow("untrusted peer, spoofed header")
        << QByteArray("198.51.100.4") << QByteArray("203.0.113.9") << QByteArray("198.51.100.4");
    QTest::newRow("trusted peer, no header")
        << QByteArray("127.0.0.1") << QByteArray() << QByteArray("127.0.0.1");
    QTest::newRow("trusted peer names the client")
        << QByteArray("127.0.0.1") << QByteArray("203.0.113.9") << QByteArray("203.0.113.9");
    QTest::newRow("client's own header entry is not believed")
        << QByteArray("127.0.0.1") << QByteArray("1.1.1.1, 203.0.113.9")
        << QByteArray("203.0.113.9");
    QTest::newRow("two trusted hops")
        << QByteArray("127.0.0.1") << QByteArray("6.6.6.6,203.0.113.9 , 10.0.0.2")
        << QByteArray("203.0.113.9");
    QTest::newRow("junk right-most")
        << QByteArray("127.0.0.1") << QByteArray("203.0.113.9, evil") << QByteArray("127.0.0.1");
    QTest::newRow("junk behind a trusted hop")
        << QByteArray("127.0.0.1") << QByteArray("203.0.113.9:4000, 10.0.0.2")
        << QByteArray("127.0.0.1");
    QTest::newRow("junk left of the client is never read")
        << QByteArray("127.0.0.1") << QByteArray("<script>, 203.0.113.9")
        << QByteArray("203.0.113.9");
    QTest::newRow("empty entry") << QByteArray("127.0.0.1") << QByteArray("203.0.113.9,")
                                 << QByteArray("127.0.0.1");
    QTest::newRow("IPv6 client, written canonically")
        << QByteArray("127.0.0.1") << QByteArray("2001:DB8::0:1") << QByteArray("2001:db8::1");
    QTest::newRow("every entry trusted")
        << QByteArray("127.0.0.1") << QByteArray("10.0.0.2, 127.0.0.1") << QByteArray("10.0.0.2");
    QTest::newRow("control bytes")
        << QByteArray("127.0.0.1") << QByteArray("203.0.113.9\x1b[2J") << QByteArray("127.0.0.1");
}

void TestServerClients::forwardedClient()
{
    QFETCH(QByteArray, peer);
    QFETCH(QByteArray, forwardedFor);
    QFETCH(QByteArray, client);
    const TrustedProxies trusted = TrustedProxies::parse("127.0.0.1, 10.0.0.2");
    QCOMPARE(
        QByteArray::fromStdString(trusted.client(peer.toStdString(), forwardedFor.toStdString())),
        client);
    // With no proxy trusted, the peer is the client whatever it sends.
    QCOMPARE(QByteArray::fromStdString(
                 TrustedProxies().client(peer.toStdString(), forwardedFor.toStdString())),
             peer);
}

void TestServerClients::trustedListRefusesNonAddresses()
{
    QVERIFY(TrustedProxies::parse("::1").contains("::1"));
    QVERIFY(TrustedProxies::parse("::ffff:127.0.0.1").contains("127.0.0.1"));
    for (const char *bad : {"", "127.0.0.1,", "localhost", "10.0.0.0/8", "127.0.0.1;10.0.0.2"})
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TrustedProxies::parse(bad));
}

void TestServerClients::rates_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<unsigned>("count"); // 0: refused, or "off" when the text is "off"
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("per minute") << QByteArray("10/min") << 10u << qint64(60);
    QTest::newRow("per hour") << QByteArray("5/hour") << 5u << qint64(3600);
    QTest::newRow("per second") << QByteArray("2000/s") << 2000u << qint64(1);
    QTest::newRow("per day") << QByteArray("1/d") << 1u << qint64(86400);
    QTest::newRow("off") << QByteArray("off") << 0u << qint64(0);
    QTest::newRow("zero") << QByteArray("0/min") << 0u << qint64(-1);
    QTest::newRow("no unit") << QByteArray("10") << 0u << qint64(-1);
    QTest::newRow("unknown unit") << QByteArray("10/week") << 0u << qint64(-1);
    QTest::newRow("sign") << QByteArray("+10/min") << 0u << qint64(-1);
    QTest::newRow("too large") << QByteArray("99999999999/s") << 0u << qint64(-1);
    QTest::newRow("blank") << QByteArray("10 /min") << 0u << qint64(-1);
}

void TestServerClients::rates()
{
    QFETCH(QByteArray, text);
    QFETCH(unsigned, count);
    QFETCH(qint64, seconds);
    const auto rate = parseRate(text.toStdString());
    QCOMPARE(rate.has_value(), seconds >= 0);
    if (!rate)
        return;
    QCOMPARE(rate->count, count);
    if (count) {
        QCOMPARE(qint64(rate->period.count()), seconds);
        // Written back as it is read.
        QCOMPARE(parseRate(formatRate(*rate))->count, count);
        QCOMPARE(parseRate(formatRate(*rate))->period, rate->period);
    } else {
        QVERIFY(rate->unlimited());
        QCOMPARE(formatRate(*rate), std::string("off"));
    }
}

void TestServerClients::bucketEmptiesAndRefills()
{
    RateLimiter limiter(Rate{3, std::chrono::minutes(1)}); // one more every 20 seconds
    const auto t0 = RateLimiter::Clock::now();
    for (int i = 0; i < 3; ++i)
        QCOMPARE(limiter.take("a", t0), 0s);
    QCOMPARE(limiter.take("a", t0), 20s);
    QCOMPARE(limiter.take("a", t0 + 5s), 15s);
    QCOMPARE(limiter.take("b", t0), 0s); // another client has a bucket of its own
    QCOMPARE(limiter.take("a", t0 + 20s), 0s);
    QCOMPARE(limiter.take("a", t0 + 20s), 20s);
    // Full again after a minute, no more.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(limiter.take("a", t0 + 10min), 0s);
    QVERIFY(limiter.take("a", t0 + 10min) > 0s);

    QCOMPARE(waitInWords(1s), std::string("1 second"));
    QCOMPARE(waitInWords(89s), std::string("89 seconds"));
    QCOMPARE(waitInWords(20min + 1s), std::string("21 minutes"));
    QCOMPARE(waitInWords(3h), std::string("3 hours"));
}

void TestServerClients::refundedTokenCostsNothing()
{
    RateLimiter limiter(Rate{2, std::chrono::hours(1)});
    const auto t0 = RateLimiter::Clock::now();
    QCOMPARE(limiter.take("a", t0), 0s);
    QCOMPARE(limiter.take("a", t0), 0s);
    limiter.refund("a", t0); // that form was refused after all
    QCOMPARE(limiter.take("a", t0), 0s);
    QVERIFY(limiter.take("a", t0) > 0s);
    // Never beyond a full bucket, and nothing for a bucket that is not there.
    limiter.refund("b", t0);
    limiter.refund("a", t0);
    limiter.refund("a", t0);
    limiter.refund("a", t0);
    QCOMPARE(limiter.take("a", t0), 0s);
    QCOMPARE(limiter.take("a", t0), 0s);
    QVERIFY(limiter.take("a", t0) > 0s);
}

void TestServerClients::tableStaysBounded()
{
    RateLimiter limiter(Rate{2, std::chrono::hours(1)}, 100);
    const auto t0 = RateLimiter::Clock::now();
    // A flood of fresh addresses never holds more than the table's size.
    for (int i = 0; i < 10000; ++i)
        limiter.take("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
    QCOMPARE(limiter.size(), std::size_t(100));
    // A client seen recently keeps its count through the flood; the table is in use order.
    limiter.take("client", t0);
    limiter.take("client", t0);
    for (int i = 0; i < 99; ++i)
        limiter.take("flood" + std::to_string(i), t0);
    QVERIFY(limiter.take("client", t0) > 0s);
    // Buckets that have filled up again are dropped.
    limiter.take("late", t0 + 2h);
    QCOMPARE(limiter.size(), std::size_t(1));
}

QTEST_GUILESS_MAIN(TestServerClients)
#include "tst_server_clients.moc"
