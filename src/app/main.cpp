#include "catalogue/mainwindow.h"
#include "ui/application.h"

#include <QObject>

int main(int argc, char *argv[])
{
    tarnvale::Application app(argc, argv);
    // Every window shows the logo as its icon.
    app.setWindowIcon(tarnvale::programIcon());
    tarnvale::main *window = tarnvale::instance::main();
    // Closing the main window ends the run as "Quit" does: without it nothing of the program
    // could be reached any more.
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
    return app.exec();
}
