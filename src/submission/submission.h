#pragma once

#include "platform/httprequest.h"
#include "protocol/form.h"

#include <QString>
#include <QStringList>

// What the Get Listed window does that needs no window: reading the banned-address and map
// lists, the submission's form and its request.
namespace tarnvale {

namespace submission {

// How many entries of the banned-address list (cut at every "|", nothing trimmed) equal the
// address, letter case aside. An empty list has no entry at all, so it bans nobody, not even
// a machine without an address.
int bannedMatches(const QByteArray &list, const QString &ip);

// The names of the map list, cut at every ",": nothing trimmed or dropped, each as the bytes
// the list gave (the submission sends back exactly those). An empty list gives no names.
QList<QByteArray> mapNames(const QByteArray &list);

struct Entry {
    QString modname;
    QString modlink;
    QString modmaker;
    bool pc = false;
    bool trial = false;
    bool xbox = false;
    bool halo2 = false;
    bool utility = false;
    QByteArray map; // the map's name as the map list gave it
};

// The eleven fields the request script takes for a submission, texts as typed.
protocol::Form form(const Entry &entry);

// Posts the submission to the request script on a request object of its own, child of
// `owner` until someone takes it over, which goes once its one request has ended. It is
// nobody's `socket`: a list fetch or a report started before or after does not cancel the
// submission, nor does the submission cancel them.
platform::HttpRequest *send(const protocol::Form &form, QObject *owner);

} // namespace submission

} // namespace tarnvale
