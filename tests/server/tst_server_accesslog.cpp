// The access log: one line per request in the combined format with the duration, refused
// requests included, every field from outside escaped; to standard error, to a file reopened
// on SIGHUP, or off; a reader that stops reading never holds up the service.
#include "serverfixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct LogLine {
    bool parsed = false;
    QByteArray client;
    QDateTime time;
    QByteArray request; // unescaped, as are referer and userAgent
    QByteArray status;
    QByteArray bytes;
    QByteArray referer;
    QByteArray userAgent;
    double seconds = -1;
};

// Undoes the log's escapes: \" \\ \n \r \t and \xNN.
QByteArray unescape(const QByteArray &text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(text.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

LogLine parse(const QByteArray &line)
{
    // A quoted field: any character but a quote or backslash, or an escape.
    static const QString quoted = QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\"");
    static const QRegularExpression format(
        "^(\\S+) - - \\[(\\d\\d/[A-Z][a-z][a-z]/\\d{4}:\\d\\d:\\d\\d:\\d\\d) \\+0000\\] " + quoted +
        " (\\d{3}|-) (\\d+|-) " + quoted + " " + quoted + " (\\d+\\.\\d{6})$");
    LogLine l;
    const auto m = format.match(QString::fromUtf8(line));
    if (!m.hasMatch())
        return l;
    l.parsed = true;
    l.client = m.captured(1).toUtf8();
    l.time = QLocale::c().toDateTime(m.captured(2), "dd/MMM/yyyy:HH:mm:ss");
    l.time.setTimeSpec(Qt::UTC);
    l.request = unescape(m.captured(3).toUtf8());
    l.status = m.captured(4).toUtf8();
    l.bytes = m.captured(5).toUtf8();
    l.referer = unescape(m.captured(6).toUtf8());
    l.userAgent = unescape(m.captured(7).toUtf8());
    l.seconds = m.captured(8).toDouble();
    return l;
}

QList<QByteArray> lines(const QByteArray &log)
{
    QList<QByteArray> out = log.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

// Every byte a terminal or a log reader could take for a control: none may be in the log.
bool onlyPrintable(const QByteArray &log)
{
    for (const char c : log) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\n') || b == 0x7F)
            return false;
    }
    return true;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QByteArray maps = "Blood Gulch,Rat Race";

} // namespace

class TestServerAccessLog : public QObject {
    Q_OBJECT
private slots:
    void lineForEveryRequest_data();
    void lineForEveryRequest();
    void keptAliveAndSilentConnections();
    void cutOffBeforeItsLine();
    void fileReopenedOnHangup();
    void hangupWithAFifoInPlace();
    void turnedOff();
    void stuckReaderDoesNotHoldUpTheService();
    void wholeLinesWhenTheFileIsFull_data();
    void wholeLinesWhenTheFileIsFull();
};

void TestServerAccessLog::lineForEveryRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("requestLine"); // as logged, unescaped
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("bytes"); // "body": the body's size as received
    QTest::addColumn<QByteArray>("referer");
    QTest::addColumn<QByteArray>("userAgent");

    QTest::newRow("list GET")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.0\r\nReferer: http://example.org/a?b=c\r\n"
                      "User-Agent: Tarnvale/2.1211\r\n\r\n")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.0") << QByteArray("200") << QByteArray("body")
        << QByteArray("http://example.org/a?b=c") << QByteArray("Tarnvale/2.1211");
    QTest::newRow("404") << QByteArray("GET /tarnvale/none.txt HTTP/1.1\r\nHost: x\r\n"
                                       "Connection: close\r\n\r\n")
                         << QByteArray("GET /tarnvale/none.txt HTTP/1.1") << QByteArray("404")
                         << QByteArray("body") << QByteArray("-") << QByteArray("-");
    QTest::newRow("HEAD sends no body")
        << QByteArray("HEAD /tarnvale/maps.txt HTTP/1.0\r\n\r\n")
        << QByteArray("HEAD /tarnvale/maps.txt HTTP/1.0") << QByteArray("200") << QByteArray("0")
        << QByteArray("-") << QByteArray("-");
    QTest::newRow("report POST") << clientPost("action=badmod&mod=x")
                                 << QByteArray("POST /tarnvale/request.php HTTP/1.0")
                                 << QByteArray("200") << QByteArray("body") << QByteArray("-")
                                 << QByteArray("-");
    QTest::newRow("431 head too large")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.0\r\nX-Big: " + QByteArray(40000, 'a') +
                      "\r\n\r\n")
        << QByteArray("- /tarnvale/maps.txt -") << QByteArray("431") << QByteArray("-")
        << QByteArray("-") << QByteArray("-");
    QByteArray manyLines;
    for (int i = 0; i < 300; ++i)
        manyLines += "X-Line-" + QByteArray::number(i) + ": " + QByteArray(100, 'a') + "\r\n";
    QTest::newRow("431 too many header lines, one line")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.1\r\nHost: x\r\n" + manyLines + "\r\n")
        << QByteArray("- /tarnvale/maps.txt -") << QByteArray("431") << QByteArray("-")
        << QByteArray("-") << QByteArray("-");
    const QByteArray longTarget = "/tarnvale/" + QByteArray(9000, 'a');
    QTest::newRow("414 target shown cut")
        << QByteArray("GET " + longTarget + " HTTP/1.0\r\n\r\n")
        << QByteArray("GET " + longTarget.left(4096) + "... HTTP/1.0") << QByteArray("414")
        << QByteArray("body") << QByteArray("-") << QByteArray("-");
    QTest::newRow("505 version") << QByteArray("GET /tarnvale/maps.txt HTTP/9.9\r\n\r\n")
                                 << QByteArray("-") << QByteArray("-") << QByteArray("-")
                                 << QByteArray("-") << QByteArray("-");
    QTest::newRow("garbage line") << QByteArray("GARBAGE\r\n\r\n") << QByteArray("-")
                                  << QByteArray("-") << QByteArray("-") << QByteArray("-")
                                  << QByteArray("-");
    QTest::newRow("413 from the head")
        << QByteArray("POST /tarnvale/request.php HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n")
        << QByteArray("POST /tarnvale/request.php HTTP/1.0") << QByteArray("413")
        << QByteArray("body") << QByteArray("-") << QByteArray("-");
    QTest::newRow("conflicting lengths")
        << QByteArray("POST /tarnvale/request.php HTTP/1.0\r\nContent-Length: 3\r\n"
                      "Content-Length: 4\r\n\r\nabc")
        << QByteArray("POST /tarnvale/request.php HTTP/1.0") << QByteArray("400")
        << QByteArray("body") << QByteArray("-") << QByteArray("-");
    QTest::newRow("length the engine refuses")
        << QByteArray("POST /tarnvale/request.php HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n")
        << QByteArray("- /tarnvale/request.php -") << QByteArray("400") << QByteArray("-")
        << QByteArray("-") << QByteArray("-");
    const QByteArray hostile = "a\"b\\c\x1b[2J\x7f\xff\xc2\x9b\te\" \"x";
    QTest::newRow("hostile agent and referer")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.0\r\nUser-Agent: " + hostile +
                      "\r\nReferer: \"><\x1b]0;t\x07\r\n\r\n")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.0") << QByteArray("200") << QByteArray("body")
        << QByteArray("\"><\x1b]0;t\x07") << hostile;
    QTest::newRow("hostile target")
        << QByteArray("GET /tarnvale/\"q\x1b]0;x\x07\xc3%1B.txt HTTP/1.0\r\n\r\n")
        << QByteArray("GET /tarnvale/\"q\x1b]0;x\x07\xc3%1B.txt HTTP/1.0") << QByteArray("400")
        << QByteArray("body") << QByteArray("-") << QByteArray("-");
}

