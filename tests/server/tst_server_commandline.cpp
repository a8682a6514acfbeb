// The service's command line, on the built program: what each line makes it print and the
// code it exits with. A line it cannot take must change nothing.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

class TestServerCommandLine : public QObject {
    Q_OBJECT
private slots:
    void exitCodeAndMessage_data();
    void exitCodeAndMessage();
    void folderWithoutCatalogueRefused_data();
    void folderWithoutCatalogueRefused();
    void serviceLinesCarryTimeAndLevel();
    void helpListsEveryOption();
    void helpManPageAndReadmeAgree();
    void databasePasswordNeverShown_data();
    void databasePasswordNeverShown();
    void checkConfig_data();
    void checkConfig();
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

const QRegularExpression
    serviceLine("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z tarnvale-server: error: ");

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
    QTest::newRow("db on check") << QStringList{"check", "--catalogue", "CAT", "--db", "x"} << 2
                                 << QByteArray("--db is not an option of check");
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
    // The service's last line is one of its log's, with the time and level; a command's and
    // a refused line's are the operator's, plain.
    const bool service = arguments.first().startsWith("--") || arguments.first() == "serve";
    if (service && code == 1)
        QVERIFY2(serviceLine.match(QString::fromUtf8(r.err)).hasMatch(), r.err.constData());
    else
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

// The service's lines carry their time and level, unless its standard error is the journal's
// stream (as systemd tells by $JOURNAL_STREAM), which keeps both itself: there the level goes
// first, as <3>, for the journal to read.
void TestServerCommandLine::serviceLinesCarryTimeAndLevel()
{
    QTemporaryDir catalogue;
    QVERIFY(QDir(catalogue.path()).mkdir("tarnvale"));
    const QString errors = catalogue.filePath("stderr");
    QFile(errors).open(QIODevice::WriteOnly);
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(errors).constData(), &st) == 0);
    const QByteArray ours =
        QByteArray::number(qulonglong(st.st_dev)) + ":" + QByteArray::number(qulonglong(st.st_ino));
    const struct {
        QByteArray journalStream;
        bool toFile;
        bool journal;
    } cases[] = {{"", true, false}, {ours, true, true}, {ours, false, false}, {"1:2", true, false}};
    for (const auto &c : cases) {
        QProcess p;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("JOURNAL_STREAM");
        if (!c.journalStream.isEmpty())
            environment.insert("JOURNAL_STREAM", QString::fromLatin1(c.journalStream));
        p.setProcessEnvironment(environment);
        if (c.toFile)
            p.setStandardErrorFile(errors); // truncated
        p.start(TARNVALE_SERVER_BIN, {"--catalogue", catalogue.path(), "--listen", "192.0.2.1:0"});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 1);
        QFile file(errors);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray line = c.toFile ? file.readAll() : p.readAllStandardError();
        if (c.journal)
            QVERIFY2(line.startsWith("<3>tarnvale-server: cannot listen on 192.0.2.1:0"),
                     line.constData());
        else
            QVERIFY2(serviceLine.match(QString::fromUtf8(line)).hasMatch() &&
                         line.contains("cannot listen on 192.0.2.1:0"),
                     line.constData());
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

