#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// The catalogue's texts and the settings line as the client's strings: decoded from the bytes
// they come as, and cut into fields by the protocol's rule (protocol/text.h): at every
// occurrence of a one-character separator, empty pieces kept, nothing trimmed, no quoting.
namespace tarnvale::strings {

// Text from the catalogue or the settings file: UTF-8 when the bytes are well-formed UTF-8,
// otherwise byte for byte as Latin-1, so that a catalogue written in a single-byte encoding
// keeps its letters instead of turning them into replacement marks.
QString decode(QByteArrayView bytes);

// A catalogue text as it is shown: every character that is never applied (protocol/text.h:
// controls, bidi controls, line and paragraph separators) written as a visible escape such as
// "\u202E", so that a name cannot reorder, hide or break the text around it. With
// keepLineBreaks, line feeds, carriage returns and tabs stay (a reply of several lines).
QString shown(const QString &text, bool keepLineBreaks = false);

// Field n (counting from 1) of a decoded text; empty when it does not exist.
QString field(QStringView text, QChar separator, int n);

// The bytes cut at every separator (an ASCII character), each piece as the bytes it came as;
// an empty text has no piece.
QList<QByteArray> bytePieces(QByteArrayView bytes, char separator);
// The same pieces, each decoded on its own, so that one entry in another encoding does not
// change how the others read.
QStringList decodedPieces(QByteArrayView bytes, char separator);

} // namespace tarnvale::strings
