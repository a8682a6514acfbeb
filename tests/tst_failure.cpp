// What the user is told when a request fails: one text per code the request object can give;
// and the sizes the program words.
#include "platform/failure.h"
#include "platform/sizes.h"
#include "support/testmain.h"

#include <QAbstractSocket>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using tarnvale::platform::failureText;
using tarnvale::platform::HttpReply;
using tarnvale::platform::HttpRequest;
using tarnvale::platform::replyFailure;

namespace {
// The address alone, with scheme, host and port: every text but the bad-address one must quote
// exactly this and never the path or query that follow it in url.
const QString address = QStringLiteral("https://mods.example.org:8443");
// The address the texts are built for; only BadUrlError's text quotes it whole, path and query
// included.
const QString url = address + QStringLiteral("/tarnvale/pcmods2.txt?x=1");

// Every code the request object can raise or a reply can stand for, but the HTTP statuses.
QList<int> everyCode()
{
    // Socket errors come first, then HttpRequest's own codes, both read through Qt's meta-object
    // data, so a key added to either enum is tested here without editing this list.
    QList<int> codes;
    const QMetaEnum socketErrors = QMetaEnum::fromType<QAbstractSocket::SocketError>();
    for (int i = 0; i < socketErrors.keyCount(); ++i)
        codes << socketErrors.value(i);
    const QMetaEnum ownErrors = QMetaEnum::fromType<HttpRequest::OwnError>();
    for (int i = 0; i < ownErrors.keyCount(); ++i)
        codes << ownErrors.value(i);
    return codes;
}
} // namespace

class TestFailure : public QObject {
    Q_OBJECT
private slots:
    void everyCodeHasItsOwnWords();
    void wording_data();
    void wording();
    void replyFailure_data();
    void replyFailure();
    void sizes_data();
    void sizes();
};

// First line "Error: N"; second line names the service's address and a reason of its own,
// never the words kept for a code nobody knows.
void TestFailure::everyCodeHasItsOwnWords()
{
    // The second line of the text for a code outside both enums is the fallback wording, which
    // each listed code must avoid.
    const QString unknown = failureText(424242, url).section(u'\n', 1);
    QSet<QString> seen;
    for (const int code : everyCode()) {
        const QString text = failureText(code, url);
        const QStringList lines = text.split(u'\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("Error: %1").arg(code));
        if (code != HttpRequest::BadUrlError) { // that one names the whole address
            // The escaped address must be followed by a space, period, semicolon or colon, so a
            // longer host or a path glued onto it fails the match.
            QVERIFY2(
                QRegularExpression(QRegularExpression::escape(address) + QStringLiteral("[ .;:]"))
                    .match(lines[1])
                    .hasMatch(),
                qPrintable(lines[1]));
            QVERIFY2(!lines[1].contains(QStringLiteral("/tarnvale")), qPrintable(lines[1]));
        }
        QVERIFY2(lines[1] != unknown, qPrintable(QString::number(code)));
        // Two codes sharing a second line would be told apart only by their number, so each
        // wording is recorded and must be new.
        QVERIFY2(!seen.contains(lines[1]), qPrintable(lines[1]));
        seen.insert(lines[1]);
    }
}

void TestFailure::wording_data()
{
    // The line lambda fills %1 with address; the bad-address row fills it with url instead. The
    // 64.0 KiB and 256.0 MiB figures are worded as sizeText words them in the sizes rows.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    const auto line = [](const char *words) { return QString::fromUtf8(words).arg(address); };
    QTest::newRow("connection refused")
        << int(QAbstractSocket::ConnectionRefusedError)
        << line("Error: 0\nThe catalogue service at %1 refused the connection; it may not be "
                "running.");
    QTest::newRow("host not found")
        << int(QAbstractSocket::HostNotFoundError)
        << line("Error: 2\nThe host of the catalogue service at %1 was not found.");
    QTest::newRow("no answer for 60 s")
        << int(HttpRequest::StalledError)
        << line("Error: 1000\nThe catalogue service at %1 gave no answer for 60 s.");
    QTest::newRow("certificate not trusted")
        << int(HttpRequest::UntrustedCertificateError)
        << line("Error: 1004\nThe certificate of the catalogue service at %1 is not trusted.");
    QTest::newRow("closed early") << int(QAbstractSocket::RemoteHostClosedError)
                                  << line("Error: 1\nThe catalogue service at %1 closed the "
                                          "connection early.");
    QTest::newRow("reply too large")
        << int(HttpRequest::HeaderTooLargeError)
        << line("Error: 1001\nThe catalogue service at %1 sent a reply too large to read: its "
                "header is over 64.0 KiB.");
    QTest::newRow("body too large to keep")
        << int(HttpRequest::BodyTooLargeError)
        << line("Error: 1007\nThe catalogue service at %1 sent a reply too large to keep: over "
                "256.0 MiB.");
    QTest::newRow("status 404")
        << 404
        << line("Error: 404\nThe catalogue service at %1 answered with status 404 (not "
                "found).");
    // 418 has no name of its own, so it gets the general wording in parentheses where 404 gets
    // "not found".
    QTest::newRow("status 418")
        << 418
        << line("Error: 418\nThe catalogue service at %1 answered with status 418 (the "
                "service refused the request).");
    QTest::newRow("bad address names the whole address")
        << int(HttpRequest::BadUrlError)
        << QStringLiteral("Error: 1003\nThe address %1 is not an http:// or https:// address "
                          "that can be requested.")
               .arg(url);
}

void TestFailure::wording()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    // The whole text is compared, punctuation and line break included.
    QCOMPARE(failureText(code, url), text);
}

