// Downloads end to end: the client's download window against the real service, with the size
// and SHA-256 that the moderation commands write into the list, and through a proxy of the
// test's own that drops the connection partway.
#include "catalogue/modentries.h"
#include "core/service.h"
#include "downloads/dlwindow.h"
#include "serverfixture.h"
#include "support/fakeplatform.h"
#include "support/testmain.h"
#include "ui/application.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

using namespace tarnvale;

namespace {

// A proxy that relays each connection to the service and closes the nth one (from 0) after
// relaying cuts[n] bytes of the reply; connections past the list are relayed whole.
class DroppingProxy : public QTcpServer {
public:
    DroppingProxy(quint16 upstream, QList<qint64> cuts) : m_upstream(upstream), m_cuts(cuts)
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, &DroppingProxy::accept);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    int connections = 0;

private:
    void accept()
    {
        while (QTcpSocket *client = nextPendingConnection()) {
            const qint64 cut = m_cuts.value(connections++, -1);
            auto *service = new QTcpSocket(client);
            client->setParent(this);
            auto relayed = std::make_shared<qint64>(0);
            connect(client, &QTcpSocket::readyRead, service,
                    [client, service] { service->write(client->readAll()); });
            connect(service, &QTcpSocket::readyRead, client, [client, service, relayed, cut] {
                QByteArray piece = service->readAll();
                if (cut >= 0 && *relayed + piece.size() >= cut) {
                    client->write(piece.left(cut - *relayed));
                    *relayed = cut;
                    service->abort();
                    client->disconnectFromHost();
                    return;
                }
                *relayed += piece.size();
                client->write(piece);
            });
            connect(service, &QTcpSocket::disconnected, client,
                    [client] { client->disconnectFromHost(); });
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            service->connectToHost(QHostAddress::LocalHost, m_upstream);
        }
    }

    quint16 m_upstream;
    QList<qint64> m_cuts;
};

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + i / 4099) & 0xFF);
    return out;
}

} // namespace

class TestDownloadsEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<ServerFixture> server;

    QString folder() const { return platform->folder.path() + QStringLiteral("/Mod Downloads"); }
    QByteArray saved(const QString &name) const
    {
        QFile file(folder() + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QStringList leftInFolder() const
    {
        return QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    // The PC list as the service serves it, read as the client reads it.
    ModEntries servedList() const
    {
        const RawReply reply = exchange(server->port(), clientGet("/tarnvale/pcmods2.txt"));
        return ModEntries(reply.status == 200 ? reply.body : QByteArray());
    }
    // Downloads the list's first entry as the main window does, through `baseUrl`; true when
    // the window closed.
    bool download(const ModEntries &list, const QString &baseUrl)
    {
        service::setBaseUrl(baseUrl);
        QPointer<dlwindow> window = instance::dlwindow();
        window->show();
        window->setRetryWaits({10, 10, 10});
        window->start(list.mod(0));
        return QTest::qWaitFor([&] { return window.isNull() || window->isClosed(); }, 60000);
    }
    QString serviceUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(server->port()); }

private slots:
    void init()
    {
        platform = std::make_unique<FakePlatform>();
        App()->dlto = QStringLiteral("Mod Downloads");
        App()->medl = true;
        App()->alertdl = false;
        server = std::make_unique<ServerFixture>(true);
    }
    void cleanup()
    {
        closeAllWindows();
        if (server)
            QCOMPARE(server->stop(), 0);
        server.reset();
        platform.reset();
    }

    // approve lists the file's size and SHA-256; the client keeps what matches and refuses a
    // file replaced by hand afterwards, which check reports and rehash mends.
    void approvedFileCheckedUntilRehashed()
    {
        QVERIFY(server->start());
        const RawReply posted =
            exchange(server->port(), clientPost("modname=Snowy&modlink=x&modmaker=Mod+Squad"
                                                "&map=Gulch&pc=True&action=getlisted"));
        QCOMPARE(posted.status, 200);
        const QByteArray zip = "PK\x03\x04 snowy gulch, first edition";
        QTemporaryDir files;
        QFile upload(files.filePath("Snowy.ZIP"));
        QVERIFY(upload.open(QIODevice::WriteOnly) && upload.write(zip) == zip.size());
        upload.close();
        const QString id = QString::number(storedForms(server->database()).last().id);
        QCOMPARE(server->command({"approve", id, "--file", upload.fileName()}), 0);

        ModEntries list = servedList();
        QCOMPARE(list.size(), 1);
        QVERIFY(list.fileCheck(0).has_value());
        QCOMPARE(QByteArray::fromStdString(list.fileCheck(0)->sha256), sha256(zip));
        QVERIFY(download(list, serviceUrl()));
        QCOMPARE(platform->messages, QStringList());
        QCOMPARE(saved("Snowy.ZIP"), zip);
        QVERIFY(QFile::remove(folder() + "/Snowy.ZIP"));

        // One byte changed on disk, the size kept.
        QByteArray changed = zip;
        changed[5] = 'X';
        server->writeFile("uploads/mod squad/snowy.zip", changed);
        QVERIFY(download(list, serviceUrl()));
        QCOMPARE(platform->messages.size(), 1);
        QVERIFY2(platform->messages[0].contains("differs from the file the catalogue lists") &&
                     platform->messages[0].contains("link for this mod may be broken"),
                 qPrintable(platform->messages[0]));
        QCOMPARE(leftInFolder(), QStringList());

        QByteArray out;
        QCOMPARE(server->command({"check"}, &out), 1);
        QVERIFY2(out.contains("uploads/mod squad/snowy.zip has the SHA-256 " + sha256(changed)),
                 out.constData());
        QCOMPARE(server->command({"rehash"}, &out), 0);
        QCOMPARE(server->command({"check"}, &out), 0);

        list = servedList();
        QCOMPARE(QByteArray::fromStdString(list.fileCheck(0)->sha256), sha256(changed));
        platform->messages.clear();
        QVERIFY(download(list, serviceUrl()));
        QCOMPARE(platform->messages, QStringList());
        QCOMPARE(saved("Snowy.ZIP"), changed);
    }

    // A large download dropped at 30 % and at 90 % resumes twice with ranges the service
    // answers 206, and ends whole and checked.
    void droppedDownloadResumesWithRanges()
    {
        const QString log = server->catalogue() + "/access.log";
        QVERIFY(server->start({"--access-log", log}));
        const qint64 size = 64 << 20;
        const QByteArray file = pattern(size);
        server->writeFile("uploads/alice/big.zip", file);
        server->writeFile("pcmods2.txt", "Big|Alice|Gulch|Big.zip");
        QCOMPARE(server->command({"rehash"}), 0);
        const ModEntries list = servedList();
        QVERIFY(list.fileCheck(0).has_value());

        // Counted in reply bytes, the head included: the second reply starts at 30 %.
        DroppingProxy proxy(server->port(), {size * 3 / 10, size * 6 / 10});
        QVERIFY(download(list, proxy.baseUrl()));
        QCOMPARE(platform->messages, QStringList());
        QCOMPARE(proxy.connections, 3);
        const QByteArray got = saved("Big.zip");
        QCOMPARE(got.size(), file.size());
        QCOMPARE(sha256(got), sha256(file));

        // The service's own record: three requests of the file, the last a part sent whole. A
        // reply the proxy cut short is logged with "-" as its status, or with its own when the
        // service had handed all of it to the kernel before the cut. The log is written about
        // once a second; the bound only ends a failed run.
        const QByteArray request = "\"GET /tarnvale/uploads/alice/big.zip HTTP/1.0\" ";
        QByteArray record;
        const auto read = [&] {
            QFile f(log);
            record = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            return record.count(request);
        };
        QVERIFY(QTest::qWaitFor([&] { return read() == 3; }, 30000));
        QVERIFY2(record.contains(request + "206 "), record.constData());
    }
};

TARNVALE_TEST_MAIN(TestDownloadsEndToEnd)
#include "tst_downloads_e2e.moc"
