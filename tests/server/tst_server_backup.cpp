// The database as a whole: a backup taken while the service stores forms, and every record
// moved from SQLite into PostgreSQL; each read back through the listings byte for byte.
#include "serverfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstring>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

class TestServerBackup : public QObject {
    Q_OBJECT
private slots:
    void backupWhileServing();
    void initTestCase();
    void cleanupTestCase();
    void backupTargets_data();
    void backupTargets();
    void migrateCopiesEveryRecord();

private:
    std::unique_ptr<ServerFixture> m_server; // for the targets' table: SQLite, serving
};

namespace {

const QList<QStringList> listings = {{"reports", "--all", "--json"},
                                     {"bugs", "--all", "--json"},
                                     {"pending", "--all", "--json"},
                                     {"audit", "--json"}};

// Forms of every kind, with bytes in any encoding, and a decision of every kind.
void populate(ServerFixture &server)
{
    const QByteArray forms[] = {
        "action=brokenlink&version=2.1211&mod=Caf%C3%A9+%FF%00x&link=http:%2F%2Fe.org%2Fa.zip",
        "action=badmod&mod=%1B%5B2J&version=2.1211",
        "action=bug&details=It+crashed%0D%0Aagain&summary=%22quoted%22&contact=a%40b",
        "modname=Snowy&modlink=http:%2F%2Fe.org%2Fs.zip&modmaker=Mod+Squad&pc=True&map=M"
        "&action=getlisted",
        "modname=Spam&modlink=x&action=getlisted",
        "modname=Waiting&modlink=x&modmaker=%F0%9F%98%80&action=getlisted",
        "action=badmod&mod=Still+open",
    };
    for (const QByteArray &form : forms)
        QCOMPARE(exchange(server.port(), clientPost(form)).status, 200);
    server.writeFile("uploads/mod squad/s.zip", "PK\x03\x04 s");
    {
        const ActingModerator ann("Ann");
        QCOMPARE(server.command({"resolve", "1", "--note", "fixed\tnow"}), 0);
        QCOMPARE(server.command({"approve", "4", "--as", "s.zip", "--moderator", "Ann"}), 0);
    }
    {
        const ActingModerator bo("Bo\xc3\xab");
        QCOMPARE(server.command({"resolve", "3"}), 0);
    }
    const ActingModerator cy("Cy");
    QCOMPARE(server.command({"reject", "5", "--reason", "no <mod>"}), 0);
}

// The three listings of everything, as one text.
QByteArray everything(const ServerFixture &server, const QStringList &database = {})
{
    QByteArray all;
    for (const QStringList &listing : listings) {
        QByteArray out;
        if (server.command(listing + database, &out) != 0)
            return "listing failed: " + out;
        all += out;
    }
    return all;
}

} // namespace

// A backup taken while forms keep coming is one snapshot: every record in it whole, the same
// as in the database; taken again once they stop, it lists exactly what the database lists.
void TestServerBackup::backupWhileServing()
{
    ServerFixture server;
    QVERIFY(server.start(raisedFormLimits));
    if (ServerFixture::usesPostgres()) {
        // The server's own tool: the command is printed, and nothing is written.
        QTemporaryDir out;
        QByteArray said;
        QCOMPARE(server.command({"backup", out.filePath("dump")}, &said), 1);
        QVERIFY2(said.contains("pg_dump --format=custom --file='" + out.filePath("dump").toUtf8() +
                               "' 'postgresql://"),
                 said.constData());
        QVERIFY(QDir(out.path()).isEmpty());
        QCOMPARE(server.stop(), 0);
        return;
    }
    populate(server);

    std::atomic<bool> writing{true};
    std::atomic<int> answered{0};
    std::thread writer([&] {
        // Each about a mod of its own: a repeat of an open report is not stored again.
        for (int n = 0; writing; ++n) {
            if (exchange(server.port(),
                         clientPost("action=badmod&mod=during+the+backup+" + QByteArray::number(n)))
                    .status == 200)
                ++answered;
        }
    });
    // Forms stored before the backup began are in it, at least.
    while (answered < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int before = answered + 7;
    QTemporaryDir out;
    const QString copy = out.filePath("tarnvale-copy.sqlite");
    QByteArray said;
    const int code = server.command({"backup", copy}, &said);
    writing = false;
    writer.join();
    QVERIFY2(code == 0, said.constData());

    // One file, readable by its owner alone, standing without a -wal beside it.
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"tarnvale-copy.sqlite"});
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(copy).constData(), &st) == 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    const QList<StoredForm> copied = storedForms(copy);
    const QList<StoredForm> stored = storedForms(server.database());
    QVERIFY2(copied.size() >= before && copied.size() <= stored.size(),
             qPrintable(QStringLiteral("%1 of %2").arg(copied.size()).arg(stored.size())));
    for (qsizetype i = 0; i < copied.size(); ++i) {
        QCOMPARE(copied[i].id, stored[i].id);
        QCOMPARE(copied[i].state, stored[i].state);
        QCOMPARE(copied[i].fields, stored[i].fields);
    }
    QVERIFY2(said.contains("backed up " + QByteArray::number(copied.size()) + " records"),
             said.constData());

    // Again, over the first copy, with nothing arriving: the listings are the same bytes.
    QCOMPARE(server.command({"backup", copy}), 0);
    const QByteArray original = everything(server);
    QVERIFY(original.contains("\"moderator\": \"Bo\xc3\xab\""));
    QCOMPARE(everything(server, {"--database", copy}), original);
    QCOMPARE(server.stop(), 0);
}

