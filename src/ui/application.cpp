#include "ui/application.h"

#include "ui/keyboard.h"

#include <QSize>

namespace tarnvale {

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Tarnvale"));
    // No display name: Qt would append it to every window title under a window manager, and
    // each window's title is exactly its own.
    setApplicationVersion(cversion);
    // The desktop entry is named after this, so that docks match the window to its entry.
    setDesktopFileName(QStringLiteral("org.tarnvale.Tarnvale"));
    // Every window of the program is its own top-level window; the run ends when the main
    // window goes (see app/main.cpp), not when the last window closes.
    setQuitOnLastWindowClosed(false);
    keyboard::installAccessibility();
}

Application *App()
{
    return static_cast<Application *>(QCoreApplication::instance());
}

QIcon programIcon()
{
    // Qt decodes each file as it is added, before the first window: the window system is
    // handed every size when a window is made.
    QIcon icon;
    for (const int side : {TARNVALE_ICON_SIZES})
        icon.addFile(QStringLiteral(":/icons/%1x%1/apps/tarnvale.png").arg(side),
                     QSize(side, side));
    return icon;
}

} // namespace tarnvale
