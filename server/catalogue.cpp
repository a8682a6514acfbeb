/*
 * Builds catalogue paths, checks names and list fields for uploads and lists, and holds a version
 * of the folder-relative file operations on plain int descriptors. Ownership is kept by hand:
 * Descriptor closes a walk's current folder unless it is the starting one, readAll closes the
 * descriptor it is given on every return, and Folder and EditLock close theirs in their
 * destructors. decodeTargetPath undoes percent escapes, and servedRelativePath keeps a path under
 * the prefix only when every segment passes isSafePathName. Upload names are lowered by the
 * protocol library and checked the same way before uploadRelativePath joins them under the uploads
 * folder, and appendEntry adds a list entry unless it is already present.
 */
#include "catalogue.h"

#include "protocol/protocol.h"
#include "protocol/text.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tarnvale::server {

// Returns a view into protocol::prefix without its first and last characters, so it stays valid as
// long as the prefix does.
std::string_view Catalogue::folder()
{
    // The path prefix "/tarnvale/" without its slashes.
    return protocol::prefix.substr(1, protocol::prefix.size() - 2);
}

// Joins folder() and the name with one slash ("a.txt" gives "tarnvale/a.txt"); the name itself is
// not checked here.
std::string Catalogue::relative(std::string_view name)
{
    std::string out(folder());
    out += '/';
    out += name;
    return out;
}

