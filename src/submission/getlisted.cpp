#include "submission/getlisted.h"

#include "core/service.h"
#include "core/strings.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "ui/controls.h"
#include "ui/keyboard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace tarnvale {

using controls::button;
using controls::checkBox;
using controls::label;
using controls::place;

getlisted::getlisted(QWidget *parent) : Window<QWidget>(parent)
{
    nameAfterClass(this);
    setWindowTitle(QStringLiteral("Get Listed"));
    // A floating window: as a dialog of the main window it belongs to (the window base), the
    // window manager keeps it in front of that one. Not a tool window: window managers pass the
    // keyboard over those when a message box over it closes.
    setFixedSize(304, 298);
    controls::useLayoutFont(this);
    // The buttons' captions are set at 12 points of the layout's scale, in which a point is a
    // pixel, like the 10 pixel font of the rest of the window.
    QFont buttonFont = font();
    buttonFont.setPixelSize(12);

    createDetails();

    listtrial = checkBox(this, "listtrial", QStringLiteral("Trial"), 13, 167, 43, 20);
    listtrial->setChecked(true);
    listpc = checkBox(this, "listpc", QStringLiteral("PC"), 13, 191, 33, 20);

    listsubmit = button(this, "listsubmit", QStringLiteral("Submit"), 235, 267, 60, 22);
    listsubmit->setFont(buttonFont);
    connect(listsubmit, &QPushButton::clicked, this, &getlisted::listsubmit_Action);

    listnvm = button(this, "listnvm", QStringLiteral("Cancel"), 171, 267, 60, 22);
    listnvm->setFont(buttonFont);
    connect(listnvm, &QPushButton::clicked, this, &getlisted::listnvm_Action);

    // The link is not inspected: this caution is all that keeps a disk path out of it.
    warntxt =
        label(this, "warntxt",
              QStringLiteral("Don't link a path on your disk like \"C:\\....\", nothing can be "
                             "uploaded from it: upload the mod to a web site and link the "
                             "file there, e.g. \"http://www.example.com/mymod.zip\"."),
              3, 210, 292, 43);
    warntxt->setWordWrap(true);
    warntxt->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    listxbox = checkBox(this, "listxbox", QStringLiteral("Xbox"), 58, 167, 45, 20);
    listhalo2 = checkBox(this, "listhalo2", QStringLiteral("Halo 2"), 58, 191, 53, 20);

    mapselect = place<QComboBox>(this, "mapselect", 170, 57, 125, 20);
    maptxt = label(this, "maptxt", QStringLiteral("Map:"), 170, 38, 24, 20);
    controls::fitCaption(maptxt);

    socketmaps = controls::request(this, "socketmaps", &getlisted::socketmaps_PageReceived,
                                   &getlisted::socketmaps_Error);
    ipsocket = controls::request(this, "ipsocket", &getlisted::ipsocket_PageReceived,
                                 &getlisted::ipsocket_Error);

    listutility = checkBox(this, "listutility", QStringLiteral("Utility"), 115, 190, 49, 20);

    // In the free space right of the fields, below the map.
    locktxt = label(this, "locktxt",
                    QStringLiteral("The form stays locked: this machine could not be checked "
                                   "against the list of banned addresses. Close this window "
                                   "and open it again to try again."),
                    150, 86, 145, 74);
    locktxt->setWordWrap(true);
    locktxt->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    locktxt->hide();

    // Screen readers: each field by the caption of its label.
    keyboard::name(this, {{"listnick", makertxt->text()},
                          {"listmod", modnametxt->text()},
                          {"listmodlink", linktxt->text()},
                          {"mapselect", QStringLiteral("Map")}});

    // Locked until the banned-address check has let this machine in.
    for (QWidget *control : lockedControls())
        control->setEnabled(false);

    Open();
}

// The mod's details: three text fields of one size, each with its caption against its left
// edge, and the line above the buttons.
void getlisted::createDetails()
{
    auto textField = [this](const char *name, int left, int top) {
        return place<QLineEdit>(this, name, left, top, 80, 22);
    };
    auto caption = [this](const char *name, const QString &text, int left, int top, int width) {
        QLabel *caption = label(this, name, text, left, top, width, 17);
        controls::fitCaption(caption, true);
        return caption;
    };
    listnick = textField("listnick", 58, 41);
    makertxt = caption("makertxt", QStringLiteral("Maker"), 26, 42, 30);
    listmod = textField("listmod", 58, 79);
    modnametxt = caption("modnametxt", QStringLiteral("Mod Name"), 4, 81, 52);
    Separator1 = controls::separator(this, "Separator1", 0, 251, 304, 4);
    listmodlink = textField("listmodlink", 58, 119);
    linktxt = caption("linktxt", QStringLiteral("Link"), 36, 121, 20);
}

