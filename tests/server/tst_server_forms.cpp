// The request script: every form stored with its exact decoded fields before the answer, bad
// input answered with a sentence and nothing stored, and nothing answered lost to a crash.
#include "serverfixture.h"

#include <QFile>
#include <QSet>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <vector>

using Fields = QList<QPair<QByteArray, QByteArray>>;
// Lets QTest columns hold Fields; the list keeps order and duplicates, so a row states exactly
// which fields are stored and in which order.
Q_DECLARE_METATYPE(Fields)

namespace {

// A bad-mod report on each of `count` connections, the mod named by the prefix and its
// number, all sent before any reply is read; fewer sockets when one cannot connect.
std::vector<std::unique_ptr<QTcpSocket>> postReportsAtOnce(quint16 port, int count,
                                                           const QByteArray &prefix)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost("127.0.0.1", port);
        // A failed connection returns no sockets at all, so a caller's size check fails outright.
        if (!socket->waitForConnected(5000))
            return {};
        sockets.push_back(std::move(socket));
    }
    // Every connection is open before the first write, so the forms reach the server close
    // together.
    for (int i = 0; i < count; ++i)
        sockets[i]->write(
            clientPost("action=badmod&version=2.1211&mod=" + prefix + QByteArray::number(i)));
    // Each wait's result is not checked; a missing reply shows up later in the caller.
    for (auto &socket : sockets)
        socket->waitForBytesWritten(5000);
    return sockets;
}

// What arrives until the peer closes, or nothing comes for `quietMs`.
QByteArray readUntilClosed(QTcpSocket &socket, int quietMs)
{
    // Data already buffered is taken first, since waitForReadyRead waits only for new data.
    QByteArray raw = socket.readAll();
    // Stops once the peer has closed or quietMs passes with nothing new.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(quietMs))
        raw += socket.readAll();
    // Bytes that arrived along with the close are read after the loop.
    return raw + socket.readAll();
}

} // namespace

// Each slot checks forms against storedForms read back from a server's database; slots that kill
// or stop a server make their own ServerFixture, so the two shared ones keep running.
class TestServerForms : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void storesDecodedFields_data();
    void storesDecodedFields();
    void rejectsBadForms_data();
    void rejectsBadForms();
    void bugReportPage();
    void bannedAddressSendsNothing_data();
    void bannedAddressSendsNothing();
    void answeredReportsSurviveKill();
    void answeredReportsSurviveKillWhilePosting();
    void formsSentAtOnceAreAllStored();
    void repeatedReportIsStoredOnce_data();
    void repeatedReportIsStoredOnce();
    void identicalReportsAtOnceAreStoredOnce();
    void terminateFinishesReplyInFlight();

private:
    // Forms reach it directly, so each is stored as from 127.0.0.1.
    ServerFixture m_server;
    // Behind a proxy it trusts, so that a test names the client's address.
    ServerFixture m_proxied;
    int m_repeats = 0; // rows of repeatedReportIsStoredOnce, each about mods of its own
};

void TestServerForms::initTestCase()
{
    m_server.writeFile("bannedips.txt", "203.0.113.7");
    QVERIFY(m_server.start(raisedFormLimits));
    QVERIFY(m_proxied.start(raisedFormLimits + QStringList{"--trusted-proxy", "127.0.0.1,::1"}));
}

void TestServerForms::cleanupTestCase()
{
    // Both servers must end with exit code 0.
    QCOMPARE(m_server.stop(), 0);
    QCOMPARE(m_proxied.stop(), 0);
}

