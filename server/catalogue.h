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

    // The folder the service serves below its path prefix, as a name in DIR ("tarnvale").
    static std::string_view folder();
    // A file of that folder, relative to DIR.
    static std::string relative(std::string_view name);

private:
    std::string m_root;
};

// A folder held open; files beneath it are reached through the descriptor.
class Folder {
public:
    // Throws std::runtime_error when the path is not a folder that can be opened.
    explicit Folder(const std::string &path);
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Opens a relative path ("a/b/c") beneath the folder dirFd so that nothing can lead out of it:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, otherwise one
// openat per component with O_NOFOLLOW. An absolute path, an empty, "." or ".." component or
// a symlink anywhere fails. Returns the descriptor, or -1 with errno set.
int openWithin(int dirFd, std::string_view relative, int flags, mode_t mode = 0);
// The fallback alone (one openat per component with O_NOFOLLOW), so that it is tested on
// kernels that have openat2 too.
int openWithinByComponents(int dirFd, std::string_view relative, int flags, mode_t mode = 0);
// A request target's path ("/tarnvale/a%20b"), %XX decoded to its byte byte for byte (NUL
// and "/" included, so that the checks below see them); a "%" without two hex digits stays,
// and "+" is a plus.
std::string decodeTargetPath(std::string_view raw);
// The path beneath the served folder that a decoded target path names ("/tarnvale/a/b" gives
// "a/b"), or nothing when it lies outside the prefix or any segment is not a safe name (empty,
// a dot name, "." and ".." among them, a control byte).
std::optional<std::string> servedRelativePath(std::string_view decodedPath);
// Opens a file to serve, read-only, beneath the folder dirFd. Unlike openWithin it follows
// symlinks, as long as they stay beneath the folder (an operator may link a file to another
// name); "..", absolute paths and symlinks leading out fail (openat2 with RESOLVE_BENEATH, or
// on older kernels an open followed by a check of where the file really is). Only a regular
// file is returned: a FIFO or device is opened without waiting (O_NONBLOCK) and refused after
// fstat, so it never holds the server. Returns -1 with errno set when refused.
int openServable(int dirFd, const std::string &relative);
// The whole file beneath the folder; nothing when it does not exist. Throws when it exists
// but cannot be read as a regular file beneath the folder (a symlink, a FIFO, no right).
std::optional<std::string> readFileWithin(int dirFd, std::string_view relative);
// The rest of an open regular file, when it holds at most `largest` bytes; nothing when it is
// larger, not a regular file or unreadable. Closes the descriptor.
std::optional<std::string> readAllBounded(int fd, std::size_t largest);
// Makes each missing folder of the relative path beneath dirFd (none may be a symlink).
void makeDirectoriesWithin(int dirFd, std::string_view relative);
// Writes a sibling temporary file beneath dirFd, syncs it and renames it over the path, so that
// a reader sees either the old or the new file and never a half-written one. Throws on failure.
void writeFileAtomicWithin(int dirFd, std::string_view relative, std::string_view content);

// The same for plain paths (the demo catalogue, files the operator names).
std::optional<std::string> readFile(const std::string &path);
void writeFileAtomic(const std::string &path, std::string_view content);
void makeDirectories(const std::string &path);

// Serialises edits of the list files by the moderation commands.
class EditLock {
public:
    explicit EditLock(const Folder &root);
    ~EditLock();
    EditLock(const EditLock &) = delete;
    EditLock &operator=(const EditLock &) = delete;

private:
    int m_fd = -1;
};

// Why a value cannot stand in a list field, or nothing when it can. Lists have no quoting,
// so ";" and "|" would split the entry, and a line break would show in the client's rows.
std::optional<std::string> listFieldProblem(std::string_view value);
// Whether the name, exactly as it will be written, can be one folder or file name beneath
// its folder: not empty, at most 255 bytes, no "/", no NUL or other control byte, and no
// leading "." (which also refuses "." and ".."; dot files are never served).
bool isSafePathName(std::string_view name);
// A name as the service files it under uploads/: lower-cased as the client asks for it
// (protocol::lowerUpload). Nothing when that final form is not a safe name or holds an
// invisible layout control (a bidirectional override, a line separator).
std::optional<std::string> uploadName(std::string_view name);
// "uploads/<author>/<file>", relative to DIR/tarnvale, from the names' final forms; nothing
// when either is refused.
std::optional<std::string> uploadRelativePath(std::string_view author, std::string_view file);

// Appends an entry to a ";"-joined list (no separator before the first entry). A line break
// an editor left at the end of the file is dropped. Returns false when the entry was there.
bool appendEntry(std::string &list, std::string_view entry);

} // namespace tarnvale::server
