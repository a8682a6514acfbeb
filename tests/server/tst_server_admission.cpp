// Open connections counted in all and per client address, a trusted proxy's by the clients it
// names. Held connections counted per network at every level: a network's own share refuses it, a
// full wider network or a full service makes the connection held longest give way, only one
// that has held too long and only from a network holding more than the newcomer's.
#include "http/admission.h"

#include <QTest>
#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>

using tarnvale::server::Admission;
using tarnvale::server::heldNetworks;

namespace {

// The networks of an address written as text ("10.0.0.1", "2001:db8::1").
std::vector<std::string> networksOf(const QString &address)
{
    const QByteArray text = address.toLatin1();
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, text.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return heldNetworks(reinterpret_cast<const sockaddr *>(&v4));
    }
    if (::inet_pton(AF_INET6, text.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return heldNetworks(reinterpret_cast<const sockaddr *>(&v6));
    }
    return {};
}

} // namespace

class TestServerAdmission : public QObject {
    Q_OBJECT
private slots:
    void shares_data();
    void shares();
    void holdingAndReleasing();
    void openConnections_data();
    void openConnections();
};

void TestServerAdmission::shares_data()
{
    // Shares of 2 for a /24 or /64, 3 for a wider network, 5 in all; a place is given up
    // after a second held. Each holder is "address@milliseconds held".
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<QString>("newcomer");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<int>("evicted"); // the holder whose place it takes, -1: none

    QTest::newRow("nothing held") << QStringList() << "10.0.0.1" << true << -1;
    QTest::newRow("its /24 holds its share")
        << QStringList{"10.0.0.1@5000", "10.0.0.2@5000"} << "10.0.0.3" << false << -1;
    QTest::newRow("its /16 is full: the longest held gives way")
        << QStringList{"10.0.1.1@3000", "10.0.1.2@2000", "10.0.2.1@4000"} << "10.0.3.1" << true
        << 2;
    QTest::newRow("its /16 is full of recent holders")
        << QStringList{"10.0.1.1@900", "10.0.1.2@400", "10.0.2.1@300"} << "10.0.3.1" << false << -1;
    QTest::newRow("a /16 shared evenly: no holder takes another's place")
        << QStringList{"10.0.1.1@3000", "10.0.2.1@3000", "10.0.3.1@3000"} << "10.0.1.2" << false
        << -1;
    QTest::newRow("a holder takes a place from a network holding more")
        << QStringList{"10.0.1.1@3000", "10.0.2.1@2000", "10.0.2.2@1500"} << "10.0.1.2" << true
        << 1;
    QTest::newRow("a full /16 leaves the others alone")
        << QStringList{"10.0.1.1@3000", "10.0.1.2@2000", "10.0.2.1@4000"} << "10.1.0.1" << true
        << -1;
    QTest::newRow("all full: the longest held anywhere gives way")
        << QStringList{"10.0.0.1@2000", "10.1.0.1@3000", "10.2.0.1@1500", "10.3.0.1@5000",
                       "10.4.0.1@1200"}
        << "10.5.0.1" << true << 3;
    QTest::newRow("its /64 holds its share")
        << QStringList{"2001:db8:0:1::1@5000", "2001:db8:0:1::2@5000"} << "2001:db8:0:1::3" << false
        << -1;
    QTest::newRow("its /56 is full")
        << QStringList{"2001:db8:0:100::1@2000", "2001:db8:0:101::1@3000", "2001:db8:0:102::1@2500"}
        << "2001:db8:0:1ff::1" << true << 1;
    QTest::newRow("its /48 is full across /56s")
        << QStringList{"2001:db8:0:100::1@2000", "2001:db8:0:200::1@3000", "2001:db8:0:300::1@2500"}
        << "2001:db8:0:400::1" << true << 1;
    QTest::newRow("another /48 is not touched")
        << QStringList{"2001:db8:0:100::1@2000", "2001:db8:0:200::1@3000", "2001:db8:0:300::1@2500"}
        << "2001:db8:1::1" << true << -1;
    QTest::newRow("an IPv4-mapped client counts in its IPv4 /24")
        << QStringList{"10.0.0.1@5000", "10.0.0.2@5000"} << "::ffff:10.0.0.3" << false << -1;
}

void TestServerAdmission::shares()
{
    QFETCH(QStringList, holders);
    QFETCH(QString, newcomer);
    QFETCH(bool, admitted);
    QFETCH(int, evicted);

    Admission::Shares shares;
    shares.narrowest = 2;
    shares.wider = 3;
    shares.inAll = 5;
    shares.slowHead = std::chrono::milliseconds(1000);
    Admission admission(shares);
    const auto now = Admission::Clock::now();
    for (int i = 0; i < holders.size(); ++i) {
        const QStringList parts = holders[i].split('@');
        admission.hold(i, networksOf(parts[0]), now - std::chrono::milliseconds(parts[1].toInt()));
    }
    const Admission::Decision decision = admission.admit(networksOf(newcomer), now);
    QCOMPARE(decision.admit, admitted);
    QCOMPARE(decision.evict.value_or(-1), evicted);
    // The place given up is free at once: another newcomer cannot take it twice.
    QCOMPARE(admission.heldInAll(), std::size_t(holders.size() - (evicted >= 0 ? 1 : 0)));
}