void TestFailure::replyFailure_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("headers");
    // The 2xx range, 200 to 299 inclusive, gives no failure; 199 and 300 are its edges. Status 0
    // splits on the headers: none at all means no reply came, while headers with status 0 mean a
    // status line that could not be read.
    QTest::addColumn<int>("failure"); // -1: none
    QTest::newRow("200") << 200 << QByteArray("x") << true << -1;
    QTest::newRow("204 empty") << 204 << QByteArray() << true << -1;
    QTest::newRow("299") << 299 << QByteArray("x") << true << -1;
    QTest::newRow("199") << 199 << QByteArray("x") << true << 199;
    QTest::newRow("300") << 300 << QByteArray("x") << true << 300;
    QTest::newRow("404") << 404 << QByteArray("gone") << true << 404;
    QTest::newRow("503") << 503 << QByteArray() << true << 503;
    QTest::newRow("nothing at all") << 0 << QByteArray() << false << int(HttpRequest::NoReplyError);
    QTest::newRow("status word not a number")
        << 0 << QByteArray("body") << true << int(HttpRequest::UnreadableStatusError);
    // Four digits cannot be an HTTP status, so 1000 is unreadable even with headers.
    QTest::newRow("status beyond three digits")
        << 1000 << QByteArray("body") << true << int(HttpRequest::UnreadableStatusError);
}

void TestFailure::replyFailure()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, headers);
    QFETCH(int, failure);
    HttpReply reply;
    reply.status = status;
    reply.body = body;
    // The reply is built by hand, so bodySize is set to match the body as a received reply would
    // have it.
    reply.bodySize = body.size();
    if (headers)
        reply.headers.append(qMakePair(QByteArray("Server"), QByteArray("x")));
    const std::optional<int> got = tarnvale::platform::replyFailure(reply);
    QCOMPARE(got.value_or(-1), failure);
}

void TestFailure::sizes_data()
{
    // A row with part -1 is checked through sizeText, any other row through partOfText.
    QTest::addColumn<qint64>("part"); // -1: the whole alone
    QTest::addColumn<qint64>("whole");
    QTest::addColumn<QString>("text");
    constexpr qint64 KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;
    QTest::newRow("nothing") << qint64(-1) << qint64(0) << "0 bytes";
    QTest::newRow("one byte") << qint64(-1) << qint64(1) << "1 byte";
    QTest::newRow("below a KiB") << qint64(-1) << qint64(1023) << "1023 bytes";
    QTest::newRow("a KiB") << qint64(-1) << KiB << "1.0 KiB";
    // 1.05 KiB is 1075.2 bytes.
    QTest::newRow("rounded up") << qint64(-1) << qint64(1076) << "1.1 KiB";
    // 1075 is just below 1075.2, so 1075 / 1024 is about 1.0498 and rounds down to 1.0 KiB.
    QTest::newRow("rounded down") << qint64(-1) << qint64(1075) << "1.0 KiB";
    // 1023.95 KiB reads 1024.0 KiB rounded: written in the next unit.
    QTest::newRow("next unit") << qint64(-1) << MiB - 51 << "1.0 MiB";
    QTest::newRow("header limit") << qint64(-1) << qint64(64 * KiB) << "64.0 KiB";
    // qint64's maximum is 2^63 - 1 bytes, one byte short of 8 EiB, and is worded 8.0 EiB.
    QTest::newRow("largest size") << qint64(-1) << std::numeric_limits<qint64>::max() << "8.0 EiB";
    // A negative size is worded as no bytes at all.
    QTest::newRow("negative") << qint64(-1) << qint64(-5) << "0 bytes";
    QTest::newRow("cut short") << qint64(3513362676) << 4 * GiB << "3.3 GiB of 4.0 GiB";
    QTest::newRow("small") << qint64(40) << qint64(100) << "40 bytes of 100 bytes";
    // Each side is written in its own unit.
    QTest::newRow("units differ") << 512 * KiB << 2 * GiB << "512.0 KiB of 2.0 GiB";
    // 4,294,967,000 bytes is about 3.9999997 GiB, which rounds to 4.0 GiB like the whole. When the
    // two rounded figures read alike but the sizes differ, both are written in bytes with
    // thousands separators.
    QTest::newRow("same figure, other sizes")
        << 4 * GiB - 296 << 4 * GiB << "4,294,967,000 of 4,294,967,296 bytes";
    // Equal sizes keep the unit form, since the figures then agree.
    QTest::newRow("equal") << 4 * GiB << 4 * GiB << "4.0 GiB of 4.0 GiB";
}

void TestFailure::sizes()
{
    QFETCH(qint64, part);
    QFETCH(qint64, whole);
    QFETCH(QString, text);
    if (part < 0)
        QCOMPARE(tarnvale::platform::sizeText(whole), text);
    else
        QCOMPARE(tarnvale::platform::partOfText(part, whole), text);
}

// No widget is used, so Qt's test main runs it under a QCoreApplication.
QTEST_GUILESS_MAIN(TestFailure)
#include "tst_failure.moc"
