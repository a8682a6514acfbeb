#pragma once

#include "settings/settingsstore.h"
#include "ui/window.h"

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnvale {

namespace settings {
// Loads the settings file (settingsstore.h) and applies its values to the application's dlto,
// medl and alertdl. A file that could not be created or read is told in a message box, and the
// default line is used. So is a folder name that cannot be used, unless `toldFolder` already
// holds that very sentence (a window that said it once does not say it at every activation);
// it then holds the sentence last told, or none. Returns the line.
QString loadIntoApp(QString *toldFolder = nullptr);
// Sets the application's dlto, medl and alertdl.
void applyToApp(const Values &values);
// Saves the values; a file that could not be written is told in a message box. True when saved.
bool saveOrTell(const Values &values);
} // namespace settings

// The settings window: shows the settings file each time it becomes the active window, and
// saves it with "Ok".
class settingswin : public Window<QWidget> {
    Q_OBJECT
public:
    explicit settingswin(QWidget *parent = nullptr);

    QString rawdata; // the settings line read at the latest activation

    // Controls, in the order they are created.
    QLineEdit *dlto;
    QLabel *StaticText1;
    QCheckBox *medl;
    QPushButton *okbtn;
    QCheckBox *alertdl;
    // Beside the field: picks the folder in the desktop's folder picker.
    QPushButton *browsebtn;

    // Handlers.
    void Activate();
    void okbtn_Action();
    // Opens the picker at the folder the field names (or the nearest one above it that
    // exists); the folder chosen replaces the field's text, unsaved until "Ok".
    void browsebtn_Action();

protected:
    bool event(QEvent *event) override;

private:
    bool m_toldUnreadable = false;
    QString m_toldFolder;
    // The window lost the focus to a message box of its own or of the settings store; coming
    // back from it is no new visit, and must not replace what the user typed with the file.
    bool m_awayInOwnBox = false;
};

// The open settings window, or a new one belonging to `owner`.
namespace instance {
inline tarnvale::settingswin *settingswin(QWidget *owner = nullptr)
{
    return openOrCreate<tarnvale::settingswin>(owner);
}
} // namespace instance

} // namespace tarnvale
