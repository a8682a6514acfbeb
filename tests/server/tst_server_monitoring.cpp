// What the operator's monitoring reads: GET /healthz, which answers by whether the database
// takes a form in time and is logged only when it changes, and GET /metrics, read by a strict
// parser of the Prometheus text format and open only to the addresses the operator allows.
#include "serverfixture.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTest>
#include <filesystem>
#include <libpq-fe.h>
#include <limits>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One page of the text format (version 0.0.4), read strictly: every line a HELP, a TYPE or a
// sample; each family's HELP and TYPE once, before its samples, which come together; names
// and labels as the format allows them, label values escaped as it says; no series twice;
// counters not negative and named *_total; a histogram's buckets by rising "le", counting up
// to its +Inf bucket, which equals its _count, and its _sum there.
struct Sample {
    // The full name as written, with a histogram's suffix kept, such as h_bucket, so
    // checkHistogram can tell the parts apart.
    QByteArray name;
    // A QMap keeps labels sorted by name, so the series key built in parsePage is the same
    // whatever order a page writes them in.
    QMap<QByteArray, QByteArray> labels;
    // As parseValue read it, which may be NaN or an infinity.
    double value = 0;
};
// HELP is kept as written, escapes and all. type is one of the five words parsePage takes. samples
// stay in page order, which checkHistogram relies on.
struct Family {
    QByteArray help;
    QByteArray type;
    QList<Sample> samples;
};
using Page = QMap<QByteArray, Family>;

// Colons are allowed in metric names but not in label names.
const QRegularExpression metricName("^[a-zA-Z_:][a-zA-Z0-9_:]*$");
const QRegularExpression labelName("^[a-zA-Z_][a-zA-Z0-9_]*$");

bool parseValue(const QByteArray &text, double &value)
{
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        value = text == "NaN"    ? std::numeric_limits<double>::quiet_NaN()
                : text == "+Inf" ? std::numeric_limits<double>::infinity()
                                 : -std::numeric_limits<double>::infinity();
        return true;
    }
    static const QRegularExpression number("^[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?$");
    if (!number.match(QString::fromLatin1(text)).hasMatch())
        return false;
    bool ok = false;
    value = text.toDouble(&ok);
    return ok;
}

// The family a sample belongs to: its own name, or a histogram's without the suffix.
QByteArray familyOf(const QByteArray &name, const Page &page)
{
    // A suffix is stripped only when its base already has TYPE histogram. With h a histogram,
    // h_count maps to h, but a gauge's x_count keeps its own name. So a histogram part seen before
    // its TYPE falls to its own name and is refused as a sample before its TYPE.
    for (const char *suffix : {"_bucket", "_sum", "_count"}) {
        if (name.endsWith(suffix)) {
            // For "h_bucket", a size of 8 minus the 7 of "_bucket" leaves "h".
            const QByteArray base = name.left(name.size() - qstrlen(suffix));
            if (page.value(base).type == "histogram")
                return base;
        }
    }
    return name;
}

// Labels "{a="x",b="y"}" from `at` on; moves `at` past them.
bool parseLabels(const QByteArray &line, qsizetype &at, QMap<QByteArray, QByteArray> &labels,
                 QString &error)
{
    // The caller has `at` on the "{". Each pass reads one name="value" pair, up to the closing
    // "}".
    ++at; // "{"
    while (at < line.size() && line[at] != '}') {
        // The name is everything between `at` and the first =", so a name holding any other
        // character is caught by the check below.
        const qsizetype eq = line.indexOf("=\"", at);
        if (eq < 0)
            return error = "a label without =\"", false;
        const QByteArray name = line.mid(at, eq - at);
        // Names beginning with "__" are refused along with names that break the pattern.
        if (!labelName.match(QString::fromLatin1(name)).hasMatch() || name.startsWith("__"))
            return error = "a bad label name: " + name, false;
        if (labels.contains(name))
            return error = "a label twice: " + name, false;
        QByteArray value;
        qsizetype i = eq + 2;
        // A backslash takes the character after it too, so an escaped quote does not end the
        // value.
        for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\') {
                // A backslash at the very end of the line reads as '\0' and is refused as a bad
                // escape.
                const char next = i + 1 < line.size() ? line[i + 1] : '\0';
                if (next != '\\' && next != '"' && next != 'n')
                    return error = "a bad escape in a label value", false;
                value += next == 'n' ? '\n' : next;
                ++i;
            } else {
                value += line[i];
            }
        }
        // The line ran out before the closing quote.
        if (i >= line.size())
            return error = "a label value without its end", false;
        labels.insert(name, value);
        // After the closing quote, a comma leads to the next pair and "}" ends the loop. A comma
        // directly before "}", as in {a="1",}, is taken, because the loop test then sees the "}".
        at = i + 1;
        if (at < line.size() && line[at] == ',')
            ++at;
        else if (at >= line.size() || line[at] != '}')
            return error = "labels not separated by ,", false;
    }
    // The loop stopped because the line ended, not at a "}".
    if (at >= line.size())
        return error = "labels without }", false;
    // Moving past "}" leaves `at` on the space before the value, which parsePage's split expects.
    ++at;
    return true;
}