namespace {

using Taken = QMap<QByteArray, QSet<QByteArray>>; // option -> the commands that take it

QSet<QByteArray> words(const QByteArray &text)
{
    QSet<QByteArray> out;
    for (const QByteArray &w : text.simplified().split(' '))
        out.insert(w);
    return out;
}

// A man page section's .TP entries.
QList<QByteArray> entries(const QByteArray &section)
{
    QList<QByteArray> out;
    for (qsizetype at = section.indexOf(".TP\n"); at >= 0;) {
        const qsizetype next = section.indexOf(".TP\n", at + 4);
        out.append(section.mid(at + 4, next < 0 ? -1 : next - at - 4));
        at = next;
    }
    return out;
}

// From the help: each option's entry, its lines joined, ends with its commands in brackets.
Taken helpOptions(const QByteArray &help)
{
    Taken taken;
    const QByteArray part = help.mid(help.indexOf("Options ("));
    QByteArray entry;
    const auto finish = [&] {
        if (entry.startsWith("--") && entry.endsWith(']'))
            taken.insert(entry.left(entry.indexOf(' ')),
                         words(entry.mid(entry.lastIndexOf('[') + 1).chopped(1)));
        entry.clear();
    };
    for (const QByteArray &line : part.split('\n').mid(1)) {
        if (line.startsWith("  ") && line.trimmed().startsWith("-"))
            finish();
        entry += " " + line.trimmed();
        entry = entry.trimmed();
    }
    finish();
    return taken;
}

// From the man page: each .TP entry of OPTIONS names the option, and its line in brackets
// the commands.
Taken manOptions(const QByteArray &man)
{
    Taken taken;
    const qsizetype from = man.indexOf(".SH OPTIONS");
    const QByteArray part = man.mid(from, man.indexOf(".SH EXIT STATUS") - from);
    static const QRegularExpression name("^\\.BI? \\\\-\\\\-((?:[a-z]|\\\\-)+)");
    for (const QByteArray &block : entries(part)) {
        const auto m = name.match(QString::fromUtf8(block.left(block.indexOf('\n'))));
        if (!m.hasMatch())
            continue;
        const QByteArray option = "--" + m.captured(1).toUtf8().replace("\\-", "-");
        for (const QByteArray &line : block.split('\n')) {
            if (line.startsWith('[') && line.endsWith(']'))
                taken.insert(option, words(line.mid(1).chopped(1)));
        }
    }
    return taken;
}

// The rows of the README's table under this header line.
QList<QByteArray> readmeTable(const QByteArray &readme, const QByteArray &header)
{
    const qsizetype from = readme.indexOf("\n" + header + "\n");
    if (from < 0)
        return {};
    const qsizetype end = readme.indexOf("\n\n", from + 1);
    return readme.mid(from + 1, end - from - 1).split('\n').mid(2);
}

// From the README: the table of options, "| `--name VALUE` | commands |".
Taken readmeOptions(const QByteArray &readme)
{
    Taken taken;
    static const QRegularExpression row("^\\| `(--[a-z-]+)[^`]*` \\| ([a-z ]+) \\|$");
    for (const QByteArray &line : readmeTable(readme, "| option | taken by |")) {
        const auto m = row.match(QString::fromUtf8(line));
        if (m.hasMatch())
            taken.insert(m.captured(1).toUtf8(), words(m.captured(2).toUtf8()));
    }
    return taken;
}

QSet<QByteArray> helpCommands(const QByteArray &help)
{
    QSet<QByteArray> commands;
    const qsizetype from = help.indexOf("Commands (");
    for (const QByteArray &line :
         help.mid(from, help.indexOf("\n\n", from) - from).split('\n').mid(1)) {
        if (line.startsWith("  ") && line.at(2) != ' ')
            commands.insert(line.trimmed().split(' ').value(0));
    }
    return commands;
}

QSet<QByteArray> manCommands(const QByteArray &man)
{
    QSet<QByteArray> commands;
    const qsizetype from = man.indexOf(".SH COMMANDS");
    const QByteArray part = man.mid(from, man.indexOf(".SH OPTIONS") - from);
    static const QRegularExpression bold("(?:^\\.B |\\\\fB)([a-z]+(?:\\\\-[a-z]+)*)");
    for (const QByteArray &block : entries(part)) {
        auto it = bold.globalMatch(QString::fromUtf8(block.left(block.indexOf('\n'))));
        while (it.hasNext())
            commands.insert(it.next().captured(1).toUtf8().replace("\\-", "-"));
    }
    return commands;
}

QSet<QByteArray> readmeCommands(const QByteArray &readme)
{
    QSet<QByteArray> commands;
    static const QRegularExpression row("^\\| (`[a-z]+[^|]*) \\| [^|]+ \\|$");
    static const QRegularExpression name("`([a-z]+(?:-[a-z]+)*)");
    for (const QByteArray &line : readmeTable(readme, "| command | what it does |")) {
        const auto m = row.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        auto it = name.globalMatch(m.captured(1));
        while (it.hasNext())
            commands.insert(it.next().captured(1).toUtf8());
    }
    return commands;
}

// The fields of --json's objects, as each text lists them.
QList<QByteArray> jsonFields(const QByteArray &text, const QByteArray &before)
{
    const qsizetype from = text.indexOf(before);
    if (from < 0)
        return {};
    const QByteArray part = text.mid(from + before.size()).simplified();
    QList<QByteArray> fields;
    static const QRegularExpression field("`?([a-z]+)`?(?: \\([^)]*\\))?(?:, | and )");
    qsizetype at = 0;
    for (;;) {
        const auto m = field.match(QString::fromUtf8(part), at, QRegularExpression::NormalMatch,
                                   QRegularExpression::AnchorAtOffsetMatchOption);
        if (!m.hasMatch())
            break;
        fields.append(m.captured(1).toUtf8());
        at = m.capturedEnd();
    }
    // The last, "fields", ends the list.
    if (part.mid(at).startsWith("fields") || part.mid(at).startsWith("`fields`"))
        fields.append("fields");
    return fields;
}

} // namespace