void TestServerAccessLog::lineForEveryRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, requestLine);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, referer);
    QFETCH(QByteArray, userAgent);

    ServerFixture server;
    server.writeFile("maps.txt", maps);
    QVERIFY(server.start()); // the log is on, to standard error, with no option
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const RawReply reply = exchange(server.port(), request);
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    QCOMPARE(server.stop(), 0); // every line is written before the service exits
    const QByteArray log = server.process().readAllStandardError();

    QVERIFY2(onlyPrintable(log), log.toHex().constData());
    const QList<QByteArray> all = lines(log);
    // A request line the engine cannot read is answered (or closed) by the engine alone,
    // which does not tell: like a probe, it gets no line.
    if (requestLine == "-") {
        QVERIFY2(all.isEmpty(), log.constData());
        return;
    }
    QCOMPARE(all.size(), 1);
    const LogLine l = parse(all.first());
    QVERIFY2(l.parsed, all.first().constData());
    QCOMPARE(l.client, QByteArray("127.0.0.1"));
    QVERIFY2(l.time >= before.addMSecs(-before.time().msec()) && l.time <= after,
             qPrintable(l.time.toString(Qt::ISODate)));
    QCOMPARE(l.request, requestLine);
    QCOMPARE(l.status, status);
    if (status != "-")
        QCOMPARE(reply.status, status.toInt());
    QCOMPARE(l.bytes, bytes == "body" ? QByteArray::number(reply.body.size()) : bytes);
    QCOMPARE(l.referer, referer);
    QCOMPARE(l.userAgent, userAgent);
    QVERIFY(l.seconds >= 0 && l.seconds < 5);
}