void TestServerForms::storesDecodedFields_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<Fields>("fields");
    // A piece the reply body must contain, mostly the decoded mod name.
    QTest::addColumn<QByteArray>("replyMentions");

    // As the client encodes them: ":" and "." pass unchanged, "/" becomes %2F.
    QTest::newRow("broken link")
        << QByteArray("action=brokenlink&version=2.1211&mod=Mod+A%2BB+%26+C%3DD"
                      "&link=http:%2F%2F127.0.0.1:8642%2Ftarnvale%2Fuploads%2FAlice%2FModA.ZIP")
        << QByteArray("brokenlink")
        << Fields{{"action", "brokenlink"},
                  {"version", "2.1211"},
                  {"mod", "Mod A+B & C=D"},
                  {"link", "http://127.0.0.1:8642/tarnvale/uploads/Alice/ModA.ZIP"}}
        << QByteArray("Mod A+B & C=D");
    // Raw UTF-8 bytes and a tab pass as they are; %0D%0A becomes CR LF inside the field.
    QTest::newRow("bad mod, line break and UTF-8")
        << QByteArray("action=badmod&version=2.1211&mod=Caf\xc3\xa9%0D%0ALine+2\tx")
        << QByteArray("badmod")
        << Fields{{"action", "badmod"}, {"version", "2.1211"}, {"mod", "Caf\xc3\xa9\r\nLine 2\tx"}}
        << QByteArray("Caf\xc3\xa9");
    // Kept byte for byte, in any encoding: Latin-1, a NUL, a lone UTF-8 lead byte. A field
    // the request script does not know is not kept.
    QTest::newRow("bad mod, bytes that are not UTF-8")
        << QByteArray("action=badmod&version=2.1211&mod=Caf%E9%00%C3&ver%FF=%80")
        << QByteArray("badmod")
        << Fields{{"action", "badmod"},
                  {"version", "2.1211"},
                  {"mod", QByteArray("Caf\xe9\0\xc3", 6)}}
        << QByteArray("Caf\xe9");
    // An empty mod is stored as empty; the reply shows it quoted as "".
    QTest::newRow("bad mod, empty name")
        << QByteArray("action=badmod&version=2.1211&mod=") << QByteArray("badmod")
        << Fields{{"action", "badmod"}, {"version", "2.1211"}, {"mod", ""}} << QByteArray("\"\"");
    // Trace: "100%+sure%2b%zz" keeps the lone % before +, turns + into a space, %2b into +, and
    // leaves %zz as it is, giving "100% sure+%zz". The first mod and action are kept, the later
    // ones and the bare "extra" dropped, and stored order follows the body.
    QTest::newRow("lone percent, lower-case hex, unknown and repeated fields")
        << QByteArray("mod=100%+sure%2b%zz&action=badmod&extra&mod=again&action=bug")
        << QByteArray("badmod") << Fields{{"mod", "100% sure+%zz"}, {"action", "badmod"}}
        << QByteArray("100% sure");
    // An unencoded ? in the link survives; %2B becomes + while a bare + becomes a space.
    QTest::newRow("submission")
        << QByteArray("modname=Sn\xc3\xb6wy+Gulch&modlink=http:%2F%2Fexample.com%2Fa%2Bb.zip?x=1"
                      "&modmaker=Mod+Squad&pc=True&trial=False&xbox=False&halo2=True"
                      "&utility=False&map=Hang+'Em+High&version=2.1211&action=getlisted")
        << QByteArray("getlisted")
        << Fields{{"modname", "Sn\xc3\xb6wy Gulch"},
                  {"modlink", "http://example.com/a+b.zip?x=1"},
                  {"modmaker", "Mod Squad"},
                  {"pc", "True"},
                  {"trial", "False"},
                  {"xbox", "False"},
                  {"halo2", "True"},
                  {"utility", "False"},
                  {"map", "Hang 'Em High"},
                  {"version", "2.1211"},
                  {"action", "getlisted"}}
        << QByteArray("Sn\xc3\xb6wy Gulch");
    // Only what the request script knows is kept: a form of tiny fields stores a few bytes.
    QByteArray tiny = "action=badmod&mod=x";
    // Starting at 19 bytes, each "&a=" adds 3, so the loop stops at exactly 19 + 3 × 21838 = 65533
    // bytes, just under the 64 KiB the over-limit rows pass.
    while (tiny.size() < 64 * 1024 - 3)
        tiny += "&a=";
    // The dropped fields leave only two stored fields.
    QTest::newRow("64 KiB of tiny unknown fields")
        << tiny << QByteArray("badmod") << Fields{{"action", "badmod"}, {"mod", "x"}}
        << QByteArray("\"x\"");
    // A lone "+" decodes to one space and %5C to backslashes.
    QTest::newRow("submission, empty maker")
        << QByteArray("modname=+&modlink=C:%5Cmods%5Ca.zip&modmaker=&map=&action=getlisted")
        << QByteArray("getlisted")
        << Fields{{"modname", " "},
                  {"modlink", "C:\\mods\\a.zip"},
                  {"modmaker", ""},
                  {"map", ""},
                  {"action", "getlisted"}}
        << QByteArray("\" \"");
    // Text that shows as it is passes, in either reading: Latin-1 (E9 is "é", A0 a space that
    // does not break), UTF-8 symbols, a zero-width joiner that forms one emoji.
    QTest::newRow("submission, Latin-1 and symbols")
        << QByteArray("modname=Caf%E9%A0Bar&modlink=x&modmaker=%F0%9F%91%A9%E2%80%8D%F0%9F%94%A7"
                      "&map=%C2%A0%E2%80%94&action=getlisted")
        << QByteArray("getlisted")
        << Fields{{"modname", "Caf\xe9\xa0"
                              "Bar"},
                  {"modlink", "x"},
                  {"modmaker", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x94\xa7"},
                  {"map", "\xc2\xa0\xe2\x80\x94"},
                  {"action", "getlisted"}}
        << QByteArray("has been received");
    // A bug form gets an HTML page back rather than a sentence.
    QTest::newRow("bug from the page")
        << QByteArray("action=bug&version=2.1211&summary=Crash&details=It+crashed%0D%0Aat+once.")
        << QByteArray("bug")
        << Fields{{"action", "bug"},
                  {"version", "2.1211"},
                  {"summary", "Crash"},
                  {"details", "It crashed\r\nat once."}}
        << QByteArray("<html>");
}

