// The service's static side: lists and uploads by GET and HEAD, one byte range of a file with
// its validators, 404 for anything outside the catalogue, 405 for other methods, and a closed
// connection after every reply.
#include "serverfixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <sys/stat.h>
#include <utility>

// Every slot talks to one server started once for the whole class, so the files written in
// initTestCase, and swap.bin written later, stay on disk for every slot that runs after.
class TestServerFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void servesCatalogueFiles_data();
    void servesCatalogueFiles();
    void headHasLengthWithoutBody();
    void refusesPathsOutsideCatalogue_data();
    void refusesPathsOutsideCatalogue();
    void otherMethodsAre405_data();
    void otherMethodsAre405();
    void closesAfterEveryReply_data();
    void closesAfterEveryReply();
    void servesOneRange_data();
    void servesOneRange();
    void replacedFileGetsNewValidators();

private:
    // Started in initTestCase and stopped in cleanupTestCase; every slot reads its port, paths and
    // files.
    ServerFixture m_server;
};

// All files and links are made before start(), so the server sees a finished catalogue from its
// first request; a failed check here stops the whole class.
void TestServerFiles::initTestCase()
{
    // 55 bytes long, which the HTTP/1.1 range row checks as "bytes 4-4/55": byte 4 is the 'A' of
    // "Mod A". The list spells ModA.ZIP while the upload on disk is alice/moda.zip, which the
    // letter-case row relies on.
    m_server.writeFile("pcmods2.txt", "Mod A|Alice|Map One|ModA.ZIP;Mod B|Bob|Map Two|modb.zip");
    m_server.writeFile("trialmods2.txt", "");
    m_server.writeFile("utilities.txt", "Tool|PC|http://127.0.0.1/t.zip");
    m_server.writeFile("maps.txt", "Alpha,Beta, Gamma");
    m_server.writeFile("bannedips.txt", "203.0.113.7");
    // The explicit length of 16 keeps the bytes after the embedded NUL; built from the bare
    // literal, the array would stop at the NUL and the binary row would compare only four bytes.
    m_server.writeFile("uploads/alice/moda.zip", QByteArray("PK\x03\x04\x00\xff zip bytes", 16));
    m_server.writeFile("uploads/mod squad/snowy.zip", "snow");
    // Ten bytes whose values equal their offsets, so each range row's body reads straight off its
    // range: bytes 2-3 are "23".
    m_server.writeFile("uploads/r/ten.bin", "0123456789");
    // Zero bytes: the range rows expect 416 for bytes=0- and a plain 200 for bytes=-5.
    m_server.writeFile("uploads/r/empty.bin", "");
    // A dot file among the lists; a 404 is expected for it although it lies inside the served
    // folder.
    m_server.writeFile(".pcmods2.txt.tmp123", "half written");
    // Things that must stay unreachable: a file beside the served folder, and a symlink to it.
    QFile secret(m_server.catalogue() + "/secret.txt");
    // Written through catalogue() rather than path(), so it lies outside the served folder; its
    // content is the word the 404 check searches every body for.
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    // An absolute link from inside the served folder to that outside file.
    QVERIFY(QFile::link(m_server.catalogue() + "/secret.txt", m_server.path("outside.txt")));
    // A relative link in uploads/ whose target climbs two folders; its row expects the same 404 as
    // the absolute link.
    QVERIFY(QFile::link("../../secret.txt", m_server.path("uploads/up.txt")));
    // A link that stays inside the served folder; servesCatalogueFiles expects maps.txt's content
    // through it, so links are not refused merely for being links.
    QVERIFY(QFile::link("maps.txt", m_server.path("inside.txt")));
    // Started last, once every file and link exists.
    QVERIFY(m_server.start());
}

void TestServerFiles::cleanupTestCase()
{
    // A non-zero result from stop() fails the class at its end, after all slots ran.
    QCOMPARE(m_server.stop(), 0);
}

