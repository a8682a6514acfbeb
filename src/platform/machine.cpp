#include "platform/machine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QStandardPaths>

namespace tarnvale::platform {

QList<InterfaceInfo> interfaces()
{
    QList<InterfaceInfo> out;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        InterfaceInfo info;
        info.up = iface.flags().testFlag(QNetworkInterface::IsUp);
        info.loopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                info.ipv4 = entry.ip().toString();
                break;
            }
        }
        out.append(info);
    }
    return out;
}

QString pickAddress(const QList<InterfaceInfo> &interfaces)
{
    QString loopback;
    for (const InterfaceInfo &iface : interfaces) {
        if (!iface.up || iface.ipv4.isEmpty())
            continue;
        if (!iface.loopback)
            return iface.ipv4;
        if (loopback.isEmpty())
            loopback = iface.ipv4;
    }
    return loopback;
}

QString DesktopMachine::address()
{
    return pickAddress(interfaces());
}

QString DesktopMachine::appFolder()
{
    // An unpacked or built copy keeps its settings and downloads beside the executable; an
    // installed one, whose folder the user cannot write, keeps them in the per-user data
    // folder.
    const QString exeDir = QCoreApplication::applicationDirPath();
    if (QFileInfo(exeDir).isWritable())
        return exeDir;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(data);
    return data;
}

detail::Installed &detail::installed()
{
    static Installed services;
    return services;
}

Machine &machine()
{
    static DesktopMachine real;
    const detail::Installed &now = detail::installed();
    return now.machine ? *now.machine : real;
}

void install(Browser *browser, Dialogs *dialogs, Sound *sound, Machine *machine)
{
    detail::installed() = {browser, dialogs, sound, machine};
}

} // namespace tarnvale::platform
