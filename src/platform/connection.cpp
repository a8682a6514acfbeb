#include "platform/connection.h"

#include <QSslSocket>
#include <QTcpSocket>

namespace tarnvale::platform {

namespace {

// Passes the socket's signals on to the owner. Deleting it ends them all at once, without
// touching the connections Qt keeps inside the socket.
class Relay final : public QObject {
public:
    using QObject::QObject;
    bool established = false;
    bool certificateRefused = false;
};

} // namespace

Connection::Connection(bool tls, ConnectionEvents *events)
{
    QTcpSocket *socket = tls ? new QSslSocket : new QTcpSocket;
    m_socket = socket;
    auto *relay = new Relay(socket);
    m_relay = relay;
    QObject::connect(socket, &QAbstractSocket::readyRead, relay,
                     [events] { events->connectionReadable(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, relay,
                     [events] { events->connectionClosed(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, relay,
                     [events, relay](QAbstractSocket::SocketError code) {
                         events->connectionFailed(code, relay->established,
                                                  relay->certificateRefused);
                     });
    const auto ready = [events, relay] {
        relay->established = true;
        events->connectionReady();
    };
    if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
        // Decryption needs the socket's own buffer. Bounded, so that a reply arriving faster
        // than its handler takes it waits in the network rather than in memory.
        ssl->setReadBufferSize(1024 * 1024);
        QObject::connect(ssl, &QSslSocket::encrypted, relay, ready);
        // Reported before the handshake fails, so that the failure can name its cause.
        QObject::connect(ssl, &QSslSocket::sslErrors, relay,
                         [relay] { relay->certificateRefused = true; });
    } else {
        QObject::connect(socket, &QAbstractSocket::connected, relay, ready);
    }
}

Connection::~Connection()
{
    if (QTcpSocket *socket = m_socket) {
        delete m_relay;
        socket->abort();
        // Later: this may run inside one of the socket's own signals.
        socket->deleteLater();
    }
}

void Connection::connectTo(const QString &host, quint16 port)
{
    if (auto *ssl = qobject_cast<QSslSocket *>(m_socket.data()))
        ssl->connectToHostEncrypted(host, port);
    else if (m_socket)
        // Unbuffered: each read goes from the connection straight into the owner's buffer,
        // with no second copy in the socket; what is not read yet waits in the network.
        m_socket->connectToHost(host, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
}

qint64 Connection::write(const QByteArray &data)
{
    return m_socket ? m_socket->write(data) : -1;
}

qint64 Connection::read(char *data, qint64 maxSize)
{
    return m_socket ? m_socket->read(data, maxSize) : -1;
}

} // namespace tarnvale::platform