// Walks the family's samples in page order. Take goodHistogram: the bounds rise from -Inf to 1 to
// +Inf, the counts go 0, 2, 3 without falling, and the +Inf count of 3 equals h_count 3, so the
// family is taken. Only whether _sum is there is checked, not its value.
bool checkHistogram(const QByteArray &name, const Family &family, QString &error)
{
    // Starting at -Inf lets any finite first bound pass. A bucket with le="-Inf" fails, since -Inf
    // <= -Inf, so only +Inf reaches the isinf branch.
    double previousBound = -std::numeric_limits<double>::infinity();
    // Starting at 0 refuses a negative first bucket count.
    double previousCount = 0;
    bool inf = false, sum = false, count = false;
    double infCount = 0, countValue = 0;
    for (const Sample &s : family.samples) {
        if (s.name == name + "_bucket") {
            double bound = 0;
            if (!s.labels.contains("le") || !parseValue(s.labels.value("le"), bound))
                return error = "a bucket without le", false;
            // Bounds must rise strictly, so no le appears twice. Counts may stay equal from bucket
            // to bucket but never fall: le="1" at 5 followed by +Inf at 3 is refused.
            if (bound <= previousBound || s.value < previousCount)
                return error = "buckets out of order or counting down", false;
            previousBound = bound;
            previousCount = s.value;
            if (std::isinf(bound)) {
                inf = true;
                infCount = s.value;
            }
        } else if (s.name == name + "_sum") {
            sum = true;
        } else if (s.name == name + "_count") {
            count = true;
            countValue = s.value;
        } else {
            // A sample named like the family itself, with no suffix, lands here.
            return error = "a sample of no histogram part: " + s.name, false;
        }
    }
    // Changing h_count 3 to 4 in goodHistogram stops here, with 3 != 4.
    if (!inf || !sum || !count || infCount != countValue)
        return error = "a histogram without +Inf, _sum or _count, or they differ", false;
    return true;
}