void TestServerForms::storesDecodedFields()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, action);
    QFETCH(Fields, fields);
    QFETCH(QByteArray, replyMentions);

    // Counted first, because earlier rows stored forms in the same database.
    const qsizetype before = storedForms(m_server.database()).size();
    const RawReply reply = exchange(m_server.port(), clientPost(body));
    QCOMPARE(reply.status, 200);
    QVERIFY2(reply.body.contains(replyMentions), reply.body.constData());
    QCOMPARE(reply.header("Content-Length"), QByteArray::number(reply.body.size()));

    // Stored before the reply went out: it is there the moment the reply is.
    const QList<StoredForm> forms = storedForms(m_server.database());
    // Exactly one new form per request.
    QCOMPARE(forms.size(), before + 1);
    QCOMPARE(forms.last().action, action);
    // The unproxied server stores the connection's own address.
    QCOMPARE(forms.last().client, QByteArray("127.0.0.1"));
    // Submissions start pending, every other action open.
    QCOMPARE(forms.last().state, QByteArray(action == "getlisted" ? "pending" : "open"));
    // Field names, byte content and order must all match.
    QCOMPARE(forms.last().fields, fields);
}

void TestServerForms::rejectsBadForms_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("sentence");

    // A valid submission that each row spoils with one replace.
    const QByteArray submission =
        "modname=Good&modlink=http:%2F%2Fexample.com%2Fm.zip&modmaker=Me&map=Wizard"
        "&action=getlisted";
    QTest::newRow("no action") << clientPost("version=2.1211&mod=x") << 400
                               << QByteArray("no \"action\"");
    QTest::newRow("unknown action") << clientPost("action=deleteall&mod=x") << 400
                                    << QByteArray("\"deleteall\" is not an action");
    // An action in a POST's query string does not count.
    QTest::newRow("action in the query only")
        << clientPost("mod=x").replace("request.php", "request.php?action=badmod") << 400
        << QByteArray("no \"action\"");
    // The 18-byte prefix plus 65536 x's passes the 64 KiB limit.
    QTest::newRow("over 64 KiB") << clientPost("action=badmod&mod=" + QByteArray(64 * 1024, 'x'))
                                 << 400 << QByteArray("64 KiB");
    // 2 MiB is refused with the same sentence.
    QTest::newRow("far over 64 KiB")
        << clientPost("action=badmod&mod=" + QByteArray(2 * 1024 * 1024, 'x')) << 400
        << QByteArray("64 KiB");
    QTest::newRow("semicolon in mod name")
        << clientPost(QByteArray(submission).replace("modname=Good", "modname=Go;od")) << 400
        << QByteArray("mod name");
    QTest::newRow("bar in maker")
        << clientPost(QByteArray(submission).replace("modmaker=Me", "modmaker=M|e")) << 400
        << QByteArray("maker");
    QTest::newRow("semicolon in map")
        << clientPost(QByteArray(submission).replace("map=Wizard", "map=Wiz;ard")) << 400
        << QByteArray("map");
    QTest::newRow("bar in link") << clientPost(QByteArray(submission).replace("m.zip", "m|.zip"))
                                 << 400 << QByteArray("link");
    QTest::newRow("line break in mod name")
        << clientPost(QByteArray(submission).replace("modname=Good", "modname=Go%0D%0Aod")) << 400
        << QByteArray("mod name");
    // What would make a listed name show otherwise than it is: controls and bidi controls, as
    // the client reads the field (UTF-8, else Latin-1).
    const struct {
        // The row's name; from and to are the replace pair, said the code point the sentence must
        // name.
        const char *row;
        QByteArray from, to, said;
    } controls[] = {
        {"override in mod name", "modname=Good", "modname=Evil+%E2%80%AEpiz.exe", "U+202E"},
        {"escape in map", "map=Wizard", "map=Blood%1B%5B2J", "U+001B"},
        {"override in map", "map=Wizard", "map=Blood+%E2%80%AEGulch", "U+202E"},
        {"C1 control in maker", "modmaker=Me", "modmaker=M%C2%85e", "U+0085"},
        {"C1 control in maker, Latin-1", "modmaker=Me", "modmaker=M%9Be", "U+009B"},
        {"left-to-right mark in link", "m.zip", "m%E2%80%8E.zip", "U+200E"},
        {"right-to-left mark in mod name", "modname=Good", "modname=Go%E2%80%8Fod", "U+200F"},
        {"Arabic letter mark in map", "map=Wizard", "map=W%D8%9C", "U+061C"},
        {"isolate in maker", "modmaker=Me", "modmaker=%E2%81%A6Me", "U+2066"},
        {"pop isolate in mod name", "modname=Good", "modname=Good%E2%81%A9", "U+2069"},
        {"embedding in link", "m.zip", "%E2%80%AAm.zip", "U+202A"},
        {"tab in mod name", "modname=Good", "modname=Go%09od", "U+0009"},
        {"DEL in maker", "modmaker=Me", "modmaker=M%7F", "U+007F"},
    };
    // Each row expects the code point its bytes carry: %E2%80%AE read as UTF-8 is U+202E, while
    // %9B, which is not valid UTF-8, is read as Latin-1 U+009B.
    for (const auto &c : controls)
        QTest::newRow(c.row) << clientPost(QByteArray(submission).replace(c.from, c.to)) << 400
                             << "cannot be listed: a list holds no control character (" + c.said;
    // An empty link is refused with a sentence about the link.
    QTest::newRow("submission without a link")
        << clientPost(
               QByteArray(submission).replace("modlink=http:%2F%2Fexample.com%2Fm.zip", "modlink="))
        << 400 << QByteArray("link");
    // Details of only a space and CR LF count as no description.
    QTest::newRow("bug without details")
        << clientPost("action=bug&summary=x&details=+%0D%0A") << 400 << QByteArray("describe");
    // Each field the request script keeps has a bound; what a form stores stays small.
    QTest::newRow("mod name over 4 KiB")
        << clientPost(
               QByteArray(submission).replace("modname=Good", "modname=" + QByteArray(4097, 'n')))
        << 400 << QByteArray("The mod name is longer than 4096 bytes; nothing was stored.");
    // The 2048 l's alone make the link longer than 2048 bytes.
    QTest::newRow("link over 2 KiB")
        << clientPost(QByteArray(submission).replace("m.zip", QByteArray(2048, 'l'))) << 400
        << QByteArray("The link is longer than 2048 bytes");
    QTest::newRow("reported mod's name over 4 KiB")
        << clientPost("action=brokenlink&mod=" + QByteArray(4097, 'n')) << 400
        << QByteArray("The mod's name is longer than 4096 bytes");
    // A bug form gets its sentence inside an HTML paragraph.
    QTest::newRow("bug description over 4 KiB")
        << clientPost("action=bug&details=" + QByteArray(4097, 'd')) << 400
        << QByteArray("<p>The description is longer than 4096 bytes");
    // Only form encoding is taken; other or missing content types get 415 naming it.
    QTest::newRow("plain text") << clientPost("action=badmod&mod=x", "text/plain") << 415
                                << QByteArray("application/x-www-form-urlencoded");
    QTest::newRow("no content type") << clientPost("action=badmod&mod=x", "") << 415
                                     << QByteArray("application/x-www-form-urlencoded");
    QTest::newRow("multipart")
        << clientPost("--b\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nbadmod\r\n"
                      "--b--\r\n",
                      "multipart/form-data; boundary=b")
        << 415 << QByteArray("application/x-www-form-urlencoded");
    // A GET to the script is checked for an action too.
    QTest::newRow("GET without action")
        << clientGet("/tarnvale/request.php") << 400 << QByteArray("no \"action\"");
    // badmod is taken only by POST; by GET it is no action.
    QTest::newRow("GET of a form action") << clientGet("/tarnvale/request.php?action=badmod") << 400
                                          << QByteArray("\"badmod\" is not an action");
}

