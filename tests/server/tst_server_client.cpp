// End to end: the client's own request object against the real service, fetching a list and
// a mod's file and posting a report and a submission that land in the database as sent.
#include "core/service.h"
#include "core/strings.h"
#include "platform/httprequest.h"
#include "protocol/form.h"
#include "protocol/protocol.h"
#include "serverfixture.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <unistd.h>

using tarnvale::platform::HttpReply;
using tarnvale::platform::HttpRequest;
namespace service = tarnvale::service;
namespace strings = tarnvale::strings;

namespace {

// One request on a fresh request object, waited for.
struct Outcome {
    QList<HttpReply> replies;
    QList<int> errors;
};

template <typename Start> Outcome run(Start start)
{
    Outcome outcome;
    HttpRequest request;
    QObject::connect(&request, &HttpRequest::pageReceived,
                     [&](const HttpReply &reply) { outcome.replies.append(reply); });
    QObject::connect(&request, &HttpRequest::error, [&](int code) { outcome.errors.append(code); });
    start(request);
    const bool ended = QTest::qWaitFor(
        [&] { return !outcome.replies.isEmpty() || !outcome.errors.isEmpty(); }, 10000);
    if (!ended)
        qWarning("the request neither ended nor failed");
    QTest::qWait(50); // nothing more may follow
    return outcome;
}

} // namespace

class TestServerClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fetchesListAndModFile();
    void missingFileIsAnErrorPage();
    void postsFormsStoredAsSent();
    void approvedNamesDownload_data();
    void approvedNamesDownload();

private:
    ServerFixture m_server;
    const QByteArray m_list = "Snowy Gulch|Mod Squad|Blood Gulch|Snowy.ZIP;Mod B|Bob|Map Two|b.zip";
    const QByteArray m_zip = QByteArrayLiteral("PK\x03\x04 snowy gulch");
};

void TestServerClient::initTestCase()
{
    m_server.writeFile("pcmods2.txt", m_list);
    m_server.writeFile("uploads/mod squad/snowy.zip", m_zip);
    QVERIFY(m_server.start(raisedFormLimits));
    service::setBaseUrl("http://127.0.0.1:" + QString::number(m_server.port()));
}

void TestServerClient::cleanupTestCase()
{
    QCOMPARE(m_server.stop(), 0);
}

void TestServerClient::fetchesListAndModFile()
{
    const Outcome list =
        run([](HttpRequest &r) { r.get(service::fileUrl(tarnvale::protocol::pcList.file)); });
    QCOMPARE(list.errors, QList<int>());
    QCOMPARE(list.replies.size(), 1);
    QCOMPARE(list.replies[0].status, 200);
    QCOMPARE(list.replies[0].body, m_list);
    const QStringList entries = strings::decodedPieces(list.replies[0].body, ';');
    QCOMPARE(entries.size(), 2);

    // The download address is built from the entry and lower-cased whole, space included.
    const QString author = strings::field(entries[0], '|', 2);
    const QString file = strings::field(entries[0], '|', 4);
    const Outcome mod = run([&](HttpRequest &r) { r.get(service::downloadUrl(author, file)); });
    QCOMPARE(mod.replies.size(), 1);
    QCOMPARE(mod.replies[0].status, 200);
    QCOMPARE(mod.replies[0].body, m_zip);
    QCOMPARE(mod.replies[0].contentLength, qint64(m_zip.size()));
}

void TestServerClient::missingFileIsAnErrorPage()
{
    const Outcome mod = run([](HttpRequest &r) {
        r.get(service::downloadUrl(QStringLiteral("Nobody"), QStringLiteral("Gone.zip")));
    });
    QCOMPARE(mod.replies.size(), 1);
    QCOMPARE(mod.replies[0].status, 404);
    QVERIFY(mod.replies[0].body.contains("<html>"));
}