void TestServerFiles::servesCatalogueFiles_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("file");
    QTest::newRow("mod list") << QByteArray("/tarnvale/pcmods2.txt") << "pcmods2.txt";
    // Zero bytes: still a 200 with Content-Length 0.
    QTest::newRow("empty list") << QByteArray("/tarnvale/trialmods2.txt") << "trialmods2.txt";
    QTest::newRow("utilities") << QByteArray("/tarnvale/utilities.txt") << "utilities.txt";
    QTest::newRow("maps") << QByteArray("/tarnvale/maps.txt") << "maps.txt";
    QTest::newRow("banned") << QByteArray("/tarnvale/bannedips.txt") << "bannedips.txt";
    QTest::newRow("upload, binary")
        << QByteArray("/tarnvale/uploads/alice/moda.zip") << "uploads/alice/moda.zip";
    // %20 must be decoded to the space in the folder name before the file is looked up.
    QTest::newRow("author with a space")
        << QByteArray("/tarnvale/uploads/mod%20squad/snowy.zip") << "uploads/mod squad/snowy.zip";
    // The query string is dropped; the body compared is maps.txt's.
    QTest::newRow("query ignored") << QByteArray("/tarnvale/maps.txt?x=1") << "maps.txt";
    // The link's target is what is expected, read from maps.txt.
    QTest::newRow("symlink inside") << QByteArray("/tarnvale/inside.txt") << "maps.txt";
}

void TestServerFiles::servesCatalogueFiles()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, file);
    const RawReply reply = exchange(m_server.port(), clientGet(target));
    QCOMPARE(reply.status, 200);
    // Compared with the bytes on disk, so the binary row shows that no byte is altered or cut at
    // the NUL.
    QCOMPARE(reply.body, m_server.readFile(file));
    // Content-Length must match the body actually received, which for the empty list is 0.
    QCOMPARE(reply.header("Content-Length"), QByteArray::number(reply.body.size()));
}

void TestServerFiles::headHasLengthWithoutBody()
{
    const RawReply reply = exchange(m_server.port(), "HEAD /tarnvale/pcmods2.txt HTTP/1.0\r\n\r\n");
    QCOMPARE(reply.status, 200);
    // The length is the whole file's even though no body follows.
    QCOMPARE(reply.header("Content-Length"),
             QByteArray::number(m_server.readFile("pcmods2.txt").size()));
    // No body bytes may follow the head, whatever the header says.
    QVERIFY(reply.body.isEmpty());
    // Even a HEAD reply ends with the server closing the connection.
    QVERIFY(reply.closedByServer);
}

void TestServerFiles::refusesPathsOutsideCatalogue_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("missing file") << QByteArray("/tarnvale/uploads/nobody/none.zip");
    // The list spells the maker Alice and the file ModA.ZIP while the upload lies at
    // alice/moda.zip; the lookup is expected to match letter case exactly.
    QTest::newRow("wrong letter case") << QByteArray("/tarnvale/uploads/Alice/ModA.ZIP");
    // A parent-folder step must not reach beyond the served folder.
    QTest::newRow("dot dot") << QByteArray("/tarnvale/../secret.txt");
    // %2e%2e must not turn into a parent-folder step once decoded.
    QTest::newRow("encoded dot dot") << QByteArray("/tarnvale/%2e%2e/secret.txt");
    // Encoded slashes and dots together must not climb out either, however they are decoded.
    QTest::newRow("encoded slash") << QByteArray("/tarnvale/uploads%2F..%2F..%2Fsecret.txt");
    // A name that starts like the served folder but is not inside it.
    QTest::newRow("database") << QByteArray("/tarnvale.sqlite");
    QTest::newRow("beside the served folder") << QByteArray("/secret.txt");
    QTest::newRow("absolute path") << QByteArray("/etc/passwd");
    // An empty path step must not turn the rest into an absolute path.
    QTest::newRow("double slash") << QByteArray("/tarnvale//etc/passwd");
    // An absolute-form target is refused rather than mapped onto its path.
    QTest::newRow("absolute URL") << QByteArray("http://127.0.0.1/etc/passwd");
    QTest::newRow("symlink out, absolute") << QByteArray("/tarnvale/outside.txt");
    QTest::newRow("symlink out, relative") << QByteArray("/tarnvale/uploads/up.txt");
    // The dot file written in initTestCase, inside the folder yet refused.
    QTest::newRow("temporary dot file") << QByteArray("/tarnvale/.pcmods2.txt.tmp123");
    // Folders are not served, with or without a final slash.
    QTest::newRow("folder") << QByteArray("/tarnvale/uploads");
    QTest::newRow("folder with slash") << QByteArray("/tarnvale/uploads/");
    // An encoded NUL must not cut the name short to maps.txt.
    QTest::newRow("NUL byte") << QByteArray("/tarnvale/maps.txt%00.zip");
}

