// The peer of the start-up probe: a minimal Qt Widgets main window of the program's size with a
// menu bar of one menu, shown at once. Linked with startup_hook.cpp, like the program's probe.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("File"));
    file->addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    window.setFixedSize(475, 325);
    window.show();
    return app.exec();
}