// One pass over the lines builds the page family by family. A second pass then checks what needs
// every sample known: counter names and values, and histogram shapes. On refusal, error holds a
// short reason and usually the offending line or name.
bool parsePage(const QByteArray &text, Page &page, QString &error)
{
    // Only the final line break is dropped before splitting, so "a\n" gives the single line "a".
    // Any other empty line, such as the one a trailing "\n\n" makes, is refused below.
    if (!text.endsWith('\n'))
        return error = "no line break at the end", false;
    // Each key is the sample name plus its sorted labels, so a series given twice is spotted
    // whatever its label order.
    QSet<QByteArray> series;
    QByteArray current; // the family whose samples are being read
    // Families whose run of samples has ended. Meeting one of these again means its samples are
    // apart.
    QSet<QByteArray> finished;
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("# HELP ") || line.startsWith("# TYPE ")) {
            // The name is the first word. rest is all that follows the name and one space, so HELP
            // text keeps its inner spaces: "# HELP a_total A." gives a_total and "A.".
            const QList<QByteArray> words = line.mid(7).split(' ');
            const QByteArray name = words.value(0);
            const QByteArray rest = line.mid(7 + name.size() + 1);
            // With nothing after the name, rest is empty and the line is refused.
            if (!metricName.match(QString::fromLatin1(name)).hasMatch() || rest.isEmpty())
                return error = "a bad comment: " + line, false;
            // page.value() here adds nothing to the page. page[] on the next line creates the
            // family on its first HELP or TYPE.
            if (finished.contains(name) || !page.value(name).samples.isEmpty())
                return error = "a comment after its samples: " + line, false;
            Family &family = page[name];
            if (line.startsWith("# HELP ")) {
                // HELP must come once and before TYPE, so a TYPE followed by a HELP for the same
                // name is refused.
                if (!family.help.isEmpty() || !family.type.isEmpty())
                    return error = "HELP twice or after TYPE: " + name, false;
                for (qsizetype i = 0; i < rest.size(); ++i) {
                    if (rest[i] == '\\' &&
                        (i + 1 >= rest.size() || (rest[++i] != '\\' && rest[i] != 'n')))
                        return error = "a bad escape in HELP: " + name, false;
                }
                family.help = rest;
            } else {
                static const QSet<QByteArray> types{"counter", "gauge", "histogram", "summary",
                                                    "untyped"};
                // rest must be exactly one of the words, so "gauge " with a trailing space is
                // unknown.
                if (!family.type.isEmpty() || !types.contains(rest))
                    return error = "TYPE twice or unknown: " + line, false;
                family.type = rest;
            }
            continue;
        }
        // Blank lines, and comments that are neither HELP nor TYPE, are refused.
        if (line.isEmpty() || line.startsWith('#'))
            return error = "a line that is no HELP, TYPE or sample: " + line, false;
        Sample sample;
        qsizetype at = 0;
        // The name runs up to the first "{" or space.
        while (at < line.size() && line[at] != '{' && line[at] != ' ')
            ++at;
        sample.name = line.left(at);
        if (!metricName.match(QString::fromLatin1(sample.name)).hasMatch())
            return error = "a bad metric name: " + line, false;
        // parseLabels leaves `at` just past the "}".
        if (at < line.size() && line[at] == '{' && !parseLabels(line, at, sample.labels, error))
            return false;
        // rest begins at the space before the value, so the split's first word is empty: " 2"
        // gives ["", "2"] and " 2 17" gives ["", "2", "17"]. Two spaces make rest[1] empty, which
        // parseValue refuses.
        const QList<QByteArray> rest = line.mid(at).split(' ');
        if (rest.size() < 2 || rest.size() > 3 || !rest[0].isEmpty() ||
            !parseValue(rest[1], sample.value))
            return error = "a bad value: " + line, false;
        // The optional time stamp must be a whole number, possibly negative.
        if (rest.size() == 3 &&
            !QRegularExpression("^-?[0-9]+$").match(QString::fromLatin1(rest[2])).hasMatch())
            return error = "a bad time stamp: " + line, false;
        // The family's TYPE must already have been read, both for familyOf to join h_bucket to h
        // and for the check below.
        const QByteArray family = familyOf(sample.name, page);
        // page.value() of an unknown family gives an empty type. So a sample with no TYPE before
        // it is refused, even when its HELP came first, as in the row "b 1" followed by "# TYPE b
        // gauge".
        if (page.value(family).type.isEmpty())
            return error = "a sample before its TYPE: " + line, false;
        // A change of family closes the previous one. In the row "family apart", a_total is closed
        // when b begins, so its later sample is refused.
        if (family != current) {
            if (finished.contains(family))
                return error = "a family's samples apart: " + family, false;
            if (!current.isEmpty())
                finished.insert(current);
            current = family;
        }
        // Labels are appended in sorted order, each after a '\0', so differing label sets give
        // differing keys.
        QByteArray key = sample.name;
        for (auto it = sample.labels.cbegin(); it != sample.labels.cend(); ++it)
            key += '\0' + it.key() + '=' + it.value();
        if (series.contains(key))
            return error = "a series twice: " + line, false;
        series.insert(key);
        // Filed under the family, so all of a histogram's parts end up together under h.
        page[family].samples.append(sample);
    }
    // This runs after every line is read, because a counter's samples or a histogram's +Inf bucket
    // may be the last lines of the page.
    for (auto it = page.cbegin(); it != page.cend(); ++it) {
        const Family &f = it.value();
        if (f.type == "counter") {
            // familyOf strips suffixes only for histograms, so a counter's family name is its
            // samples' name, and that name must end in _total.
            if (!it.key().endsWith("_total"))
                return error = "a counter not named *_total: " + it.key(), false;
            for (const Sample &s : f.samples) {
                // Written as !(v >= 0) so that NaN is refused as well as negatives.
                if (!(s.value >= 0))
                    return error = "a counter below 0: " + it.key(), false;
            }
        }
        if (f.type == "histogram" && !checkHistogram(it.key(), f, error))
            return false;
    }
    return true;
}

// Returns the first sample with exactly this name and, when a label is given, that label's value.
// It returns -1 when there is none, so comparisons with 0 or larger figures fail on a missing
// series. familyOf lets a name like a histogram's _bucket be found under its family.
double value(const Page &page, const QByteArray &name, const QByteArray &label = {},
             const QByteArray &labelValue = {})
{
    for (const Sample &s : page.value(familyOf(name, page)).samples) {
        if (s.name == name && (label.isEmpty() || s.labels.value(label) == labelValue))
            return s.value;
    }
    return -1;
}

// Pages the parser takes; each row of parserRefusesMalformedPages breaks one of them.
const QByteArray goodCounter = "# HELP a_total A.\n# TYPE a_total counter\na_total{x=\"1\"} 2\n";
// It has no HELP, since parsePage does not require one. Its _count matches its +Inf bucket at 3.
const QByteArray goodHistogram = "# TYPE h histogram\nh_bucket{le=\"1\"} 2\n"
                                 "h_bucket{le=\"+Inf\"} 3\nh_sum 4\nh_count 3\n";

// When forwardedFor is given, X-Forwarded-For goes in just before the blank line that ends the
// request's headers.
RawReply metricsFrom(quint16 port, const QByteArray &forwardedFor = {})
{
    QByteArray request = clientGet("/metrics");
    if (!forwardedFor.isEmpty())
        request.replace("\r\n\r\n", "\r\nX-Forwarded-For: " + forwardedFor + "\r\n\r\n");
    return exchange(port, request);
}