QList<QWidget *> getlisted::lockedControls() const
{
    return {listmod,   listmodlink, listnick,  listpc,      listsubmit,
            listtrial, listxbox,    listhalo2, listutility, mapselect};
}

void getlisted::Open()
{
    // A machine without any address has an empty `ip`; it is compared like any other.
    ip = platform::machine().address();
    ipsocket->get(service::fileUrl(protocol::bannedFile));
}

void getlisted::ipsocket_PageReceived(const platform::HttpReply &reply)
{
    // An error page is no list of banned addresses: nothing cleared the machine.
    if (const std::optional<int> failure = platform::replyFailure(reply)) {
        ipsocket_Error(*failure);
        return;
    }
    const int matches = submission::bannedMatches(reply.body, ip);
    const AfterModal self(this);
    for (int i = 0; i < matches; ++i) {
        banned = true;
        platform::dialogs().message(
            this, QStringLiteral("Your IP Address has been banned from submitting mods"));
        // The window may have been closed while the box was up.
        if (!self.open())
            return;
    }
    if (banned)
        return;
    for (QWidget *control : lockedControls())
        control->setEnabled(true);
    m_cleared = true;
    if (m_offer)
        fillIn(*m_offer);
    // Until now only "Cancel" could take the keyboard; the form starts at its first field.
    if (!focusWidget() || focusWidget() == listnvm)
        listnick->setFocus(Qt::OtherFocusReason);
    socketmaps->get(service::fileUrl(protocol::mapsFile));
}

void getlisted::ipsocket_Error(int code)
{
    locktxt->show();
    platform::dialogs().message(this, platform::failureText(code, ipsocket->url()));
}

void getlisted::socketmaps_PageReceived(const platform::HttpReply &reply)
{
    // An error page is no map list: no rows, as when the request fails.
    if (const std::optional<int> failure = platform::replyFailure(reply)) {
        socketmaps_Error(*failure);
        return;
    }
    // A row shows the name as text and keeps the bytes it came as, which the submission sends
    // back unchanged.
    for (const QByteArray &name : submission::mapNames(reply.body))
        mapselect->addItem(strings::decode(name), name);
    // The combo box selects its first row by itself; the user has to pick the map, unless a
    // submission offered again names one that is still listed.
    mapselect->setCurrentIndex(m_offer ? mapselect->findData(m_offer->map) : -1);
    m_offer.reset();
}

void getlisted::socketmaps_Error(int code)
{
    platform::dialogs().message(this, platform::failureText(code, socketmaps->url()));
}

submission::Entry getlisted::entry() const
{
    return {
        listmod->text(),        listmodlink->text(),      listnick->text(),
        listpc->isChecked(),    listtrial->isChecked(),   listxbox->isChecked(),
        listhalo2->isChecked(), listutility->isChecked(), mapselect->currentData().toByteArray()};
}

void getlisted::fillIn(const submission::Entry &entry)
{
    listmod->setText(entry.modname);
    listmodlink->setText(entry.modlink);
    listnick->setText(entry.modmaker);
    listpc->setChecked(entry.pc);
    listtrial->setChecked(entry.trial);
    listxbox->setChecked(entry.xbox);
    listhalo2->setChecked(entry.halo2);
    listutility->setChecked(entry.utility);
}

void getlisted::offer(const submission::Entry &entry)
{
    if (m_cleared)
        return;
    m_offer = entry;
}

void getlisted::listsubmit_Action()
{
    const submission::Entry typed = entry();
    const bool mapPicked = mapselect->currentIndex() >= 0;
    const QString missing = submission::missingParts(typed, mapPicked, mapselect->count() > 0);
    if (!missing.isEmpty()) {
        // The window stays as it was; the box says what to complete, and the keyboard goes
        // to the first part missing.
        const AfterModal self(this);
        platform::dialogs().message(this, missing);
        if (!self.open())
            return;
        QWidget *first = !mapPicked                ? static_cast<QWidget *>(mapselect)
                         : typed.modname.isEmpty() ? listmod
                                                   : listmodlink;
        first->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The application holds the request until the main window takes it over; it goes once
    // its one request has ended either way.
    emit submitting(submission::send(submission::form(typed), QCoreApplication::instance()), typed);
    close();
}

void getlisted::listnvm_Action()
{
    hide();
}

} // namespace tarnvale
