#include "folder/uploadkind.h"

#include "base/text.h"
#include "protocol/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

namespace tarnvale::server {

namespace {

using namespace std::string_view_literals;

// An archive format: the extensions it is named with and the bytes each of its files starts
// with (at `offset`).
struct Archive {
    std::string_view label;
    std::initializer_list<std::string_view> extensions;
    std::initializer_list<std::string_view> magics;
    std::size_t offset = 0;
};

const std::array<Archive, 7> archives{{
    // A zip holding files, an empty zip (its end record alone), a split zip's first part.
    {"a zip archive", {"zip"}, {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv}},
    // RAR 1.5 to 4, and RAR 5.
    {"a RAR archive", {"rar"}, {"Rar!\x1A\x07\x00"sv, "Rar!\x1A\x07\x01\x00"sv}},
    {"a 7z archive", {"7z"}, {"7z\xBC\xAF\x27\x1C"sv}},
    {"a gzip file", {"gz", "tgz"}, {"\x1F\x8B"sv}},
    {"a bzip2 file", {"bz2", "tbz", "tbz2"}, {"BZh"sv}},
    {"an xz file",
     {"xz", "txz"},
     {"\xFD"
      "7zXZ\x00"sv}},
    {"a tar archive", {"tar"}, {"ustar"sv}, 257},
}};

// Names that say the file is a page or text of its own: not refused for being one.
constexpr std::array<std::string_view, 6> pageExtensions{"html", "htm", "xhtml",
                                                         "xml",  "svg", "txt"};

std::string extensionOf(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    // A leading dot is no extension; upload names never have one anyway.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return asciiLower(name.substr(dot + 1));
}

// The head without a UTF-8 byte order mark and leading white space.
std::string_view content(std::string_view head)
{
    if (head.starts_with("\xEF\xBB\xBF"))
        head.remove_prefix(3);
    const std::size_t start = head.find_first_not_of(" \t\r\n\f");
    return start == std::string_view::npos ? std::string_view() : head.substr(start);
}

bool isHtml(std::string_view head)
{
    const std::string start = asciiLower(content(head).substr(0, 16));
    for (const std::string_view tag :
         {"<!doctype html"sv, "<html"sv, "<head"sv, "<body"sv, "<title"sv, "<!--"sv}) {
        if (start.starts_with(tag))
            return true;
    }
    return false;
}

// Text: no control bytes but white space, and UTF-8 throughout (a character cut at the end of
// the head counts as whole). A binary file holds control bytes within its first few.
bool isText(std::string_view head)
{
    if (content(head).empty())
        return true;
    for (const char c : head) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') || b == 0x7F)
            return false;
    }
    std::size_t i = 0;
    while (i < head.size()) {
        char32_t cp = 0;
        const std::size_t n = protocol::decodeUtf8(head, i, cp);
        if (n == 0)
            return head.size() - i < 4 && head.size() == uploadHeadBytes;
        i += n;
    }
    return true;
}

// What the first bytes are, for the sentence: the start of a page or text as it reads, other
// bytes in hexadecimal.
std::string whatItIs(std::string_view head)
{
    constexpr std::size_t shown = 40;
    if (isHtml(head) || isText(head)) {
        const std::string_view start = content(head);
        std::string quoted = printable(start.substr(0, shown));
        if (start.size() > shown)
            quoted += "...";
        return std::string(isHtml(head) ? "an HTML page" : "text") + " (\"" + quoted + "\")";
    }
    std::string hex;
    for (std::size_t i = 0; i < std::min<std::size_t>(head.size(), 8); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "",
                      static_cast<unsigned char>(head[i]));
        hex += byte;
    }
    return "something else (it begins with the bytes " + hex + ")";
}

} // namespace

std::optional<std::string> uploadProblem(std::string_view name, std::string_view head,
                                         std::uint64_t size)
{
    if (size == 0)
        return "it is empty (0 bytes)";
    head = head.substr(0, uploadHeadBytes);
    const std::string extension = extensionOf(name);
    for (const Archive &archive : archives) {
        if (std::find(archive.extensions.begin(), archive.extensions.end(), extension) ==
            archive.extensions.end())
            continue;
        const bool fits =
            std::any_of(archive.magics.begin(), archive.magics.end(), [&](std::string_view magic) {
                return head.size() >= archive.offset &&
                       head.substr(archive.offset).starts_with(magic);
            });
        if (fits)
            return std::nullopt;
        return "its name says it is " + std::string(archive.label) + ", but it is " +
               whatItIs(head);
    }
    // A Halo map is binary from its first bytes on (its header holds zeros).
    if (extension == "map" && (isHtml(head) || isText(head)))
        return "its name says it is a map, but it is " + whatItIs(head);
    if (isHtml(head) &&
        std::find(pageExtensions.begin(), pageExtensions.end(), extension) == pageExtensions.end())
        return "it is " + whatItIs(head) + ", not a mod's file";
    return std::nullopt;
}

} // namespace tarnvale::server
