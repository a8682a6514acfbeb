#include "catalogue/mainwindow.h"
#include "ui/application.h"

#include <QIcon>
#include <QObject>

int main(int argc, char *argv[])
{
    tarnvale::Application app(argc, argv);
    // Every window shows the logo as its icon, from a copy scaled at build time: a small file,
    // quick to decode before the first window (the window manager scales it further).
    app.setWindowIcon(QIcon(QStringLiteral(":/windowicon/64x64/apps/tarnvale.png")));
    tarnvale::main *window = tarnvale::instance::main();
    // Closing the main window ends the run as "Quit" does: without it nothing of the program
    // could be reached any more.
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
    return app.exec();
}
