// The service under systemd's Type=notify: on the datagram socket that $NOTIFY_SOCKET names (a
// path, or a name in the abstract namespace after '@') it says READY=1 with the address once
// it serves, and STOPPING=1 when SIGTERM stops it; a service that cannot start says nothing,
// and a socket that nobody reads keeps none from serving.
#include "serverfixture.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <unistd.h>

class TestServerReadiness : public QObject {
    Q_OBJECT
private slots:
    void notifies_data();
    void notifies();
    void failedStartSaysNothing();
    void servesWhenNobodyListens();
};

void TestServerReadiness::notifies_data()
{
    QTest::addColumn<bool>("abstract");
    QTest::addColumn<QString>("host"); // as --listen takes it, and as both lines name it
    QTest::newRow("socket file") << false << "127.0.0.1";
    QTest::newRow("abstract name") << true << "127.0.0.1";
    QTest::newRow("IPv6, in brackets") << false << "[::1]";
}

void TestServerReadiness::notifies()
{
    QFETCH(bool, abstract);
    QFETCH(QString, host);
    if (host.startsWith('[') && !QTcpServer().listen(QHostAddress::LocalHostIPv6))
        QSKIP("this machine has no IPv6 loopback address");
    ServerFixture fixture;
    fixture.writeFile("maps.txt", "Blood Gulch");
    const QByteArray name = abstract ? "@tarnvale-readiness-" + QByteArray::number(::getpid())
                                     : QFile::encodeName(fixture.catalogue()) + "/notify";
    NotifySocket socket(name);
    QVERIFY(socket.bound());
    fixture.setListenAddress(host + ":0");
    {
        const NotifyEnvironment environment(name);
        QVERIFY(fixture.start());
    }

    const QByteArray where = host.toUtf8() + ":" + QByteArray::number(fixture.port());
    QCOMPARE(fixture.startLine(), "tarnvale-server listening on " + where);
    QCOMPARE(socket.receive(10000), "READY=1\nSTATUS=listening on " + where);
    QTcpSocket client;
    client.connectToHost(host.mid(host.startsWith('[') ? 1 : 0).remove(']'), fixture.port());
    QVERIFY(client.waitForConnected(5000));
    client.write(clientGet("/tarnvale/maps.txt"));
    QByteArray reply;
    while (client.waitForReadyRead(5000)) // until the service closes it (HTTP/1.0)
        reply += client.readAll();
    QVERIFY2(reply.endsWith("\r\n\r\nBlood Gulch"), reply.constData());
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