// Each request on a kept-alive connection gets its line; a connection that sends nothing
// gets none.
void TestServerAccessLog::keptAliveAndSilentConnections()
{
    ServerFixture server;
    server.writeFile("maps.txt", maps);
    QVERIFY(server.start());
    {
        QTcpSocket silent;
        silent.connectToHost("127.0.0.1", server.port());
        QVERIFY(silent.waitForConnected(2000));
        silent.disconnectFromHost();
    }
    const RawReply reply =
        exchange(server.port(), "GET /tarnvale/maps.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /tarnvale/none.txt HTTP/1.1\r\nHost: x\r\n"
                                "Connection: close\r\n\r\n");
    QVERIFY(reply.closedByServer);
    QCOMPARE(server.stop(), 0);
    const QByteArray log = server.process().readAllStandardError();
    const QList<QByteArray> all = lines(log);
    QVERIFY2(all.size() == 2, log.constData());
    QCOMPARE(parse(all[0]).request, QByteArray("GET /tarnvale/maps.txt HTTP/1.1"));
    QCOMPARE(parse(all[0]).status, QByteArray("200"));
    QCOMPARE(parse(all[1]).request, QByteArray("GET /tarnvale/none.txt HTTP/1.1"));
    QCOMPARE(parse(all[1]).status, QByteArray("404"));
}