// The help, the man page and the README name the same commands, give each option to the
// same commands, and list the same fields of --json.
void TestServerCommandLine::helpManPageAndReadmeAgree()
{
    const QByteArray help = run({"--help"}).out;
    QFile manFile(TARNVALE_SERVER_MANPAGE), readmeFile(TARNVALE_SERVER_README);
    QVERIFY(manFile.open(QIODevice::ReadOnly) && readmeFile.open(QIODevice::ReadOnly));
    const QByteArray man = manFile.readAll();
    const QByteArray readme = readmeFile.readAll();

    const Taken fromHelp = helpOptions(help);
    QVERIFY(fromHelp.size() >= 30);
    QCOMPARE(manOptions(man), fromHelp);
    QCOMPARE(readmeOptions(readme), fromHelp);

    const QSet<QByteArray> commands = helpCommands(help);
    QVERIFY(commands.contains("serve") && commands.contains("migrate"));
    QCOMPARE(manCommands(man), commands);
    QCOMPARE(readmeCommands(readme), commands);

    const QList<QByteArray> fields = jsonFields(help, "one JSON array of objects (");
    QVERIFY2(fields.size() >= 9 && fields.contains("moderator"), fields.join(' ').constData());
    QCOMPARE(jsonFields(man, "One JSON array of objects ("), fields);
    QCOMPARE(jsonFields(readme, "prints one JSON document: an array of objects with "), fields);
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

void TestServerCommandLine::checkConfig_data()
{
    // The options file's text; "said" is looked for on stdout for 0, else on stderr.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("said");
    QFile packaged(TARNVALE_SERVER_DEFAULTS);
    QVERIFY(packaged.open(QIODevice::ReadOnly));
    QTest::newRow("the package's file") << packaged.readAll() << 0 << QByteArray(": good (");
    QTest::newRow("both, counted")
        << QByteArray("# the service\n\nTARNVALE_OPTIONS=\"--listen 127.0.0.1:19405 "
                      "--trusted-proxy=127.0.0.1  --report-rate 20/min\"\r\n"
                      "  ; instances\nTARNVALE_INSTANCE_OPTIONS='--database "
                      "postgresql:///tarnvale?host=/run/postgresql'\nPGSSLMODE=require\n")
        << 0 << QByteArray("TARNVALE_OPTIONS: 5 words, TARNVALE_INSTANCE_OPTIONS: 2 words");
    QTest::newRow("escapes taken") << QByteArray("TARNVALE_OPTIONS=\"--access-log /x/a\\\\b\\$\"")
                                   << 0 << QByteArray("TARNVALE_OPTIONS: 2 words");
    QTest::newRow("empty") << QByteArray() << 0 << QByteArray("no options (the defaults)");

    // What the service would refuse (exit 2 under systemd, not retried).
    QTest::newRow("unknown option")
        << QByteArray("TARNVALE_OPTIONS=\"--listen :8642\"\n\nTARNVALE_INSTANCE_OPTIONS=--threds")
        << 1 << QByteArray("line 3: TARNVALE_INSTANCE_OPTIONS: unknown option \"--threds\"");
    QTest::newRow("bad value") << QByteArray("TARNVALE_OPTIONS=\"--threads 0\"") << 1
                               << QByteArray("line 1: TARNVALE_OPTIONS: --threads \"0\": takes");
    QTest::newRow("missing value") << QByteArray("TARNVALE_OPTIONS=--trusted-proxy") << 1
                                   << QByteArray("--trusted-proxy needs a value");
    QTest::newRow("another command's option") << QByteArray("TARNVALE_OPTIONS=--json") << 1
                                              << QByteArray("--json is not an option of serve");
    QTest::newRow("twice") << QByteArray("TARNVALE_OPTIONS=\"--threads 2 --threads=3\"") << 1
                           << QByteArray("--threads is given more than once");
    QTest::newRow("an operand") << QByteArray("TARNVALE_OPTIONS=\"-- x\"") << 1
                                << QByteArray("serve does not take \"x\"");
    QTest::newRow("--listen of an instance")
        << QByteArray("TARNVALE_INSTANCE_OPTIONS=\"--listen=127.0.0.1:1\"") << 1
        << QByteArray("--listen is given by each instance's name");
    QTest::newRow("--help") << QByteArray("TARNVALE_OPTIONS=--help") << 1
                            << QByteArray("would print and exit");
    QTest::newRow("misspelt variable") << QByteArray("TARNVALE_OPTION=\"--threads 2\"") << 1
                                       << QByteArray("TARNVALE_OPTION is read by no unit");
    QTest::newRow("set twice") << QByteArray("TARNVALE_OPTIONS=\nTARNVALE_OPTIONS=\"--threads 2\"")
                               << 1
                               << QByteArray("line 2: TARNVALE_OPTIONS is set on line 1 already");

    // What systemd and a shell read differently, or one of them drops.
    QTest::newRow("bare blank") << QByteArray("TARNVALE_OPTIONS=--threads 2") << 1
                                << QByteArray("line 1: the value holds a blank outside quotes");
    QTest::newRow("quote not closed")
        << QByteArray("TARNVALE_OPTIONS=\"--threads 2\nTARNVALE_INSTANCE_OPTIONS=\"\"") << 1
        << QByteArray("line 1: the value's quote is not closed");
    QTest::newRow("continued line") << QByteArray("TARNVALE_OPTIONS=\"--threads \\\n2\"") << 1
                                    << QByteArray("goes on to the next line");
    QTest::newRow("dollar") << QByteArray("TARNVALE_OPTIONS=\"--access-log $HOME/a\"") << 1
                            << QByteArray("a \"$\" in the value");
    QTest::newRow("text after the quote") << QByteArray("TARNVALE_OPTIONS=\"--threads 2\" # x") << 1
                                          << QByteArray("text after the value's closing");
    QTest::newRow("export") << QByteArray("export TARNVALE_OPTIONS=\"\"") << 1
                            << QByteArray("\"export\" is not read by systemd");
    QTest::newRow("blanks around =")
        << QByteArray("TARNVALE_OPTIONS = \"\"") << 1 << QByteArray("blanks around \"=\"");
    QTest::newRow("no assignment") << QByteArray("threads 4") << 1 << QByteArray("no NAME=VALUE");
    QTest::newRow("not text") << QByteArray("TARNVALE_OPTIONS=\"\0\"", 20) << 1
                              << QByteArray("the file is not text");
    QTest::newRow("too large") << QByteArray(70000, '#') << 1
                               << QByteArray("not a regular file of at most 64 KiB");
}

// check-config on a file of its own: exit 0 with a line on stdout, or 1 with one line on
// stderr naming the file, the line and the reason.
void TestServerCommandLine::checkConfig()
{
    QFETCH(QByteArray, text);
    QFETCH(int, code);
    QFETCH(QByteArray, said);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("tarnvale-server");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();

    const Run r = run({"check-config", path});
    QCOMPARE(r.code, code);
    if (code == 0) {
        QVERIFY2(r.out.startsWith(QFile::encodeName(path) + ": good (") && r.out.contains(said),
                 r.out.constData());
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        return;
    }
    QVERIFY2(r.err.startsWith("tarnvale-server: ") && r.err.contains(said), r.err.constData());
    QCOMPARE(r.err.count('\n'), 1);
    QVERIFY(r.out.isEmpty());
}

QTEST_GUILESS_MAIN(TestServerCommandLine)
#include "tst_server_commandline.moc"