// Holds the lock a form's write needs, from another connection, while it lives.
class WriteLock {
public:
    explicit WriteLock(const QString &database)
    {
        if (database.startsWith("postgresql://")) {
            m_pg = PQconnectdb(database.toUtf8().constData());
            // Both statements go in one string, and the status read is that of the last one, the
            // LOCK.
            PGresult *r = PQexec(m_pg, "BEGIN; LOCK TABLE requests IN EXCLUSIVE MODE");
            m_held = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        } else {
            m_held =
                sqlite3_open(QFile::encodeName(database).constData(), &m_sqlite) == SQLITE_OK &&
                sqlite3_exec(m_sqlite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
    }
    // Rolling back ends the open transaction, which frees the lock so the service's stalled writes
    // can go on.
    ~WriteLock()
    {
        PQclear(PQexec(m_pg, "ROLLBACK"));
        PQfinish(m_pg);
        sqlite3_exec(m_sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_sqlite);
    }
    bool held() const { return m_held; }

private:
    PGconn *m_pg = nullptr;
    sqlite3 *m_sqlite = nullptr;
    // Stays false unless every step of taking the lock succeeded.
    bool m_held = false;
};

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data supplies the rows for the slot
// of the same name.
class TestServerMonitoring : public QObject {
    Q_OBJECT
private slots:
    void healthFollowsTheStore_data();
    void healthFollowsTheStore();
    void metricsCountWhatHappened();
    void metricsDescribeTheProcess();
    void metricsOnlyToAllowedClients_data();
    void metricsOnlyToAllowedClients();
    void parserRefusesMalformedPages_data();
    void parserRefusesMalformedPages();
};

namespace {

// The one-line bodies /healthz answers with while down; the test compares them with a line break
// added.
constexpr char refused[] = "the database refused the last write";
constexpr char notInTime[] = "the database did not take the last write in time";
constexpr char unreadable[] = "a list of the catalogue cannot be read";

// The service's account in the tests that run it without root's right to read every file.
constexpr unsigned nobody = 65534;

// GET /healthz until it answers `status`, or false after 10 seconds (or any other status).
bool healthBecomes(quint16 port, int status, RawReply *last = nullptr)
{
    // Polls every 100 ms. A status other than 200 or 503 ends the wait at once with a warning,
    // rather than waiting out the 10 seconds.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        const RawReply r = exchange(port, clientGet("/healthz"), 6000);
        // Keeps the latest reply, so the caller can read the body of the 503 that ended the wait.
        if (last)
            *last = r;
        if (r.status != 200 && r.status != 503) {
            qWarning("healthz: %d", r.status);
            return false;
        }
        if (r.status == status)
            return true;
        QTest::qWait(100);
    }
    return false;
}

// Sets the owner of root itself, then of every entry below it. lchown changes a link rather than
// what it points to. ok records whether every call succeeded and whether the walk ended without
// error.
bool chownTree(const QString &root, unsigned uid)
{
    std::error_code error;
    const std::filesystem::path top(QFile::encodeName(root).toStdString());
    bool ok = ::chown(top.c_str(), uid, uid) == 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(top, error))
        ok = ::lchown(entry.path().c_str(), uid, uid) == 0 && ok;
    return ok && !error;
}

// Fills the file system the path is on until a write fails for want of room.
bool fill(const QString &path)
{
    // Writes 64 KiB blocks, at most 1024 of them (64 MiB). It returns true at the first short
    // write or failed flush, and false if the file cannot be opened or every block fits. On the 1
    // MiB tmpfs below, it runs out within about 16 blocks.
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(64 * 1024, 'x');
    for (int i = 0; i < 1024; ++i) {
        // The flush makes a failure to find room show up at the block that caused it, not later.
        if (filler.write(block) != block.size() || !filler.flush())
            return true;
    }
    return false;
}

} // namespace

// Locked and unreadable lists apply to both databases. A full disk and a file size limit need the
// SQLite file. Taking rights away needs PostgreSQL and the service's own role.
void TestServerMonitoring::healthFollowsTheStore_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QByteArray>("shown"); // the one line /healthz answers with meanwhile
    QTest::newRow("locked") << "locked" << QByteArray(notInTime);
    QTest::newRow("folder unreadable") << "folder unreadable" << QByteArray(unreadable);
    if (!ServerFixture::usesPostgres()) {
        QTest::newRow("full disk") << "full disk" << QByteArray(refused);
        QTest::newRow("file size limit") << "file size limit" << QByteArray(refused);
    } else {
        QTest::newRow("INSERT revoked") << "INSERT revoked" << QByteArray(refused);
        QTest::newRow("read-only database") << "read-only database" << QByteArray(refused);
        // The shared test server keeps running; its refusing the service's role is what a
        // stopped one looks like from the service.
        QTest::newRow("server refuses connections")
            << "server refuses connections" << QByteArray(refused);
    }
}