namespace {

[[noreturn]] void failErrno(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The components of a relative path; nothing when it is absolute or has an empty, "." or ".."
// component or a NUL byte.
std::optional<std::vector<std::string_view>> components(std::string_view relative)
{
    if (relative.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> out = protocol::pieces(relative, '/');
    for (const std::string_view c : out) {
        if (c.empty() || c == "." || c == "..")
            return std::nullopt;
    }
    return out;
}

// Closes a descriptor when the scope ends, unless it is the folder it started from.
struct Descriptor {
    // fd is the folder currently reached and keep the caller's folder, which must stay open; the
    // destructor closes fd only when the two differ.
    int fd = -1;
    int keep = -1;
    ~Descriptor()
    {
        if (fd >= 0 && fd != keep)
            ::close(fd);
    }
};

void writeAll(int fd, std::string_view data, std::string_view path)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failErrno("write " + std::string(path));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Takes ownership of fd: every return, success or failure, closes it, so callers must neither
// close nor reuse it afterwards.
std::optional<std::string> readAll(int fd, std::size_t largest = SIZE_MAX)
{
    struct stat st {};
    // Only regular files: a FIFO or a device would block or never end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        // The bound cannot overflow: with largest 10 and 8 bytes held, a read of 3 is refused.
        if (static_cast<std::size_t>(n) > largest - out.size()) {
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace

// When the open fails the constructor throws, so no destructor runs and the negative m_fd is never
// closed.
Folder::Folder(const std::string &path)
{
    m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
        failErrno("open folder " + path);
}

Folder::~Folder()
{
    ::close(m_fd);
}

// Keeps one folder of the walk open at a time: each next folder is opened from the current one
// before the current one is closed, and dirFd itself is never closed.
int openWithinByComponents(int dirFd, std::string_view relative, int flags, mode_t mode)
{
    const auto parts = components(relative);
    if (!parts) {
        errno = EINVAL;
        return -1;
    }
    Descriptor current{dirFd, dirFd};
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const std::string name((*parts)[i]);
        const int next =
            ::openat(current.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        // Closing only after next is opened keeps the parent open while its child is resolved.
        if (current.fd != dirFd)
            ::close(current.fd);
        current.fd = next;
    }
    const std::string last(parts->back());
    // The returned descriptor belongs to the caller; Descriptor's destructor then closes the last
    // folder of the walk.
    return ::openat(current.fd, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Returns -1 with errno set on failure, otherwise a descriptor the caller must close.
int openWithin(int dirFd, std::string_view relative, int flags, mode_t mode)
{
    if (!components(relative)) {
        errno = EINVAL;
        return -1;
    }
    const std::string path(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0; // openat2 refuses a mode without O_CREAT
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    // Every outcome but a missing or blocked openat2 is returned as it is, including ELOOP for a
    // symlink and EXDEV for an escape.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
    // Kernels before 5.6, or a sandbox that hides the call.
    return openWithinByComponents(dirFd, relative, flags, mode);
}

// Each '%' followed by two hex digits becomes one byte, and anything else is copied: "a%2Fb" gives
// "a/b", "%zz" stays, and since decoding runs once, "%252F" gives "%2F".
std::string decodeTargetPath(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // i + 2 < size requires both digits to be present, so "%4" at the end is copied as it is.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = protocol::hexValue(raw[i + 1]);
            const int lo = protocol::hexValue(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += raw[i];
    }
    return out;
}

// A decoded "%2F" becomes a separator here and splits a name; each segment must pass
// isSafePathName, so "..", dot files and a NUL from "%00" are refused.
std::optional<std::string> servedRelativePath(std::string_view decodedPath)
{
    if (!decodedPath.starts_with(protocol::prefix))
        return std::nullopt;
    const std::string_view rest = decodedPath.substr(protocol::prefix.size());
    for (const std::string_view segment : protocol::pieces(rest, '/')) {
        if (!isSafePathName(segment))
            return std::nullopt;
    }
    return std::string(rest);
}

// Follows symlinks that stay beneath dirFd; without openat2 it opens, then checks that the file's
// /proc path starts with the folder's path and a slash. On success the caller owns the descriptor,
// and each refusal closes what it opened.
int openServable(int dirFd, const std::string &relative)
{
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    open_how how{};
    // how.mode stays 0, which openat2 requires without O_CREAT.
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // Kernels before 5.6, or a sandbox that hides the call: open, then check where the
        // file really is.
        if (relative.empty() || relative.front() == '/') {
            errno = EXDEV;
            return -1;
        }
        fd = ::openat(dirFd, relative.c_str(), flags);
        if (fd < 0)
            return -1;
        auto where = [](int d) {
            char buf[4096];
            const std::string link = "/proc/self/fd/" + std::to_string(d);
            const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
            return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        };
        const std::string base = where(dirFd) + "/";
        // Folder "/srv/c" gives base "/srv/c/", so a file resolved to "/srv/cx/f" fails the prefix
        // test.
        if (base.size() <= 1 || where(fd).compare(0, base.size(), base) != 0) {
            ::close(fd);
            errno = EXDEV;
            return -1;
        }
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    // Folders, devices and FIFOs opened without blocking answer ENOENT, so they read as missing.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

// Ownership of fd passes to readAll, which closes it on every return.
std::optional<std::string> readAllBounded(int fd, std::size_t largest)
{
    return readAll(fd, largest);
}

std::optional<std::string> readFileWithin(int dirFd, std::string_view relative)
{
    // Only ENOENT means absent; any other failure throws with the strerror text.
    const int fd = openWithin(dirFd, relative, O_RDONLY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return std::nullopt;
    if (fd < 0)
        failErrno("read " + printable(relative));
    // readAll closes fd, so it is not closed here.
    auto content = readAll(fd);
    if (!content)
        throw std::runtime_error("read " + printable(relative) +
                                 ": not a regular file or unreadable");
    return content;
}

// Made folders get 0755 reduced by the umask; existing ones are accepted as long as the
// O_DIRECTORY | O_NOFOLLOW open of each one succeeds.
void makeDirectoriesWithin(int dirFd, std::string_view relative)
{
    const auto parts = components(relative);
    if (!parts)
        throw std::runtime_error("\"" + printable(relative) +
                                 "\" is no folder beneath the "
                                 "catalogue");
    Descriptor current{dirFd, dirFd};
    std::string done;
    for (const std::string_view part : *parts) {
        const std::string name(part);
        done += (done.empty() ? "" : "/") + name;
        // EEXIST may come from a file or a symlink of that name; the openat below rejects both.
        if (::mkdirat(current.fd, name.c_str(), 0755) != 0 && errno != EEXIST)
            failErrno("create " + printable(done));
        const int next =
            ::openat(current.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            failErrno("open folder " + printable(done));
        if (current.fd != dirFd)
            ::close(current.fd);
        current.fd = next;
    }
}

void writeFileAtomicWithin(int dirFd, std::string_view relative, std::string_view content)
{
    const auto parts = components(relative);
    if (!parts)
        throw std::runtime_error("\"" + printable(relative) +
                                 "\" is no file beneath the "
                                 "catalogue");
    const std::string shown = printable(relative);
    const std::size_t slash = relative.rfind('/');
    // Starts as dirFd, so a one-name path writes straight into it; when there is a folder part,
    // its opened descriptor replaces dirFd and is closed at scope end.
    Descriptor parent{dirFd, dirFd};
    if (slash != std::string_view::npos) {
        parent.fd = openWithin(dirFd, relative.substr(0, slash), O_RDONLY | O_DIRECTORY);
        if (parent.fd < 0)
            failErrno("open the folder of " + shown);
    }
    const std::string name(parts->back());
    // A dot name: the service never serves dot files, so a reader cannot get the temporary.
    const std::string temp = "." + name + ".tmp" + std::to_string(::getpid());
    // Mode 0644 is reduced by the caller's umask, as no chmod follows here.
    const int fd = ::openat(parent.fd, temp.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        failErrno("create a temporary file for " + shown);
    try {
        writeAll(fd, content, shown);
        if (::fsync(fd) != 0)
            failErrno("sync " + shown);
    } catch (...) {
        ::close(fd);
        ::unlinkat(parent.fd, temp.c_str(), 0);
        throw;
    }
    ::close(fd);
    // Temporary and target share one folder descriptor, so the rename stays inside that folder and
    // replaces the target in one step.
    if (::renameat(parent.fd, temp.c_str(), parent.fd, name.c_str()) != 0) {
        // Saved so that the rename's errno, not unlinkat's, reaches the message.
        const int saved = errno;
        ::unlinkat(parent.fd, temp.c_str(), 0);
        errno = saved;
        failErrno("rename to " + shown);
    }
    ::fsync(parent.fd);
}

// Follows symlinks and takes absolute paths; every open failure gives nothing, and readAll closes
// the descriptor.
std::optional<std::string> readFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    return readAll(fd);
}

// A bare name has an empty parent, so "." is opened; the name must still pass the components
// check.
void writeFileAtomic(const std::string &path, std::string_view content)
{
    const std::filesystem::path target(path);
    const std::string dir = target.parent_path().string();
    const Folder folder(dir.empty() ? "." : dir);
    writeFileAtomicWithin(folder.fd(), target.filename().string(), content);
}

void makeDirectories(const std::string &path)
{
    std::error_code ec;
    // Folders that already exist are not an error, and made ones get modes from the umask.
    std::filesystem::create_directories(path, ec);
    if (ec)
        throw std::runtime_error("create " + path + ": " + ec.message());
}

// flock is retried on EINTR; on any other failure the descriptor is closed before throwing, since
// the destructor does not run for a constructor that threw.
EditLock::EditLock(const Folder &root)
{
    m_fd = ::openat(root.fd(), ".tarnvale.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_fd < 0)
        failErrno("open the lock file .tarnvale.lock");
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(m_fd);
            failErrno("lock .tarnvale.lock");
        }
    }
}

EditLock::~EditLock()
{
    ::close(m_fd); // releases the lock
}

// Reports the first problem in the order ';', '|', line break, so "a|b;c" reports the ';'; nothing
// means the value may go into a list field.
std::optional<std::string> listFieldProblem(std::string_view value)
{
    if (value.find(';') != std::string_view::npos)
        return "\";\" separates the entries of a list";
    if (value.find('|') != std::string_view::npos)
        return "\"|\" separates the fields of a list entry";
    if (value.find_first_of("\r\n") != std::string_view::npos)
        return "a list holds no line breaks";
    return std::nullopt;
}

// The leading-dot test covers ".", ".." and hidden files alike; bytes from 0x80 up pass, so UTF-8
// names are allowed and only '/' and ASCII controls are refused.
bool isSafePathName(std::string_view name)
{
    constexpr std::size_t nameMax = 255; // the longest name Linux file systems take
    if (name.empty() || name.size() > nameMax || name.front() == '.')
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '/' || b < 0x20 || b == 0x7F;
    });
}

// The checks run on the lowered name, which is also the one returned.
std::optional<std::string> uploadName(std::string_view name)
{
    std::string lowered = protocol::lowerUpload(name);
    if (!isSafePathName(lowered))
        return std::nullopt;
    // A layout control would make the name show differently from what it is, in a listing
    // and in every folder view: "exe.zip" with an override before it reads "piz.exe".
    for (std::size_t i = 0; i < lowered.size();) {
        char32_t cp = 0;
        // Undecodable bytes are stepped over one at a time and are not refused by this loop.
        const std::size_t n = protocol::decodeUtf8(lowered, i, cp);
        if (n > 0 && isInvisibleLayoutControl(cp))
            return std::nullopt;
        i += n > 0 ? n : 1;
    }
    return lowered;
}

// Both names must pass uploadName; the result is uploadsFolder, the author and the file joined by
// single slashes.
std::optional<std::string> uploadRelativePath(std::string_view author, std::string_view file)
{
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

// Trailing line breaks are dropped first, even when the entry is then refused. An entry already
// present returns false; otherwise it is appended, with a ';' only after a non-empty list: "a;b\n"
// plus "c" gives "a;b;c", and plus "b" gives false.
bool appendEntry(std::string &list, std::string_view entry)
{
    while (!list.empty() && (list.back() == '\n' || list.back() == '\r'))
        list.pop_back();
    if (!list.empty()) {
        for (const std::string_view existing : protocol::pieces(list, ';')) {
            if (existing == entry)
                return false;
        }
        list += ';';
    }
    list += entry;
    return true;
}

} // namespace tarnvale::server