void TestServerFiles::refusesPathsOutsideCatalogue()
{
    QFETCH(QByteArray, target);
    const RawReply reply = exchange(m_server.port(), clientGet(target));
    QCOMPARE(reply.status, 404);
    // Every refusal carries a small HTML page; the body is printed if this fails.
    QVERIFY2(reply.body.contains("<html>"), reply.body.constData());
    // No body may contain the word secret: neither the outside file's content nor the target
    // echoed back, since several targets hold secret.txt.
    QVERIFY(!reply.body.contains("secret"));
    QCOMPARE(reply.header("Content-Length"), QByteArray::number(reply.body.size()));
    // A 404 too ends with the server closing the connection.
    QVERIFY(reply.closedByServer);
}

void TestServerFiles::otherMethodsAre405_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("allow");
    // What Allow must list for static files; the script additionally takes POST.
    const QByteArray files = "GET, HEAD";
    const QByteArray script = "GET, HEAD, POST";
    // A PUT with a body; the end of otherMethodsAre405 checks the list stayed as written.
    QTest::newRow("PUT list") << QByteArray("PUT /tarnvale/pcmods2.txt HTTP/1.0\r\n"
                                            "Content-length: 2\r\n\r\nxx")
                              << files;
    QTest::newRow("DELETE list") << QByteArray("DELETE /tarnvale/pcmods2.txt HTTP/1.0\r\n\r\n")
                                 << files;
    QTest::newRow("OPTIONS") << QByteArray("OPTIONS /tarnvale/maps.txt HTTP/1.0\r\n\r\n") << files;
    // A target outside the catalogue still gets 405 with the files' Allow, not 404.
    QTest::newRow("TRACE") << QByteArray("TRACE / HTTP/1.0\r\n\r\n") << files;
    // clientPost's form retargeted from the script to a list, so POST is refused where only GET
    // and HEAD apply.
    QTest::newRow("POST to a list")
        << clientPost("action=badmod").replace("/tarnvale/request.php", "/tarnvale/maps.txt")
        << files;
    // The script refuses PATCH and DELETE, naming POST among what it allows.
    QTest::newRow("PATCH script") << QByteArray("PATCH /tarnvale/request.php HTTP/1.0\r\n"
                                                "Content-length: 3\r\n\r\nabc")
                                  << script;
    QTest::newRow("DELETE script")
        << QByteArray("DELETE /tarnvale/request.php HTTP/1.0\r\n\r\n") << script;
}

void TestServerFiles::otherMethodsAre405()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, allow);
    const RawReply reply = exchange(m_server.port(), request);
    QCOMPARE(reply.status, 405);
    QCOMPARE(reply.header("Allow"), allow);
    // A 405 carries a body, whose length the header must give.
    QVERIFY(!reply.body.isEmpty());
    QCOMPARE(reply.header("Content-Length"), QByteArray::number(reply.body.size()));
    // Compared with what initTestCase wrote, so neither PUT nor DELETE changed the list.
    QCOMPARE(m_server.readFile("pcmods2.txt"),
             QByteArray("Mod A|Alice|Map One|ModA.ZIP;Mod B|Bob|Map Two|modb.zip"));
}