void TestServerForms::rejectsBadForms()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, sentence);

    const qsizetype before = storedForms(m_server.database()).size();
    const RawReply reply = exchange(m_server.port(), request, 8000);
    QCOMPARE(reply.status, status);
    QVERIFY2(reply.body.contains(sentence), reply.body.constData());
    // A refusal too ends with the server closing the connection.
    QVERIFY(reply.closedByServer);
    // A refused form stores nothing.
    QCOMPARE(storedForms(m_server.database()).size(), before);
}

// A GET for the bug report page gets HTML whose form posts back to the script with action bug and
// a details field.
void TestServerForms::bugReportPage()
{
    const RawReply reply =
        exchange(m_server.port(), clientGet("/tarnvale/request.php?action=bugreport&version=html"));
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.header("Content-Type").startsWith("text/html"));
    QVERIFY(reply.body.contains("<form method=\"post\" action=\"/tarnvale/request.php\">"));
    QVERIFY(reply.body.contains("name=\"action\" value=\"bug\""));
    QVERIFY(reply.body.contains("name=\"details\""));
}

void TestServerForms::bannedAddressSendsNothing_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QByteArray>("sentence");
    QTest::newRow("submission")
        << QByteArray("modname=M&modlink=http:%2F%2Fe.com%2Fm.zip&action=getlisted")
        << QByteArray("Your address has been banned from submitting mods; nothing was stored.");
    QTest::newRow("broken link") << QByteArray("action=brokenlink&mod=M&link=x")
                                 << QByteArray("banned from sending reports; nothing was stored.");
    QTest::newRow("bad mod") << QByteArray("action=badmod&mod=M")
                             << QByteArray("banned from sending reports");
    QTest::newRow("bug, a page") << QByteArray("action=bug&details=d")
                                 << QByteArray(
                                        "<p>Your address has been banned from sending bug reports");
}

