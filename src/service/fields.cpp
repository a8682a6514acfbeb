#include "service/fields.h"

#include "service/text.h"

namespace tarnvale::service {

QStringView field(QStringView text, QChar separator, int n)
{
    if (n < 1)
        return {};
    qsizetype start = 0;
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
    if (protocol::isValidUtf8(std::string_view(bytes.data(), size_t(bytes.size()))))
        return QString::fromUtf8(bytes);
    return QString::fromLatin1(bytes);
}

QList<QByteArray> bytePieces(QByteArrayView bytes, char separator)
{
    QList<QByteArray> out;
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
