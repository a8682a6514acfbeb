/*
 * Opens, reads, writes and removes files through descriptors of the folders they lie beneath. Each
 * path from outside is first split and checked by components, then opened with openat2 under
 * kernel resolution limits, or by a walk of one openat per folder when openat2 is missing or
 * blocked. Walk holds the folder such a walk has reached and owns only the descriptors it opened,
 * so the caller's starting folder stays open. Writes go to a dot-named temporary that is synced,
 * renamed over the target, and then the parent folder is synced. Failures come back either as an
 * empty Fd with errno set or as a thrown std::runtime_error carrying the strerror text.
 */
#include "base/files.h"

#include "base/text.h"
#include "protocol/text.h"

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

namespace {

// Reads errno when called, so a caller that cleans up first (as the rename failure does) saves and
// restores errno before calling it.
[[noreturn]] void failErrno(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The components of a relative path; nothing when it is absolute or has an empty, "." or ".."
// component or a NUL byte.
std::optional<std::vector<std::string_view>> components(std::string_view relative)
{
    // A NUL would cut the string short at the system call, so the components checked here would
    // not be the ones opened.
    if (relative.find('\0') != std::string_view::npos)
        return std::nullopt;
    // An absolute path is refused only through the empty first piece it yields here; nothing else
    // in this function tests for a leading '/'.
    std::vector<std::string_view> out = protocol::pieces(relative, '/');
    for (const std::string_view c : out) {
        if (c.empty() || c == "." || c == "..")
            return std::nullopt;
    }
    return out;
}

// The folder a walk down a path has reached: the one it started from, or one it opened.
class Walk {
public:
    // m_start belongs to the caller and is never closed here; only descriptors handed to enter are
    // owned.
    explicit Walk(int start) : m_start(start) {}
    int fd() const { return m_opened ? m_opened.get() : m_start; }
    // Moving the next folder in closes the one opened before it (Fd's move assignment resets it),
    // so at most one descriptor is held however deep the walk goes.
    void enter(Fd next) { m_opened = std::move(next); }

private:
    int m_start;
    Fd m_opened;
};

// Loops because write may take fewer bytes than asked: a short write advances the view and
// retries, EINTR retries without advancing, and any other error throws with the path in the
// message.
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

// Returns the raw syscall result, a descriptor or -1 with errno set, so callers can pass it to
// openat2Missing; sizeof how tells the kernel which layout of open_how it is given.
long openat2(int dirFd, const char *path, int flags, mode_t mode, std::uint64_t resolve)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0; // openat2 refuses a mode without O_CREAT
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
}

// Kernels before 5.6, or a sandbox that hides the call.
bool openat2Missing(long result)
{
    // Only these two errno values send a call to the fallback; any other failure, such as ENOENT,
    // or ELOOP from a refused symlink, reaches the caller as it is.
    return result < 0 && (errno == ENOSYS || errno == EPERM);
}

} // namespace

// O_DIRECTORY makes a path naming a regular file fail with ENOTDIR instead of yielding a
// descriptor.
Folder::Folder(const std::string &path)
    : m_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (!m_fd)
        failErrno("open folder " + path);
}