void TestServerBackup::initTestCase()
{
    m_server = std::make_unique<ServerFixture>(true);
    QVERIFY(m_server->start());
    QCOMPARE(exchange(m_server->port(), clientPost("action=badmod&mod=A")).status, 200);
    m_server->writeFile("uploads/mod squad/s.zip", "PK\x03\x04 s");
}

void TestServerBackup::cleanupTestCase()
{
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
}

// Where a backup may go: a new or older regular file outside what is served. Neither a link
// nor ".." nor a second name leads it over the database, its journals, the lock file or a
// served file, and what is not a regular file is never replaced.
void TestServerBackup::backupTargets_data()
{
    // In the target, {DIR} is the catalogue folder, {DB} the database, {OUT} a folder elsewhere.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("laid");       // what stands first at {OUT}/x
    QTest::addColumn<QByteArray>("refusal"); // empty: backed up
    QTest::newRow("new file") << "{OUT}/x"
                              << "" << QByteArray();
    QTest::newRow("older backup") << "{OUT}/x"
                                  << "file" << QByteArray();
    QTest::newRow("beside the database") << "{DIR}/x"
                                         << "" << QByteArray();
    QTest::newRow("database") << "{DB}"
                              << "" << QByteArray("is the database itself;");
    QTest::newRow("its wal") << "{DB}-wal"
                             << "" << QByteArray("(its wal file)");
    QTest::newRow("its journal, not there yet") << "{DB}-journal"
                                                << "" << QByteArray("(its journal");
    QTest::newRow("database through ..") << "{DIR}/tarnvale/../tarnvale.sqlite"
                                         << "" << QByteArray("is the database itself");
    QTest::newRow("database through a linked folder")
        << "{OUT}/x/tarnvale.sqlite"
        << "link to {DIR}" << QByteArray("is the database itself");
    QTest::newRow("database by a second name")
        << "{OUT}/x"
        << "hard link to {DB}" << QByteArray("is the database itself");
    QTest::newRow("lock file") << "{DIR}/.tarnvale.lock"
                               << "" << QByteArray("lock file");
    QTest::newRow("home page") << "{DIR}/index.html"
                               << "" << QByteArray("is the home page");
    QTest::newRow("served folder") << "{DIR}/tarnvale/x"
                                   << "" << QByteArray("served to everybody");
    QTest::newRow("beneath it") << "{DIR}/tarnvale/uploads/mod squad/x"
                                << "" << QByteArray("served to everybody");
    QTest::newRow("served folder through a link")
        << "{OUT}/x/y"
        << "link to {DIR}/tarnvale/uploads" << QByteArray("served to everybody");
    QTest::newRow("link to a file") << "{OUT}/x"
                                    << "link to {OUT}/other" << QByteArray("is a symbolic link");
    QTest::newRow("FIFO") << "{OUT}/x"
                          << "fifo" << QByteArray("is a FIFO");
    QTest::newRow("device node") << "{OUT}/x"
                                 << "device" << QByteArray("is a device");
    QTest::newRow("socket") << "{OUT}/x"
                            << "socket" << QByteArray("is a socket");
    QTest::newRow("folder") << "{OUT}/x"
                            << "folder" << QByteArray("is a folder");
    QTest::newRow("folder with a slash") << "{OUT}/"
                                         << "" << QByteArray("is a folder; give the name");
    QTest::newRow("missing folder") << "{OUT}/none/x"
                                    << "" << QByteArray("does not exist");
}