// A connection whose request line does not come in time is cut off and gets a line of its
// own, timed from its acceptance.
void TestServerAccessLog::cutOffBeforeItsLine()
{
    ServerFixture server;
    QVERIFY(server.start({"--request-timeout", "2"}));
    // A byte at a time, never silent long enough to be closed as idle.
    QTcpSocket slow;
    slow.connectToHost("127.0.0.1", server.port());
    QVERIFY(slow.waitForConnected(2000));
    QElapsedTimer trickling;
    trickling.start();
    while (slow.state() == QAbstractSocket::ConnectedState && trickling.elapsed() < 6000) {
        slow.write("G");
        slow.waitForBytesWritten(200);
        slow.waitForDisconnected(200);
    }
    QCOMPARE(slow.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(server.stop(), 0);
    const QByteArray log = server.process().readAllStandardError();
    // The engine's own account of the close goes with it; the access lines are these.
    QList<LogLine> access;
    for (const QByteArray &line : lines(log)) {
        if (const LogLine l = parse(line); l.parsed)
            access.append(l);
    }
    QVERIFY2(access.size() == 1, log.constData());
    const LogLine &l = access.first();
    QVERIFY2(l.parsed, log.constData());
    QCOMPARE(l.request, QByteArray("-"));
    QCOMPARE(l.status, QByteArray("-"));
    QVERIFY2(l.seconds >= 1.9 && l.seconds < 6, log.constData());
}

// Appended to, never truncated; after a rotation moved it, SIGHUP makes the service write
// to a new file under the name.
void TestServerAccessLog::fileReopenedOnHangup()
{
    ServerFixture server;
    server.writeFile("maps.txt", maps);
    const QString path = server.catalogue() + "/access.log";
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("earlier line\n");
    }
    QVERIFY(server.start({"--access-log", path}));
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt")).status, 200);
    // The line is written by a thread of its own: wait for it before moving the file.
    QTRY_COMPARE_WITH_TIMEOUT(lines(contents(path)).size(), 2, 5000);
    QVERIFY(QFile::rename(path, path + ".1"));
    QCOMPARE(::kill(static_cast<pid_t>(server.process().processId()), SIGHUP), 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 5000);
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/none.txt")).status, 404);
    QCOMPARE(server.stop(), 0);

    const QList<QByteArray> old = lines(contents(path + ".1"));
    QCOMPARE(old.size(), 2);
    QCOMPARE(old[0], QByteArray("earlier line"));
    QCOMPARE(parse(old[1]).request, QByteArray("GET /tarnvale/maps.txt HTTP/1.0"));
    const QList<QByteArray> fresh = lines(contents(path));
    QCOMPARE(fresh.size(), 1);
    QCOMPARE(parse(fresh[0]).request, QByteArray("GET /tarnvale/none.txt HTTP/1.0"));
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    QVERIFY(server.process().readAllStandardError().isEmpty());
}

// The log file was replaced by a FIFO that nobody reads: SIGHUP makes the service try it
// without waiting for a reader, keep the file it had, and say so; it serves on and stops at
// once when told.
void TestServerAccessLog::hangupWithAFifoInPlace()
{
    ServerFixture server;
    server.writeFile("maps.txt", maps);
    const QString path = server.catalogue() + "/access.log";
    QVERIFY(server.start({"--access-log", path}));
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt")).status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(lines(contents(path)).size(), 1, 5000);
    QVERIFY(QFile::rename(path, path + ".1"));
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    QCOMPARE(::kill(static_cast<pid_t>(server.process().processId()), SIGHUP), 0);
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/none.txt")).status, 404);
    QTRY_COMPARE_WITH_TIMEOUT(lines(contents(path + ".1")).size(), 2, 5000);
    QElapsedTimer stopping;
    stopping.start();
    QCOMPARE(server.stop(), 0);
    QVERIFY2(stopping.elapsed() < 5000, QByteArray::number(stopping.elapsed()).constData());
    const QByteArray error = server.process().readAllStandardError();
    // The service's own line, with its time and level.
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
                                "tarnvale-server: error: cannot open the access log ")
                     .match(QString::fromUtf8(error))
                     .hasMatch() &&
                 error.contains("the log goes on in the file opened before"),
             error.constData());
}

void TestServerAccessLog::turnedOff()
{
    ServerFixture server;
    server.writeFile("maps.txt", maps);
    QVERIFY(server.start({"--no-access-log"}));
    QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt")).status, 200);
    QCOMPARE(exchange(server.port(), "GARBAGE\r\n\r\n").status, 0);
    QCOMPARE(server.stop(), 0);
    QCOMPARE(server.process().readAllStandardError(), QByteArray());
}