void TestServerFiles::closesAfterEveryReply_data()
{
    QTest::addColumn<QByteArray>("request");
    // 0 stands for a reply with no status line at all.
    QTest::addColumn<int>("status");
    QTest::newRow("GET 1.0") << clientGet("/tarnvale/maps.txt") << 200;
    QTest::newRow("GET 1.0 missing") << clientGet("/tarnvale/none.txt") << 404;
    // A POST to the script is closed after its reply just like a file.
    QTest::newRow("POST 1.0") << clientPost("action=badmod&version=2.1211&mod=x") << 200;
    QTest::newRow("GET 1.1, close asked")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        << 200;
    // A kept-alive connection is still closed once a request cannot be parsed.
    QTest::newRow("GET 1.1, then garbage")
        << QByteArray("GET /tarnvale/maps.txt HTTP/1.1\r\nHost: x\r\n\r\nGARBAGE\r\n\r\n") << 200;
    // A request line that cannot even be split is not answered: the connection just closes.
    QTest::newRow("garbage request line") << QByteArray("GARBAGE\r\n\r\n") << 0;
    // FETCH is no known method, so 400 rather than 405.
    QTest::newRow("unknown method")
        << QByteArray("FETCH /tarnvale/maps.txt HTTP/1.0\r\n\r\n") << 400;
    // A request line without a version is a 400.
    QTest::newRow("no HTTP version") << QByteArray("GET /tarnvale/maps.txt\r\n\r\n") << 400;
    // A version the server does not speak is a 505, not a 400.
    QTest::newRow("unknown version")
        << QByteArray("GET /tarnvale/maps.txt HTTP/9.9\r\n\r\n") << 505;
    // A 9000-byte target is expected to get 414.
    QTest::newRow("target too long") << "GET /" + QByteArray(9000, 'a') + " HTTP/1.0\r\n\r\n"
                                     << 414;
    // "zz" is not a hexadecimal chunk size, so the body cannot be read and the reply is 400.
    QTest::newRow("broken chunked body")
        << QByteArray("POST /tarnvale/request.php HTTP/1.0\r\nContent-type: "
                      "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "zz\r\n")
        << 400;
}

void TestServerFiles::closesAfterEveryReply()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    const RawReply reply = exchange(m_server.port(), request, 4000);
    QCOMPARE(reply.status, status);
    // Closed right after the reply, well before any idle time-out of the server.
    QVERIFY2(reply.closedByServer, reply.raw.constData());
    // A close within 1500 ms shows the server closed on its own after replying rather than waiting
    // out an idle time-out.
    QVERIFY2(reply.closeMs < 1500, QByteArray::number(reply.closeMs).constData());
    // Both GARBAGE rows skip the length check; one of them has no reply whose length could be
    // checked.
    if (!request.contains("GARBAGE\r"))
        QCOMPARE(reply.header("Content-Length"), QByteArray::number(reply.body.size()));
}

