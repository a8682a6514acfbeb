#pragma once

#include "protocol/protocol.h"

#include <QApplication>
#include <QIcon>
#include <QString>

namespace tarnvale {

// The application object: the state that more than one window needs. The settings values
// change only when the settings file is loaded (settings::loadIntoApp in settings/settingswin.h).
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv);

    const QString cversion =
        QString::fromLatin1(protocol::version); // sent with every report and submission
    QString dlto;         // download folder, relative to the application's folder
    bool medl = false;    // download inside the program (else hand the link to the browser)
    bool alertdl = false; // tell the user when a download is done
    QString rawdata;      // the settings line read at start-up
};

// The one application object; valid from its creation to the end of the run.
Application *App();

// The program's window icon: the logo in every size of the desktop's icon theme (16 to 256
// pixels), the files the package installs, so that the title bar and the task switcher each
// get one drawn for their size.
QIcon programIcon();

} // namespace tarnvale
