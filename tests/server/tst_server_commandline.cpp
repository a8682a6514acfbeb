// The service's command line, on the built program: what each line makes it print and the
// code it exits with. A line it cannot take must change nothing.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestServerCommandLine : public QObject {
    Q_OBJECT
private slots:
    void exitCodeAndMessage_data();
    void exitCodeAndMessage();
    void folderWithoutCatalogueRefused_data();
    void folderWithoutCatalogueRefused();
    void helpListsEveryOption();
    void databasePasswordNeverShown_data();
    void databasePasswordNeverShown();
};

namespace {

struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QStringList &arguments)
{
    QProcess p;
    p.start(TARNVALE_SERVER_BIN, arguments);
    Run r;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

void TestServerCommandLine::exitCodeAndMessage_data()
{
    // CAT stands for an empty catalogue folder of the row's own. Rows that exit 2 must leave
    // it empty: nothing was done. "message" is looked for on stderr, or on stdout for 0.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("usage: tarnvale-server");
    QTest::newRow("-h after a command")
        << QStringList{"approve", "-h"} << 0 << QByteArray("usage: tarnvale-server");
    QTest::newRow("help beside a mistake")
        << QStringList{"--threds", "4", "--help"} << 0 << QByteArray("--threads N");
    QTest::newRow("help command") << QStringList{"help"} << 0 << QByteArray("Exit status");
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("tarnvale-server 2.");
    // Nothing stored yet: the service makes the database when it first starts.
    QTest::newRow("value after =")
        << QStringList{"pending", "--catalogue=CAT", "--db=CAT/tarnvale.sqlite"} << 0
        << QByteArray("nothing");

    QTest::newRow("unknown option")
        << QStringList{"--threds", "4"} << 2 << QByteArray("unknown option \"--threds\"");
    QTest::newRow("single dash") << QStringList{"-t"} << 2 << QByteArray("unknown option \"-t\"");
    QTest::newRow("unknown command")
        << QStringList{"frob", "--catalogue", "CAT"} << 2 << QByteArray("unknown command \"frob\"");
    QTest::newRow("hostile command shown escaped")
        << QStringList{"a\x1b[2Jb"} << 2 << QByteArray("\"a\\x1B[2Jb\"");
    QTest::newRow("missing value at the end")
        << QStringList{"--catalogue", "CAT", "--db"} << 2 << QByteArray("--db needs a value");
    QTest::newRow("option where a value belongs")
        << QStringList{"--db", "--catalogue", "CAT"} << 2 << QByteArray("--db needs a value");
    QTest::newRow("threads not a number")
        << QStringList{"--threads", "abc"} << 2 << QByteArray("--threads \"abc\": takes a number");
    QTest::newRow("threads zero") << QStringList{"--threads", "0"} << 2
                                  << QByteArray("--threads \"0\"");
    QTest::newRow("threads too many")
        << QStringList{"--threads", "100000"} << 2 << QByteArray("from 1 to 1024");
    QTest::newRow("timeout negative")
        << QStringList{"--request-timeout=-1"} << 2 << QByteArray("--request-timeout \"-1\"");
    QTest::newRow("connections overflow")
        << QStringList{"--max-connections", "99999999999"} << 2 << QByteArray("--max-connections");
    QTest::newRow("port too high")
        << QStringList{"--listen", ":99999"} << 2 << QByteArray("--listen \":99999\"");
    QTest::newRow("no port") << QStringList{"--listen", "host:"} << 2 << QByteArray("--listen");
    QTest::newRow("no colon") << QStringList{"--listen", "8642"} << 2 << QByteArray("HOST:PORT");
    QTest::newRow("IPv6 without brackets")
        << QStringList{"--listen", "::1:80"} << 2 << QByteArray("--listen \"::1:80\"");
    QTest::newRow("space in host")
        << QStringList{"--listen", "a b:80"} << 2 << QByteArray("--listen");
    QTest::newRow("option twice") << QStringList{"--threads", "2", "--threads", "3"} << 2
                                  << QByteArray("--threads is given more than once");
    QTest::newRow("database in both spellings")
        << QStringList{"pending", "--catalogue", "CAT", "--db", "CAT/a", "--database", "CAT/b"} << 2
        << QByteArray("give --db or --database, not both");
    QTest::newRow("log turned off by a file name")
        << QStringList{"--access-log", "off"} << 2 << QByteArray("--no-access-log");
    QTest::newRow("log to a file and off")
        << QStringList{"--access-log", "CAT/log", "--no-access-log"} << 2
        << QByteArray("give --no-access-log or --access-log, not both");
    QTest::newRow("flag with a value")
        << QStringList{"pending", "--all=yes"} << 2 << QByteArray("--all takes no value");
    QTest::newRow("serve option on approve")
        << QStringList{"approve", "1", "--catalogue", "CAT", "--threads", "2"} << 2
        << QByteArray("--threads is not an option of approve");
    QTest::newRow("db on ban") << QStringList{"ban", "10.0.0.1", "--catalogue", "CAT", "--db", "x"}
                               << 2 << QByteArray("--db is not an option of ban");
    QTest::newRow("approve without ID")
        << QStringList{"approve", "--catalogue", "CAT"} << 2 << QByteArray("approve needs ID");
    QTest::newRow("approve with a bad ID")
        << QStringList{"approve", "1x", "--catalogue", "CAT"} << 2 << QByteArray("ID \"1x\"");
    QTest::newRow("two IDs") << QStringList{"reject", "1", "2", "--catalogue", "CAT"} << 2
                             << QByteArray("reject does not take \"2\"");
    QTest::newRow("operand to serve") << QStringList{"--catalogue", "CAT", "pending"} << 2
                                      << QByteArray("serve does not take \"pending\"");
    QTest::newRow("ban a non-address") << QStringList{"ban", "1.2.3.4|x", "--catalogue", "CAT"} << 2
                                       << QByteArray("is not an IPv4 or IPv6 address");

    QTest::newRow("database cannot open")
        << QStringList{"--catalogue",       "CAT",      "--database",
                       "CAT/none/x.sqlite", "--listen", "127.0.0.1:0"}
        << 1 << QByteArray("cannot open the database");
    QTest::newRow("a database given is not there")
        << QStringList{"pending", "--catalogue", "CAT", "--database", "CAT/x.sqlite"} << 1
        << QByteArray("there is no database");
    QTest::newRow("moderator empty")
        << QStringList{"reject", "1", "--catalogue", "CAT", "--moderator", ""} << 2
        << QByteArray("--moderator \"\": takes a name");
    QTest::newRow("moderator with an escape")
        << QStringList{"resolve", "1", "--catalogue", "CAT", "--moderator", "a\x1b[2J"} << 2
        << QByteArray("--moderator \"a\\x1B[2J\"");
    QTest::newRow("migrate into SQLite")
        << QStringList{"migrate", "--from", "CAT/a.sqlite", "--database", "CAT/b.sqlite"} << 2
        << QByteArray("give --database postgresql://");
    QTest::newRow("log file cannot open")
        << QStringList{"--catalogue", "CAT",          "--listen",
                       "127.0.0.1:0", "--access-log", "CAT/none/access.log"}
        << 1 << QByteArray("cannot open the access log");
    QTest::newRow("cannot listen") << QStringList{"--catalogue", "CAT", "--listen", "192.0.2.1:0"}
                                   << 1 << QByteArray("cannot listen on 192.0.2.1:0");
}

void TestServerCommandLine::exitCodeAndMessage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QByteArray, message);
    QTemporaryDir catalogue;
    QVERIFY(catalogue.isValid());
    arguments.replaceInStrings("CAT", catalogue.path());
    if (code != 2) // a catalogue the service can serve
        QVERIFY(QDir(catalogue.path()).mkdir("tarnvale"));

    const Run r = run(arguments);
    QCOMPARE(r.code, code);
    if (code == 0) {
        QVERIFY2(r.out.contains(message), r.out.constData());
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        return;
    }
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY2(r.err.startsWith("tarnvale-server: "), r.err.constData());
    QCOMPARE(r.err.count('\n'), 1); // one line, ending the output
    QVERIFY(r.err.endsWith('\n'));
    QVERIFY2(!r.out.contains("listening"), r.out.constData());
    if (code == 2) {
        QVERIFY2(r.err.contains("--help"), r.err.constData());
        QVERIFY(r.out.isEmpty());
        QVERIFY2(
            QDir(catalogue.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            "a refused command line wrote into the catalogue");
    }
}

