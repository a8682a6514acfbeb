// Held connections counted per network at every level: a network's own share refuses it, a
// full wider network or a full service makes the connection held longest give way, only one
// that has held too long and only from a network holding more than the newcomer's.
#include "http/admission.h"

#include <QTest>
#include <arpa/inet.h>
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

QTEST_GUILESS_MAIN(TestServerAdmission)
#include "tst_server_admission.moc"
