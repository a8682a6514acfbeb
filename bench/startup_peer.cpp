// The peer of the start-up probe: a minimal Qt Widgets main window of the program's size with a
// menu bar of one menu, shown at once, linked with Qt Network as any networked Qt program is:
// the window owns a socket, made with it and connected on demand, as the program's windows own
// their request objects. Linked with startup_hook.cpp, like the program's probe.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QTcpSocket>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("File"));
    file->addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    new QTcpSocket(&window);
    window.setFixedSize(475, 325);
    window.show();
    return app.exec();
}