void TestServerBackup::backupTargets()
{
    QFETCH(QString, target);
    QFETCH(QString, laid);
    QFETCH(QByteArray, refusal);
    QTemporaryDir out;
    const auto expand = [&](QString text) {
        return text.replace("{OUT}", out.path())
            .replace("{DIR}", m_server->catalogue())
            .replace("{DB}", m_server->database());
    };
    const QString path = expand(target);
    const QByteArray x = QFile::encodeName(out.filePath("x"));
    if (laid == "file") {
        QFile older(out.filePath("x"));
        QVERIFY(older.open(QIODevice::WriteOnly) && older.write("an older backup") > 0);
    } else if (laid.startsWith("link to ")) {
        QVERIFY(QFile::link(expand(laid.mid(8)), out.filePath("x")));
    } else if (laid == "hard link to {DB}") {
        QCOMPARE(::link(QFile::encodeName(m_server->database()).constData(), x.constData()), 0);
    } else if (laid == "fifo") {
        QCOMPARE(::mkfifo(x.constData(), 0600), 0);
    } else if (laid == "device") {
        if (::mknod(x.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("making a device node needs root");
    } else if (laid == "socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, x.constData(), sizeof address.sun_path - 1);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    } else if (laid == "folder") {
        QVERIFY(QDir(out.path()).mkdir("x"));
    }
    struct stat before {};
    const bool existed = ::lstat(QFile::encodeName(path).constData(), &before) == 0;
    const QByteArray records = QByteArray::number(storedForms(m_server->database()).size());

    QByteArray said;
    const int code = m_server->command({"backup", path}, &said);
    struct stat after {};
    const bool exists = ::lstat(QFile::encodeName(path).constData(), &after) == 0;
    if (refusal.isEmpty()) {
        QVERIFY2(code == 0, said.constData());
        QVERIFY(exists && S_ISREG(after.st_mode));
        QCOMPARE(after.st_mode & 0777, mode_t(0600));
        QCOMPARE(storedForms(path).size(), storedForms(m_server->database()).size());
    } else {
        QVERIFY2(code == 1 && said.contains(refusal), said.constData());
        // What stood there stands as it was; nothing new is made.
        QCOMPARE(exists, existed);
        if (existed) {
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(after.st_mode, before.st_mode);
            QCOMPARE(after.st_size, before.st_size);
        }
    }
    // No hidden part left beside the target, wherever it was.
    for (const QString &folder :
         {out.path(), m_server->catalogue(), m_server->path(""), m_server->path("uploads")}) {
        const QStringList hidden =
            QDir(folder).entryList({".*.??????"}, QDir::Files | QDir::Hidden);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(' ')));
    }
    // The service's database was left alone, and the service goes on storing.
    QCOMPARE(QByteArray::number(storedForms(m_server->database()).size()), records);
    QCOMPARE(exchange(m_server->port(), clientGet("/tarnvale/uploads/mod%20squad/s.zip")).body,
             QByteArray("PK\x03\x04 s"));
}

// Every record, its fields' bytes, its decision and its id go from an SQLite file into an
// empty PostgreSQL database; the listings there are the same bytes, and the next form is
// numbered after the last one copied.
void TestServerBackup::migrateCopiesEveryRecord()
{
    if (!ServerFixture::usesPostgres())
        QSKIP("needs a PostgreSQL server (the _postgres run)");
    ServerFixture sqlite(true);
    QVERIFY(sqlite.start(raisedFormLimits));
    populate(sqlite);
    QCOMPARE(sqlite.stop(), 0);
    const QByteArray original = everything(sqlite);
    QVERIFY(original.contains("\"moderator\": \"Cy\""));
    QVERIFY(original.contains("\"moderator\": \"Cy\", \"act\": \"reject\""));

    ServerFixture postgres;
    const QStringList migrate{"migrate", "--from", sqlite.database(), "--database",
                              postgres.database()};
    // Two operators migrating at once: one copies every record, the other finds them there.
    QProcess first, second;
    for (QProcess *command : {&first, &second}) {
        command->setProcessChannelMode(QProcess::MergedChannels);
        command->start(TARNVALE_SERVER_BIN, migrate);
    }
    QVERIFY(first.waitForFinished(30000) && second.waitForFinished(30000));
    const QByteArray saidFirst = first.readAll();
    const QByteArray saidSecond = second.readAll();
    const bool firstWon = first.exitCode() == 0;
    QProcess &winner = firstWon ? first : second;
    QProcess &loser = firstWon ? second : first;
    const QByteArray &wonSaid = firstWon ? saidFirst : saidSecond;
    const QByteArray &lostSaid = firstWon ? saidSecond : saidFirst;
    QVERIFY2(winner.exitCode() == 0 && wonSaid.contains("copied 7 records"), wonSaid.constData());
    QVERIFY2(loser.exitCode() == 1 && lostSaid.contains("holds 7 records already"),
             lostSaid.constData());
    QCOMPARE(everything(postgres), original);

    // Into a database that holds records, nothing is copied.
    QProcess command;
    QByteArray said;
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(TARNVALE_SERVER_BIN, migrate);
    QVERIFY(command.waitForFinished(30000));
    said = command.readAll();
    QCOMPARE(command.exitCode(), 1);
    QVERIFY2(said.contains("holds 7 records already"), said.constData());
    QCOMPARE(everything(postgres), original);

    QVERIFY(postgres.start());
    QCOMPARE(exchange(postgres.port(), clientPost("action=badmod&mod=After")).status, 200);
    QCOMPARE(storedForms(postgres.database()).last().id, 8);
    QCOMPARE(postgres.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerBackup)
#include "tst_server_backup.moc"
