// The service and a database it cannot write: refused at start when the database cannot be
// written or reached, and 500 (not a killed process) when a write fails while it runs. Run
// against SQLite and, with TARNVALE_TEST_POSTGRES, against a PostgreSQL server.
#include "serverfixture.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTest>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A loopback port where nothing listens.
quint16 refusingPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort(); // closed again when it goes
}

bool limitFileSize(pid_t pid, rlim_t bytes)
{
    const rlimit limit{bytes, RLIM_INFINITY};
    return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

} // namespace

class TestServerStorage : public QObject {
    Q_OBJECT
private slots:
    void failedWriteGives500();
    void droppedConnectionIsReplaced();
    void instancesShareOneDatabase();
    void unwritableDatabaseRefusedAtStart_data();
    void unwritableDatabaseRefusedAtStart();
};

// A write that fails while the service runs: a file-size limit on SQLite, a trigger that
// refuses every new row on PostgreSQL.
void TestServerStorage::failedWriteGives500()
{
    ServerFixture server;
    server.writeFile("pcmods2.txt", "A|B|C|d.zip");
    QVERIFY(server.start());
    const QByteArray report = clientPost("action=badmod&mod=A&version=2.1211");
    QCOMPARE(exchange(server.port(), report).status, 200);

    const bool postgres = ServerFixture::usesPostgres();
    if (postgres)
        QVERIFY(server.sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN RAISE EXCEPTION 'no room'; END$$; "
                           "CREATE TRIGGER refuse BEFORE INSERT ON fields "
                           "FOR EACH ROW EXECUTE FUNCTION refuse()"));
    else
        QVERIFY(limitFileSize(pid_t(server.process().processId()), 0));
    const RawReply refused = exchange(server.port(), report);
    QCOMPARE(refused.status, 500);
    QCOMPARE(server.process().state(), QProcess::Running);
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/pcmods2.txt")).body,
             QByteArray("A|B|C|d.zip"));

    // Once the cause is gone, forms are stored again; the refused one was not, not even
    // its record without the fields.
    if (postgres)
        QVERIFY(server.sql("DROP TRIGGER refuse ON fields"));
    else
        QVERIFY(limitFileSize(pid_t(server.process().processId()), RLIM_INFINITY));
    QCOMPARE(exchange(server.port(), report).status, 200);
    const QList<StoredForm> forms = storedForms(server.database());
    QCOMPARE(forms.size(), 2);
    QCOMPARE(forms.last().fields.size(), 3);
    QCOMPARE(server.stop(), 0);
}

// A PostgreSQL server ends the service's sessions (a restart, an administrator): the next
// form is stored on a new connection.
void TestServerStorage::droppedConnectionIsReplaced()
{
    if (!ServerFixture::usesPostgres())
        QSKIP("an SQLite file has no connection to lose");
    ServerFixture server;
    QVERIFY(server.start(QStringList{"--threads", "2"} + raisedFormLimits));
    const QByteArray report = clientPost("action=badmod&mod=A&version=2.1211");
    QCOMPARE(exchange(server.port(), report).status, 200);
    // The fixture's connections carry its schema's name, this one's too; at least one of the
    // service's must have been ended.
    QVERIFY(server.sql("DO $$BEGIN IF (SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, "
                       "5000)) FROM pg_stat_activity WHERE application_name = "
                       "current_setting('application_name') AND pid <> pg_backend_pid()) = 0 "
                       "THEN RAISE EXCEPTION 'no connection of the service'; END IF; END$$"));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(exchange(server.port(), report).status, 200);
    QCOMPARE(storedForms(server.database()).size(), 5);
    QCOMPARE(server.stop(), 0);
}

// Two instances started at once on one new database (each creating the tables when they are
// missing) both serve, and each one's forms are stored once.
void TestServerStorage::instancesShareOneDatabase()
{
    ServerFixture first;
    QProcess second;
    second.start(TARNVALE_SERVER_BIN, QStringList{"--catalogue", first.catalogue(), "--listen",
                                                  "127.0.0.1:0", "--database", first.database()} +
                                          raisedFormLimits);
    // On its database, which is the one given to the second.
    QVERIFY(first.start(raisedFormLimits));
    QVERIFY(second.waitForReadyRead(10000));
    const QByteArray line = second.readLine();
    const quint16 secondPort = line.mid(line.lastIndexOf(':') + 1).trimmed().toUShort();
    QVERIFY2(secondPort != 0, line.constData());
    for (int i = 0; i < 10; ++i) {
        const QByteArray form = "action=badmod&version=2.1211&mod=m" + QByteArray::number(i);
        QCOMPARE(exchange(i % 2 ? secondPort : first.port(), clientPost(form)).status, 200);
    }
    second.terminate();
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(first.stop(), 0);
    const QList<StoredForm> forms = storedForms(first.database());
    QCOMPARE(forms.size(), 10);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(forms[i].fields.value(2).second, "m" + QByteArray::number(i));
}

void TestServerStorage::unwritableDatabaseRefusedAtStart_data()
{
    QTest::addColumn<QString>("trap");
    QTest::addColumn<QByteArray>("message");
    if (ServerFixture::usesPostgres()) {
        QTest::newRow("read-only database") << "read-only" << QByteArray("cannot be written");
        QTest::newRow("no such database") << "missing" << QByteArray("cannot connect");
    } else {
        QTest::newRow("read-only file") << "read-only" << QByteArray("cannot be written");
        QTest::newRow("file-size limit") << "size-limit" << QByteArray("cannot open the database");
        QTest::newRow("a folder") << "folder" << QByteArray("cannot open the database");
    }
    // Its password is never shown.
    QTest::newRow("PostgreSQL server that refuses")
        << "unreachable" << QByteArray("cannot connect to the database");
}

void TestServerStorage::unwritableDatabaseRefusedAtStart()
{
    QFETCH(QString, trap);
    QFETCH(QByteArray, message);
    ServerFixture server;
    QString db = server.database();
    QCOMPARE(server.command({"pending"}), 0); // the database exists, as after any earlier run
    const QByteArray password = "pw-" + QByteArray::number(QCoreApplication::applicationPid());
    QByteArray shown = QFile::encodeName(db); // as the message names the database
    bool immutable = false;
    if (trap == "unreachable") {
        db = "postgresql://tarnvale:" + password + "@127.0.0.1:" + QString::number(refusingPort()) +
             "/tarnvale?password=" + password;
        shown = "postgresql://tarnvale:***@127.0.0.1:";
    } else if (ServerFixture::usesPostgres()) {
        shown = db.left(db.indexOf(':', db.indexOf("://") + 3)).toUtf8() + ":***@";
        if (trap == "read-only")
            db.replace("options=", "options=-cdefault_transaction_read_only%3Don%20");
        else
            db.replace("/postgres?", "/no_such_database?");
    } else if (trap == "read-only") {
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
                  {"--catalogue", server.catalogue(), "--listen", "127.0.0.1:0", "--database", db});
    const bool finished = process.waitForFinished(10000);
    if (immutable)
        QProcess::execute("chattr", {"-i", db});
    if (!finished)
        process.kill();
    QVERIFY(finished);
    QCOMPARE(process.exitCode(), 1);
    QVERIFY(!process.readAllStandardOutput().contains("listening"));
    const QByteArray error = process.readAllStandardError();
    QVERIFY2(error.contains(message) && error.contains(shown), error.constData());
    QVERIFY2(!error.contains(password), error.constData());
    QCOMPARE(error.count('\n'), 1); // one line, with the reason
}

QTEST_GUILESS_MAIN(TestServerStorage)
#include "tst_server_storage.moc"
