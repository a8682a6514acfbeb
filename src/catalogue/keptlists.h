#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QThreadPool>
#include <optional>

namespace tarnvale {

// The last good mod list of each edition, kept so that the list can still be shown while the
// catalogue cannot be reached. Each is the body of the last 2xx reply to that edition's fetch,
// byte for byte, in a file named after the list ("pcmods2.txt") in the cache folder; the
// file's modification time is when it was fetched. The files are reached beneath the folder's
// descriptor: a link at a list's name is never followed, and only a regular file is read.
class KeptLists {
public:
    // A list over this is not kept: a million mods come to about 60 MB.
    static constexpr qint64 defaultMaxBytes = 64 * 1024 * 1024;

    explicit KeptLists(qint64 maxBytes = defaultMaxBytes);
    // Waits for the writes in flight.
    ~KeptLists();
    KeptLists(const KeptLists &) = delete;
    KeptLists &operator=(const KeptLists &) = delete;

    // Keeps the body as the edition's last good list in `folder` (created when missing),
    // replacing the one kept before at once: written aside and renamed over it, so that a
    // reader, or another copy of the program writing the same list, sees one whole list or the
    // other. Written on a thread of its own, one list after another in the order given, so
    // that the window never waits for the disk; a failure only means that the list is not
    // kept. A body over the bound is not kept and the older list goes, so that no list is ever
    // shown that is older than one fetched since.
    void keep(const QString &folder, const protocol::ModList &list, const QByteArray &body);

    struct Kept {
        QByteArray body;
        QDateTime when;
    };
    // The edition's kept list, once the writes in flight are done; none when none is kept, it
    // cannot be read, it is over the bound, or what has the list's name is a link, a FIFO or
    // anything else but a regular file (opened without waiting, so a FIFO never blocks).
    std::optional<Kept> load(const QString &folder, const protocol::ModList &list);

private:
    qint64 m_maxBytes;
    QThreadPool m_writes; // one thread: lists are written in the order they came
};

// What the reply field says while the kept list is shown: "Showing the Full list as it was on
// 12 Dec 2026 at 14:03; the catalogue could not be reached." (local time).
QString keptListSentence(const protocol::ModList &list, const QDateTime &when);

} // namespace tarnvale
