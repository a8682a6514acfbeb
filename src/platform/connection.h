#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QPointer>
#include <QString>

class QTcpSocket;

namespace tarnvale::platform {

// What a connection reports to its owner, from the owner's thread. A handler may delete the
// connection; nothing of it is touched after a handler returns.
class ConnectionEvents {
public:
    virtual void connectionReady() = 0;    // made, and for TLS its handshake done
    virtual void connectionReadable() = 0; // bytes are waiting to be read
    virtual void connectionClosed() = 0;   // the peer closed it
    // `established`: the connection had been made; `certificateRefused`: a TLS handshake failed
    // on the peer's certificate.
    virtual void connectionFailed(QAbstractSocket::SocketError code, bool established,
                                  bool certificateRefused) = 0;

protected:
    ~ConnectionEvents() = default;
};

// One TCP connection, with TLS or without, that reports to its owner. It keeps the differences
// between plain and TLS sockets, and the care a socket needs when it is dropped from inside its
// own signals, out of the request object. Deleting it drops the connection at once: no event
// comes from it afterwards.
class Connection final {
public:
    Connection(bool tls, ConnectionEvents *events);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Starts connecting. Plain connections are unbuffered: a read takes the bytes from the
    // system straight into the caller's buffer.
    void connectTo(const QString &host, quint16 port);
    qint64 write(const QByteArray &data);
    // As QIODevice::read: the bytes read, 0 when none are waiting, -1 once it has ended.
    qint64 read(char *data, qint64 maxSize);

private:
    QPointer<QTcpSocket> m_socket;
    QObject *m_relay = nullptr; // the socket's child; deleting it ends every event
};

} // namespace tarnvale::platform
