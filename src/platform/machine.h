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
};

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