// 200 while forms are being stored; 503 with a one-line reason while whatever stops a form
// stops the heartbeat too, or the lists cannot be read (a form meanwhile gets 503 with
// Retry-After and is not stored, its error said once); 200 again once the cause is gone, and
// the next form is stored. The access log and the service's messages say each change once.
void TestServerMonitoring::healthFollowsTheStore()
{
    QFETCH(QString, failure);
    QFETCH(QByteArray, shown);
    const bool postgres = ServerFixture::usesPostgres();
    // On PostgreSQL the service logs in as a role of its own, which owns its tables and whose
    // rights the test takes away as an administrator would.
    const QByteArray role =
        "tarnvale_health_" + QByteArray::number(QCoreApplication::applicationPid());
    // Only the rows that take rights from the role need it. Locking and the folder rows use the
    // fixture's own database login.
    const bool ownRole = postgres && failure != "locked" && failure != "folder unreadable";
    // Declared before the fixture, so it runs after the fixture is destroyed, and even when a
    // QVERIFY returns early.
    const auto dropRole = qScopeGuard([&] {
        if (ownRole)
            postgresExecute(postgresServerUrl(), "DROP ROLE IF EXISTS " + role);
    });
    // Ending the role's sessions makes the service reconnect. The new role settings apply only to
    // new sessions, so that is when the service meets them.
    const auto asAdministrator = [&](const QByteArray &sql) {
        return postgresExecute(postgresServerUrl(),
                               sql +
                                   "; SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                   "WHERE usename = '" +
                                   role + "'");
    };
    ServerFixture server;
    QString mount; // gone before the fixture's folder
    // MNT_DETACH detaches the mount even while files on it are still open.
    const auto unmount = qScopeGuard([&] {
        if (!mount.isEmpty())
            ::umount2(QFile::encodeName(mount).constData(), MNT_DETACH);
    });
    server.writeFile("maps.txt", "Alpha");
    QString database = server.database();
    if (ownRole) {
        // Made afresh, with a password the rewritten URL below uses.
        QVERIFY(postgresExecute(postgresServerUrl(), "DROP ROLE IF EXISTS " + role +
                                                         "; CREATE ROLE " + role +
                                                         " LOGIN PASSWORD 'health'"));
        QVERIFY(server.sql("DO $$BEGIN EXECUTE format('GRANT USAGE, CREATE ON SCHEMA %I TO " +
                           role + "', current_schema()); END$$"));
        database.replace(QRegularExpression("^postgresql://[^@]*@"),
                         "postgresql://" + role + ":health@");
        server.setServiceDatabase(database);
    }
    if (failure == "full disk") {
        mount = server.catalogue() + "/disk";
        QVERIFY(QDir().mkpath(mount));
        // A 1 MiB tmpfs. Without root the mount fails and the row is skipped; clearing mount first
        // keeps the guard from unmounting anything.
        if (::mount("tmpfs", QFile::encodeName(mount).constData(), "tmpfs", 0,
                    "size=1m,mode=0700") != 0) {
            mount.clear();
            QSKIP("mounting a small file system needs root");
        }
        // The SQLite file is put on the small file system, so filling that file system stops its
        // writes.
        database = mount + "/tarnvale.sqlite";
        server.setServiceDatabase(database);
    }
    if (failure == "folder unreadable") {
        // Once the catalogue belongs to nobody and the service runs as nobody, the chmod 0 below
        // actually denies it. Run as root, it could read the folder regardless of the mode.
        if (::geteuid() != 0)
            QSKIP("running the service as another account needs root");
        QVERIFY(chownTree(server.catalogue(), nobody));
        server.setServiceUser(nobody, nobody);
    }
    const QString log = server.catalogue() + "/access.log";
    QVERIFY(server.start({"--access-log", log, "--threads", "2"}));
    // Kept for prlimit, which changes the limit of the running service.
    const auto pid = pid_t(server.process().processId());
    const quint16 port = server.port();
    QVERIFY(healthBecomes(port, 200));
    // Idle for more than a second: the heartbeat, not a form, keeps it healthy.
    QTest::qWait(1500);
    QVERIFY(healthBecomes(port, 200));

    // Held from here until the reset after recovery begins.
    std::unique_ptr<WriteLock> lock;
    const QByteArray lists = QFile::encodeName(server.path(QString()));
    if (failure == "locked") {
        // The fixture's own database, the same one the service writes to.
        lock = std::make_unique<WriteLock>(server.database());
        QVERIFY(lock->held());
    } else if (failure == "folder unreadable") {
        QCOMPARE(::chmod(lists.constData(), 0), 0);
    } else if (failure == "full disk") {
        QVERIFY(fill(mount + "/filler"));
    } else if (failure == "file size limit") {
        // A soft limit of 0 makes any write that grows a file fail. Keeping the hard limit
        // infinite allows the soft limit to be raised again below.
        const rlimit none{0, RLIM_INFINITY};
        QCOMPARE(::prlimit(pid, RLIMIT_FSIZE, &none, nullptr), 0);
    } else if (failure == "INSERT revoked") {
        QVERIFY(server.sql("REVOKE INSERT ON requests FROM " + role));
    } else if (failure == "read-only database") {
        QVERIFY(asAdministrator("ALTER ROLE " + role + " SET default_transaction_read_only = on"));
    } else if (failure == "server refuses connections") {
        QVERIFY(asAdministrator("ALTER ROLE " + role + " NOLOGIN"));
    }
    RawReply down;
    QVERIFY(healthBecomes(port, 503, &down));
    QCOMPARE(down.body, shown + "\n");
    // Forms are sent only in the rows where writes are refused. Each of the three differs in mod,
    // and each must be refused and not stored.
    if (shown == refused) {
        for (const QByteArray mod : {"A", "B", "C"}) {
            const RawReply form = exchange(port, clientPost("action=badmod&mod=" + mod), 6000);
            QCOMPARE(form.status, 503);
            QCOMPARE(form.header("Retry-After"), QByteArray("60"));
            QVERIFY(form.body.contains("not stored"));
        }
    }

    // Each cause is undone the same way it was made. The lock goes first, while the service is
    // still waiting on it.
    lock.reset();
    if (failure == "folder unreadable") {
        QCOMPARE(::chmod(lists.constData(), 0755), 0);
    } else if (failure == "full disk") {
        QVERIFY(QFile::remove(mount + "/filler"));
    } else if (failure == "file size limit") {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        QCOMPARE(::prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
    } else if (failure == "INSERT revoked") {
        QVERIFY(server.sql("GRANT INSERT ON requests TO " + role));
    } else if (failure == "read-only database") {
        QVERIFY(asAdministrator("ALTER ROLE " + role + " RESET default_transaction_read_only"));
    } else if (failure == "server refuses connections") {
        QVERIFY(asAdministrator("ALTER ROLE " + role + " LOGIN"));
    }
    QVERIFY(healthBecomes(port, 200));
    // Answered <=> stored: the forms refused meanwhile are not there, the next one is.
    QCOMPARE(exchange(port, clientPost("action=badmod&mod=D"), 6000).status, 200);
    const QList<StoredForm> forms =
        storedForms(failure == "full disk" ? database : server.database());
    // The three refused forms are absent; only D, sent after recovery, is there.
    QCOMPARE(forms.size(), 1);
    QCOMPARE(forms.first().fields.value(1).second, QByteArray("D"));
    QCOMPARE(server.stop(), 0);

    // Read after stop, so it holds everything the service said, including what it reports as it
    // stops.
    const QByteArray said = server.process().readAllStandardError();
    QVERIFY2(said.count("warning: health check: ") == 1, said.constData());
    QVERIFY2(said.count("notice: health check: forms are stored again") == 1, said.constData());
    // Three forms failed alike: said once, then counted (said as the service stopped).
    if (shown == refused) {
        // The first failure is said in full. The other two are summed as 3 - 1 = 2.
        QVERIFY2(said.count("error: storing a badmod form failed: ") == 1, said.constData());
        QVERIFY2(said.contains("error: 2 more like this: storing a badmod form failed: "),
                 said.constData());
    }
    // Only changes are logged: the first 200, the 503 and the 200 after recovery. The polls in
    // between, including the check after the idle wait, add no lines.
    if (failure == "locked") {
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray lines = file.readAll();
        QCOMPARE(lines.count("\"GET /healthz HTTP/1.0\" 200 3 "), 2);
        QCOMPARE(lines.count("\"GET /healthz HTTP/1.0\" 503 "), 1);
    }
}

// The page counts what the service did, in series a strict parser takes.
void TestServerMonitoring::metricsCountWhatHappened()
{
    ServerFixture server;
    // Three reports an hour: the badmod, brokenlink and bug forms use them up, so badmod sent
    // again is the fourth and gets 429.
    QVERIFY(server.start({"--report-rate", "3/hour"}));
    const QByteArray forms[] = {"action=badmod&mod=A", "action=brokenlink&mod=B&link=x",
                                "action=bug&details=C", "modname=D&modlink=x&action=getlisted"};
    for (const QByteArray &form : forms)
        QCOMPARE(exchange(server.port(), clientPost(form)).status, 200);
    QCOMPARE(exchange(server.port(), clientPost(forms[0])).status, 429); // the fourth report
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/none.txt")).status, 404);
    QCOMPARE(exchange(server.port(), clientPost("x", "text/plain")).status, 415);

    const RawReply reply = metricsFrom(server.port());
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain; version=0.0.4; charset=utf-8"));
    Page page;
    QString error;
    QVERIFY2(parsePage(reply.body, page, error), qPrintable(error + "\n" + reply.body));

    // Four stored forms make 4 in 2xx. The 429, 404 and 415 make 3 in 4xx. The request for this
    // page is not counted yet.
    QCOMPARE(value(page, "tarnvale_http_requests_total", "class", "2xx"), 4.0);
    QCOMPARE(value(page, "tarnvale_http_requests_total", "class", "4xx"), 3.0);
    QCOMPARE(value(page, "tarnvale_http_requests_total", "class", "5xx"), 0.0);
    QCOMPARE(value(page, "tarnvale_http_too_many_requests_total"), 1.0);
    QCOMPARE(value(page, "tarnvale_http_unavailable_total"), 0.0);
    for (const char *action : {"badmod", "brokenlink", "bug", "getlisted"})
        QCOMPARE(value(page, "tarnvale_forms_stored_total", "action", action), 1.0);
    // One observation per stored form, each under the 5-second bucket.
    QCOMPARE(value(page, "tarnvale_store_seconds_count"), 4.0);
    QVERIFY(value(page, "tarnvale_store_seconds_sum") > 0);
    QCOMPARE(value(page, "tarnvale_store_seconds_bucket", "le", "5"), 4.0);
    QVERIFY(value(page, "tarnvale_open_connections") >= 1); // this one
    // All requests come from one client, so each table holds one entry.
    QCOMPARE(value(page, "tarnvale_rate_table_entries", "limit", "reports"), 1.0);
    QCOMPARE(value(page, "tarnvale_rate_table_entries", "limit", "submissions"), 1.0);
    QCOMPARE(value(page, "tarnvale_rate_table_entries", "limit", "networks"), 1.0);
    QCOMPARE(value(page, "tarnvale_log_lines_dropped_total", "log", "access"), 0.0);
    QCOMPARE(value(page, "tarnvale_log_lines_dropped_total", "log", "messages"), 0.0);
    // Every family must carry a HELP, though parsePage does not require one.
    for (auto it = page.cbegin(); it != page.cend(); ++it)
        QVERIFY2(!it.value().help.isEmpty(), it.key().constData());

    // The request for the page counts in the next one.
    Page next;
    QVERIFY(parsePage(metricsFrom(server.port()).body, next, error));
    QCOMPARE(value(next, "tarnvale_http_requests_total", "class", "2xx"), 5.0);
    QCOMPARE(server.stop(), 0);
}

namespace {

// A figure of /proc/PID/limits, or -1.
qint64 softLimit(qint64 pid, const QByteArray &name)
{
    // The figure is the first word after the name, the soft limit. A line such as "Max open files
    // 1024   4096   files" gives 1024.
    QFile file(QString("/proc/%1/limits").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

// The version and the figures of the process, under the names monitoring expects, each
// against what the system says of the process; a first start says nothing of its database's
// tables being there already.
void TestServerMonitoring::metricsDescribeTheProcess()
{
    // before and after bracket the start, in seconds. The reported start time may be up to a
    // second before `before`.
    const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    ServerFixture server;
    QVERIFY(server.start());
    const double after = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    const qint64 pid = server.process().processId();
    Page page;
    QString error;
    const RawReply reply = metricsFrom(server.port());
    QVERIFY2(parsePage(reply.body, page, error), qPrintable(error + "\n" + reply.body));
    // Counted after the page was fetched, for comparison with process_open_fds.
    const int openFds = int(QDir(QString("/proc/%1/fd").arg(pid))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size());
    const qint64 peakKiB = peakMemoryKiB(pid);

    QProcess version;
    // The binary prints its version line. It must read the same as the build_info sample's version
    // label.
    version.start(TARNVALE_SERVER_BIN, {"--version"});
    QVERIFY(version.waitForFinished(10000));
    const Family info = page.value("tarnvale_build_info");
    QCOMPARE(info.type, QByteArray("gauge"));
    QCOMPARE(info.samples.size(), 1);
    QCOMPARE("tarnvale-server " + info.samples[0].labels.value("version") + "\n",
             version.readAllStandardOutput());
    QCOMPARE(info.samples[0].value, 1.0);

    const double started = value(page, "process_start_time_seconds");
    QVERIFY2(started >= before - 1 && started <= after, qPrintable(QString::number(started, 'f')));
    const double cpu = value(page, "process_cpu_seconds_total");
    // CPU time must be above zero and below the wall time since `before`, plus a second.
    QVERIFY2(cpu > 0 && cpu < after - before + 1, qPrintable(QString::number(cpu)));
    const double resident = value(page, "process_resident_memory_bytes");
    // Over 1 MiB, and no more than the peak resident size the system reports.
    QVERIFY2(resident > 1 << 20 && resident <= double(peakKiB) * 1024,
             qPrintable(QString("%1 of a peak of %2 KiB").arg(resident).arg(peakKiB)));
    QVERIFY(value(page, "process_virtual_memory_bytes") >= resident);
    // The page's connection may be open still or closed by then; nothing else comes or goes.
    const double fds = value(page, "process_open_fds");
    QVERIFY2(fds >= openFds - 1 && fds <= openFds + 1,
             qPrintable(QString("%1, %2 listed").arg(fds).arg(openFds)));
    // Must equal the soft limit, not the hard one.
    QCOMPARE(value(page, "process_max_fds"), double(softLimit(pid, "Max open files")));

    QCOMPARE(server.stop(), 0);
    const QByteArray said = server.process().readAllStandardError();
    // A first start must not have said anything under ": database:".
    QVERIFY2(!said.contains(": database:"), said.constData());
}

void TestServerMonitoring::metricsOnlyToAllowedClients_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("forwardedFor"); // sent by the test, at 127.0.0.1
    QTest::addColumn<int>("status");
    // With no options only loopback is let in, and the test connects from 127.0.0.1.
    QTest::newRow("loopback, by default") << QStringList{} << QByteArray() << 200;
    QTest::newRow("another network only")
        << QStringList{"--metrics-from", "192.0.2.0/24"} << QByteArray() << 403;
    QTest::newRow("among several")
        << QStringList{"--metrics-from", "192.0.2.0/24, 127.0.0.1"} << QByteArray() << 200;
    QTest::newRow("IPv6 alone is one address")
        << QStringList{"--metrics-from", "::1,2001:db8::1"} << QByteArray() << 403;
    // Behind a proxy the client it names is asked about, not the proxy.
    QTest::newRow("a remote client through the proxy")
        << QStringList{"--trusted-proxy", "127.0.0.1"} << QByteArray("203.0.113.9") << 403;
    QTest::newRow("the proxy's machine itself")
        << QStringList{"--trusted-proxy", "127.0.0.1"} << QByteArray() << 200;
    QTest::newRow("a remote client allowed")
        << QStringList{"--trusted-proxy", "127.0.0.1", "--metrics-from", "203.0.113.0/24"}
        << QByteArray("203.0.113.9") << 200;
    QTest::newRow("no proxy trusted: its header counts for nothing")
        << QStringList{"--metrics-from", "203.0.113.0/24"} << QByteArray("203.0.113.9") << 403;
}

void TestServerMonitoring::metricsOnlyToAllowedClients()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, forwardedFor);
    QFETCH(int, status);
    ServerFixture server;
    QVERIFY(server.start(options));
    const RawReply reply = metricsFrom(server.port(), forwardedFor);
    QCOMPARE(reply.status, status);
    // Series names appear in the body only when the page is served.
    QCOMPARE(reply.body.contains("tarnvale_"), status == 200);
    QCOMPARE(server.stop(), 0);
}

void TestServerMonitoring::parserRefusesMalformedPages_data()
{
    QTest::addColumn<QByteArray>("page");
    const QByteArray &good = goodCounter;
    // Drops only the final line break.
    QTest::newRow("no end of line") << good.chopped(1);
    QTest::newRow("sample before its type") << QByteArray("b 1\n# TYPE b gauge\n");
    // A backslash-t is not one of the three escapes parseLabels takes.
    QTest::newRow("bad label escape") << QByteArray(good).replace("\"1\"", "\"\\t\"");
    QTest::newRow("series twice") << good + "a_total{x=\"1\"} 3\n";
    // a_total's samples come back after b has begun.
    QTest::newRow("family apart") << good + "# TYPE b gauge\nb 1\na_total{x=\"2\"} 1\n";
    QTest::newRow("counter below zero") << QByteArray(good).replace("} 2", "} -1");
    QTest::newRow("counter without _total") << QByteArray("# TYPE a counter\na 1\n");
    QTest::newRow("bad value") << QByteArray(good).replace("} 2", "} two");
    // The extra line break makes one empty line.
    QTest::newRow("blank line") << good + "\n";
    const QByteArray &histogram = goodHistogram;
    QTest::newRow("+Inf bucket unlike _count")
        << QByteArray(histogram).replace("h_count 3", "h_count 4");
    // The le="1" bucket at 5 sits above the +Inf bucket at 3.
    QTest::newRow("buckets counting down")
        << QByteArray(histogram).replace("le=\"1\"} 2", "le=\"1\"} 5");
    // The buckets 1 and 2 still rise, so the missing +Inf bucket is the only fault.
    QTest::newRow("histogram without +Inf") << QByteArray(histogram).replace("+Inf", "2");
}

// The parser is strict: each of these breaks one rule of the format, and is refused.
void TestServerMonitoring::parserRefusesMalformedPages()
{
    QFETCH(QByteArray, page);
    Page parsed;
    QString error;
    QVERIFY2(!parsePage(page, parsed, error), page.constData());
    QVERIFY(!error.isEmpty());
    // The rows are made from pages it takes.
    for (const QByteArray &good : {goodCounter, goodHistogram}) {
        Page taken;
        // error is reused from above and is printed if a base page is refused.
        QVERIFY2(parsePage(good, taken, error), qPrintable(error));
    }
}

// Builds a main that runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestServerMonitoring)
#include "tst_server_monitoring.moc"
