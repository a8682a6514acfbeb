#pragma once

#include "protocol/modentry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <optional>

// A download that gave up keeps what arrived: its temporary file ("<name>.<tag>.tarnvale-part",
// where the tag is taken from the mod's address, so that the next Download of the same mod finds
// it) stays in the download folder, with a small record beside it ("<name>.<tag>.tarnvale-resume")
// of what resuming it needs. The record is read back as hostile input: bounded, decoded strictly,
// checked against its own SHA-256 and against the mod and the part it describes; a part whose
// record fails any of these is started over, never trusted.
namespace tarnvale::download {

// What resuming a kept part needs.
struct KeptPart {
    QByteArray url;       // the address the part was downloaded from (the mod's identity)
    qint64 length = 0;    // bytes in the part: 0 < length < total
    qint64 total = 0;     // the whole file's length, as its reply announced it
    QByteArray validator; // what If-Range sends back; empty when the reply gave none
    std::optional<protocol::FileCheck> check; // the catalogue's size and SHA-256 at the time
    bool operator==(const KeptPart &) const = default;
};

// A record is never longer than this.
inline constexpr qsizetype maxRecordBytes = 4096;

// Parts that no Download took up again go after this many days untouched: long enough to come
// back to a download after a weekend, short enough that a forgotten one does not hold the disk.
inline constexpr int keptDays = 7;

// The record's text: seven lines, the last one the SHA-256 of the six before it. Empty for a
// part that cannot be resumed (neither a validator nor a listed check to catch another version
// of the file) or whose address does not fit the record.
QByteArray formatKeptPart(const KeptPart &part);
// The record of `text` when it is exactly in the form formatKeptPart() writes, with its sum and
// every value in range; nothing otherwise.
std::optional<KeptPart> parseKeptPart(QByteArrayView text);

// The 8 hex digits that name the part of the mod downloaded from `url`.
QString partTag(const QString &url);
// "<name>.<8 hex digits>.tarnvale-part": only such names are ever taken for the program's parts,
// so that another program's partial downloads in the same folder are left alone.
bool isPartName(const QString &fileName);
// The record beside a part: the same name ending in ".tarnvale-resume" instead.
QString recordPathOf(const QString &partPath);

// Writes the record beside the part, replacing anything of that name (a link is replaced, never
// written through). False when it cannot be written; nothing is left then.
bool writeKeptPart(const QString &partPath, const KeptPart &part);
// Reads the record beside the part and removes it, whatever it held: a part in use has none.
std::optional<KeptPart> takeKeptPart(const QString &partPath);

// Tidies the program's own files in the download folder: a part whose download ended without
// keeping it (a crash), a kept part untouched for keptDays, and a record without its part go.
// A part that a download holds (here or in another copy of the program) is never touched.
// Runs when a download starts in the folder and when the program starts.
void sweepParts(const QString &folder, const QDateTime &now = QDateTime::currentDateTimeUtc());

} // namespace tarnvale::download
