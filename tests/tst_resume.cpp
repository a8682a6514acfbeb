// Downloads that survive a dropped connection: the Content-Range and If-Range rules, the
// decisions between attempts, and the download window against a file service of the test's own
// that cuts its replies short.
#include "core/service.h"
#include "downloads/dlwindow.h"
#include "downloads/download.h"
#include "downloads/keptpart.h"
#include "downloads/resume.h"
#include "downloads/sha256.h"
#include "support/fakeplatform.h"
#include "support/testmain.h"
#include "ui/application.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarnvale;
using download::ContentRange;
using download::Resumption;
using Take = Resumption::Take;
using download::Outcome;

namespace {

// A file service that answers each request as its script says, by request number: as a file
// service with ranges does (206 with the rest of the file when Range asks for it and If-Range
// matches, else the whole file with 200, an ETag and a Last-Modified), the whole file whatever
// is asked, or raw bytes of its own; each answer may end after some of its body bytes, closed or
// reset, or stop sending while the connection stays open. Requests beyond the script are
// answered as a file service does.
class RangeServer : public QTcpServer {
public:
    struct Answer {
        enum Kind { Ranges, Whole, Raw } kind = Ranges;
        qint64 cutAfter = -1; // body bytes sent; -1: all of them
        bool reset = false;   // end with a reset instead of a close
        bool hang = false;    // after cutAfter bytes, send nothing and keep the connection
        QByteArray raw;       // Raw: the whole reply
    };

    explicit RangeServer(QByteArray content) : file(std::move(content))
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, &RangeServer::accept);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    // The Range a request asked for, as sent; empty for none.
    static QByteArray field(const QByteArray &request, const QByteArray &name)
    {
        for (const QByteArray &line : request.split('\n')) {
            if (line.startsWith(name + ": "))
                return line.mid(name.size() + 2).trimmed();
        }
        return {};
    }

    QByteArray file;
    QByteArray etag = "\"v1\"";
    QList<Answer> script;
    QList<QByteArray> requests;
    std::function<void()> afterAnswer; // runs once a request has been answered

private:
    void accept()
    {
        while (QTcpSocket *socket = nextPendingConnection()) {
            socket->setParent(this);
            auto seen = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, seen] {
                *seen += socket->readAll();
                if (!seen->contains("\r\n\r\n"))
                    return;
                requests.append(std::exchange(*seen, {}));
                answer(socket, script.value(requests.size() - 1), requests.last());
                if (afterAnswer)
                    afterAnswer();
            });
        }
    }

    void answer(QTcpSocket *socket, const Answer &how, const QByteArray &request)
    {
        QByteArray head;
        QByteArray body;
        const QByteArray range = field(request, "Range");
        if (how.kind == Answer::Raw) {
            socket->write(how.raw);
            socket->disconnectFromHost();
            return;
        }
        if (how.kind == Answer::Ranges && range.startsWith("bytes=") && range.endsWith('-') &&
            field(request, "If-Range") == etag) {
            const qint64 from = range.mid(6).chopped(1).toLongLong();
            body = file.mid(from);
            head = "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " +
                   QByteArray::number(from) + '-' + QByteArray::number(file.size() - 1) + '/' +
                   QByteArray::number(file.size()) + "\r\n";
        } else {
            body = file;
            head = "HTTP/1.0 200 OK\r\n";
        }
        head += "ETag: " + etag + "\r\nLast-Modified: Sat, 12 Dec 2026 14:03:00 GMT\r\n";
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        socket->write(head + (how.cutAfter < 0 ? body : body.left(how.cutAfter)));
        if (how.hang)
            return;
        if (how.reset) {
            socket->flush();
            const linger abortive{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                         sizeof abortive);
            socket->abort();
        } else {
            socket->disconnectFromHost();
        }
    }
};

using Answer = RangeServer::Answer;

Answer cut(qint64 after, bool reset = false)
{
    Answer a;
    a.cutAfter = after;
    a.reset = reset;
    return a;
}

Answer raw(const QByteArray &bytes)
{
    Answer a;
    a.kind = Answer::Raw;
    a.raw = bytes;
    return a;
}

platform::HttpReply headOf(int status, qint64 contentLength, platform::HeaderFields headers = {})
{
    platform::HttpReply head;
    head.status = status;
    head.contentLength = contentLength;
    head.headers = std::move(headers);
    return head;
}

QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char('a' + (i * 7 + i / 26) % 26);
    return out;
}

std::optional<protocol::FileCheck> checkOf(const QByteArray &bytes)
{
    download::Sha256 hash;
    hash.add(bytes);
    return protocol::FileCheck{quint64(bytes.size()), hash.hexDigest().toStdString()};
}

// What a row does to the service before the download starts.
using Setup = std::function<void(RangeServer &)>;

// A 206 that continues the first 300 bytes of a 1000-byte file, as the service would, but
// under another ETag: another version of the file.
QByteArray rangeOfAnotherVersion()
{
    return "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 300-999/1000\r\nETag: "
           "\"v2\"\r\nContent-Length: 700\r\n\r\n" +
           QByteArray(700, 'x');
}

// The names of a mod's kept part and of its record, in the order a folder lists them.
QStringList partAndRecord(const Mod &mod)
{
    const QString stem = mod.file + u'.' + download::partTag(mod.downloadUrl());
    return {stem + QStringLiteral(".tarnvale-part"), stem + QStringLiteral(".tarnvale-resume")};
}

QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                  QDir::System);
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// What a row does to a kept part and its record before the next Download.
using Spoil = std::function<void(const QString &part, const QString &record)>;

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Spoil)

class TestResume : public QObject {
    Q_OBJECT

    std::unique_ptr<FakePlatform> platform;