void TestServerForms::bannedAddressSendsNothing()
{
    QFETCH(QByteArray, form);
    QFETCH(QByteArray, sentence);
    // The address itself, or a network that holds it.
    int round = 0;
    for (const char *banned : {"203.0.113.7|127.0.0.1", "203.0.113.0/24|127.0.0.0/8"}) {
        // A report of another mod each time, which is not the repeat of an open one.
        form.replace("=M", "=M" + QByteArray::number(++round));
        const qsizetype before = storedForms(m_server.database()).size();
        // Changed while the server runs; the next request is expected to see it.
        m_server.writeFile("bannedips.txt", banned);
        const RawReply refused = exchange(m_server.port(), clientPost(form));
        m_server.writeFile("bannedips.txt", "203.0.113.7");
        const RawReply accepted = exchange(m_server.port(), clientPost(form));

        QCOMPARE(refused.status, 403);
        QVERIFY2(refused.body.contains(sentence), refused.body.constData());
        QCOMPARE(accepted.status, 200);
        const QList<StoredForm> forms = storedForms(m_server.database());
        // Of the two forms, only the accepted one is stored.
        QCOMPARE(forms.size(), before + 1);
    }
}

void TestServerForms::answeredReportsSurviveKill()
{
    // A server of its own, since this slot kills it.
    ServerFixture server;
    QVERIFY(server.start(raisedFormLimits));
    constexpr int count = 30;
    for (int i = 0; i < count; ++i) {
        const RawReply reply =
            exchange(server.port(),
                     clientPost("action=badmod&version=2.1211&mod=m" + QByteArray::number(i)));
        QCOMPARE(reply.status, 200);
    }
    server.kill(); // SIGKILL: no chance to flush or close anything
    const QList<StoredForm> forms = storedForms(server.database());
    QCOMPARE(forms.size(), count);
    // The third stored field is mod, after action and version; the last form holds m29, the last
    // one sent.
    QCOMPARE(forms.last().fields.value(2).second, QByteArray("m29"));
}

