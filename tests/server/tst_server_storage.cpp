// The service and a database it cannot write: refused at start when the database cannot be
// written or reached, and 503 with Retry-After (not a killed process) when a write fails while
// it runs. Run against SQLite and, with TARNVALE_TEST_POSTGRES, against a PostgreSQL server.
#include "serverfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The bound for a file served while forms wait or fail. Sanitizer builds run several times
// slower, so they get a few seconds; it still catches a thread left waiting for the store.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 answeredWithinMs = 4000;
#else
constexpr qint64 answeredWithinMs = 1000;
#endif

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

// Every form the running service stores from now on fails: its file-size limit is 0 on SQLite,
// a trigger refuses every new row on PostgreSQL.
bool makeWritesFail(ServerFixture &server)
{
    if (ServerFixture::usesPostgres())
        return server.sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$BEGIN RAISE EXCEPTION 'no room'; END$$; "
                          "CREATE TRIGGER refuse BEFORE INSERT ON fields "
                          "FOR EACH ROW EXECUTE FUNCTION refuse()");
    return limitFileSize(pid_t(server.process().processId()), 0);
}

// Another process's lock on the store while it lives: an SQLite transaction that holds the
// file's write lock, or a PostgreSQL transaction that holds the forms' table.
class StoreLock {
public:
    explicit StoreLock(const QString &database)
    {
        if (database.startsWith("postgresql://")) {
            m_pg = PQconnectdb(database.toUtf8().constData());
            PGresult *r = PQexec(m_pg, "BEGIN; LOCK TABLE requests IN ACCESS EXCLUSIVE MODE");
            m_held = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        } else {
            m_held =
                sqlite3_open(QFile::encodeName(database).constData(), &m_sqlite) == SQLITE_OK &&
                sqlite3_exec(m_sqlite, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
    }
    ~StoreLock() { release(); }
    bool held() const { return m_held; }
    void release()
    {
        if (m_pg) {
            PQclear(PQexec(m_pg, "COMMIT"));
            PQfinish(m_pg);
            m_pg = nullptr;
        }
        if (m_sqlite) {
            sqlite3_exec(m_sqlite, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(m_sqlite);
            m_sqlite = nullptr;
        }
        m_held = false;
    }

private:
    PGconn *m_pg = nullptr;
    sqlite3 *m_sqlite = nullptr;
    bool m_held = false;
};

} // namespace

class TestServerStorage : public QObject {
    Q_OBJECT
private slots:
    void failedWriteGives503();
    void lockedStoreAnswersInTime();
    void stuckStandardErrorHoldsNothing();
    void droppedConnectionIsReplaced();
    void instancesShareOneDatabase();
    void unwritableDatabaseRefusedAtStart_data();
    void unwritableDatabaseRefusedAtStart();
    void databaseReadableByOwnerAlone();
};

// A write that fails while the service runs: a file-size limit on SQLite, a trigger that
// refuses every new row on PostgreSQL.
void TestServerStorage::failedWriteGives503()
{
    ServerFixture server;
    server.writeFile("pcmods2.txt", "A|B|C|d.zip");
    QVERIFY(server.start());
    const QByteArray report = clientPost("action=badmod&mod=A&version=2.1211");
    QCOMPARE(exchange(server.port(), report).status, 200);

    QVERIFY(makeWritesFail(server));
    // Another mod: a repeat of the open report would not be written at all.
    const QByteArray another = clientPost("action=badmod&mod=B&version=2.1211");
    const RawReply refused = exchange(server.port(), another);
    QCOMPARE(refused.status, 503);
    QCOMPARE(refused.header("Retry-After"), QByteArray("60"));
    QCOMPARE(server.process().state(), QProcess::Running);
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/pcmods2.txt")).body,
             QByteArray("A|B|C|d.zip"));

    // Once the cause is gone, forms are stored again; the refused one was not, not even
    // its record without the fields.
    if (ServerFixture::usesPostgres())
        QVERIFY(server.sql("DROP TRIGGER refuse ON fields"));
    else
        QVERIFY(limitFileSize(pid_t(server.process().processId()), RLIM_INFINITY));
    QCOMPARE(exchange(server.port(), another).status, 200);
    const QList<StoredForm> forms = storedForms(server.database());
    QCOMPARE(forms.size(), 2);
    QCOMPARE(forms.last().fields.size(), 3);
    QCOMPARE(server.stop(), 0);
}

// Another process holds the store locked: a form waits at most the store's bound and gets 503
// (and is then never stored), files are served meanwhile on the same one event thread, the
// home page comes from the last one made, and the refused form cost its sender nothing.
void TestServerStorage::lockedStoreAnswersInTime()
{
    ServerFixture server;
    server.writeFile("maps.txt", "Alpha");
    QVERIFY(server.start({"--threads", "1", "--report-rate", "1/hour"}));
    QCOMPARE(exchange(server.port(), clientGet("/")).status, 200); // a home page is made
    StoreLock lock(server.database());
    QVERIFY(lock.held());

    QTcpSocket post;
    post.connectToHost("127.0.0.1", server.port());
    QVERIFY(post.waitForConnected(5000));
    QElapsedTimer timer;
    timer.start();
    post.write(clientPost("action=badmod&mod=A&version=2.1211"));
    QVERIFY(post.waitForBytesWritten(5000));
    // While the form waits, a file is served at once.
    QElapsedTimer fileTimer;
    fileTimer.start();
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt")).body, QByteArray("Alpha"));
    QVERIFY2(fileTimer.elapsed() < answeredWithinMs,
             QByteArray::number(fileTimer.elapsed()).constData());
    // The form's answer: 503 within the bound of five seconds (and a little).
    QByteArray raw;
    while (post.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 9000 &&
           (post.waitForReadyRead(9000 - int(timer.elapsed())) || post.bytesAvailable()))
        raw += post.readAll();
    raw += post.readAll();
    const qint64 answeredMs = timer.elapsed();
    QVERIFY2(raw.startsWith("HTTP/1.1 503"), raw.left(300).constData());
    QVERIFY(raw.contains("\r\nRetry-After: ") && raw.contains("not stored"));
    QVERIFY2(answeredMs >= 4500 && answeredMs < 8000, QByteArray::number(answeredMs).constData());
    // The home page, older than a second now, comes from the last one made.
    QElapsedTimer homeTimer;
    homeTimer.start();
    QCOMPARE(exchange(server.port(), clientGet("/")).status, 200);
    QVERIFY2(homeTimer.elapsed() < 3000, QByteArray::number(homeTimer.elapsed()).constData());

    lock.release();
    // The refused form is not stored later, and did not count against its sender.
    QCOMPARE(exchange(server.port(), clientPost("action=badmod&mod=B&version=2.1211")).status, 200);
    const QList<StoredForm> forms = storedForms(server.database());
    QCOMPARE(forms.size(), 1);
    QCOMPARE(forms.first().fields.value(1).second, QByteArray("B"));
    QCOMPARE(server.stop(), 0);
}

// Standard error is not read (a stuck journal) while every form fails to store: the messages
// wait in memory or are dropped, and no thread that serves clients waits for them.
void TestServerStorage::stuckStandardErrorHoldsNothing()
{
    ServerFixture server;
    server.writeFile("maps.txt", "Alpha");
    const QString fifo = server.catalogue() + "/stderr.fifo";
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opened for reading and never read, so that the service's open for writing does not wait.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([reader] { ::close(reader); });
    server.setStandardErrorFile(fifo);
    QVERIFY(server.start(QStringList{"--threads", "1", "--no-access-log"} + raisedFormLimits));
    QVERIFY(makeWritesFail(server));
    // Far more message lines than the pipe takes (about 64 KiB, under 100 bytes a line).
    const QByteArray report = clientPost("action=badmod&mod=A&version=2.1211");
    for (int i = 0; i < 1500; ++i)
        QCOMPARE(exchange(server.port(), report, 3000).status, 503);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt"), 3000).body,
             QByteArray("Alpha"));
    QVERIFY2(timer.elapsed() < answeredWithinMs, QByteArray::number(timer.elapsed()).constData());
    QCOMPARE(server.stop(), 0); // and it stops when told, its log still stuck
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
    // Each about a mod of its own: a repeat of an open report is not stored again.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(exchange(server.port(), clientPost("action=badmod&mod=A" + QByteArray::number(i) +
                                                    "&version=2.1211"))
                     .status,
                 200);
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
    // The database exists, as after any earlier run.
    QVERIFY(server.start());
    QCOMPARE(server.stop(), 0);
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

// The database holds the clients' addresses: the service makes it, and SQLite the files beside
// it, readable by their owner alone whatever the umask (the group tarnvale, which nginx is in,
// reads the catalogue folder).
void TestServerStorage::databaseReadableByOwnerAlone()
{
    if (ServerFixture::usesPostgres())
        QSKIP("a PostgreSQL server keeps its own files");
    ServerFixture server;
    const mode_t was = ::umask(0);
    const bool started = server.start();
    ::umask(was);
    QVERIFY(started);
    QCOMPARE(exchange(server.port(), clientPost("action=badmod&mod=A")).status, 200);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        const QByteArray file = QFile::encodeName(server.database()) + suffix;
        QVERIFY2(::stat(file.constData(), &st) == 0, file.constData());
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    }
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerStorage)
#include "tst_server_storage.moc"