    QString folder() const { return platform->folder.path() + QStringLiteral("/Mod Downloads"); }
    QStringList leftInFolder() const
    {
        return QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QByteArray saved() const
    {
        QFile file(folder() + QStringLiteral("/ModA.ZIP"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QPointer<dlwindow> startDownload(const RangeServer &server,
                                     const std::optional<protocol::FileCheck> &check,
                                     std::array<int, 3> waits = {10, 10, 10})
    {
        service::setBaseUrl(server.baseUrl());
        QPointer<dlwindow> window = instance::dlwindow();
        window->show();
        window->setRetryWaits(waits);
        Mod mod = Mod::fromTexts(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        mod.check = check;
        window->start(mod);
        return window;
    }
    static bool closes(const QPointer<dlwindow> &window, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return window.isNull() || window->isClosed(); }, ms);
    }

private slots:
    void init()
    {
        platform = std::make_unique<FakePlatform>();
        App()->dlto = QStringLiteral("Mod Downloads");
        App()->medl = true;
        App()->alertdl = false;
    }
    void cleanup()
    {
        closeAllWindows();
        platform.reset();
    }

    // --- the rules, without a connection ------------------------------------------------------

    void contentRange_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("first"); // -1: refused
        QTest::addColumn<qint64>("last");
        QTest::addColumn<qint64>("complete");
        QTest::newRow("the rest") << QByteArray("bytes 40-99/100") << 40LL << 99LL << 100LL;
        QTest::newRow("one byte") << QByteArray("bytes 99-99/100") << 99LL << 99LL << 100LL;
        QTest::newRow("unit in capitals") << QByteArray("BYTES 0-0/1") << 0LL << 0LL << 1LL;
        QTest::newRow("18 digits")
            << QByteArray("bytes 0-1/999999999999999999") << 0LL << 1LL << 999999999999999999LL;
        QTest::newRow("19 digits")
            << QByteArray("bytes 0-1/9999999999999999999") << -1LL << 0LL << 0LL;
        QTest::newRow("unknown length") << QByteArray("bytes 0-1/*") << -1LL << 0LL << 0LL;
        QTest::newRow("unsatisfied") << QByteArray("bytes */100") << -1LL << 0LL << 0LL;
        QTest::newRow("backwards") << QByteArray("bytes 5-4/10") << -1LL << 0LL << 0LL;
        QTest::newRow("past the end") << QByteArray("bytes 0-10/10") << -1LL << 0LL << 0LL;
        QTest::newRow("two spaces") << QByteArray("bytes  0-1/2") << -1LL << 0LL << 0LL;
        QTest::newRow("equals sign") << QByteArray("bytes=0-1/2") << -1LL << 0LL << 0LL;
        QTest::newRow("a list") << QByteArray("bytes 0-1/5, 3-4/5") << -1LL << 0LL << 0LL;
        QTest::newRow("sign") << QByteArray("bytes +1-2/3") << -1LL << 0LL << 0LL;
        QTest::newRow("other unit") << QByteArray("items 0-1/2") << -1LL << 0LL << 0LL;
        QTest::newRow("trailing byte") << QByteArray("bytes 0-1/2x") << -1LL << 0LL << 0LL;
        QTest::newRow("empty") << QByteArray() << -1LL << 0LL << 0LL;
    }
    void contentRange()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        QFETCH(qint64, complete);
        const std::optional<ContentRange> range = download::parseContentRange(value);
        QCOMPARE(range.has_value(), first >= 0);
        if (range)
            QCOMPARE(*range, (ContentRange{first, last, complete}));
    }

    void validator_data()
    {
        QTest::addColumn<platform::HeaderFields>("headers");
        QTest::addColumn<QByteArray>("validator");
        const QByteArray date = "Sat, 12 Dec 2026 14:03:00 GMT";
        QTest::newRow("strong tag")
            << platform::HeaderFields{{"ETag", "\"v1\""}, {"Last-Modified", date}}
            << QByteArray("\"v1\"");
        QTest::newRow("field name in any case")
            << platform::HeaderFields{{"etag", "\"v1\""}} << QByteArray("\"v1\"");
        QTest::newRow("weak tag: the date")
            << platform::HeaderFields{{"ETag", "W/\"v1\""}, {"Last-Modified", date}} << date;
        QTest::newRow("tag twice: the date")
            << platform::HeaderFields{{"ETag", "\"a\""}, {"ETag", "\"b\""}, {"Last-Modified", date}}
            << date;
        QTest::newRow("tag with a space")
            << platform::HeaderFields{{"ETag", "\"a b\""}} << QByteArray();
        QTest::newRow("tag with a CR")
            << platform::HeaderFields{{"ETag", "\"a\rX: 1\""}} << QByteArray();
        QTest::newRow("tag of 257 bytes")
            << platform::HeaderFields{{"ETag", '"' + QByteArray(255, 'x') + '"'}} << QByteArray();
        QTest::newRow("tag of 256 bytes")
            << platform::HeaderFields{{"ETag", '"' + QByteArray(254, 'x') + '"'}}
            << '"' + QByteArray(254, 'x') + '"';
        QTest::newRow("unquoted tag") << platform::HeaderFields{{"ETag", "v1"}} << QByteArray();
        QTest::newRow("date in another form")
            << platform::HeaderFields{{"Last-Modified", "Saturday, 12-Dec-26 14:03:00 GMT"}}
            << QByteArray();
        QTest::newRow("no such day")
            << platform::HeaderFields{{"Last-Modified", "Sat, 30 Feb 2026 14:03:00 GMT"}}
            << QByteArray();
        QTest::newRow("no such hour")
            << platform::HeaderFields{{"Last-Modified", "Sat, 12 Dec 2026 24:03:00 GMT"}}
            << QByteArray();
        QTest::newRow("neither") << platform::HeaderFields{} << QByteArray();
    }
    void validator()
    {
        QFETCH(platform::HeaderFields, headers);
        QFETCH(QByteArray, validator);
        QCOMPARE(download::ifRangeValidator(headers), validator);
    }

    // What a retry's reply is taken for, after a first reply of 200 with 100 bytes and an ETag
    // of which 40 arrived.
    void retryReply_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("contentLength");
        QTest::addColumn<platform::HeaderFields>("headers");
        QTest::addColumn<Take>("take");
        using H = platform::HeaderFields;
        QTest::newRow("206, the rest")
            << 206 << 60LL << H{{"Content-Range", "bytes 40-99/100"}, {"ETag", "\"v1\""}}
            << Take::Append;
        QTest::newRow("206, the rest of another version")
            << 206 << 60LL << H{{"Content-Range", "bytes 40-99/100"}, {"ETag", "\"v2\""}}
            << Take::StartOver;
        QTest::newRow("206, the rest without a validator")
            << 206 << 60LL << H{{"Content-Range", "bytes 40-99/100"}} << Take::StartOver;
        QTest::newRow("206, from elsewhere")
            << 206 << 50LL << H{{"Content-Range", "bytes 50-99/100"}} << Take::Refuse;
        QTest::newRow("206, not to the end")
            << 206 << 59LL << H{{"Content-Range", "bytes 40-98/100"}} << Take::Refuse;
        QTest::newRow("206, another length")
            << 206 << 160LL << H{{"Content-Range", "bytes 40-199/200"}} << Take::Refuse;
        QTest::newRow("206, body not the range")
            << 206 << 61LL << H{{"Content-Range", "bytes 40-99/100"}} << Take::Refuse;
        QTest::newRow("206, body of unknown length")
            << 206 << -1LL << H{{"Content-Range", "bytes 40-99/100"}} << Take::Refuse;
        QTest::newRow("206, two ranges")
            << 206 << 60LL
            << H{{"Content-Range", "bytes 40-99/100"}, {"Content-Range", "bytes 40-99/100"}}
            << Take::Refuse;
        QTest::newRow("206 without a range") << 206 << 60LL << H{} << Take::Refuse;
        QTest::newRow("200: the file again") << 200 << 120LL << H{} << Take::Restart;
        QTest::newRow("416") << 416 << 0LL << H{{"Content-Range", "bytes */100"}} << Take::Refuse;
        QTest::newRow("404") << 404 << 10LL << H{} << Take::Refuse;
        QTest::newRow("204") << 204 << 0LL << H{} << Take::Refuse;
    }
    void retryReply()
    {
        QFETCH(int, status);
        QFETCH(qint64, contentLength);
        QFETCH(platform::HeaderFields, headers);
        QFETCH(Take, take);
        Resumption resume;
        QCOMPARE(resume.head(headOf(200, 100, {{"ETag", "\"v1\""}}), 0), Take::Restart);
        QVERIFY(resume.shouldRetry(40));
        QCOMPARE(resume.nextWaitMs(), 1000);
        QCOMPARE(resume.retryFields(40, false),
                 (platform::HeaderFields{{"Range", "bytes=40-"}, {"If-Range", "\"v1\""}}));
        QCOMPARE(resume.head(headOf(status, contentLength, headers), 40), take);
        if (take == Take::Append)
            QCOMPARE(resume.offset(), 40);
        if (take == Take::Restart)
            QCOMPARE(resume.total(), contentLength);
    }

