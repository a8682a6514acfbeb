#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

// Field cutting, shared by every list the service serves and by the settings line: a text is
// cut at every occurrence of a one-character separator, empty pieces are kept and nothing is
// trimmed. There is no quoting or escaping.
namespace tarnvale::service {

// Field n (counting from 1) of the text; the empty string when it does not exist.
QStringView field(QStringView text, QChar separator, int n);
inline QString fieldString(QStringView text, QChar separator, int n)
{
    return field(text, separator, n).toString();
}

// All pieces, in order; a text without a separator is one piece.
QStringList pieces(const QString &text, QChar separator);

// Text from the catalogue or the settings file: UTF-8 when the bytes are well-formed UTF-8,
// otherwise byte for byte as Latin-1, so that a catalogue written in a
// single-byte encoding keeps its letters instead of turning them into replacement marks.
QString decodeText(QByteArrayView bytes);
// The bytes cut at every separator (an ASCII character), each piece decoded on its own; an
// empty text has no piece. Pieces are decoded one by one so that one entry in another encoding
// does not change how the others read.
QStringList decodedPieces(QByteArrayView bytes, char separator);
// The same pieces as the bytes they came as.
QList<QByteArray> bytePieces(QByteArrayView bytes, char separator);

} // namespace tarnvale::service
