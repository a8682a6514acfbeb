/*
 * Cuts texts and byte strings at a one-character separator, and decodes bytes as UTF-8 with
 * Latin-1 as the fallback.
 */
#include "service/fields.h"

#include <QStringDecoder>

namespace tarnvale::service {

QStringView field(QStringView text, QChar separator, int n)
{
    // Fields count from 1, so an n of 0 or less has no field.
    if (n < 1)
        return {};
    qsizetype start = 0;
    // Skips n-1 separators: for "a;b;c" with n 3, start lands at index 4, and with no separator
    // after it the field runs to the end, giving "c".
    for (int i = 1; i < n; ++i) {
        const qsizetype next = text.indexOf(separator, start);
        if (next < 0)
            return {};
        start = next + 1;
    }
    const qsizetype end = text.indexOf(separator, start);
    return text.mid(start, end < 0 ? text.size() - start : end - start);
}

QStringList pieces(const QString &text, QChar separator)
{
    return text.split(separator, Qt::KeepEmptyParts);
}

QString decodeText(QByteArrayView bytes)
{
    // Well-formed UTF-8 in the decoder's sense: a NUL byte is a character like any other here
    // (a settings line that holds one must read back as written).
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    // One malformed sequence makes the whole text Latin-1, where each byte becomes one character,
    // so no byte is lost.
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

QList<QByteArray> bytePieces(QByteArrayView bytes, char separator)
{
    QList<QByteArray> out;
    // Empty bytes give no piece, while non-empty bytes without a separator give one; "a;" gives
    // "a" and an empty piece.
    if (bytes.isEmpty())
        return out;
    qsizetype start = 0;
    for (;;) {
        const qsizetype next = bytes.indexOf(separator, start);
        if (next < 0)
            break;
        out.append(bytes.sliced(start, next - start).toByteArray());
        start = next + 1;
    }
    out.append(bytes.sliced(start).toByteArray());
    return out;
}

QStringList decodedPieces(QByteArrayView bytes, char separator)
{
    QStringList out;
    for (const QByteArray &piece : bytePieces(bytes, separator))
        out.append(decodeText(piece));
    return out;
}

} // namespace tarnvale::service