void TestServerCommandLine::folderWithoutCatalogueRefused_data()
{
    QTest::addColumn<QStringList>("arguments"); // OUT stands for a folder of the row's own
    QTest::newRow("serve") << QStringList{"serve", "--listen", "127.0.0.1:0"};
    QTest::newRow("pending") << QStringList{"pending"};
    QTest::newRow("reports as JSON") << QStringList{"reports", "--json"};
    QTest::newRow("bugs") << QStringList{"bugs", "--all"};
    QTest::newRow("approve") << QStringList{"approve", "1", "--as", "x.zip"};
    QTest::newRow("reject") << QStringList{"reject", "1"};
    QTest::newRow("resolve") << QStringList{"resolve", "1"};
    QTest::newRow("delist") << QStringList{"delist", "--list", "pc", "--file", "x.zip"};
    QTest::newRow("ban") << QStringList{"ban", "192.0.2.1"};
    QTest::newRow("unban") << QStringList{"unban", "192.0.2.1"};
    QTest::newRow("backup") << QStringList{"backup", "OUT/copy.sqlite"};
}

// A mistyped --catalogue names a folder that holds no catalogue (nothing in it, or a file
// where the catalogue's folder belongs): refused, saying so, and nothing is made there or
// elsewhere.
void TestServerCommandLine::folderWithoutCatalogueRefused()
{
    QFETCH(QStringList, arguments);
    for (const bool fileInItsPlace : {false, true}) {
        QTemporaryDir folder, out;
        if (fileInItsPlace) {
            QFile file(folder.filePath("tarnvale"));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QStringList entries =
            QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        const Run r = run(QStringList(arguments).replaceInStrings("OUT", out.path()) +
                          QStringList{"--catalogue", folder.path()});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(" holds no catalogue: it has no folder tarnvale"),
                 r.err.constData());
        QCOMPARE(
            QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            entries);
        QVERIFY(QDir(out.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }
}

// The help is made from the table of options: every option the program takes is in it, and
// none it refuses; the man page describes each one too.
void TestServerCommandLine::helpListsEveryOption()
{
    const Run r = run({"--help"});
    QCOMPARE(r.code, 0);
    QFile manPage(TARNVALE_SERVER_MANPAGE);
    QVERIFY(manPage.open(QIODevice::ReadOnly));
    const QByteArray man = manPage.readAll();
    const QList<QByteArray> lines = r.out.split('\n');
    int options = 0;
    for (const QByteArray &line : lines) {
        QVERIFY2(line.size() <= 80, line.constData());
        const QByteArray word = line.trimmed().split(' ').value(0);
        if (!word.startsWith("--") || word == "--help" || word == "--version")
            continue;
        ++options;
        // Shown as taken: the option with a made-up value on a command that refuses it
        // must not be called unknown.
        const Run probe = run({"help", QString::fromLatin1(word), "v"});
        QCOMPARE(probe.code, 2);
        QVERIFY2(!probe.err.contains("unknown option"), probe.err.constData());
        QVERIFY2(man.contains(QByteArray(word).replace("-", "\\-")),
                 word + " is not in the man page");
    }
    QVERIFY(options >= 10);
    QVERIFY(r.out.contains("0 picks a free one"));
}

void TestServerCommandLine::databasePasswordNeverShown_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("reason"); // the service's own words, or libpq's
    // Nothing listens on port 1 of loopback: a URL libpq can read fails to connect.
    QTest::newRow("/ in the password") << "postgresql://u:Ab/Cd+Ef9=@127.0.0.1:1/db"
                                       << QByteArray("Ab/Cd+Ef9=") << QByteArray("%2F");
    QTest::newRow("@ in the password")
        << "postgresql://u:p4ss@w0rd@127.0.0.1:1/db" << QByteArray("p4ss") << QByteArray("%40");
    QTest::newRow("bad % escape in the password")
        << "postgresql://u:s3cr%zzet@127.0.0.1:1/db" << QByteArray("s3cr")
        << QByteArray("two hexadecimal digits");
    QTest::newRow("bad % escape in a parameter")
        << "postgresql://127.0.0.1:1/db?password=s3cr%zzet" << QByteArray("s3cr")
        << QByteArray("two hexadecimal digits");
    QTest::newRow("unclosed [") << "postgresql://u:s3cret@[::1/db" << QByteArray("s3cret")
                                << QByteArray("\"]\"");
    QTest::newRow("a URL libpq reads") << "postgresql://u:s3cret@127.0.0.1:1/db"
                                       << QByteArray("s3cret") << QByteArray("127.0.0.1");
}

// Whatever libpq makes of the URL, no message shows its password, in part or whole.
void TestServerCommandLine::databasePasswordNeverShown()
{
    QFETCH(QString, database);
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, reason);
    QTemporaryDir catalogue;
    QVERIFY(QDir(catalogue.path()).mkdir("tarnvale"));
    const QStringList lines[] = {
        {"--catalogue", catalogue.path(), "--listen", "127.0.0.1:0", "--database", database},
        {"pending", "--catalogue", catalogue.path(), "--database", database}};
    for (const QStringList &arguments : lines) {
        const Run r = run(arguments);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("cannot") && r.err.contains(reason), r.err.constData());
        for (const QByteArray &part : {secret, secret.left(4), secret.right(4)})
            QVERIFY2(!r.err.contains(part) && !r.out.contains(part), r.err.constData());
    }
}

QTEST_GUILESS_MAIN(TestServerCommandLine)
#include "tst_server_commandline.moc"
