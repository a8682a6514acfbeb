// The request object's reply parser fed by an in-process server, the reply cut into random
// pieces (the first input byte seeds the cuts): every request ends in exactly one outcome, the
// byte counts agree with the pieces handed out, and nothing hangs.
#include "check.h"
#include "platform/httprequest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <memory>

using tarnvale::platform::HttpReply;
using tarnvale::platform::HttpRequest;

namespace {
QCoreApplication *application = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    application = new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::uint32_t seed = data[0] * 2654435761u + 7;
    const QByteArray raw(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    QTcpServer server;
    FUZZ_CHECK(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, raw, seed]() mutable {
            if (socket->property("answered").toBool() || !socket->readAll().contains("\r\n\r\n"))
                return;
            socket->setProperty("answered", true);
            // One piece per turn of the event loop, then the close that ends the reply.
            auto *timer = new QTimer(socket);
            auto at = std::make_shared<qsizetype>(0);
            QObject::connect(timer, &QTimer::timeout, socket,
                             [socket, timer, raw, at, seed]() mutable {
                                 if (*at >= raw.size()) {
                                     timer->stop();
                                     socket->disconnectFromHost();
                                     return;
                                 }
                                 seed = seed * 1103515245u + 12345u + std::uint32_t(*at);
                                 const qsizetype piece =
                                     qMin<qsizetype>(raw.size() - *at, 1 + (seed >> 16) % 97);
                                 socket->write(raw.constData() + *at, piece);
                                 socket->flush();
                                 *at += piece;
                             });
            timer->start(0);
        });
    });

    HttpRequest request;
    QList<HttpReply> replies;
    QList<int> errors;
    qint64 progressBytes = 0;
    QByteArray streamed;
    QObject::connect(&request, &HttpRequest::pageReceived,
                     [&](const HttpReply &reply) { replies.append(reply); });
    QObject::connect(&request, &HttpRequest::error, [&](int code) { errors.append(code); });
    QObject::connect(&request, &HttpRequest::receiveProgress,
                     [&](qint64 received, qint64 total, QByteArrayView piece) {
                         FUZZ_CHECK(total >= 0);
                         progressBytes += piece.size();
                         FUZZ_CHECK(received == progressBytes);
                         streamed += piece;
                     });
    request.get(QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort()));

    QElapsedTimer clock;
    clock.start();
    while (replies.isEmpty() && errors.isEmpty()) {
        FUZZ_CHECK(clock.elapsed() < 10000); // no hang: the service closes after the reply
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    // Nothing more may come after the outcome.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    FUZZ_CHECK(replies.size() + errors.size() == 1);
    if (!replies.isEmpty()) {
        const HttpReply &reply = replies.first();
        FUZZ_CHECK(reply.bodySize == progressBytes);
        FUZZ_CHECK(reply.body == streamed);
        FUZZ_CHECK(raw.endsWith(reply.body));
        FUZZ_CHECK(reply.bodySize <= raw.size());
        FUZZ_CHECK(reply.status >= 0);
    } else {
        FUZZ_CHECK(errors.first() == HttpRequest::IncompleteHeaderError ||
                   errors.first() == HttpRequest::HeaderTooLargeError);
    }
    // Sockets the request object let go are deleted now, so that runs do not pile them up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