void TestServerForms::answeredReportsSurviveKillWhilePosting()
{
    // Killed while many forms are being stored: every form that was answered is stored, once.
    ServerFixture server;
    QVERIFY(server.start(raisedFormLimits));
    constexpr int count = 64;
    const auto sockets = postReportsAtOnce(server.port(), count, "k");
    // All 64 connected, else postReportsAtOnce returned none.
    QVERIFY(sockets.size() == count);
    // The first reply out, the rest still on their way.
    QVERIFY(sockets.front()->waitForReadyRead(10000));
    // Killed after the first reply, while the rest are still on their way.
    server.kill();
    QSet<QByteArray> answered;
    for (int i = 0; i < count; ++i) {
        // A form counts as answered only if a 200 status line reached its client before the kill.
        if (readUntilClosed(*sockets[i], 2000).startsWith("HTTP/1.1 200"))
            answered.insert("k" + QByteArray::number(i));
    }
    QVERIFY(!answered.isEmpty());
    QSet<QByteArray> stored;
    for (const StoredForm &form : storedForms(server.database())) {
        // The third field, a mod name from k0 to k63.
        const QByteArray mod = form.fields.value(2).second;
        // No mod may be stored twice.
        QVERIFY2(!stored.contains(mod), mod.constData());
        stored.insert(mod);
    }
    // Every answered mod must be stored; stored forms that were never answered are allowed.
    QVERIFY2(stored.contains(answered),
             qPrintable(QString("%1 answered, %2 stored").arg(answered.size()).arg(stored.size())));
}

void TestServerForms::formsSentAtOnceAreAllStored()
{
    // Many clients at once: the forms are written together, each with its own fields.
    ServerFixture server;
    QVERIFY(server.start(raisedFormLimits));
    constexpr int count = 48;
    const auto sockets = postReportsAtOnce(server.port(), count, "m");
    QVERIFY(sockets.size() == count);
    for (int i = 0; i < count; ++i) {
        // Each reply must quote its own socket's mod, so replies are not swapped between
        // connections.
        const QByteArray raw = readUntilClosed(*sockets[i], 5000);
        QVERIFY2(raw.startsWith("HTTP/1.1 200"), raw.constData());
        QVERIFY2(raw.contains("\"m" + QByteArray::number(i) + "\""), raw.constData());
    }
    const QList<StoredForm> forms = storedForms(server.database());
    QCOMPARE(forms.size(), count);
    QSet<QByteArray> mods;
    for (const StoredForm &form : forms) {
        QCOMPARE(form.action, QByteArray("badmod"));
        // action, version and mod, in that order.
        QCOMPARE(form.fields.size(), 3);
        QCOMPARE(form.fields[0], (QPair<QByteArray, QByteArray>("action", "badmod")));
        mods.insert(form.fields[2].second);
    }
    // 48 distinct names: no form overwrote another.
    QCOMPARE(mods.size(), count);
    QVERIFY(mods.contains("m0") && mods.contains("m47"));
    // With every reply read, the server must still stop with code 0.
    QCOMPARE(server.stop(), 0);
}

