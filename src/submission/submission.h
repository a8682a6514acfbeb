#pragma once

#include "platform/httprequest.h"
#include "protocol/form.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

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

// What keeps a submission from being sent, one line for each missing part in the order of
// the checks (the map, the mod's name, the link), under a line that says nothing was sent;
// empty when nothing is missing. `mapPicked` because a map may be an empty row of the list;
// `mapsOffered` tells a map not picked from a map list that never came.
QString missingParts(const Entry &entry, bool mapPicked, bool mapsOffered);

// Posts the submission to the request script on a request object of its own, child of
// `owner` until someone takes it over, which goes once its one request has ended. It is
// nobody's `socket`: a list fetch or a report started before or after does not cancel the
// submission, nor does the submission cancel them.
platform::HttpRequest *send(const protocol::Form &form, QObject *owner);

// The latest submission the service did not take (any answer other than 2xx, or none at all),
// kept for this run so that the next Get Listed window offers it again instead of losing the
// typing. An answer that takes it lets it go. Only the latest submission counts: one sent
// after it replaces it at once, and the answers to earlier ones change nothing.
class Unsent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Follows the answer to the submission of `entry` on `request`.
    void follow(platform::HttpRequest *request, const Entry &entry);
    const std::optional<Entry> &entry() const { return m_entry; }

private:
    std::optional<Entry> m_entry;
    quint64 m_latest = 0;
};

} // namespace submission

} // namespace tarnvale
