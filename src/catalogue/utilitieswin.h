#pragma once

#include "catalogue/utilities.h"
#include "platform/httprequest.h"
#include "ui/window.h"

#include <QString>
#include <QStringList>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace tarnvale {

// The utilities window: the catalogue's tools besides mods, each handed to the web browser.
class utilitieswin : public Window<QWidget> {
    Q_OBJECT
public:
    explicit utilitieswin(QWidget *parent = nullptr);

    QStringList utils; // record i of utilities.txt is shown in row i of `utilslist`
    QString utillink;  // the link of the utility selected last

    // Controls, in the order they are created.
    QTreeWidget *utilslist;
    QLineEdit *versiontxt;
    QPushButton *utildlbtn;
    platform::HttpRequest *socket;

    // Handlers.
    void socket_PageReceived(const platform::HttpReply &reply);
    // The list could not be fetched: the list stays empty, and a message over this window
    // says why, as the main window does for its lists.
    void socket_Error(int code);
    void utilslist_Change();
    void utildlbtn_Action();

private:
    void Open();
};

// The open utilities window, or a new one belonging to `owner`, which fetches the list.
namespace instance {
inline tarnvale::utilitieswin *utilitieswin(QWidget *owner = nullptr)
{
    return openOrCreate<tarnvale::utilitieswin>(owner);
}
} // namespace instance

} // namespace tarnvale