// Counts follow holding and releasing at every level; repeats change nothing; a connection
// with no networks (a trusted proxy's) is neither counted nor refused.
void TestServerAdmission::holdingAndReleasing()
{
    Admission admission(Admission::sharesFor(1000, 125));
    const auto now = Admission::Clock::now();
    const std::vector<std::string> a = networksOf("192.0.2.1");
    QCOMPARE(a.size(), std::size_t(2));
    admission.hold(7, a, now);
    admission.hold(7, a, now);
    admission.hold(8, networksOf("192.0.2.200"), now);
    admission.hold(9, networksOf("192.0.3.1"), now);
    QCOMPARE(admission.held(a[0]), 2u);
    QCOMPARE(admission.held(a[1]), 3u);
    admission.release(7);
    admission.release(7);
    QCOMPARE(admission.held(a[0]), 1u);
    QCOMPARE(admission.held(a[1]), 2u);
    admission.hold(10, {}, now);
    QCOMPARE(admission.heldInAll(), std::size_t(2));
    QVERIFY(admission.admit({}, now).admit);
    QVERIFY(networksOf("not an address").empty());
}

void TestServerAdmission::openConnections_data()
{
    // At most 4 open in all and 2 per address. Each step is "open ADDRESS", "proxy ADDRESS"
    // (a trusted proxy's connection), "close ADDRESS" or "enter CLIENT" and "leave CLIENT" (a
    // request a proxy forwards), with whether it is admitted ("+") or refused ("-").
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("an address up to its limit") << QStringList{
        "open 192.0.2.1 +", "open 192.0.2.1 +", "open 192.0.2.1 -", "open 192.0.2.2 +"};
    QTest::newRow("a closed connection frees its place")
        << QStringList{"open 192.0.2.1 +", "open 192.0.2.1 +", "close 192.0.2.1",
                       "open 192.0.2.1 +", "open 192.0.2.1 -"};
    QTest::newRow("the ceiling holds for everyone") << QStringList{
        "open 192.0.2.1 +", "open 198.51.100.1 +", "open 203.0.113.1 +", "proxy 127.0.0.1 +",
        "open 192.0.2.9 -", "proxy 127.0.0.1 -",   "close 203.0.113.1",  "proxy 127.0.0.1 +"};
    QTest::newRow("a proxy's connections do not count as its address's")
        << QStringList{"proxy 127.0.0.1 +", "proxy 127.0.0.1 +", "open 127.0.0.1 +",
                       "open 127.0.0.1 +", "open 127.0.0.1 -"};
    QTest::newRow("forwarded requests count as their client's connections") << QStringList{
        "proxy 127.0.0.1 +", "enter 192.0.2.1 +", "enter 192.0.2.1 +", "enter 192.0.2.1 -",
        "enter 192.0.2.2 +", "leave 192.0.2.1",   "enter 192.0.2.1 +"};
    QTest::newRow("a client's own and forwarded ones count together") << QStringList{
        "proxy 127.0.0.1 +", "open 192.0.2.1 +", "enter 192.0.2.1 +", "enter 192.0.2.1 -",
        "open 192.0.2.1 -",  "close 192.0.2.1",  "open 192.0.2.1 +"};
    QTest::newRow("IPv6 clients each by their address") << QStringList{
        "open 2001:db8::1 +", "open 2001:db8::1 +", "open 2001:db8::1 -", "open 2001:db8::2 +"};
}

void TestServerAdmission::openConnections()
{
    QFETCH(QStringList, steps);
    Admission admission(Admission::Limits{4, 2}, Admission::sharesFor(1000, 125));
    const auto now = Admission::Clock::now();
    const auto peer = [](const QString &kind, const QString &address) {
        Admission::Peer p;
        p.address = address.toStdString();
        p.proxy = kind == "proxy";
        if (!p.proxy)
            p.networks = networksOf(address);
        return p;
    };
    std::map<std::string, Admission::Peer> open; // one open connection's peer by its address
    std::size_t expectedOpen = 0;
    for (const QString &step : steps) {
        const QStringList parts = step.split(' ');
        const QString &kind = parts[0];
        const std::string address = parts[1].toStdString();
        const bool admitted = parts.value(2) == "+";
        if (kind == "open" || kind == "proxy") {
            const Admission::Peer p = peer(kind, parts[1]);
            QVERIFY2(admission.open(p, now).admit == admitted, qPrintable(step));
            if (admitted) {
                open[address] = p;
                ++expectedOpen;
            }
        } else if (kind == "close") {
            admission.closed(open.at(address));
            --expectedOpen;
        } else if (kind == "enter") {
            QVERIFY2(admission.enter(address) == admitted, qPrintable(step));
        } else {
            admission.leave(address);
        }
        QCOMPARE(admission.openInAll(), expectedOpen);
    }
}

QTEST_GUILESS_MAIN(TestServerAdmission)
#include "tst_server_admission.moc"
