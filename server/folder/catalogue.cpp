/*
 * Maps the catalogue folder to paths and vets the names and values that may appear in it.
 * Catalogue joins its root with the folder name taken from the protocol's path prefix.
 * servedRelativePath turns a request path into a path beneath that folder, and uploadRelativePath
 * builds where an upload is filed; both reject any segment that isSafePathName refuses.
 */
#include "folder/catalogue.h"

#include "base/text.h"
#include "protocol/protocol.h"
#include "protocol/text.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

namespace tarnvale::server {

// The prefix named above has ten characters, so substr(1, 8) drops the first and last slash and
// yields "tarnvale".
std::string_view Catalogue::folder()
{
    // The path prefix "/tarnvale/" without its slashes.
    return protocol::prefix.substr(1, protocol::prefix.size() - 2);
}

std::string Catalogue::relative(std::string_view name)
{
    std::string out(folder());
    out += '/';
    out += name;
    return out;
}

void Catalogue::check() const
{
    struct stat st {};
    // The root is checked first, so a mistyped path and a folder without the served folder get
    // different messages. stat follows symlinks, so a linked folder counts as one.
    if (::stat(m_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(printable(m_root) + " is not a folder (give --catalogue DIR)");
    if (::stat(dir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(printable(m_root) + " holds no catalogue: it has no folder " +
                                 std::string(folder()) +
                                 " (give --catalogue DIR, or lay one out with tarnvale-server "
                                 "demo DIR)");
}

std::optional<std::string> servedRelativePath(std::string_view decodedPath)
{
    if (!decodedPath.starts_with(protocol::prefix))
        return std::nullopt;
    const std::string_view rest = decodedPath.substr(protocol::prefix.size());
    // Every segment must pass, so the string returned is rest unchanged. A "..", a dot file or a
    // control byte anywhere refuses the whole path.
    for (const std::string_view segment : protocol::pieces(rest, '/')) {
        if (!isSafePathName(segment))
            return std::nullopt;
    }
    return std::string(rest);
}

std::optional<std::string> listFieldProblem(std::string_view value)
{
    if (value.find(';') != std::string_view::npos)
        return "\";\" separates the entries of a list";
    if (value.find('|') != std::string_view::npos)
        return "\"|\" separates the fields of a list entry";
    if (value.find_first_of("\r\n") != std::string_view::npos)
        return "a list holds no line breaks";
    // Read as the client reads it: as UTF-8 when it is UTF-8, otherwise byte for byte as
    // Latin-1, where 0x80 to 0x9F are the C1 controls.
    const bool utf8 = protocol::isValidUtf8(value);
    for (std::size_t i = 0; i < value.size();) {
        char32_t cp = static_cast<unsigned char>(value[i]);
        const std::size_t n = utf8 ? protocol::decodeUtf8(value, i, cp) : 1;
        // When the value is not valid UTF-8, a byte such as 0x85 is taken as that code point. If
        // isNeverApplied takes it, the message reads U+0085: the format pads to four hex digits,
        // and code has room for up to eight.
        if (protocol::isNeverApplied(cp)) {
            char code[12];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
            return std::string("a list holds no control character (") + code +
                   "), which would change how the name is shown";
        }
        // A zero count would leave i where it is; stepping one byte keeps the loop moving.
        i += n > 0 ? n : 1;
    }
    return std::nullopt;
}

bool isSafePathName(std::string_view name)
{
    constexpr std::size_t nameMax = 255; // the longest name Linux file systems take
    if (name.empty() || name.size() > nameMax || name.front() == '.')
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 names are allowed here; the 255 limit counts bytes,
        // not characters.
        return b == '/' || b < 0x20 || b == 0x7F;
    });
}

std::optional<std::string> uploadName(std::string_view name)
{
    std::string lowered = protocol::lowerUpload(name);
    if (!isSafePathName(lowered))
        return std::nullopt;
    // A bidi control would make the name show differently from what it is, in a listing
    // and in every folder view: "exe.zip" with an override before it reads "piz.exe".
    for (std::size_t i = 0; i < lowered.size();) {
        char32_t cp = 0;
        const std::size_t n = protocol::decodeUtf8(lowered, i, cp);
        // A byte that does not decode is stepped over on its own and not checked further.
        if (n > 0 && protocol::isNeverApplied(cp))
            return std::nullopt;
        i += n > 0 ? n : 1;
    }
    return lowered;
}

std::optional<std::string> uploadRelativePath(std::string_view author, std::string_view file)
{
    // Both parts go through uploadName, so the path is built from the lower-cased forms, not from
    // the names as given.
    const auto a = uploadName(author);
    const auto f = uploadName(file);
    if (!a || !f)
        return std::nullopt;
    std::string out(protocol::uploadsFolder);
    out += '/';
    out += *a;
    out += '/';
    out += *f;
    return out;
}

} // namespace tarnvale::server