// Standard error goes to a pipe nobody reads (a stuck journal): the service answers on, drops
// lines past its bound instead of growing, and says how many it dropped once it can write.
void TestServerAccessLog::stuckReaderDoesNotHoldUpTheService()
{
    ServerFixture server;
    server.writeFile("maps.txt", maps);
    const QString fifo = server.catalogue() + "/stderr.fifo";
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opened for reading first, so that the service's open for writing does not wait.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    server.setStandardErrorFile(fifo);
    QVERIFY(server.start());

    // Lines of about 4 KiB each (the agent is shown up to 4 KiB): far more than the pipe and
    // the log's own bound hold together. Each answer must come while nobody reads the log.
    const QByteArray request =
        "GET /tarnvale/maps.txt HTTP/1.0\r\nUser-Agent: " + QByteArray(4000, 'u') + "\r\n\r\n";
    constexpr int requests = 1500;
    for (int i = 0; i < requests; ++i) {
        const RawReply reply = exchange(server.port(), request);
        QVERIFY2(reply.status == 200, qPrintable(QString::number(i)));
    }

    // Now read: the service writes what it kept and the count of what it dropped, then stops.
    QByteArray log;
    const int flags = ::fcntl(reader, F_GETFL);
    ::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
    server.process().terminate();
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        log.append(buffer, n);
    ::close(reader);
    QVERIFY(server.process().waitForFinished(10000));
    QCOMPARE(server.process().exitCode(), 0);
    const QList<QByteArray> all = lines(log);
    const auto dropped =
        QRegularExpression("^\\S+Z tarnvale-server: warning: (\\d+) access log lines dropped");
    int droppedCount = 0;
    int kept = 0;
    for (const QByteArray &line : all) {
        const auto m = dropped.match(QString::fromUtf8(line));
        if (m.hasMatch())
            droppedCount += m.captured(1).toInt();
        else if (parse(line).parsed)
            ++kept;
        else
            QFAIL(line.left(200).constData());
    }
    QVERIFY2(droppedCount > 0, qPrintable(QString::number(kept)));
    QCOMPARE(kept + droppedCount, requests);
}

void TestServerAccessLog::wholeLinesWhenTheFileIsFull_data()
{
    QTest::addColumn<int>("room"); // bytes the file may still grow by
    QTest::newRow("no room") << 0;
    QTest::newRow("part of a line") << 40;
    QTest::newRow("a few lines, then part of one") << 300;
}

// The file may grow only so far (a file size limit, as a full disk would): the log keeps
// whole lines only, counts the rest in the metrics and says so once in the error log.
void TestServerAccessLog::wholeLinesWhenTheFileIsFull()
{
    QFETCH(int, room);
    constexpr rlim_t limit = 1 << 20;
    ServerFixture server;
    server.writeFile("maps.txt", maps);
    const QString path = server.catalogue() + "/access.log";
    const QByteArray earlier = QByteArray(int(limit) - room - 1, 'e') + '\n';
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(earlier), qint64(earlier.size()));
    }
    // The service inherits the limit; this process takes its own back at once.
    rlimit old{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = limit;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool started = server.start({"--access-log", path});
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
    QVERIFY(started);

    constexpr int requests = 8;
    for (int i = 0; i < requests; ++i)
        QCOMPARE(exchange(server.port(), clientGet("/tarnvale/maps.txt")).status, 200);
    // Every line is written or counted within about a second (each look adds a line).
    const QRegularExpression lostSample(
        "^tarnvale_log_lines_lost_total\\{log=\"access\"\\} (\\d+)$",
        QRegularExpression::MultilineOption);
    const auto added = [&] { return lines(contents(path).mid(earlier.size())); };
    int lost = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        (lost = lostSample.match(exchange(server.port(), clientGet("/metrics")).body)
                    .captured(1)
                    .toInt()) +
                added().size() >=
            requests,
        5000);
    QVERIFY(lost >= 1);
    QCOMPARE(server.stop(), 0);

    const QByteArray log = contents(path);
    QVERIFY(log.startsWith(earlier));
    QVERIFY(log.size() <= qsizetype(limit));
    QVERIFY(log.endsWith('\n'));
    const QList<QByteArray> kept = lines(log.mid(earlier.size()));
    for (const QByteArray &line : kept)
        QVERIFY2(parse(line).parsed, line.constData());
    QVERIFY(kept.size() < requests);
    const QByteArray error = server.process().readAllStandardError();
    QCOMPARE(error.count("took no more lines"), 1);
}

QTEST_GUILESS_MAIN(TestServerAccessLog)
#include "tst_server_accesslog.moc"
