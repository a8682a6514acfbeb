// The database as a whole: a backup taken while the service stores forms, and every record
// moved from SQLite into PostgreSQL; each read back through the listings byte for byte.
#include "serverfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

class TestServerBackup : public QObject {
    Q_OBJECT
private slots:
    void backupWhileServing();
    void backupRefusesWhereItMustNotGo();
    void migrateCopiesEveryRecord();
};

namespace {

const QList<QStringList> listings = {
    {"reports", "--all", "--json"}, {"bugs", "--all", "--json"}, {"pending", "--all", "--json"}};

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
        "modname=Waiting&modlink=x&modmaker=%E2%80%AE&action=getlisted",
        "action=badmod&mod=Still+open",
    };
    for (const QByteArray &form : forms)
        QCOMPARE(exchange(server.port(), clientPost(form)).status, 200);
    server.writeFile("uploads/mod squad/s.zip", "PK s");
    QCOMPARE(server.command({"resolve", "1", "--note", "fixed\tnow", "--moderator", "Ann"}), 0);
    QCOMPARE(server.command({"resolve", "3", "--moderator", "Bo\xc3\xab"}), 0);
    QCOMPARE(server.command({"approve", "4", "--as", "s.zip", "--moderator", "Ann"}), 0);
    QCOMPARE(server.command({"reject", "5", "--reason", "no <mod>", "--moderator", "Cy"}), 0);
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
        while (writing) {
            if (exchange(server.port(), clientPost("action=badmod&mod=during+the+backup")).status ==
                200)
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

void TestServerBackup::backupRefusesWhereItMustNotGo()
{
    ServerFixture server(true);
    QVERIFY(server.start());
    QCOMPARE(exchange(server.port(), clientPost("action=badmod&mod=A")).status, 200);
    const QByteArray before = QByteArray::number(storedForms(server.database()).size());
    const struct {
        QString target;
        QByteArray message;
    } refused[] = {
        {server.database(), "is the database itself"},
        {server.database() + "-wal", "is the database itself (its wal file)"},
        {server.path("copy.sqlite"), "is in the folder served to everybody"},
        {server.path("uploads/copy.sqlite"), "is in the folder served to everybody"},
        {server.catalogue() + "/none/copy.sqlite", "does not exist"},
    };
    for (const auto &r : refused) {
        QByteArray said;
        QCOMPARE(server.command({"backup", r.target}, &said), 1);
        QVERIFY2(said.contains(r.message), said.constData());
    }
    QVERIFY(!QFile::exists(server.path("copy.sqlite")));
    QVERIFY(!QFile::exists(server.path("uploads/copy.sqlite")));
    QCOMPARE(QByteArray::number(storedForms(server.database()).size()), before);
    // The service goes on storing: its database was left alone.
    QCOMPARE(exchange(server.port(), clientPost("action=badmod&mod=B")).status, 200);
    QCOMPARE(server.stop(), 0);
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
