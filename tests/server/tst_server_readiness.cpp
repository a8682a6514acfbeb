// The service under systemd's Type=notify: on the datagram socket that $NOTIFY_SOCKET names (a
// path, or a name in the abstract namespace after '@') it says READY=1 with the address once
// it serves, and STOPPING=1 when SIGTERM stops it; a service that cannot start says nothing,
// and a socket that nobody reads keeps none from serving.
#include "serverfixture.h"

#include <QFile>
#include <QTest>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class TestServerReadiness : public QObject {
    Q_OBJECT
private slots:
    void notifies_data();
    void notifies();
    void failedStartSaysNothing();
    void servesWhenNobodyListens();
};

namespace {

// A datagram socket bound as systemd binds its notify socket.
class NotifySocket {
public:
    explicit NotifySocket(const QByteArray &name)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QByteArray path = name;
        if (path.startsWith('@'))
            path[0] = '\0';
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool bound() const { return m_bound; }
    // The next message, or nothing when none comes within the time.
    QByteArray receive(int timeoutMs)
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) != 1)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, n) : QByteArray();
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// $NOTIFY_SOCKET for the services started while it lives.
class NotifyEnvironment {
public:
    explicit NotifyEnvironment(const QByteArray &name) { qputenv("NOTIFY_SOCKET", name); }
    ~NotifyEnvironment() { qunsetenv("NOTIFY_SOCKET"); }
    NotifyEnvironment(const NotifyEnvironment &) = delete;
    NotifyEnvironment &operator=(const NotifyEnvironment &) = delete;
};

} // namespace

void TestServerReadiness::notifies_data()
{
    QTest::addColumn<bool>("abstract");
    QTest::newRow("socket file") << false;
    QTest::newRow("abstract name") << true;
}

void TestServerReadiness::notifies()
{
    QFETCH(bool, abstract);
    ServerFixture fixture;
    fixture.writeFile("maps.txt", "Blood Gulch");
    const QByteArray name = abstract ? "@tarnvale-readiness-" + QByteArray::number(::getpid())
                                     : QFile::encodeName(fixture.catalogue()) + "/notify";
    NotifySocket socket(name);
    QVERIFY(socket.bound());
    {
        const NotifyEnvironment environment(name);
        QVERIFY(fixture.start());
    }

    const QByteArray ready = socket.receive(10000);
    QCOMPARE(ready, "READY=1\nSTATUS=listening on 127.0.0.1:" + QByteArray::number(fixture.port()));
    QCOMPARE(exchange(fixture.port(), clientGet("/tarnvale/maps.txt")).body, "Blood Gulch");
    QCOMPARE(socket.receive(0), QByteArray()); // nothing more while it serves

    QCOMPARE(fixture.stop(), 0);
    // Sent before it exited, so already queued.
    QCOMPARE(socket.receive(0), "STOPPING=1");
}

// A database that cannot be opened ends the service with status 1 before it is ready.
void TestServerReadiness::failedStartSaysNothing()
{
    ServerFixture fixture;
    const QByteArray name = QFile::encodeName(fixture.catalogue()) + "/notify";
    NotifySocket socket(name);
    QVERIFY(socket.bound());
    {
        const NotifyEnvironment environment(name);
        QVERIFY(!fixture.start({"--database", fixture.path("no such folder/tarnvale.sqlite")}));
    }
    if (fixture.process().state() != QProcess::NotRunning)
        QVERIFY(fixture.process().waitForFinished(10000));
    QCOMPARE(fixture.process().exitCode(), 1);
    QCOMPARE(socket.receive(0), QByteArray());
}

void TestServerReadiness::servesWhenNobodyListens()
{
    ServerFixture fixture;
    fixture.writeFile("maps.txt", "Rat Race");
    {
        const NotifyEnvironment environment(QFile::encodeName(fixture.catalogue()) + "/nobody");
        QVERIFY(fixture.start());
    }
    QCOMPARE(exchange(fixture.port(), clientGet("/tarnvale/maps.txt")).body, "Rat Race");
    QCOMPARE(fixture.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerReadiness)
#include "tst_server_readiness.moc"
