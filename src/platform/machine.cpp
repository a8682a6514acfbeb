/*
 * Answers the Machine questions for a real desktop: the machine's address from the system's
 * network interfaces, and the settings, downloads and cache folders from where the executable
 * lies. interfaces() reduces each system interface to the few facts pickAddress() weighs, so the
 * choice can be tested on lists made by hand. Each folder accessor works the places out again from
 * the executable's folder on every call, first judging whether the copy is installed. machine()
 * hands out the Machine set by install(), or a static DesktopMachine when none is set.
 */
#include "platform/machine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QStandardPaths>
#include <QStringList>

namespace tarnvale::platform {

QList<InterfaceInfo> interfaces()
{
    QList<InterfaceInfo> out;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        InterfaceInfo info;
        info.up = iface.flags().testFlag(QNetworkInterface::IsUp);
        info.loopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
        // Only the first IPv4 entry counts and IPv6 entries are passed over, so an interface with
        // only IPv6 addresses keeps an empty ipv4 and is skipped by pickAddress().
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

bool isInstalledIn(const QString &exeDir)
{
    static const QStringList systemFolders{
        QStringLiteral("/bin"),
        QStringLiteral("/usr/bin"),
        QStringLiteral("/usr/games"),
        QStringLiteral("/usr/local/bin"),
        QStringLiteral("/usr/local/games"),
    };
    // cleanPath drops a trailing "/" and "." segments so that "/usr/bin/" matches the list; the
    // canonical path also matches a folder reached through a symbolic link to a listed one.
    const QString dir = QDir::cleanPath(exeDir);
    return !QFileInfo(dir).isWritable() || systemFolders.contains(dir) ||
           systemFolders.contains(QFileInfo(dir).canonicalFilePath());
}

Places placesFor(const QString &exeDir, bool installed)
{
    if (!installed)
        return {exeDir, exeDir, exeDir + QStringLiteral("/cache")};
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // A desktop without a download folder of its own: the home folder, which always exists.
    if (downloads.isEmpty())
        downloads = QDir::homePath();
    return {config + QStringLiteral("/Tarnvale"), downloads, cache + QStringLiteral("/Tarnvale")};
}

namespace {
Places currentPlaces()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
    return placesFor(exeDir, isInstalledIn(exeDir));
}
} // namespace

QString DesktopMachine::appFolder()
{
    QString folder = currentPlaces().settings;
    // The configuration folder of a new user may not exist yet; the settings store reports
    // it if it cannot be made.
    QDir().mkpath(folder);
    return folder;
}

QString DesktopMachine::downloadsBase()
{
    return currentPlaces().downloads;
}

QString DesktopMachine::cacheFolder()
{
    return currentPlaces().cache;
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
    // Because the accessor falls back to the static object, install() with a null machine puts the
    // real one back.
    return now.machine ? *now.machine : real;
}

void install(Browser *browser, Dialogs *dialogs, Sound *sound, Machine *machine)
{
    detail::installed() = {browser, dialogs, sound, machine};
}

} // namespace tarnvale::platform