void TestServerForms::repeatedReportIsStoredOnce_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QByteArray>("secondFrom"); // the address of the second
    QTest::addColumn<bool>("firstResolved");    // a moderator resolved the first meanwhile
    // How many new forms the pair leaves behind.
    QTest::addColumn<int>("stored");

    const QByteArray link =
        "action=brokenlink&version=2.1211&mod=Snowy+Gulch&link=http:%2F%2Fe.org%2Fs.zip";
    const QByteArray bad = "action=badmod&version=2.1211&mod=Snowy+Gulch";
    // The address of the first form in every row.
    const QByteArray from = "192.0.2.7";
    QTest::newRow("broken link twice") << link << link << from << false << 1;
    QTest::newRow("bad mod twice") << bad << bad << from << false << 1;
    // The client version is not part of what makes a report a repeat.
    QTest::newRow("another client version")
        << link << QByteArray(link).replace("2.1211", "2.1300") << from << false << 1;
    // Field order does not make another report.
    QTest::newRow("the same fields in another order")
        << bad << QByteArray("mod=Snowy+Gulch&action=badmod") << from << false << 1;
    // Only the first mod field is kept, so the stored fields equal the first form's.
    QTest::newRow("a second mod field, not kept")
        << bad << bad + "&mod=Other" << from << false << 1;
    // A missing link and an empty one count as the same.
    QTest::newRow("no link and an empty one")
        << QByteArray("action=brokenlink&mod=Snowy")
        << QByteArray("action=brokenlink&mod=Snowy&link=") << from << false << 1;
    // A broken link and a bad-mod report of one mod are separate reports.
    QTest::newRow("both kinds of one mod") << link << bad << from << false << 2;
    QTest::newRow("another mod") << bad << QByteArray(bad).replace("Gulch", "Gulch+2") << from
                                 << false << 2;
    // Names are compared in their exact letter case.
    QTest::newRow("name in another letter case")
        << bad << QByteArray(bad).replace("Gulch", "gulch") << from << false << 2;
    QTest::newRow("another link of the same name")
        << link << QByteArray(link).replace("s.zip", "t.zip") << from << false << 2;
    // The same report from another address is stored again.
    QTest::newRow("another address") << link << link << QByteArray("192.0.2.8") << false << 2;
    // Once the first is closed, the same report is stored as a new one.
    QTest::newRow("after the first was resolved") << link << link << from << true << 2;
    // Only reports: submissions and bug reports are each stored.
    const QByteArray submission =
        "action=getlisted&modname=Snowy&modlink=http:%2F%2Fe.org%2Fm.zip&map=A";
    // Submissions and bug reports are never merged.
    QTest::newRow("submission twice") << submission << submission << from << false << 2;
    QTest::newRow("bug report twice")
        << QByteArray("action=bug&details=Snowy+crashed")
        << QByteArray("action=bug&details=Snowy+crashed") << from << false << 2;
}

void TestServerForms::repeatedReportIsStoredOnce()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, secondFrom);
    QFETCH(bool, firstResolved);
    QFETCH(int, stored);
    // Mods of this row's own, apart from every other row's.
    const QByteArray mods = "Snowy" + QByteArray::number(++m_repeats);
    first.replace("Snowy", mods);
    second.replace("Snowy", mods);
    // Inserts X-Forwarded-For after the Accept line of clientPost's request; the proxied server
    // stores that address.
    const auto post = [&](const QByteArray &body, const QByteArray &from) {
        return exchange(m_proxied.port(),
                        clientPost(body).replace(
                            "Accept: */*\r\n", "Accept: */*\r\nX-Forwarded-For: " + from + "\r\n"));
    };
    const qsizetype before = storedForms(m_proxied.database()).size();
    const RawReply one = post(first, "192.0.2.7");
    QCOMPARE(one.status, 200);
    // Marks the newest request, the first form, as closed.
    if (firstResolved)
        QVERIFY(m_proxied.sql("UPDATE requests SET state = 'closed' WHERE id = "
                              "(SELECT max(id) FROM requests)"));
    const RawReply two = post(second, secondFrom);
    // A repeat is answered as received, as the first was.
    QCOMPARE(two.status, 200);
    QVERIFY2(two.body.contains("Thank you"), two.body.constData());
    // Identical forms get byte-identical replies.
    if (first == second)
        QCOMPARE(two.body, one.body);

    const QList<StoredForm> forms = storedForms(m_proxied.database());
    QCOMPARE(forms.size(), before + stored);
    // The first of the pair is the first one stored.
    QCOMPARE(forms[before].client, QByteArray("192.0.2.7"));
    // When the second is stored it has its own address; otherwise the last stored is still the
    // first.
    QCOMPARE(forms.last().client, stored == 2 ? secondFrom : QByteArray("192.0.2.7"));
}

