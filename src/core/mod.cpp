/*
 * Builds Mod values either from one catalogue entry's bytes or from two known texts, and asks the
 * service module for their addresses. fromEntry keeps the raw bytes of name, author and file
 * beside their decoded texts, so downloadUrl works from the bytes while uploadAddress works from
 * the texts.
 */
#include "core/mod.h"

#include "core/service.h"
#include "core/strings.h"
#include "protocol/text.h"

namespace tarnvale {

Mod Mod::fromEntry(QByteArrayView entry)
{
    const std::string_view text(entry.data(), size_t(entry.size()));
    // Copies field n out of the borrowed view into owned bytes, so the Mod keeps no reference into
    // the caller's entry.
    const auto bytes = [text](int n) {
        const std::string_view field = protocol::nthField(text, '|', n);
        return QByteArray(field.data(), qsizetype(field.size()));
    };
    namespace f = protocol::modfield;
    Mod mod;
    mod.nameBytes = bytes(f::name);
    mod.authorBytes = bytes(f::author);
    mod.fileBytes = bytes(f::file);
    // Each field decoded on its own, so that one name in a single-byte encoding leaves the
    // others alone.
    mod.name = strings::decode(mod.nameBytes);
    mod.author = strings::decode(mod.authorBytes);
    // Only the map's decoded text is kept; its bytes serve no address.
    mod.map = strings::decode(bytes(f::map));
    mod.file = strings::decode(mod.fileBytes);
    mod.check = protocol::readFileCheck(text);
    return mod;
}

Mod Mod::fromTexts(const QString &author, const QString &file)
{
    Mod mod;
    mod.author = author;
    mod.file = file;
    // Bytes are the texts' UTF-8, so downloadUrl matches fromEntry's only for entries written in
    // UTF-8.
    mod.authorBytes = author.toUtf8();
    mod.fileBytes = file.toUtf8();
    return mod;
}

QString Mod::downloadUrl() const
{
    return service::downloadUrl(authorBytes, fileBytes);
}

QString Mod::uploadAddress() const
{
    return service::uploadAddress(author, file);
}

} // namespace tarnvale
