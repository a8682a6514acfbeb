#include "catalogue/utilitieswin.h"

#include "core/service.h"
#include "core/strings.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "ui/controls.h"
#include "ui/keyboard.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

namespace tarnvale {

using controls::button;
using controls::place;

utilitieswin::utilitieswin(QWidget *parent) : Window<QWidget>(parent)
{
    nameAfterClass(this);
    setWindowTitle(QStringLiteral("Tarnvale 2 :: Utilities"));
    setFixedSize(348, 287);

    utilslist = place<QTreeWidget>(this, "utilslist", 20, 14, 308, 233);
    utilslist->setColumnCount(1);
    utilslist->setHeaderLabels({QStringLiteral("Utility")});
    utilslist->setRootIsDecorated(false);
    utilslist->setItemsExpandable(false);
    utilslist->setSelectionMode(QAbstractItemView::SingleSelection);
    utilslist->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows are matched to their records by position, so they are never sorted.
    utilslist->setSortingEnabled(false);
    utilslist->header()->setSectionsClickable(false);
    utilslist->header()->setSectionsMovable(false);
    utilslist->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    utilslist->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(utilslist, &QTreeWidget::itemSelectionChanged, this, &utilitieswin::utilslist_Change);

    versiontxt = place<QLineEdit>(this, "versiontxt", 20, 257, 80, 22);
    versiontxt->setReadOnly(true);
    versiontxt->setToolTip(QStringLiteral("What version of Halo this Utility is used for"));

    utildlbtn = button(this, "utildlbtn", QStringLiteral("Download"), 248, 259, 80, 20);
    utildlbtn->setEnabled(false);
    connect(utildlbtn, &QPushButton::clicked, this, &utilitieswin::utildlbtn_Action);

    socket = controls::request(this, "socket", &utilitieswin::socket_PageReceived,
                               &utilitieswin::socket_Error);

    // Screen readers: the list by its heading, the version field by what its help tag says.
    keyboard::name(this, {{"utilslist", QStringLiteral("Utility")},
                          {"versiontxt", QStringLiteral("Halo version")}});

    Open();
}

void utilitieswin::Open()
{
    socket->get(service::fileUrl(protocol::utilitiesFile));
}

void utilitieswin::socket_PageReceived(const platform::HttpReply &reply)
{
    // An error page is no utilities list: no rows, as when the request fails.
    if (const std::optional<int> failure = platform::replyFailure(reply)) {
        socket_Error(*failure);
        return;
    }
    utils = utilities::records(reply.body);
    // Rows are added after any already there; a window fetches its list only once.
    for (const QString &record : std::as_const(utils))
        utilslist->addTopLevelItem(
            new QTreeWidgetItem(QStringList{strings::shown(utilities::name(record))}));
}

void utilitieswin::socket_Error(int code)
{
    platform::dialogs().message(this, platform::failureText(code, socket->url()));
}

void utilitieswin::utilslist_Change()
{
    const QList<QTreeWidgetItem *> selected = utilslist->selectedItems();
    if (selected.isEmpty()) {
        utildlbtn->setEnabled(false);
        return;
    }
    const QString record = utils.value(utilslist->indexOfTopLevelItem(selected.first()));
    utillink = utilities::link(record);
    utildlbtn->setEnabled(true);
    versiontxt->setText(strings::shown(utilities::shownVersion(record)));
}

void utilitieswin::utildlbtn_Action()
{
    // The link comes from the catalogue as it stands: only a web address goes to the
    // desktop, never a file, a script or a program to run.
    // Blanks and line breaks around the link (a list saved with a final line break leaves one
    // on the last record) are no part of the address.
    const QString link = utillink.trimmed();
    if (!utilities::isWebAddress(link)) {
        platform::dialogs().message(
            this, QStringLiteral("The link of this utility is not a web address, so it is not "
                                 "opened:\n\"%1\"")
                      .arg(strings::shown(utillink)));
        return;
    }
    platform::openInBrowser(this, link);
}

} // namespace tarnvale