    // When a transfer is tried again, and what the retry asks for.
    void retryPlan()
    {
        const QByteArray date = "Sat, 12 Dec 2026 14:03:00 GMT";
        Resumption resume;
        QCOMPARE(resume.head(headOf(200, 100, {{"Last-Modified", date}}), 0), Take::Restart);
        QVERIFY(!resume.shouldRetry(100)); // all of it came
        QVERIFY(!resume.shouldRetry(101));
        QList<int> waits;
        while (resume.shouldRetry(10))
            waits.append(resume.nextWaitMs());
        QCOMPARE(waits, (QList<int>{1000, 4000, 15000}));
        QCOMPARE(resume.retryFields(10, false),
                 (platform::HeaderFields{{"Range", "bytes=10-"}, {"If-Range", date}}));
        QCOMPARE(resume.retryFields(0, true), platform::HeaderFields{}); // nothing kept yet

        // Without a validator, a range only for a file checked against the catalogue's hash.
        Resumption bare;
        bare.head(headOf(200, 100), 0);
        QCOMPARE(bare.retryFields(10, false), platform::HeaderFields{});
        QCOMPARE(bare.retryFields(10, true), (platform::HeaderFields{{"Range", "bytes=10-"}}));

        // Only a 200 with a Content-Length is resumed.
        for (const platform::HttpReply &first :
             {headOf(200, -1), headOf(404, 100), headOf(206, 100), headOf(500, -1)}) {
            Resumption other;
            other.head(first, 0);
            QVERIFY2(!other.shouldRetry(10), QByteArray::number(first.status).constData());
        }
    }

    // --- the download object, without a window -------------------------------------------------

