#pragma once

#include <QHostAddress>
#include <QString>
#include <QTcpServer>

// The base URL of a loopback port on which nothing listens any more: a connection to it is
// refused at once.
inline QString refusedBaseUrl()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        qFatal("no free loopback port");
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}
