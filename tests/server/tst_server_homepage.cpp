// The home page the client's "Our Site" opens: the operator's page with the latest decisions
// on submissions put in, each approved or rejected with its reason, newest first and at most
// fifty; whatever a submitter or moderator wrote shows as text, and no submitter's address.
#include "serverfixture.h"

#include <QStringDecoder>
#include <QTest>

class TestServerHomePage : public QObject {
    Q_OBJECT
private slots:
    void decisionsOnTheOperatorsPage();
    void latestFiftyOnAPageOfItsOwn();
};

namespace {

// Posts the form as the client does. Returns the id of the last stored form, or -1 when the reply
// is not 200.
qint64 submit(ServerFixture &server, const QByteArray &form)
{
    if (exchange(server.port(), clientPost(form)).status != 200)
        return -1;
    return storedForms(server.database()).last().id;
}

// The decoder is stateless and runs over the whole buffer, so hasError is set by any invalid
// sequence. The string is built only to make the decoder run.
bool isUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(decoder(bytes));
    return !decoder.hasError();
}

} // namespace

// The operator's own index.html frames the list. One mod is approved, one full of markup, quotes
// and bad bytes is rejected, and one is left undecided.
void TestServerHomePage::decisionsOnTheOperatorsPage()
{
    ServerFixture server;
    QFile page(server.catalogue() + "/index.html");
    QVERIFY(page.open(QIODevice::WriteOnly));
    // The closing tag is in capitals; the served page must still end with it unchanged.
    page.write("<html><head><title>Mods</title></head><body><h1>Our mods</h1>\n</BODY></html>\n");
    page.close();
    // The approval below names snowy.zip, the file written here under the submitter's upload
    // folder.
    server.writeFile("uploads/mod squad/snowy.zip", "PK snowy");
    QVERIFY(server.start());

    const qint64 good = submit(server, "modname=Snowy+Gulch&modlink=http:%2F%2Fe.org%2Fs.zip"
                                       "&modmaker=Mod+Squad&pc=True&map=Wizard&action=getlisted");
    const qint64 bad = submit(server, "modname=%3Cscript%3Ealert(1)%3C%2Fscript%3E&modlink=x"
                                      "&modmaker=Bad+%22Guy%22+%FF%1B&pc=True&action=getlisted");
    const qint64 waiting = submit(server, "modname=Waiting&modlink=x&action=getlisted");
    QVERIFY(good > 0 && bad > 0 && waiting > 0);
    QCOMPARE(server.command({"approve", QString::number(good), "--as", "snowy.zip"}), 0);
    QCOMPARE(server.commandBytes({"reject", QByteArray::number(bad), "--reason",
                                  "<script>x</script> 'quoted' \"twice\" \xff\xfe & \x1b[2J"}),
             0);

    const RawReply reply = exchange(server.port(), clientGet("/"));
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.header("Content-Type").startsWith("text/html"));
    const QByteArray &body = reply.body;
    QVERIFY2(isUtf8(body), body.constData());
    // The operator's page, with the decisions put in before its end.
    QVERIFY(body.startsWith("<html><head><title>Mods</title></head><body><h1>Our mods</h1>\n"));
    QVERIFY(body.endsWith("</BODY></html>\n"));
    const qsizetype approved =
        body.indexOf("<td>Snowy Gulch</td><td>Mod Squad</td><td>Approved</td>");
    // Each invalid or control byte becomes one three-byte sequence, so \xff\xfe gives two and the
    // escape byte one, with its "[2J" left as text. The characters <, >, &, ' and " become
    // entities.
    const qsizetype rejected = body.indexOf(
        "<td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td>Bad &quot;Guy&quot; \xef\xbf\xbd"
        "\xef\xbf\xbd</td><td>Rejected: &lt;script&gt;x&lt;/script&gt; &#39;quoted&#39; "
        "&quot;twice&quot; \xef\xbf\xbd\xef\xbf\xbd &amp; \xef\xbf\xbd[2J</td>");
    QVERIFY2(approved > 0 && rejected > 0, body.constData());
    QVERIFY(rejected < approved); // the newer submission first
    QVERIFY(!body.contains("<script>") && !body.contains('\x1b'));
    // A submission with no decision is not listed.
    QVERIFY(!body.contains("Waiting"));
    // Neither the submitter's loopback address nor the submitted link appears on the page.
    QVERIFY(!body.contains("127.0.0.1") && !body.contains("e.org"));

    // The same page at /index.html; HEAD gives its length and no body.
    QCOMPARE(exchange(server.port(), clientGet("/index.html")).body, body);
    const RawReply head =
        exchange(server.port(), QByteArray(clientGet("/")).replace("GET", "HEAD"));
    QCOMPARE(head.status, 200);
    // HEAD reports the length of the GET body while sending none.
    QCOMPARE(head.header("Content-Length"), QByteArray::number(body.size()));
    QVERIFY(head.body.isEmpty());
    QCOMPARE(server.stop(), 0);
}

void TestServerHomePage::latestFiftyOnAPageOfItsOwn()
{
    ServerFixture server;
    QVERIFY(server.start(raisedFormLimits));
    // With nothing decided yet, the page says so instead of showing an empty list.
    QCOMPARE(
        exchange(server.port(), clientGet("/")).body.contains("No submission has been decided"),
        true);
    for (int i = 1; i <= 52; ++i) {
        const qint64 id =
            submit(server, "modname=m" + QByteArray::number(i) + "&modlink=x&action=getlisted");
        QVERIFY(id > 0);
        QCOMPARE(server.command({"reject", QString::number(id), "--reason", "r"}), 0);
    }
    // The GET above already made the page, so without this wait the page from before the
    // rejections could be served.
    QTest::qWait(1100); // the page is made again at most once a second
    const QByteArray body = exchange(server.port(), clientGet("/")).body;
    QVERIFY(body.startsWith("<!DOCTYPE html>"));
    // Fifty-two rejections are made, but only fifty are listed.
    QCOMPARE(body.count("<td>Rejected: r</td>"), 50);
    QVERIFY(body.indexOf("<td>m52</td>") < body.indexOf("<td>m51</td>"));
    QVERIFY(body.contains("<td>m3</td>"));
    // Newest first, the fifty are m52 down to m3. The closing tag in each match keeps "m1" from
    // matching m10 to m19.
    QVERIFY(!body.contains("<td>m2</td>") && !body.contains("<td>m1</td>"));
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerHomePage)
#include "tst_server_homepage.moc"
