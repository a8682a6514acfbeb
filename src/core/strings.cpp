#include "core/strings.h"

#include "protocol/text.h"

#include <QStringDecoder>
#include <algorithm>
#include <string_view>

namespace tarnvale::strings {

QString decode(QByteArrayView bytes)
{
    // Well-formed UTF-8 in the decoder's sense: a NUL byte is a character like any other here
    // (a settings line that holds one must read back as written).
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

QString shown(const QString &text, bool keepLineBreaks)
{
    // Each of those characters is one UTF-16 unit (none lies beyond the BMP), and no surrogate
    // is one of them.
    auto escaped = [keepLineBreaks](char16_t c) {
        if (keepLineBreaks && (c == u'\n' || c == u'\r' || c == u'\t'))
            return false;
        return protocol::isNeverApplied(c);
    };
    const auto first =
        std::find_if(text.cbegin(), text.cend(), [&](QChar c) { return escaped(c.unicode()); });
    if (first == text.cend())
        return text;
    QString out;
    out.reserve(text.size() + 16);
    out.append(QStringView(text.cbegin(), first));
    for (auto it = first; it != text.cend(); ++it) {
        if (escaped(it->unicode()))
            out += QStringLiteral("\\u") +
                   QString::number(it->unicode(), 16).toUpper().rightJustified(4, u'0');
        else
            out += *it;
    }
    return out;
}

QString field(QStringView text, QChar separator, int n)
{
    const std::u16string_view piece = protocol::nthField(
        std::u16string_view(text.utf16(), size_t(text.size())), char16_t(separator.unicode()), n);
    return QStringView(piece.data(), qsizetype(piece.size())).toString();
}

QList<QByteArray> bytePieces(QByteArrayView bytes, char separator)
{
    QList<QByteArray> out;
    if (bytes.isEmpty())
        return out;
    for (const std::string_view piece :
         protocol::pieces(std::string_view(bytes.data(), size_t(bytes.size())), separator))
        out.append(QByteArray(piece.data(), qsizetype(piece.size())));
    return out;
}

QStringList decodedPieces(QByteArrayView bytes, char separator)
{
    QStringList out;
    for (const QByteArray &piece : bytePieces(bytes, separator))
        out.append(decode(piece));
    return out;
}

} // namespace tarnvale::strings
