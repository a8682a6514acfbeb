#pragma once

#include "platform/platform.h"

#include <QList>
#include <QString>

// The real machine of a desktop session: its address and the application's folder. Needs no
// window, so it lives beside the request object; the window-side services are in desktop.h.
namespace tarnvale::platform {

class DesktopMachine final : public Machine {
public:
    QString address() override;
    QString appFolder() override;
    QString downloadsBase() override;
    QString cacheFolder() override;
};

// Where a copy of the program keeps its files.
struct Places {
    QString settings;  // the folder of the settings file
    QString downloads; // the folder a relative download folder resolves against
    QString cache;     // the folder of the last good mod lists
};
// A copy that is not installed (unpacked or built) keeps everything beside its executable,
// the cache in a folder "cache" there. An installed copy keeps the settings in the user's
// configuration folder (~/.config/Tarnvale), the cache in the user's cache folder
// (~/.cache/Tarnvale) and resolves downloads against the user's download folder
// (~/Downloads), all as the desktop's XDG settings name them.
Places placesFor(const QString &exeDir, bool installed);
// Whether a copy in this folder is an installed one: its folder is not writable, or is one
// of the system's executable folders, which root could write into but must not fill.
bool isInstalledIn(const QString &exeDir);

// What the address choice needs of a network interface.
struct InterfaceInfo {
    bool up = false;
    bool loopback = false;
    QString ipv4; // its first IPv4 address, empty when it has none
};
QList<InterfaceInfo> interfaces();

// The first interface that is up, not loopback and has an IPv4 address; loopback's IPv4
// address when there is none; empty on a machine without interfaces. The system lists
// loopback first, so "the first interface" alone would always be 127.0.0.1.
QString pickAddress(const QList<InterfaceInfo> &interfaces);

} // namespace tarnvale::platform
