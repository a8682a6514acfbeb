#pragma once

#include "platform/machine.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Connections and the machine's network interfaces come from the network module, a library of
// the program's own that holds everything needing Qt Network. The program loads it when it
// makes its first request, not at start: Qt Network and the libraries it brings (Kerberos,
// the proxy resolver) took about 7 % of the time to the first window. Tests link it in.
namespace tarnvale::platform {

// What a connection reports to its owner, from the owner's thread. A handler may delete the
// connection; nothing of it is touched after a handler returns.
class ConnectionEvents {
public:
    virtual void connectionReady() = 0;    // made, and for TLS its handshake done
    virtual void connectionReadable() = 0; // bytes are waiting to be read
    virtual void connectionClosed() = 0;   // the peer closed it
    // `code` is a QAbstractSocket::SocketError; `established`: the connection had been made;
    // `certificateRefused`: a TLS handshake failed on the peer's certificate.
    virtual void connectionFailed(int code, bool established, bool certificateRefused) = 0;

protected:
    ~ConnectionEvents() = default;
};

// One TCP connection, with TLS or without. Deleting it drops the connection at once: no event
// comes from it afterwards.
class Connection {
public:
    virtual ~Connection() = default;
    // Starts connecting. Plain connections are unbuffered: a read takes the bytes from the
    // system straight into the caller's buffer.
    virtual void connectTo(const QString &host, quint16 port) = 0;
    virtual qint64 write(const QByteArray &data) = 0;
    // As QIODevice::read: the bytes read, 0 when none are waiting, -1 once it has ended.
    virtual qint64 read(char *data, qint64 maxSize) = 0;
};

struct NetworkModule {
    // Changes whenever this structure or the classes above change, so that a module left from
    // another build is refused instead of called wrongly.
    static constexpr int currentVersion = 1;
    int version;
    // A connection, not started yet, that reports to `events`.
    Connection *(*create)(bool tls, ConnectionEvents *events);
    QList<InterfaceInfo> (*interfaces)();
};

// The module, loaded on the first call; null when it cannot be, with the reason in `why`.
const NetworkModule *networkModule(QString *why = nullptr);

} // namespace tarnvale::platform

// The module's one entry point.
extern "C" const tarnvale::platform::NetworkModule *tarnvale_network_module();