void TestServerClient::postsFormsStoredAsSent()
{
    const tarnvale::protocol::Form report = {
        {"action", "brokenlink"},
        {"version", "2.1211"},
        {"mod", "Snowy Gulch + x&y=z, (v2) 100%"},
        {"link", service::uploadAddress("Mod Squad", "Snowy.ZIP").toStdString()},
    };
    const tarnvale::protocol::Form submission = {
        {"modname", "Sn\xc3\xb6wy [Gulch] ~ v2"},
        {"modlink", "http://example.com/mods/snowy.zip?a=1&b=2"},
        {"modmaker", "Mod Squad"},
        {"pc", "True"},
        {"trial", "False"},
        {"xbox", "False"},
        {"halo2", "False"},
        {"utility", "False"},
        {"map", "Hang 'Em High"},
        {"version", "2.1211"},
        {"action", "getlisted"},
    };
    for (const tarnvale::protocol::Form &form : {report, submission}) {
        const Outcome posted = run([&](HttpRequest &r) {
            r.setFormData(form);
            r.post(service::requestScriptUrl());
        });
        QCOMPARE(posted.replies.size(), 1);
        QCOMPARE(posted.replies[0].url, service::requestScriptUrl());
        QCOMPARE(posted.replies[0].status, 200);
        QVERIFY2(posted.replies[0].body.startsWith("Thank you"), posted.replies[0].body);

        const StoredForm stored = storedForms(m_server.database()).last();
        QCOMPARE(size_t(stored.fields.size()), form.size());
        for (size_t i = 0; i < form.size(); ++i) {
            QCOMPARE(stored.fields[qsizetype(i)].first, QByteArray::fromStdString(form[i].first));
            QCOMPARE(stored.fields[qsizetype(i)].second, QByteArray::fromStdString(form[i].second));
        }
    }
}

void TestServerClient::approvedNamesDownload_data()
{
    QTest::addColumn<QByteArray>("author");
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("ASCII") << QByteArray("Mod Squad") << QByteArray("Snowy2.ZIP");
    QTest::newRow("É") << QByteArray("\xc3\x89quipe") << QByteArray("\xc3\x89t\xc3\xa9.zip");
    QTest::newRow("İ") << QByteArray("\xc4\xb0lker") << QByteArray("\xc4\xb0zmir.zip");
    QTest::newRow("ẞ") << QByteArray("Gro\xe1\xba\x9e")
                       << QByteArray("STRA\xe1\xba\x9e"
                                     "E.zip");
    QTest::newRow("Σ") << QByteArray("\xce\xa3igma") << QByteArray("\xce\xa3\xce\xa3.zip");
    QTest::newRow("space") << QByteArray("Two Words") << QByteArray("My Mod.zip");
    QTest::newRow("Latin-1") << QByteArray("\xc9"
                                           "cole")
                             << QByteArray("\xc9"
                                           "cole.zip");
    QTest::newRow("?") << QByteArray("Who?") << QByteArray("why?.zip");
    QTest::newRow("#") << QByteArray("No#1") << QByteArray("mod#2.zip");
    QTest::newRow("%41") << QByteArray("Per%41cent") << QByteArray("%41.zip");
}

// A name as the catalogue holds it, submitted, approved by the moderator and fetched by the
// client at the address it builds from the list entry's bytes.
void TestServerClient::approvedNamesDownload()
{
    QFETCH(QByteArray, author);
    QFETCH(QByteArray, file);
    namespace protocol = tarnvale::protocol;
    const std::string form = protocol::encodeForm({
        {"modname", "Named " + std::string(QTest::currentDataTag())},
        {"modlink", "http://example.com/m.zip"},
        {"modmaker", author.toStdString()},
        {"pc", "True"},
        {"map", "Wizard"},
        {"action", "getlisted"},
    });
    QCOMPARE(exchange(m_server.port(), clientPost(QByteArray::fromStdString(form))).status, 200);
    const StoredForm stored = storedForms(m_server.database()).last();
    QCOMPARE(stored.fields[2].second, author); // the service holds the name's bytes

    // The moderator's copy, under the name's exact bytes.
    QTemporaryDir fetched;
    const QByteArray from = QFile::encodeName(fetched.path()) + "/" + file;
    const QByteArray content = "PK\x03\x04 " + author + " / " + file;
    const int fd = ::open(from.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
    ::close(fd);
    const int approved =
        m_server.commandBytes({"approve", QByteArray::number(stored.id), "--file", from});
    ::unlink(from.constData()); // a name QTemporaryDir may not manage to remove
    QCOMPARE(approved, 0);

    const Outcome list =
        run([](HttpRequest &r) { r.get(service::fileUrl(protocol::pcList.file)); });
    QCOMPARE(list.replies.size(), 1);
    const QByteArray entry = list.replies[0].body.split(';').last();
    const QList<QByteArray> fields = entry.split('|');
    QCOMPARE(fields.size(), 6);
    QCOMPARE(fields[1], author);
    QCOMPARE(fields[3], file);
    QCOMPARE(fields[4], QByteArray::number(content.size()));
    QCOMPARE(fields[5], QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());

    const Outcome mod =
        run([&](HttpRequest &r) { r.get(service::downloadUrl(fields[1], fields[3])); });
    QCOMPARE(mod.errors, QList<int>());
    QCOMPARE(mod.replies.size(), 1);
    QCOMPARE(mod.replies[0].status, 200);
    QCOMPARE(mod.replies[0].body, content);
}

QTEST_GUILESS_MAIN(TestServerClient)
#include "tst_server_client.moc"
