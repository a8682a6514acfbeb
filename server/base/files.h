#pragma once

#include "base/fd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Files reached through descriptors of the folders they lie beneath, so that no name from
// outside, and no symlink put in the way, can lead out of a folder.
namespace tarnvale::server {

// A folder held open; files beneath it are reached through the descriptor.
class Folder {
public:
    // Throws std::runtime_error when the path is not a folder that can be opened.
    explicit Folder(const std::string &path);
    int fd() const { return m_fd.get(); }

private:
    Fd m_fd;
};

// Opens a relative path ("a/b/c") beneath the folder dirFd so that nothing can lead out of it:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, otherwise one
// openat per component with O_NOFOLLOW. An absolute path, an empty, "." or ".." component or
// a symlink anywhere fails. Returns an empty Fd with errno set on failure.
Fd openWithin(int dirFd, std::string_view relative, int flags, mode_t mode = 0);
// The fallback alone (one openat per component with O_NOFOLLOW), so that it is tested on
// kernels that have openat2 too.
Fd openWithinByComponents(int dirFd, std::string_view relative, int flags, mode_t mode = 0);
// Opens a file to serve, read-only, beneath the folder dirFd. Unlike openWithin it follows
// symlinks, as long as they stay beneath the folder (an operator may link a file to another
// name); "..", absolute paths and symlinks leading out fail (openat2 with RESOLVE_BENEATH, or
// on older kernels an open followed by a check of where the file really is). Only a regular
// file is returned: a FIFO or device is opened without waiting (O_NONBLOCK) and refused after
// fstat, so it never holds the server. Returns an empty Fd with errno set when refused.
Fd openServable(int dirFd, const std::string &relative);
// The whole file beneath the folder; nothing when it does not exist. Throws when it exists
// but cannot be read as a regular file beneath the folder (a symlink, a FIFO, no right).
std::optional<std::string> readFileWithin(int dirFd, std::string_view relative);
// The rest of an open regular file, when it holds at most `largest` bytes; nothing when it is
// larger, not a regular file or unreadable.
std::optional<std::string> readAllBounded(const Fd &file, std::size_t largest);
// What the commands publish (lists, uploads and their folders) is readable by everybody who
// may enter the catalogue folder (the web server in front), whatever the caller's umask: the
// catalogue folder itself decides who that is.
constexpr mode_t publishedFileMode = 0644;
constexpr mode_t publishedFolderMode = 0755;

// Makes each missing folder of the relative path beneath dirFd (none may be a symlink), each
// with publishedFolderMode.
void makeDirectoriesWithin(int dirFd, std::string_view relative);
// Writes a sibling temporary file beneath dirFd, syncs it and renames it over the path, so that
// a reader sees either the old or the new file and never a half-written one. The file has
// publishedFileMode whatever the umask. Throws on failure.
void writeFileAtomicWithin(int dirFd, std::string_view relative, std::string_view content);
// Removes the file beneath dirFd (its folders are reached as openWithin does); throws on
// failure.
void removeFileWithin(int dirFd, std::string_view relative);

// The same for plain paths (the demo catalogue, files the operator names).
std::optional<std::string> readFile(const std::string &path);
void writeFileAtomic(const std::string &path, std::string_view content);
void makeDirectories(const std::string &path);

// Serialises edits of the list files by the moderation commands: an exclusive lock on
// ".tarnvale.lock" in the folder, held until the object goes.
class EditLock {
public:
    explicit EditLock(const Folder &root);

private:
    Fd m_fd;
};

} // namespace tarnvale::server
