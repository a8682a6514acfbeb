#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The catalogue folder as an operator keeps it:
//   DIR/tarnvale/<list files>                      the mod lists, utilities, banned addresses
//                                                  and maps, named in service/protocol.h
//   DIR/tarnvale/uploads/<author>/<file>           mod files, names lower-cased
//   DIR/index.html                                 home page
//   DIR/tarnvale.sqlite                            reports (not served)
namespace tarnvale::server {

class Catalogue {
public:
    explicit Catalogue(std::string root) : m_root(std::move(root)) {}

    const std::string &root() const { return m_root; }
    std::string dir() const { return m_root + "/" + std::string(folder()); }
    std::string file(std::string_view name) const { return dir() + "/" + std::string(name); }
    std::string defaultDatabase() const { return m_root + "/tarnvale.sqlite"; }
    // Throws std::runtime_error, saying what to give, unless the folder holds a catalogue: a
    // folder with the served folder in it. Checked before anything is made in it, so that a
    // mistyped --catalogue leaves no database or lock file behind.
    void check() const;

    // The folder the service serves below its path prefix, as a name in DIR ("tarnvale").
    static std::string_view folder();
    // A file of that folder, relative to DIR.
    static std::string relative(std::string_view name);

private:
    std::string m_root;
};

// The path beneath the served folder that a decoded target path (http/target.h) names
// ("/tarnvale/a/b" gives "a/b"), or nothing when it lies outside the prefix or any segment is not a
// safe name (empty, a dot name, "." and ".." among them, a control byte).
std::optional<std::string> servedRelativePath(std::string_view decodedPath);
// Why a value cannot stand in a list field, or nothing when it can. Lists have no quoting,
// so ";" and "|" would split the entry, and a line break would show in the client's rows; a
// character never applied (protocol::isNeverApplied: a control, a bidi control) would make
// the name show otherwise than it is, as the client reads it (UTF-8, else Latin-1).
std::optional<std::string> listFieldProblem(std::string_view value);
// Whether the name, exactly as it will be written, can be one folder or file name beneath
// its folder: not empty, at most 255 bytes, no "/", no NUL or other control byte, and no
// leading "." (which also refuses "." and ".."; dot files are never served).
bool isSafePathName(std::string_view name);
// A name as the service files it under uploads/: lower-cased as the client asks for it
// (protocol::lowerUpload). Nothing when that final form is not a safe name or holds a
// character never applied (protocol::isNeverApplied: a bidi control, a C1 control).
std::optional<std::string> uploadName(std::string_view name);
// "uploads/<author>/<file>", relative to DIR/tarnvale, from the names' final forms; nothing
// when either is refused.
std::optional<std::string> uploadRelativePath(std::string_view author, std::string_view file);

} // namespace tarnvale::server
