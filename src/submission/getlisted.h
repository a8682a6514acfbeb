#pragma once

#include "platform/httprequest.h"
#include "submission/submission.h"
#include "ui/window.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnvale {

// The "Get Listed" window: checks that this machine may submit, then takes a mod's details
// and submits them to the catalogue.
class getlisted : public Window<QWidget> {
    Q_OBJECT
public:
    explicit getlisted(QWidget *parent = nullptr);

    QString ip;          // the machine's address, compared with the banned-address list
    bool banned = false; // the address is on that list; the form stays locked

    // Controls, in the order they are created.
    QLineEdit *listnick;
    QLabel *makertxt;
    QLineEdit *listmod;
    QLabel *modnametxt;
    QFrame *Separator1;
    QLineEdit *listmodlink;
    QLabel *linktxt;
    QCheckBox *listtrial;
    QCheckBox *listpc;
    QPushButton *listsubmit;
    QPushButton *listnvm;
    QLabel *warntxt;
    QCheckBox *listxbox;
    QCheckBox *listhalo2;
    QComboBox *mapselect;
    QLabel *maptxt;
    platform::HttpRequest *socketmaps;
    platform::HttpRequest *ipsocket;
    QCheckBox *listutility;
    // Shown when the banned-address check failed: why the form stays locked.
    QLabel *locktxt;

    // Handlers.
    void ipsocket_PageReceived(const platform::HttpReply &reply);
    // The banned-address list could not be fetched: the machine has not been cleared, so the
    // form stays locked, and the window says so besides the message of the failure.
    void ipsocket_Error(int code);
    void socketmaps_PageReceived(const platform::HttpReply &reply);
    // The map list could not be fetched: the form stays open with no map to pick, and a
    // message says why.
    void socketmaps_Error(int code);
    void listsubmit_Action();
    void listnvm_Action();

    // Fills the form with a submission the service did not take, once the banned-address
    // check has let this machine in (its map, once the map list has come, if it is still
    // there). A window whose check has already passed keeps what it holds.
    void offer(const submission::Entry &entry);

signals:
    // A submission of `entry` is on its way on `request`; the window closes right after.
    // Whoever shows the answer (the main window, which connects this when it opens the
    // window) takes the request over, since it outlives the window, and keeps the entry
    // should the service not take it.
    void submitting(tarnvale::platform::HttpRequest *request,
                    const tarnvale::submission::Entry &entry);

private:
    void Open();
    void createDetails();
    // The controls the banned-address check locks and unlocks.
    QList<QWidget *> lockedControls() const;
    submission::Entry entry() const;
    void fillIn(const submission::Entry &entry);

    bool m_cleared = false;                   // the banned-address check let the machine in
    std::optional<submission::Entry> m_offer; // to fill in once cleared; its map once listed
};

// The open Get Listed window, or a new one belonging to `owner` and floating in front of it,
// which starts the banned-address check.
namespace instance {
inline tarnvale::getlisted *getlisted(QWidget *owner = nullptr)
{
    return openOrCreate<tarnvale::getlisted>(owner);
}
} // namespace instance

} // namespace tarnvale