// "{etag}" and "{date}" in a row's headers stand for the file's own validators.
void TestServerFiles::servesOneRange_data()
{
    QTest::addColumn<QByteArray>("request"); // method, target and header lines
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("body");
    // Request line only; each row adds header lines and servesOneRange adds the blank line that
    // ends the head.
    const QByteArray get = "GET /tarnvale/uploads/r/ten.bin HTTP/1.0\r\n";
    const QByteArray whole = "0123456789";
    // The body of every 416.
    const QByteArray past = "The range asked for lies past the end of the file.\n";
    // Appends one Range header to the request line.
    auto range = [&](const QByteArray &value) { return get + "Range: " + value + "\r\n"; };
    QTest::newRow("first bytes") << range("bytes=0-3") << 206 << QByteArray("bytes 0-3/10")
                                 << QByteArray("0123");
    QTest::newRow("one byte, unit in capitals")
        << range("BYTES=4-4") << 206 << QByteArray("bytes 4-4/10") << QByteArray("4");
    // The end is clamped to the last byte: 7-100 on ten bytes gives 7-9.
    QTest::newRow("end past the file")
        << range("bytes=7-100") << 206 << QByteArray("bytes 7-9/10") << QByteArray("789");
    // An end too large for 64 bits is still read as past the file and clamped to 9.
    QTest::newRow("end beyond 64 bits") << range("bytes=8-123456789012345678901234567890") << 206
                                        << QByteArray("bytes 8-9/10") << QByteArray("89");
    QTest::newRow("from a byte on")
        << range("bytes=6-") << 206 << QByteArray("bytes 6-9/10") << QByteArray("6789");
    QTest::newRow("last byte alone")
        << range("bytes=9-") << 206 << QByteArray("bytes 9-9/10") << QByteArray("9");
    // A suffix of 3 on ten bytes starts at 10 - 3 = 7.
    QTest::newRow("last bytes") << range("bytes=-3") << 206 << QByteArray("bytes 7-9/10")
                                << QByteArray("789");
    // A suffix longer than the file gives the whole file, still as a 206 with 0-9/10.
    QTest::newRow("more last bytes than the file")
        << range("bytes=-50") << 206 << QByteArray("bytes 0-9/10") << whole;
    QTest::newRow("from the end") << range("bytes=10-") << 416 << QByteArray("bytes */10") << past;
    // A start too large for any number still gets 416, not the whole file.
    QTest::newRow("far past the end")
        << range("bytes=99999999999999999999999-") << 416 << QByteArray("bytes */10") << past;
    // A zero-length suffix selects nothing: 416.
    QTest::newRow("no last bytes") << range("bytes=-0") << 416 << QByteArray("bytes */10") << past;
    QTest::newRow("empty file")
        << QByteArray("GET /tarnvale/uploads/r/empty.bin HTTP/1.0\r\nRange: bytes=0-\r\n") << 416
        << QByteArray("bytes */0") << past;
    // A suffix on an empty file gets the whole, empty file as a 200 with no Content-Range.
    QTest::newRow("last bytes of an empty file")
        << QByteArray("GET /tarnvale/uploads/r/empty.bin HTTP/1.0\r\nRange: bytes=-5\r\n") << 200
        << QByteArray() << QByteArray();
    // Whole file: what one range cannot say.
    for (const char *value :
         {"bytes=0-1,4-5", "bytes=-2,0-1", "bytes=5-2", "items=0-1", "bytes=", "bytes=-",
          "bytes=a-3", "bytes=0x1-2", "bytes= 0-1", "bytes=1-2-3", "0-1", "bytes=+1-2"})
        QTest::newRow(value) << range(value) << 200 << QByteArray() << whole;
    // Two Range fields are treated as no usable range: the whole file.
    QTest::newRow("two Range fields") << range("bytes=0-1") + "Range: bytes=0-1\r\n"
                                      << 200 << QByteArray() << whole;
    // HEAD ignores Range and gets a 200 with no body.
    QTest::newRow("HEAD") << QByteArray("HEAD /tarnvale/uploads/r/ten.bin HTTP/1.0\r\n"
                                        "Range: bytes=0-1\r\n")
                          << 200 << QByteArray() << QByteArray();
    // On the 55-byte mod list, byte 4 is the A of "Mod A".
    QTest::newRow("a list, HTTP/1.1") << QByteArray("GET /tarnvale/pcmods2.txt HTTP/1.1\r\n"
                                                    "Host: x\r\nConnection: close\r\n"
                                                    "Range: bytes=4-4\r\n")
                                      << 206 << QByteArray("bytes 4-4/55") << QByteArray("A");
    // If-Range: the part only for the file as it is now.
    QTest::newRow("If-Range, its tag") << range("bytes=2-3") + "If-Range: {etag}\r\n"
                                       << 206 << QByteArray("bytes 2-3/10") << QByteArray("23");
    // The Last-Modified date, sent back unchanged, also validates.
    QTest::newRow("If-Range, its date") << range("bytes=2-3") + "If-Range: {date}\r\n"
                                        << 206 << QByteArray("bytes 2-3/10") << QByteArray("23");
    QTest::newRow("If-Range, another tag") << range("bytes=2-3") + "If-Range: \"other\"\r\n"
                                           << 200 << QByteArray() << whole;
    // W/ makes the tag weak, which If-Range does not accept.
    QTest::newRow("If-Range, its tag made weak") << range("bytes=2-3") + "If-Range: W/{etag}\r\n"
                                                 << 200 << QByteArray() << whole;
    // A date that is not the file's own date gets the whole file.
    QTest::newRow("If-Range, an older date")
        << range("bytes=2-3") + "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        << 200 << QByteArray() << whole;
    // Two If-Range fields are not honoured: the whole file.
    QTest::newRow("If-Range twice")
        << range("bytes=2-3") + "If-Range: {etag}\r\nIf-Range: {etag}\r\n"
        << 200 << QByteArray() << whole;
    // If-Range alone changes nothing.
    QTest::newRow("If-Range without Range") << get + "If-Range: \"other\"\r\n"
                                            << 200 << QByteArray() << whole;
}

