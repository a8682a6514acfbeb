#pragma once

#include "protocol/modentry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace tarnvale {

// One mod of a catalogue list, made once from its entry and then read by field name. The texts
// are decoded for the screen and for file names; the bytes of the name, the author and the file
// stay as the list holds them, because the service files and finds a mod by those bytes (an
// entry in a single-byte encoding included).
struct Mod {
    QString name;
    QString author;
    QString map;
    QString file;
    QByteArray nameBytes;
    QByteArray authorBytes;
    QByteArray fileBytes;
    // What the catalogue vouches for of the file (size and SHA-256), when the entry lists both
    // in their exact form.
    std::optional<protocol::FileCheck> check;

    // The mod of one entry "name|author|map|file[|size|sha256]"; missing fields are empty.
    static Mod fromEntry(QByteArrayView entry);
    // A mod known only by its texts (their bytes are their UTF-8), without a check.
    static Mod fromTexts(const QString &author, const QString &file);

    // The lower-cased address a download fetches.
    QString downloadUrl() const;
    // The address in the author's letter case, as the broken-link report sends it.
    QString uploadAddress() const;
    // The same mod: the same file of the same author in the same state.
    bool operator==(const Mod &) const = default;
};

} // namespace tarnvale