void TestServerForms::identicalReportsAtOnceAreStoredOnce()
{
    // The same report on many connections at once, a few times over: each is answered as
    // received, and exactly one of each is stored, whichever reached the database first.
    ServerFixture server;
    QVERIFY(server.start(raisedFormLimits));
    constexpr int rounds = 4;
    constexpr int count = 8;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        // All eight connect before any of them writes.
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost("127.0.0.1", server.port());
            QVERIFY(sockets.back()->waitForConnected(5000));
        }
        // For example "Race 0", sent with its space as +.
        const QByteArray mod = "Race " + QByteArray::number(round);
        const QByteArray report =
            "action=brokenlink&version=2.1211&mod=" + QByteArray(mod).replace(' ', '+') +
            "&link=http:%2F%2Fe.org%2Fr.zip";
        for (auto &socket : sockets)
            socket->write(clientPost(report));
        for (auto &socket : sockets)
            QVERIFY(socket->waitForBytesWritten(5000));
        for (auto &socket : sockets) {
            const QByteArray raw = readUntilClosed(*socket, 5000);
            // Every duplicate gets a 200 that quotes the mod.
            QVERIFY2(raw.startsWith("HTTP/1.1 200") && raw.contains('"' + mod + '"'),
                     raw.constData());
        }
    }
    const QList<StoredForm> forms = storedForms(server.database());
    // Four forms, one per round.
    QCOMPARE(forms.size(), rounds);
    for (int round = 0; round < rounds; ++round)
        QCOMPARE(forms[round].fields.value(2).second, "Race " + QByteArray::number(round));
    QCOMPARE(server.stop(), 0);
}

void TestServerForms::terminateFinishesReplyInFlight()
{
    ServerFixture server;
    // The service says STOPPING=1 on its notify socket once SIGTERM is taken.
    const QByteArray notifyName = QFile::encodeName(server.catalogue()) + "/notify";
    NotifySocket notify(notifyName);
    QVERIFY(notify.bound());
    {
        // The environment object lives only for the start call.
        const NotifyEnvironment environment(notifyName);
        QVERIFY(server.start());
    }
    // The service reports ready before the test connects.
    QVERIFY(notify.receive(10000).startsWith("READY=1"));
    const QByteArray request = clientPost("action=brokenlink&version=2.1211&mod=late&link=x");
    // All but the last 10 bytes, so the server holds an unfinished request.
    const qsizetype half = request.size() - 10;

    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", server.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(request.left(half));
    QVERIFY(socket.waitForBytesWritten(5000));
    // The server is now reading this request.
    QVERIFY(waitUntilRead(server.port(), socket.localPort(), 5000));
    // QProcess::terminate sends SIGTERM.
    server.process().terminate();
    // Stopping is announced while the request is still incomplete.
    QCOMPARE(notify.receive(10000), QByteArray("STOPPING=1"));
    // The rest is sent after SIGTERM; the server must still finish reading and answer it.
    socket.write(request.mid(half));
    QByteArray raw;
    // Read until the server closes the connection.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        raw += socket.readAll();
    raw += socket.readAll();

    QVERIFY2(raw.startsWith("HTTP/1.1 200"), raw.constData());
    QVERIFY(raw.contains("\"late\""));
    // The service exits on its own, normally and with code 0, after answering.
    QVERIFY(server.process().waitForFinished(10000));
    QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.process().exitCode(), 0);
    // The late form is the only one stored.
    QCOMPARE(storedForms(server.database()).size(), 1);
    // No new connection is taken once it has stopped.
    QTcpSocket after;
    after.connectToHost("127.0.0.1", server.port());
    // After exit a connection is refused or times out within 1 s.
    QVERIFY(!after.waitForConnected(1000));
}

QTEST_GUILESS_MAIN(TestServerForms)
#include "tst_server_forms.moc"