void TestServerFiles::servesOneRange()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, body);
    // The second word of the request line, for example /tarnvale/uploads/r/ten.bin.
    const QByteArray target = request.split(' ').at(1);
    // A plain GET first yields the validators that {etag} and {date} stand for.
    const RawReply plain = exchange(m_server.port(), clientGet(target));
    QCOMPARE(plain.status, 200);
    const QByteArray etag = plain.header("ETag");
    const QByteArray date = plain.header("Last-Modified");
    // A strong tag, and a date in HTTP's one fixed form.
    QVERIFY2(etag.size() > 2 && etag.startsWith('"') && etag.endsWith('"'), etag.constData());
    // For example Sun, 06 Nov 1994 08:49:37 GMT.
    QVERIFY2(QRegularExpression("^[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                "\\d\\d:\\d\\d:\\d\\d GMT$")
                 .match(QString::fromLatin1(date))
                 .hasMatch(),
             date.constData());

    // The placeholders are filled in the local copy QFETCH made.
    request.replace("{etag}", etag).replace("{date}", date);
    // The blank line ends the head.
    const RawReply reply = exchange(m_server.port(), request + "\r\n");
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Content-Range"), contentRange);
    QCOMPARE(reply.body, body);
    // HEAD has no body to match a length against.
    if (!request.startsWith("HEAD"))
        QCOMPARE(reply.header("Content-Length"), QByteArray::number(reply.body.size()));
    // A 416 is not checked for ETag; every other reply must carry the same tag as the plain GET.
    if (status != 416)
        QCOMPARE(reply.header("ETag"), etag);
    // Every reply, 416 and whole-file ones included, advertises byte ranges.
    QCOMPARE(reply.header("Accept-Ranges"), QByteArray("bytes"));
}

// A file replaced under the same name and size is another file: its tag changes, and a client
// that resumes with the old one gets the whole new file.
void TestServerFiles::replacedFileGetsNewValidators()
{
    // Ten bytes, written for this slot alone.
    m_server.writeFile("uploads/r/swap.bin", "aaaaaaaaaa");
    // Its ETag is kept for the resume below.
    const RawReply before = exchange(m_server.port(), clientGet("/tarnvale/uploads/r/swap.bin"));
    // Written again in place, as an editor may. The file system's clock moves in ticks of a
    // few milliseconds: written until the change time has moved on.
    const QByteArray path = QFile::encodeName(m_server.path("uploads/r/swap.bin"));
    // Reads the inode change time in seconds and nanoseconds; since st starts zeroed, a failed
    // stat gives zeros.
    const auto changeTime = [&] {
        struct stat st {};
        ::stat(path.constData(), &st);
        return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    const auto written = changeTime();
    // After 2 s the loop gives up, so a file system with a coarse clock cannot hang the test.
    QDeadlineTimer deadline(2000);
    do
        m_server.writeFile("uploads/r/swap.bin", "bbbbbbbbbb");
    while (changeTime() == written && !deadline.hasExpired());
    // Resumes from byte 5 under the old tag.
    const QByteArray resume = "GET /tarnvale/uploads/r/swap.bin HTTP/1.0\r\nRange: bytes=5-\r\n"
                              "If-Range: " +
                              before.header("ETag") + "\r\n\r\n";
    const RawReply after = exchange(m_server.port(), resume);
    // The tag must differ although the name and the 10-byte size are unchanged.
    QVERIFY(after.header("ETag") != before.header("ETag"));
    // The stale tag means the whole new file, not bytes 5-9 of it.
    QCOMPARE(after.status, 200);
    QCOMPARE(after.body, QByteArray("bbbbbbbbbb"));
}

// Runs the slots under a core application, with no GUI.
QTEST_GUILESS_MAIN(TestServerFiles)
#include "tst_server_files.moc"