// Every component but the last is opened with O_DIRECTORY | O_NOFOLLOW, so a symlink at any step
// fails instead of being followed; example: "a/b/c" opens a in dirFd, b in a, then c in b with the
// caller's flags.
Fd openWithinByComponents(int dirFd, std::string_view relative, int flags, mode_t mode)
{
    const auto parts = components(relative);
    if (!parts) {
        errno = EINVAL;
        return Fd();
    }
    Walk walk(dirFd);
    // i + 1 < size stops before the last component, which gets the caller's flags; for a
    // one-component path the loop does not run and the file is opened straight in dirFd.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const std::string name((*parts)[i]);
        Fd next(::openat(walk.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Walk's destructor closes the folder it opened on this early return, and errno from the
        // failed openat survives because Fd::reset saves it.
        if (!next)
            return Fd();
        walk.enter(std::move(next));
    }
    const std::string last(parts->back());
    // O_NOFOLLOW applies to the last component too, so with O_CREAT a dangling symlink there fails
    // instead of creating its target.
    return Fd(::openat(walk.fd(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

// Checking here makes openat2 and the fallback refuse the same inputs with the same EINVAL.
Fd openWithin(int dirFd, std::string_view relative, int flags, mode_t mode)
{
    if (!components(relative)) {
        errno = EINVAL;
        return Fd();
    }
    const std::string path(relative);
    const long fd = openat2(dirFd, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode,
                            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (!openat2Missing(fd))
        return Fd(static_cast<int>(fd));
    // Reached only when openat2 is missing or blocked; each call tries openat2 again first rather
    // than remembering the outcome.
    return openWithinByComponents(dirFd, relative, flags, mode);
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling terminal; the fstat check below then refuses both.
Fd openServable(int dirFd, const std::string &relative)
{
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // RESOLVE_NO_MAGICLINKS lets ordinary symlinks through as long as RESOLVE_BENEATH finds them
    // inside dirFd; no components check runs, so ".." is left to RESOLVE_BENEATH, which answers
    // EXDEV when it would lead out.
    const long opened =
        openat2(dirFd, relative.c_str(), flags, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    // Wrapped at once so the descriptor is owned on every path; after a failed openat2 this holds
    // -1, and errno is left as the syscall set it.
    Fd fd(static_cast<int>(opened));
    if (openat2Missing(opened)) {
        // Open, then check where the file really is.
        if (relative.empty() || relative.front() == '/') {
            errno = EXDEV;
            return Fd();
        }
        fd.reset(::openat(dirFd, relative.c_str(), flags));
        if (!fd)
            return Fd();
        // Asks /proc for the path the kernel resolved the descriptor to; a failed readlink gives
        // an empty string.
        auto where = [](int d) {
            char buf[4096];
            const std::string link = "/proc/self/fd/" + std::to_string(d);
            const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
            return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        };
        // The trailing slash makes the prefix test exact: with base "/srv/cat/", a file at
        // "/srv/catalogue/x" does not match although it starts with "/srv/cat". An empty base
        // (size 1) refuses every file.
        const std::string base = where(dirFd) + "/";
        if (base.size() <= 1 || where(fd.get()).compare(0, base.size(), base) != 0) {
            fd.reset();
            errno = EXDEV;
            return Fd();
        }
    }
    // fd is empty here only when openat2 failed for some other reason, and its errno is passed on.
    if (!fd)
        return Fd();
    struct stat st {};
    // A folder, FIFO or device is refused with ENOENT, so the caller treats it like a missing
    // file.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        errno = ENOENT;
        return Fd();
    }
    return fd;
}

// largest caps the bytes actually read, not st_size, so a file that grows during the read is still
// stopped; example with largest 100: after 80 bytes, a read of 30 gives 30 > 100 - 80 and the
// result is nothing.
std::optional<std::string> readAllBounded(const Fd &file, std::size_t largest)
{
    struct stat st {};
    // Only regular files: a FIFO or a device would block or never end.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return out;
        // Written as largest - out.size() so the test cannot overflow, since out.size() never
        // exceeds largest; with SIZE_MAX it never trips.
        if (static_cast<std::size_t>(n) > largest - out.size())
            return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Only ENOENT counts as absent; a symlink (ELOOP), a "..", an absolute path (EINVAL) or a
// permission failure throws.
std::optional<std::string> readFileWithin(int dirFd, std::string_view relative)
{
    // O_NONBLOCK keeps a FIFO from holding the open; readAllBounded then refuses it as not
    // regular.
    const Fd fd = openWithin(dirFd, relative, O_RDONLY | O_NONBLOCK);
    if (!fd && errno == ENOENT)
        return std::nullopt;
    if (!fd)
        failErrno("read " + printable(relative));
    auto content = readAllBounded(fd, SIZE_MAX);
    if (!content)
        throw std::runtime_error("read " + printable(relative) +
                                 ": not a regular file or unreadable");
    return content;
}

// Makes each piece with mkdirat, then opens it with O_DIRECTORY | O_NOFOLLOW and walks into it, so
// a symlink standing where a folder should be fails the open instead of being entered.
void makeDirectoriesWithin(int dirFd, std::string_view relative)
{
    const auto parts = components(relative);
    if (!parts)
        throw std::runtime_error("\"" + printable(relative) +
                                 "\" is no folder beneath the "
                                 "catalogue");
    Walk walk(dirFd);
    std::string done;
    for (const std::string_view part : *parts) {
        const std::string name(part);
        // done builds the path so far for messages only: "a", then "a/b".
        done += (done.empty() ? "" : "/") + name;
        // EEXIST is accepted whatever stands there; the open below is what rejects a file or a
        // symlink.
        const bool made = ::mkdirat(walk.fd(), name.c_str(), publishedFolderMode) == 0;
        if (!made && errno != EEXIST)
            failErrno("create " + printable(done));
        Fd next(::openat(walk.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            failErrno("open folder " + printable(done));
        // A folder made here is published (nginx reads the uploads through it), whatever the
        // umask; one that was there keeps the mode its operator gave it.
        if (made && ::fchmod(next.get(), publishedFolderMode) != 0)
            failErrno("set the mode of " + printable(done));
        walk.enter(std::move(next));
    }
}

// The temporary lives in the target's own folder, so the rename never crosses file systems; the
// process id in its name keeps two processes writing the same file apart.
void writeFileAtomicWithin(int dirFd, std::string_view relative, std::string_view content)
{
    const auto parts = components(relative);
    if (!parts)
        throw std::runtime_error("\"" + printable(relative) +
                                 "\" is no file beneath the "
                                 "catalogue");
    const std::string shown = printable(relative);
    const std::size_t slash = relative.rfind('/');
    Walk parent(dirFd);
    if (slash != std::string_view::npos) {
        // The folder part goes through openWithin, so a symlink or ".." in it is refused the same
        // way.
        Fd folder = openWithin(dirFd, relative.substr(0, slash), O_RDONLY | O_DIRECTORY);
        if (!folder)
            failErrno("open the folder of " + shown);
        parent.enter(std::move(folder));
    }
    const std::string name(parts->back());
    // A dot name: the service never serves dot files, so a reader cannot get the temporary.
    const std::string temp = "." + name + ".tmp" + std::to_string(::getpid());
    // O_NOFOLLOW with O_CREAT refuses a symlink planted at the temporary's name instead of writing
    // through it.
    Fd fd(::openat(parent.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   publishedFileMode));
    if (!fd)
        failErrno("create a temporary file for " + shown);
    try {
        // Set on the descriptor, so that the caller's umask (077 for some moderators) does not
        // leave a list the web server in front cannot read.
        if (::fchmod(fd.get(), publishedFileMode) != 0)
            failErrno("set the mode of " + shown);
        writeAll(fd.get(), content, shown);
        if (::fsync(fd.get()) != 0)
            failErrno("sync " + shown);
    } catch (...) {
        // Closes and removes the temporary before rethrowing; the exception already carries its
        // message, so errno from this cleanup does not matter.
        fd.reset();
        ::unlinkat(parent.fd(), temp.c_str(), 0);
        throw;
    }
    // The data is already synced; the descriptor is closed before the name is replaced.
    fd.reset();
    // renameat replaces the target in one step, so a reader gets the old or the new content; a
    // symlink at the target name is replaced itself, not followed. The parent folder is synced
    // afterwards, its result ignored, so that the rename also reaches the disk.
    if (::renameat(parent.fd(), temp.c_str(), parent.fd(), name.c_str()) != 0) {
        // Saved because unlinkat may overwrite errno, and the message must report the rename's
        // error.
        const int saved = errno;
        ::unlinkat(parent.fd(), temp.c_str(), 0);
        errno = saved;
        failErrno("rename to " + shown);
    }
    ::fsync(parent.fd());
}

// Reaches the parent folder as writeFileAtomicWithin does; unlinkat without AT_REMOVEDIR does not
// remove a folder, and a symlink at the name is removed itself.
void removeFileWithin(int dirFd, std::string_view relative)
{
    const auto parts = components(relative);
    if (!parts)
        throw std::runtime_error("\"" + printable(relative) +
                                 "\" is no file beneath the catalogue");
    const std::size_t slash = relative.rfind('/');
    Walk parent(dirFd);
    if (slash != std::string_view::npos) {
        Fd folder = openWithin(dirFd, relative.substr(0, slash), O_RDONLY | O_DIRECTORY);
        if (!folder)
            failErrno("open the folder of " + printable(relative));
        parent.enter(std::move(folder));
    }
    if (::unlinkat(parent.fd(), std::string(parts->back()).c_str(), 0) != 0)
        failErrno("remove " + printable(relative));
    ::fsync(parent.fd());
}

// A plain open follows symlinks and accepts absolute paths; any open failure, not only ENOENT,
// gives nothing.
std::optional<std::string> readFile(const std::string &path)
{
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return readAllBounded(fd, SIZE_MAX);
}

// The file name must still pass components: a path ending in "/" has an empty filename and throws,
// and a bare name opens "." as its folder.
void writeFileAtomic(const std::string &path, std::string_view content)
{
    const std::filesystem::path target(path);
    const std::string dir = target.parent_path().string();
    const Folder folder(dir.empty() ? "." : dir);
    writeFileAtomicWithin(folder.fd(), target.filename().string(), content);
}

// Iterating an absolute path yields "/" first, then each name: "/srv/x" makes done "/", "/srv",
// then "/srv/x"; folders that exist fail mkdir with EEXIST and are passed over.
void makeDirectories(const std::string &path)
{
    // Each folder made is published whatever the umask, as makeDirectoriesWithin makes them.
    std::filesystem::path done;
    for (const std::filesystem::path &part : std::filesystem::path(path)) {
        done /= part;
        // chmod runs only on folders made here, so the umask cannot narrow them; existing folders
        // keep their mode.
        if (::mkdir(done.c_str(), publishedFolderMode) == 0) {
            if (::chmod(done.c_str(), publishedFolderMode) != 0)
                failErrno("set the mode of " + printable(done.string()));
        } else if (errno != EEXIST) {
            failErrno("create " + printable(done.string()));
        }
    }
}

// O_CREAT makes the lock file on first use, and O_NOFOLLOW refuses a symlink in its place. flock
// blocks until no other holder remains and is retried when a signal interrupts the wait; when it
// fails, the throw still closes m_fd, since members already built are destroyed.
EditLock::EditLock(const Folder &root)
    : m_fd(::openat(root.fd(), ".tarnvale.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644))
{
    if (!m_fd)
        failErrno("open the lock file .tarnvale.lock");
    // Released when the descriptor is closed.
    while (::flock(m_fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            failErrno("lock .tarnvale.lock");
    }
}

} // namespace tarnvale::server
