#include "commands/backup.h"

#include "base/fd.h"
#include "base/text.h"
#include "folder/catalogue.h"
#include "store/pgstore.h"
#include "store/sqlitestore.h"
#include "store/store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnvale::server {

namespace {

std::string shellQuoted(const std::string &text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file's identity, which no spelling of its path hides: not a link, not "..", not a second
// hard link.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &) const = default;
};

FileId idOf(const struct stat &st)
{
    return {st.st_dev, st.st_ino};
}

std::optional<FileId> idOf(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::optional(idOf(st)) : std::nullopt;
}

std::optional<FileId> idOf(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? std::optional(idOf(st)) : std::nullopt;
}

// Whether the folder held by fd is `ancestor` or lies beneath it, found by walking up "..":
// a link or ".." in the name given cannot hide where the folder really is.
bool isWithin(int fd, const FileId &ancestor, const std::string &shown)
{
    Fd current(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Deeper than any path the kernel resolves; the walk ends at "/" long before.
    for (int depth = 0; current && depth < PATH_MAX / 2; ++depth) {
        const auto here = idOf(current.get());
        if (!here)
            break;
        if (*here == ancestor)
            return true;
        Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent)
            break;
        if (idOf(parent.get()) == here)
            return false; // the root: its ".." is itself
        current = std::move(parent);
    }
    throw std::runtime_error("cannot tell whether " + shown +
                             " lies in the folder served to everybody; give a file elsewhere");
}

// The folder a backup is written in, held open so that every check and the final rename see
// the same folder, and the name of the backup in it.
struct Landing {
    Fd folder;
    std::string folderPath;
    std::string name;
};

Landing landingOf(const std::string &target)
{
    const std::filesystem::path path(target);
    const std::string name = path.filename().string();
    // "backup DIR/" names a folder, not a file: which name the backup should take there is
    // the operator's to say, so the command asks for it rather than guessing one.
    if (name.empty() || name == "." || name == "..")
        throw std::runtime_error(printable(target) +
                                 " is a folder; give the name of a file in it for the backup, "
                                 "such as " +
                                 printable((path / "tarnvale-backup.sqlite").string()));
    Landing landing;
    landing.folderPath = path.has_parent_path() ? path.parent_path().string() : ".";
    landing.name = name;
    landing.folder.reset(::open(landing.folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!landing.folder) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw std::runtime_error("cannot write " + printable(target) + ": its folder " +
                                     printable(landing.folderPath) + " does not exist");
        throw std::runtime_error("cannot write in " + printable(landing.folderPath) + ": " +
                                 std::strerror(errno));
    }
    return landing;
}

// The files a backup must never replace, by identity and, for those that may be made later
// (a journal, the lock file, the home page), by their folder and name too.
struct Protected {
    std::string path;
    std::optional<FileId> folder; // the folder the file is (or would be) in
    std::string name;
    std::string why; // completes "<target> ..."
};

std::vector<Protected> protectedFiles(const std::string &database, const Catalogue &catalogue)
{
    std::vector<Protected> out;
    // SQLite keeps its journals beside the file the database's name resolves to.
    char resolved[PATH_MAX];
    const std::filesystem::path real(::realpath(database.c_str(), resolved) ? resolved
                                                                            : database.c_str());
    const auto databaseFolder =
        idOf(real.has_parent_path() ? real.parent_path().string() : std::string("."));
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        out.push_back(
            {real.string() + suffix, databaseFolder, real.filename().string() + suffix,
             std::string("is the database itself") +
                 (*suffix ? std::string(" (its ") + (suffix + 1) + " file)" : std::string()) +
                 "; give another file"});
    const auto root = idOf(catalogue.root());
    out.push_back({catalogue.root() + "/.tarnvale.lock", root, ".tarnvale.lock",
                   "is the lock file of the moderation commands; give another file"});
    out.push_back({catalogue.root() + "/index.html", root, "index.html",
                   "is the home page, served to everybody; give a file elsewhere"});
    return out;
}

// The target as it is now, if it exists: a regular file that is none of the protected ones.
void checkExisting(const Landing &landing, const std::string &shown,
                   const std::vector<Protected> &protectedOnes)
{
    struct stat st {};
    if (::fstatat(landing.folder.get(), landing.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return; // a new file
        throw std::runtime_error("cannot write " + shown + ": " + std::strerror(errno));
    }
    const char *kind = S_ISDIR(st.st_mode)    ? "is a folder; give the name of a file in it"
                       : S_ISLNK(st.st_mode)  ? "is a symbolic link; give the file it names"
                       : S_ISCHR(st.st_mode)  ? "is a device, not a file"
                       : S_ISBLK(st.st_mode)  ? "is a device, not a file"
                       : S_ISFIFO(st.st_mode) ? "is a FIFO, not a file"
                       : S_ISSOCK(st.st_mode) ? "is a socket, not a file"
                       : !S_ISREG(st.st_mode) ? "is not a regular file"
                                              : nullptr;
    if (kind)
        throw std::runtime_error(shown + " " + kind + "; nothing was written");
    for (const Protected &p : protectedOnes) {
        if (idOf(p.path) == idOf(st))
            throw std::runtime_error(shown + " " + p.why);
    }
}

// Where a backup may not go: over the database, the files SQLite keeps beside it or the
// moderation lock, over anything but a regular file, or into what is served to everybody.
void checkTarget(const Landing &landing, const std::string &target, const std::string &database,
                 const Catalogue &catalogue)
{
    const std::string shown = printable(target);
    const auto here = idOf(landing.folder.get());
    const std::vector<Protected> protectedOnes = protectedFiles(database, catalogue);
    for (const Protected &p : protectedOnes) {
        if (p.folder && here == p.folder && landing.name == p.name)
            throw std::runtime_error(shown + " " + p.why);
    }
    if (const auto served = idOf(catalogue.dir());
        served && isWithin(landing.folder.get(), *served, shown))
        throw std::runtime_error(shown + " is in the folder served to everybody (" +
                                 printable(catalogue.dir()) + "); give a file elsewhere");
    checkExisting(landing, shown, protectedOnes);
}

} // namespace

std::string shellQuotedWithoutPassword(const std::string &database)
{
    std::string url = maskPassword(database);
    // The masked password in the user part, then as a parameter.
    if (const std::size_t at = url.find(":***@"); at != std::string::npos)
        url.erase(at, 4);
    static constexpr std::pair<std::string_view, std::string_view> params[] = {
        {"?password=***&", "?"}, {"&password=***", ""}, {"?password=***", ""}};
    for (const auto &[masked, kept] : params) {
        if (const std::size_t at = url.find(masked); at != std::string::npos) {
            url.replace(at, masked.size(), kept);
            break;
        }
    }
    return shellQuoted(url);
}

int backupDatabase(const Arguments &args)
{
    const Catalogue catalogue(args.get("catalogue", "."));
    const bool given = args.has("database") || args.has("db");
    if (!given)
        catalogue.check();
    const std::string database = databaseOption(args, catalogue.defaultDatabase());
    const std::string target = args.positional.front();
    if (isPostgresUrl(database)) {
        // The server's own tool takes a consistent dump while instances write; the command
        // is printed for the operator to run, and nothing was backed up here.
        std::cout << "pg_dump --format=custom --file=" << shellQuoted(target) << " "
                  << shellQuotedWithoutPassword(database) << "\n";
        throw std::runtime_error("a PostgreSQL database is backed up with pg_dump, as printed "
                                 "above (the password from ~/.pgpass or PGPASSWORD); nothing was "
                                 "written");
    }
    const Landing landing = landingOf(target);
    checkTarget(landing, target, database, catalogue);
    const std::vector<Protected> protectedOnes = protectedFiles(database, catalogue);
    SqliteStore store(database, false);

    // Written beside the target under a hidden name, then renamed over it: an older backup
    // of the same name stays whole until the new one is complete and checked.
    const std::string hidden = "." + landing.name + ".XXXXXX";
    std::string temp = landing.folderPath + "/" + hidden;
    // Mode 0600: the copy holds the clients' addresses.
    const Fd made(::mkstemp(temp.data()));
    if (!made)
        throw std::runtime_error("cannot write in " + printable(landing.folderPath) + ": " +
                                 std::strerror(errno));
    const std::string tempName = temp.substr(temp.size() - hidden.size());
    std::int64_t records = 0;
    try {
        // Made in the folder that was checked, not in one put in its place since.
        struct stat st {};
        if (::fstatat(landing.folder.get(), tempName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            idOf(st) != idOf(made.get()))
            throw std::runtime_error("the folder " + printable(landing.folderPath) +
                                     " was moved while backing up; nothing was written");
        records = store.copyTo(temp);
        // What stands at the target now, just before it is replaced.
        checkExisting(landing, printable(target), protectedOnes);
        if (::renameat(landing.folder.get(), tempName.c_str(), landing.folder.get(),
                       landing.name.c_str()) != 0)
            throw std::runtime_error("cannot write " + printable(target) + ": " +
                                     std::strerror(errno));
    } catch (...) {
        ::unlinkat(landing.folder.get(), tempName.c_str(), 0);
        ::unlinkat(landing.folder.get(), (tempName + "-journal").c_str(), 0);
        throw;
    }
    ::fsync(landing.folder.get());
    std::cout << "backed up " << records << " records of " << printable(database) << " to "
              << printable(target) << "\n";
    return 0;
}

int migrateDatabase(const Arguments &args)
{
    if (!args.has("from"))
        throw UsageError("migrate needs --from SQLITE_FILE");
    const std::string database = databaseOption(args, "");
    if (!isPostgresUrl(database))
        throw UsageError("migrate copies into a PostgreSQL database: give --database "
                         "postgresql://...");
    SqliteStore from(args.get("from"), false);
    PostgresStore to(database, 1);
    // The acts too, read before: the service is stopped, so nothing comes between the reads.
    const std::vector<Act> acts = from.acts({}, {});
    const std::int64_t copied = to.importRecords(
        [&](const std::function<void(const Record &)> &add) { from.forEachRecord(add); }, acts);
    std::cout << "copied " << copied << " records and " << acts.size() << " acts of the audit from "
              << printable(args.get("from")) << " to " << printable(maskPassword(database)) << "\n";
    return 0;
}

} // namespace tarnvale::server