    // One download from the request to the kept file, against the service of each row. `check`:
    // 0 none, 1 the file's own size and SHA-256, 2 a wrong SHA-256, 3 a size one byte short, 4 a
    // size one byte long. `saved`: what the folder holds at the end (empty: nothing at all).
    void downloadObject_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<int>("check");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QByteArray>("saved");
        QTest::addColumn<qint64>("kept");
        const auto script = [](QList<Answer> answers) {
            return Setup([answers](RangeServer &s) { s.script = answers; });
        };
        const QByteArray file = pattern(1000);
        QTest::newRow("whole") << qsizetype(1000) << script({}) << 1 << int(Outcome::Kept) << 1
                               << file << qint64(0);
        QTest::newRow("a drop resumed") << qsizetype(1000) << script({cut(400)}) << 0
                                        << int(Outcome::Kept) << 2 << file << qint64(0);
        QTest::newRow("a reset resumed, checked")
            << qsizetype(1000) << script({cut(400, true)}) << 1 << int(Outcome::Kept) << 2 << file
            << qint64(0);
        // Every retry brings more: the count starts afresh each time, however many there are.
        QTest::newRow("retries that progress")
            << qsizetype(1000) << script({cut(100), cut(100), cut(100), cut(100), cut(100)}) << 0
            << int(Outcome::Kept) << 6 << file << qint64(0);
        QTest::newRow("retries that do not")
            << qsizetype(1000) << script({cut(100), cut(0), cut(0), cut(0)}) << 0
            << int(Outcome::CutShort) << 4 << QByteArray() << qint64(100);
        // The file changed between the drop and the retry: If-Range misses, the service sends
        // the new file whole, and only it is kept.
        const QByteArray changed = pattern(1200).right(1000);
        QTest::newRow("changed file: If-Range missed")
            << qsizetype(1000) << Setup([changed](RangeServer &s) {
                   s.script = {cut(400)};
                   s.afterAnswer = [&s, changed] {
                       s.file = changed;
                       s.etag = "\"v2\"";
                       s.afterAnswer = nullptr;
                   };
               })
            << 0 << int(Outcome::Kept) << 2 << changed << qint64(0);
        // A service that answers the range under another ETag, for an entry without a SHA-256:
        // the part goes, and the whole file is asked for again; nothing of the two is spliced.
        QTest::newRow("206 of another version, unchecked")
            << qsizetype(1000) << script({cut(300), raw(rangeOfAnotherVersion())}) << 0
            << int(Outcome::Kept) << 3 << file << qint64(0);
        QTest::newRow("wrong SHA-256") << qsizetype(1000) << script({}) << 2
                                       << int(Outcome::Differs) << 1 << QByteArray() << qint64(0);
        QTest::newRow("one byte more than listed")
            << qsizetype(1000) << script({}) << 3 << int(Outcome::TooLong) << 1 << QByteArray()
            << qint64(0);
        QTest::newRow("one byte less than listed")
            << qsizetype(1000) << script({}) << 4 << int(Outcome::Differs) << 1 << QByteArray()
            << qint64(0);
        // An endless body (no Content-Length, never closed) stops one byte past the listed
        // size.
        Answer endless = raw("HTTP/1.0 200 OK\r\n\r\n" + QByteArray(256 * 1024, 'z'));
        endless.hang = true;
        QTest::newRow("endless body, size listed")
            << qsizetype(1000) << script({endless}) << 1 << int(Outcome::TooLong) << 1
            << QByteArray() << qint64(0);
        // Bytes after the announced length are not read, let alone kept.
        QTest::newRow("more than Content-Length")
            << qsizetype(1000)
            << script({raw("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + file)}) << 0
            << int(Outcome::Kept) << 1 << file.left(100) << qint64(0);
        QTest::newRow("404") << qsizetype(1000)
                             << script({raw("HTTP/1.0 404 Not Found\r\n\r\n<html>no</html>")}) << 1
                             << int(Outcome::Missing) << 1 << QByteArray() << qint64(0);
        QTest::newRow("refused connection")
            << qsizetype(1000) << Setup([](RangeServer &s) { s.close(); }) << 0
            << int(Outcome::NetworkFailure) << 0 << QByteArray() << qint64(0);
        // A line that drops every 256 KiB still brings a file of several MiB whole.
        QList<Answer> cuts;
        for (int i = 0; i < 12; ++i)
            cuts.append(cut(256 * 1024));
        QTest::newRow("3 MiB cut every 256 KiB")
            << qsizetype(3 << 20) << script(cuts) << 1 << int(Outcome::Kept) << 12 << QByteArray()
            << qint64(0);
    }
    void downloadObject()
    {
        QFETCH(qsizetype, size);
        QFETCH(Setup, setup);
        QFETCH(int, check);
        QFETCH(int, kind);
        QFETCH(int, requests);
        QFETCH(QByteArray, saved);
        QFETCH(qint64, kept);
        RangeServer server(pattern(size));
        const QByteArray content = server.file;
        std::optional<protocol::FileCheck> listed = checkOf(content);
        if (check == 2)
            listed->sha256[0] = listed->sha256[0] == '0' ? '1' : '0';
        if (check == 3 || check == 4)
            listed->size += check == 3 ? -1 : 1;
        const QString base = server.baseUrl();
        setup(server);
        service::setBaseUrl(base);

        QTemporaryDir folder;
        download::Download download;
        download.setRetryWaits({10, 10, 10});
        QSignalSpy ends(&download, &download::Download::finished);
        Mod mod = Mod::fromTexts(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        if (check != 0)
            mod.check = listed;
        download.start(mod, folder.path());
        QVERIFY(ends.wait(20000));
        QTest::qWait(20); // nothing more comes
        QCOMPARE(ends.size(), 1);
        const Outcome outcome = ends[0][0].value<Outcome>();
        QCOMPARE(int(outcome.kind), kind);
        QVERIFY(!download.isRunning());
        QCOMPARE(server.requests.size(), requests);
        QCOMPARE(outcome.kept, kept);
        const QStringList left =
            QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        if (kind != int(Outcome::Kept)) {
            // Given up: only this mod's part and its record stay; otherwise nothing.
            QCOMPARE(left, kept > 0 ? partAndRecord(download.mod()) : QStringList());
            return;
        }
        QCOMPARE(left, QStringList{QStringLiteral("ModA.ZIP")});
        QCOMPARE(outcome.path, folder.path() + QStringLiteral("/ModA.ZIP"));
        QVERIFY(contentOf(outcome.path) == (saved.isEmpty() ? content : saved));
    }

    // A download runs into the folder, against `server`, until it ends; its outcome.
    static std::optional<Outcome> runDownload(download::Download &download, const Mod &mod,
                                              const QString &folder)
    {
        QSignalSpy ends(&download, &download::Download::finished);
        download.setRetryWaits({10, 10, 10});
        download.start(mod, folder);
        if (ends.isEmpty() && !ends.wait(20000))
            return std::nullopt;
        return ends[0][0].value<Outcome>();
    }

    static Mod modOf(const std::optional<protocol::FileCheck> &check)
    {
        Mod mod = Mod::fromTexts(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP"));
        mod.check = check;
        return mod;
    }

    // The service drops after 300 bytes and then brings nothing: the download gives up and
    // keeps the 300 bytes with their record.
    static bool gaveUp(RangeServer &server, const Mod &mod, const QString &folder)
    {
        server.script = {cut(300), cut(0), cut(0), cut(0)};
        download::Download download;
        const std::optional<Outcome> outcome = runDownload(download, mod, folder);
        return outcome && outcome->kind == Outcome::CutShort && outcome->kept == 300 &&
               namesIn(folder) == partAndRecord(mod) && server.requests.size() == 4;
    }

    // The next Download of a mod that gave up asks for the rest by one range, with If-Range,
    // and keeps the whole file; the kept bytes are hashed again, so that a checked file passes.
    // A resumed download cancelled leaves nothing, the part from before included.
    void keptPartResumed_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("cancel");
        QTest::newRow("unchecked") << false << false;
        QTest::newRow("checked") << true << false;
        QTest::newRow("resumed, then cancelled") << true << true;
    }
    void keptPartResumed()
    {
        QFETCH(bool, checked);
        QFETCH(bool, cancel);
        RangeServer server(pattern(1000));
        service::setBaseUrl(server.baseUrl());
        const Mod mod = modOf(checked ? checkOf(server.file) : std::nullopt);
        QTemporaryDir folder;
        QVERIFY(gaveUp(server, mod, folder.path()));

        download::Download download;
        if (cancel) {
            Answer held = cut(200);
            held.hang = true;
            server.script.append(held);
            QSignalSpy progress(&download, &download::Download::progress);
            download.start(mod, folder.path());
            QVERIFY(progress.wait(5000));
            QTRY_COMPARE(download.received(), 500); // the kept bytes count from the start
            QCOMPARE(progress.last()[1].toLongLong(), 1000);
            download.cancel();
            QCOMPARE(namesIn(folder.path()), QStringList());
        } else {
            const std::optional<Outcome> outcome = runDownload(download, mod, folder.path());
            QVERIFY(outcome);
            QCOMPARE(int(outcome->kind), int(Outcome::Kept));
            QCOMPARE(namesIn(folder.path()), QStringList{QStringLiteral("ModA.ZIP")});
            QVERIFY(contentOf(outcome->path) == server.file);
        }
        QCOMPARE(server.requests.size(), 5);
        QCOMPARE(RangeServer::field(server.requests[4], "Range"), QByteArray("bytes=300-"));
        QCOMPARE(RangeServer::field(server.requests[4], "If-Range"), QByteArray("\"v1\""));
    }

    // Given up while the service could not be reached at all: what arrived before is kept too.
    void keptAfterTheServiceWentAway()
    {
        RangeServer server(pattern(1000));
        service::setBaseUrl(server.baseUrl());
        const quint16 port = server.serverPort();
        server.script = {cut(400)};
        server.afterAnswer = [&] { server.close(); };
        QTemporaryDir folder;
        download::Download download;
        const Mod mod = modOf(std::nullopt);
        const std::optional<Outcome> outcome = runDownload(download, mod, folder.path());
        QVERIFY(outcome);
        QCOMPARE(int(outcome->kind), int(Outcome::NetworkFailure));
        QCOMPARE(outcome->kept, 400);
        QCOMPARE(namesIn(folder.path()), partAndRecord(mod));

        server.afterAnswer = nullptr;
        QVERIFY(server.listen(QHostAddress::LocalHost, port));
        const std::optional<Outcome> again = runDownload(download, mod, folder.path());
        QVERIFY(again);
        QCOMPARE(int(again->kind), int(Outcome::Kept));
        QCOMPARE(RangeServer::field(server.requests.last(), "Range"), QByteArray("bytes=400-"));
        QVERIFY(contentOf(again->path) == server.file);
    }

    // The file changed since the part was kept: at the service (If-Range misses, and the service
    // sends the new file whole), or in the catalogue's listing (nothing of the part is asked
    // for). Either way only the new file is kept.
    void changedFileStartsOver_data()
    {
        QTest::addColumn<bool>("listingChanged");
        QTest::newRow("at the service: If-Range missed") << false;
        QTest::newRow("listed size and SHA-256 changed") << true;
    }
    void changedFileStartsOver()
    {
        QFETCH(bool, listingChanged);
        RangeServer server(pattern(1000));
        service::setBaseUrl(server.baseUrl());
        QTemporaryDir folder;
        QVERIFY(gaveUp(server, modOf(listingChanged ? checkOf(server.file) : std::nullopt),
                       folder.path()));
        server.file = pattern(1500).right(1200);
        server.etag = "\"v2\"";
        download::Download download;
        const std::optional<Outcome> outcome = runDownload(
            download, modOf(listingChanged ? checkOf(server.file) : std::nullopt), folder.path());
        QVERIFY(outcome);
        QCOMPARE(int(outcome->kind), int(Outcome::Kept));
        QCOMPARE(server.requests.size(), 5);
        QCOMPARE(RangeServer::field(server.requests[4], "Range").isEmpty(), listingChanged);
        QCOMPARE(namesIn(folder.path()), QStringList{QStringLiteral("ModA.ZIP")});
        QVERIFY(contentOf(outcome->path) == server.file);
    }

    // A part whose record is damaged or forged, or that does not fit its record, is started
    // over: the next Download asks for the whole file, and the file kept is the service's.
    void spoiledPartNotTrusted_data()
    {
        QTest::addColumn<Spoil>("spoil");
        // The record rewritten with one value changed and a sum that fits.
        const auto forged = [](std::function<void(download::KeptPart &)> change) {
            return Spoil([change](const QString &, const QString &record) {
                std::optional<download::KeptPart> part = download::parseKeptPart(contentOf(record));
                QVERIFY(part);
                change(*part);
                const QByteArray text = download::formatKeptPart(*part);
                QVERIFY(!text.isEmpty());
                QVERIFY(writeFile(record, text));
            });
        };
        QTest::newRow("record cut short") << Spoil([](const QString &, const QString &record) {
            QVERIFY(writeFile(record, contentOf(record).chopped(30)));
        });
        QTest::newRow("a bit of the record flipped")
            << Spoil([](const QString &, const QString &record) {
                   QByteArray text = contentOf(record);
                   text[text.indexOf("length ") + 7] ^= 0x01; // 300 reads 200
                   QVERIFY(writeFile(record, text));
               });
        QTest::newRow("record missing") << Spoil(
            [](const QString &, const QString &record) { QVERIFY(QFile::remove(record)); });
        QTest::newRow("record too long") << Spoil([](const QString &, const QString &record) {
            QVERIFY(writeFile(record, contentOf(record) + QByteArray(5000, '\n')));
        });
        QTest::newRow("record a link to a good one")
            << Spoil([](const QString &, const QString &record) {
                   const QString elsewhere = record + QStringLiteral(".elsewhere");
                   QVERIFY(QFile::rename(record, elsewhere));
                   QVERIFY(QFile::link(elsewhere, record));
               });
        QTest::newRow("forged: a shorter length")
            << forged([](download::KeptPart &part) { part.length = 200; });
        QTest::newRow("forged: another mod's address")
            << forged([](download::KeptPart &part) { part.url.replace("alice", "bobby"); });
        QTest::newRow("forged: another listing") << forged([](download::KeptPart &part) {
            part.check = protocol::FileCheck{quint64(part.total), std::string(64, 'a')};
        });
        QTest::newRow("part longer than its record")
            << Spoil([](const QString &part, const QString &) {
                   QFile file(part);
                   QVERIFY(file.open(QIODevice::Append));
                   QCOMPARE(file.write("x"), 1);
               });
    }
    void spoiledPartNotTrusted()
    {
        QFETCH(Spoil, spoil);
        RangeServer server(pattern(1000));
        service::setBaseUrl(server.baseUrl());
        QTemporaryDir folder;
        const Mod mod = modOf(std::nullopt);
        QVERIFY(gaveUp(server, mod, folder.path()));
        const QStringList names = partAndRecord(mod);
        spoil(folder.filePath(names[0]), folder.filePath(names[1]));
        QFile::remove(folder.filePath(names[1]) + QStringLiteral(".elsewhere"));
        download::Download download;
        const std::optional<Outcome> outcome = runDownload(download, mod, folder.path());
        QVERIFY(outcome);
        QCOMPARE(int(outcome->kind), int(Outcome::Kept));
        QCOMPARE(server.requests.size(), 5);
        QCOMPARE(RangeServer::field(server.requests[4], "Range"), QByteArray());
        QCOMPARE(namesIn(folder.path()), QStringList{QStringLiteral("ModA.ZIP")});
        QVERIFY(contentOf(outcome->path) == server.file);
    }

    // Parts untouched for a week, leftovers without a record and records without a part go;
    // fresh kept parts, a part another download holds, and every other file stay.
    void sweepRemovesOldParts()
    {
        QTemporaryDir folder;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto make = [&](const QString &name, const QDateTime &touched) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("partial");
            QVERIFY(file.flush()); // before the time is set: the write would touch it again
            QVERIFY(file.setFileTime(touched, QFileDevice::FileModificationTime));
        };
        const QDateTime old = now.addDays(-download::keptDays).addSecs(-60);
        const QDateTime fresh = now.addDays(-download::keptDays).addSecs(3600);
        make(QStringLiteral("Old.zip.0123abcd.tarnvale-part"), old);
        make(QStringLiteral("Old.zip.0123abcd.tarnvale-resume"), now);
        make(QStringLiteral("Fresh.zip.89abcdef.tarnvale-part"), fresh);
        make(QStringLiteral("Fresh.zip.89abcdef.tarnvale-resume"), old);
        make(QStringLiteral("Crashed.zip.00000000.tarnvale-part"), now);
        make(QStringLiteral("Orphan.zip.11111111.tarnvale-resume"), now);
        const QStringList others{QStringLiteral("Old.zip"), QStringLiteral("notes.tarnvale-resume"),
                                 QStringLiteral("x.0123ABCD.tarnvale-part"),
                                 QStringLiteral("y.0123abcd.tarnvale-resume.txt")};
        for (const QString &name : others)
            make(name, old);
        const QString live = QStringLiteral("Live.zip.22222222.tarnvale-part");
        make(live, old);
        const int fd = ::open(QFile::encodeName(folder.filePath(live)).constData(), O_RDWR);
        QVERIFY(fd >= 0 && ::flock(fd, LOCK_EX) == 0);
        download::sweepParts(folder.path(), now);
        ::close(fd);
        QStringList expected = QStringList(others)
                               << QStringLiteral("Fresh.zip.89abcdef.tarnvale-part")
                               << QStringLiteral("Fresh.zip.89abcdef.tarnvale-resume") << live;
        expected.sort(Qt::CaseInsensitive); // as the folder lists them
        QCOMPARE(namesIn(folder.path()), expected);
    }

    // Two downloads of one mod into one folder (two copies of the program): exactly one uses
    // the part; the other ends at once, saying so, and touches nothing. Also when both would
    // take up a kept part.
    void secondUserOfAPartRefused_data()
    {
        QTest::addColumn<bool>("keptBefore");
        QTest::newRow("while the first downloads") << false;
        QTest::newRow("both take up a kept part") << true;
    }
    void secondUserOfAPartRefused()
    {
        QFETCH(bool, keptBefore);
        RangeServer server(pattern(1000));
        service::setBaseUrl(server.baseUrl());
        QTemporaryDir folder;
        const Mod mod = modOf(checkOf(server.file));
        if (keptBefore)
            QVERIFY(gaveUp(server, mod, folder.path()));
        const qsizetype before = server.requests.size();
        Answer held = cut(100);
        held.hang = true;
        server.script.append(held);
        download::Download first;
        QSignalSpy firstEnds(&first, &download::Download::finished);
        QSignalSpy progress(&first, &download::Download::progress);
        first.start(mod, folder.path());
        QVERIFY(progress.wait(5000));

        download::Download second;
        const std::optional<Outcome> refused = runDownload(second, mod, folder.path());
        QVERIFY(refused);
        QCOMPARE(int(refused->kind), int(Outcome::Busy));
        QVERIFY(first.isRunning());
        QCOMPARE(server.requests.size(), before + 1);
        QCOMPARE(namesIn(folder.path()), partAndRecord(mod).mid(0, 1));
        first.cancel();
        QCOMPARE(namesIn(folder.path()), QStringList());
        QCOMPARE(firstEnds.size(), 0);
    }

    // A file that appears at the name while the download arrives is never replaced unasked:
    // the download waits, whole and checked, and does what the answer says.
    void fileAppearingMeanwhile_data()
    {
        QTest::addColumn<int>("choice");
        QTest::addColumn<QStringList>("left");
        using Taken = download::Download::Taken;
        QTest::newRow("replace") << int(Taken::Replace) << QStringList{"ModA.ZIP"};
        QTest::newRow("keep both")
            << int(Taken::KeepBoth) << QStringList{"ModA (2).ZIP", "ModA.ZIP"};
        QTest::newRow("cancel") << int(Taken::Cancel) << QStringList{"ModA.ZIP"};
    }
    void fileAppearingMeanwhile()
    {
        QFETCH(int, choice);
        QFETCH(QStringList, left);
        RangeServer server(pattern(1000));
        service::setBaseUrl(server.baseUrl());
        QTemporaryDir folder;
        const QString target = folder.filePath(QStringLiteral("ModA.ZIP"));
        server.afterAnswer = [&] { QVERIFY(writeFile(target, "mine")); };
        download::Download download;
        QSignalSpy taken(&download, &download::Download::targetTaken);
        QSignalSpy ends(&download, &download::Download::finished);
        download.start(modOf(checkOf(server.file)), folder.path());
        QVERIFY(taken.wait(5000));
        QCOMPARE(taken[0][0].toString(), target);
        QCOMPARE(contentOf(target), QByteArray("mine"));
        QVERIFY(download.isRunning());
        QCOMPARE(ends.size(), 0);

        download.saveTaken(download::Download::Taken(choice));
        QCOMPARE(namesIn(folder.path()), left);
        const bool cancelled = choice == int(download::Download::Taken::Cancel);
        QCOMPARE(ends.size(), cancelled ? 0 : 1);
        if (!cancelled) {
            const Outcome outcome = ends[0][0].value<Outcome>();
            QCOMPARE(int(outcome.kind), int(Outcome::Kept));
            QCOMPARE(outcome.path, folder.filePath(left.first()));
            QVERIFY(contentOf(outcome.path) == server.file);
        }
        if (left.size() == 2 || cancelled)
            QCOMPARE(contentOf(target), QByteArray("mine"));
        QVERIFY(!download.isRunning());
    }

    // The same in the window: the question as at the start, and Keep Both saves the second copy.
    void fileAppearingMeanwhileAsked()
    {
        RangeServer server(pattern(1000));
        server.afterAnswer = [&] { QVERIFY(writeFile(folder() + "/ModA.ZIP", "mine")); };
        platform->chosen = {1};
        QPointer<dlwindow> window = startDownload(server, checkOf(server.file));
        QVERIFY(closes(window));
        QCOMPARE(platform->choices.size(), 1);
        QVERIFY2(platform->choices[0].startsWith(
                     QStringLiteral("Download: ModA.ZIP already exists in %1. Replace it with the "
                                    "download, or keep both (the download saved as ModA (2).ZIP)?")
                         .arg(QDir::toNativeSeparators(folder()))),
                 qPrintable(platform->choices[0]));
        QCOMPARE(leftInFolder(), (QStringList{"ModA (2).ZIP", "ModA.ZIP"}));
        QVERIFY(contentOf(folder() + "/ModA (2).ZIP") == server.file);
        QCOMPARE(contentOf(folder() + "/ModA.ZIP"), QByteArray("mine"));
    }

    // Keep Both reserves its name by creating it: a second one at once takes the next number.
    // A reserved name that never receives its file goes again.
    void keepBothReservesItsName()
    {
        QTemporaryDir folder;
        QVERIFY(writeFile(folder.filePath("ModA.ZIP"), "mine"));
        QCOMPARE(download::reserveFreeName(folder.path(), "ModA.ZIP"), "ModA (2).ZIP");
        QCOMPARE(download::reserveFreeName(folder.path(), "ModA.ZIP"), "ModA (3).ZIP");
        QCOMPARE(namesIn(folder.path()), (QStringList{"ModA (2).ZIP", "ModA (3).ZIP", "ModA.ZIP"}));

        RangeServer server(pattern(1000));
        server.script = {raw("HTTP/1.0 404 Not Found\r\n\r\n")};
        service::setBaseUrl(server.baseUrl());
        download::Download download;
        QSignalSpy ends(&download, &download::Download::finished);
        download.start(modOf(std::nullopt), folder.path(), "ModA (3).ZIP");
        QVERIFY(ends.wait(5000));
        QCOMPARE(int(ends[0][0].value<Outcome>().kind), int(Outcome::Missing));
        QCOMPARE(namesIn(folder.path()), (QStringList{"ModA (2).ZIP", "ModA.ZIP"}));
    }

    // Cancel ends the transfer at once: no signal, no file, nothing more asked.
    void downloadObjectCancelled()
    {
        RangeServer server(pattern(1000));
        Answer held = cut(500);
        held.hang = true;
        server.script = {held};
        service::setBaseUrl(server.baseUrl());
        QTemporaryDir folder;
        download::Download download;
        QSignalSpy ends(&download, &download::Download::finished);
        QSignalSpy progress(&download, &download::Download::progress);
        download.start(Mod::fromTexts(QStringLiteral("Alice"), QStringLiteral("ModA.ZIP")),
                       folder.path());
        QVERIFY(progress.wait(5000));
        QCOMPARE(progress.last()[1].toLongLong(), 1000);
        download.cancel();
        QTest::qWait(50);
        QCOMPARE(ends.size(), 0);
        QVERIFY(
            QDir(folder.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        QCOMPARE(server.requests.size(), 1);
    }

    // --- the download window against a service that drops its connections ---------------------

    void cutAndResumed_data()
    {
        QTest::addColumn<QList<qint64>>("cuts"); // body bytes each attempt sends before the end
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("checked");
        const qint64 size = 100000;
        QTest::newRow("after the head") << QList<qint64>{0} << false << true;
        QTest::newRow("after one byte") << QList<qint64>{1} << false << true;
        QTest::newRow("halfway") << QList<qint64>{size / 2} << false << false;
        QTest::newRow("before the last byte") << QList<qint64>{size - 1} << false << true;
        QTest::newRow("at 30% and 90%")
            << QList<qint64>{size * 3 / 10, size * 6 / 10} << false << true;
        QTest::newRow("three drops") << QList<qint64>{10, 10, 10} << false << true;
        QTest::newRow("reset halfway") << QList<qint64>{size / 2} << true << true;
    }
    void cutAndResumed()
    {
        QFETCH(QList<qint64>, cuts);
        QFETCH(bool, reset);
        QFETCH(bool, checked);
        RangeServer server(pattern(100000));
        for (const qint64 at : cuts)
            server.script.append(cut(at, reset));
        QPointer<dlwindow> window =
            startDownload(server, checked ? checkOf(server.file) : std::nullopt);
        QVERIFY(closes(window));
        QCOMPARE(platform->messages, QStringList());
        QCOMPARE(platform->questions, QStringList());
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral("ModA.ZIP")});
        QVERIFY(saved() == server.file);

        // The first request as the contract has it; each retry asks for the rest from what had
        // arrived, with the ETag.
        QCOMPARE(server.requests.size(), cuts.size() + 1);
        QVERIFY(!server.requests[0].contains("Range"));
        // Nothing kept yet: the whole file again.
        qint64 have = 0;
        for (qsizetype i = 1; i < server.requests.size(); ++i) {
            const QByteArray range = RangeServer::field(server.requests[i], "Range");
            qint64 from = 0;
            if (!range.isEmpty()) {
                QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
                from = range.mid(6).chopped(1).toLongLong();
                QVERIFY(from > 0);
                QCOMPARE(RangeServer::field(server.requests[i], "If-Range"), server.etag);
            }
            // A reset may lose bytes in flight; a close never does.
            if (reset)
                QVERIFY(from >= have && from <= have + cuts[i - 1]);
            else
                QCOMPARE(from, have + cuts[i - 1]);
            have = from;
        }
    }

    // A service that answers the retry with the whole file: the file starts over, and only
    // the new bytes are kept.
    void wholeFileToARetryStartsOver()
    {
        RangeServer server(pattern(50000));
        server.script = {cut(20000)};
        Answer whole;
        whole.kind = Answer::Whole;
        server.script.append(whole);
        QPointer<dlwindow> window = startDownload(server, checkOf(server.file));
        QVERIFY(closes(window));
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(RangeServer::field(server.requests[1], "Range"), QByteArray("bytes=20000-"));
        QCOMPARE(platform->messages, QStringList());
        QVERIFY(saved() == server.file);
    }

    // After three retries in a row that bring nothing, the transfer is given up: the message
    // says how much is kept, where, and that Download again resumes it; it never names the
    // part file.
    void retriesRunOut()
    {
        RangeServer server(pattern(1000));
        server.script = {cut(100), cut(0), cut(0), cut(0)};
        QPointer<dlwindow> window = startDownload(server, std::nullopt);
        QVERIFY(closes(window));
        QCOMPARE(server.requests.size(), 4);
        QCOMPARE(platform->questions.size(), 1);
        const QString &question = platform->questions[0];
        QVERIFY2(question.contains(QStringLiteral("100 bytes of 1000 bytes arrived and are kept "
                                                  "in \"%1\": pressing Download again for "
                                                  "ModA.ZIP resumes it")
                                       .arg(QDir::toNativeSeparators(folder()))),
                 qPrintable(question));
        QVERIFY(!question.contains(QStringLiteral("tarnvale-")));
        QCOMPARE(leftInFolder(), partAndRecord(modOf(std::nullopt)));
    }

    void refusedRetryReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("words");
        QTest::newRow("416") << QByteArray(
                                    "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes "
                                    "*/1000\r\n\r\n")
                             << "Error: 416\nThe catalogue service at %1 answered with status 416";
        QTest::newRow("404") << QByteArray("HTTP/1.0 404 Not Found\r\n\r\n<html>gone</html>")
                             << "Error: 404\nThe catalogue service at %1 answered with status 404";
        QTest::newRow("206 from the start")
            << QByteArray("HTTP/1.0 206 Partial\r\nContent-Range: bytes 0-999/1000\r\n"
                          "Content-Length: 1000\r\n\r\n")
            << "The catalogue service at %1 did not send the rest of ModA.ZIP that was asked for.";
        QTest::newRow("206 of another file")
            << QByteArray("HTTP/1.0 206 Partial\r\nContent-Range: bytes 300-1999/2000\r\n"
                          "Content-Length: 1700\r\n\r\n")
            << "The catalogue service at %1 did not send the rest of ModA.ZIP that was asked for.";
    }
    // Anything but a 200 or the rest of the file ends the download as a failure.
    void refusedRetryReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, words);
        RangeServer server(pattern(1000));
        server.script = {cut(300), raw(reply)};
        QPointer<dlwindow> window = startDownload(server, std::nullopt);
        QVERIFY(closes(window));
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(platform->messages.size(), 1);
        QVERIFY2(platform->messages[0].startsWith(words.arg(server.baseUrl())),
                 qPrintable(platform->messages[0]));
        QVERIFY(platform->messages[0].endsWith(
            QStringLiteral("The download of ModA.ZIP stopped; nothing was saved.")));
        QCOMPARE(leftInFolder(), QStringList());
    }

    // A reply that stops coming is an early end too, once the idle time-out passes.
    void idleReplyResumed()
    {
        RangeServer server(pattern(10000));
        Answer stalled = cut(4000);
        stalled.hang = true;
        server.script = {stalled};
        QPointer<dlwindow> window = startDownload(server, checkOf(server.file));
        window->socket->setStallTimeout(200);
        QVERIFY(closes(window));
        QCOMPARE(platform->messages, QStringList());
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(RangeServer::field(server.requests[1], "Range"), QByteArray("bytes=4000-"));
        QVERIFY(saved() == server.file);
    }

    // The connection cannot be made for a moment: that retry fails, the next one goes on.
    void serviceBackAfterAFailedRetry()
    {
        RangeServer server(pattern(10000));
        server.script = {cut(5000)};
        const quint16 port = server.serverPort();
        server.afterAnswer = [&] { server.close(); }; // then nothing listens
        QPointer<dlwindow> window = startDownload(server, checkOf(server.file), {10, 500, 500});
        QSignalSpy failed(window->socket, &platform::HttpRequest::error);
        QVERIFY(failed.wait(5000));
        QVERIFY(window->isReconnecting());
        server.afterAnswer = nullptr;
        QVERIFY(server.listen(QHostAddress::LocalHost, port));
        QVERIFY(closes(window));
        QCOMPARE(platform->messages, QStringList());
        QCOMPARE(server.requests.size(), 2);
        QVERIFY(saved() == server.file);
    }

    // While it waits, the window says it is reconnecting; once the rest comes, its usual
    // texts, with the figure of the whole file. Cancel stops it at once, also while it waits.
    void reconnectingShownThenCancelled_data()
    {
        QTest::addColumn<bool>("duringTheWait");
        QTest::newRow("cancel while receiving again") << false;
        QTest::newRow("cancel during the wait") << true;
    }
    void reconnectingShownThenCancelled()
    {
        QFETCH(bool, duringTheWait);
        RangeServer server(pattern(1000));
        Answer rest = cut(250); // then 750 of 1000 bytes are in
        rest.hang = true;
        server.script = {cut(500), rest};
        QPointer<dlwindow> window =
            startDownload(server, std::nullopt, {duringTheWait ? 60000 : 200, 60000, 60000});
        QTRY_VERIFY(window->isReconnecting());
        QCOMPARE(window->StaticText1->text(), QStringLiteral("Reconnecting..."));
        QCOMPARE(window->windowTitle(), QStringLiteral("Download :: 50% (reconnecting)"));
        if (!duringTheWait) {
            QTRY_COMPARE(window->windowTitle(), QStringLiteral("Download :: 75%"));
            QVERIFY(!window->isReconnecting());
            QCOMPARE(window->StaticText1->text(), QStringLiteral("Downloading..."));
        }
        window->dlstop->click();
        QVERIFY(closes(window, 1000));
        QCOMPARE(leftInFolder(), QStringList());
        QCOMPARE(platform->messages, QStringList());
        QCOMPARE(server.requests.size(), duringTheWait ? 1 : 2);
    }
};

TARNVALE_TEST_MAIN(TestResume)
#include "tst_resume.moc"
