#include "ui/application.h"

#include "ui/keyboard.h"

#include <QImage>
#include <QPixmap>
#include <QResource>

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
    // Plain pixels, four bytes each (red, green, blue, alpha), row after row: nothing to decode
    // before the first window.
    constexpr int side = TARNVALE_WINDOWICON_SIZE;
    const QResource file(QStringLiteral(":/windowicon/%1x%1/apps/tarnvale.rgba").arg(side));
    const QByteArray pixels = file.uncompressedData();
    if (pixels.size() != qsizetype(side) * side * 4)
        return {};
    const QImage image(reinterpret_cast<const uchar *>(pixels.constData()), side, side, side * 4,
                       QImage::Format_RGBA8888);
    // Converted into an image of its own: `pixels` goes when this returns.
    return QIcon(QPixmap::fromImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied)));
}

} // namespace tarnvale
