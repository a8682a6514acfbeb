// The service and a disk it cannot write: refused at start when the database cannot be
// written, and 500 (not a killed process) when a write fails while it runs.
#include "serverfixture.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool limitFileSize(pid_t pid, rlim_t bytes)
{
    const rlimit limit{bytes, RLIM_INFINITY};
    return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

} // namespace

class TestServerStorage : public QObject {
    Q_OBJECT
private slots:
    void fileSizeLimitGives500();
    void unwritableDatabaseRefusedAtStart_data();
    void unwritableDatabaseRefusedAtStart();
};

void TestServerStorage::fileSizeLimitGives500()
{
    ServerFixture server;
    server.writeFile("pcmods2.txt", "A|B|C|d.zip");
    QVERIFY(server.start());
    const QByteArray report = clientPost("action=badmod&mod=A&version=2.1211");
    QCOMPARE(exchange(server.port(), report).status, 200);

    QVERIFY(limitFileSize(pid_t(server.process().processId()), 0));
    const RawReply refused = exchange(server.port(), report);
    QCOMPARE(refused.status, 500);
    QCOMPARE(server.process().state(), QProcess::Running);
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/pcmods2.txt")).body,
             QByteArray("A|B|C|d.zip"));

    // Once the limit is lifted, forms are stored again; the refused one was not.
    QVERIFY(limitFileSize(pid_t(server.process().processId()), RLIM_INFINITY));
    QCOMPARE(exchange(server.port(), report).status, 200);
    QCOMPARE(storedForms(server.database()).size(), 2);
    QCOMPARE(server.stop(), 0);
}

void TestServerStorage::unwritableDatabaseRefusedAtStart_data()
{
    QTest::addColumn<QString>("trap");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("read-only file") << "read-only" << QByteArray("cannot be written");
    QTest::newRow("file-size limit") << "size-limit" << QByteArray("cannot open the database");
    QTest::newRow("a folder") << "folder" << QByteArray("cannot open the database");
}

void TestServerStorage::unwritableDatabaseRefusedAtStart()
{
    QFETCH(QString, trap);
    QFETCH(QByteArray, message);
    ServerFixture server;
    const QString db = server.database();
    QCOMPARE(server.command({"pending"}), 0); // the database exists, as after any earlier run
    bool immutable = false;
    if (trap == "read-only") {
        QVERIFY(QFile::setPermissions(db, QFile::ReadOwner | QFile::ReadGroup));
        // The superuser writes regardless of permissions; an immutable file stops it too.
        if (::geteuid() == 0) {
            immutable = QProcess::execute("chattr", {"+i", db}) == 0;
            if (!immutable)
                QSKIP("running as root where files cannot be made immutable");
        }
    } else if (trap == "folder") {
        QVERIFY(QFile::remove(db));
        QVERIFY(QDir().mkdir(db));
    }

    QProcess process;
    if (trap == "size-limit")
        process.setChildProcessModifier([] { limitFileSize(0, 0); });
    process.start(TARNVALE_SERVER_BIN,
                  {"--catalogue", server.catalogue(), "--listen", "127.0.0.1:0"});
    const bool finished = process.waitForFinished(10000);
    if (immutable)
        QProcess::execute("chattr", {"-i", db});
    if (!finished)
        process.kill();
    QVERIFY(finished);
    QCOMPARE(process.exitCode(), 1);
    QVERIFY(!process.readAllStandardOutput().contains("listening"));
    const QByteArray error = process.readAllStandardError();
    QVERIFY2(error.contains(message) && error.contains(QFile::encodeName(db)), error.constData());
}

QTEST_GUILESS_MAIN(TestServerStorage)
#include "tst_server_storage.moc"
