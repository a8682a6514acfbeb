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
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::server {

namespace {

std::string shellQuoted(const std::string &text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string realFolder(const std::string &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool sameFile(const std::string &a, const std::string &b)
{
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Where a backup may not go: over the database or the files SQLite keeps beside it, or into
// the folder the service (and nginx) serve to everybody.
void checkTarget(const std::string &target, const std::string &database, const Catalogue &catalogue)
{
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        if (sameFile(target, database + suffix))
            throw std::runtime_error(
                printable(target) + " is the database itself" +
                (*suffix ? std::string(" (its ") + (suffix + 1) + " file)" : std::string()) +
                "; give another file");
    }
    const std::filesystem::path path(target);
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    const std::string realTargetFolder = realFolder(folder);
    if (realTargetFolder.empty())
        throw std::runtime_error("cannot write " + printable(target) + ": its folder " +
                                 printable(folder) + " does not exist");
    const std::string served = realFolder(catalogue.dir());
    if (!served.empty() &&
        (realTargetFolder == served || realTargetFolder.rfind(served + "/", 0) == 0))
        throw std::runtime_error(printable(target) + " is in the folder served to everybody (" +
                                 printable(catalogue.dir()) + "); give a file elsewhere");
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
    checkTarget(target, database, catalogue);
    SqliteStore store(database, false);

    // Written beside the target under a hidden name, then renamed over it: an older backup
    // of the same name stays whole until the new one is complete and checked.
    const std::filesystem::path path(target);
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    std::string temp = folder + "/." + path.filename().string() + ".XXXXXX";
    // Mode 0600: the copy holds the clients' addresses.
    if (!Fd(::mkstemp(temp.data())))
        throw std::runtime_error("cannot write in " + printable(folder) + ": " +
                                 std::strerror(errno));
    std::int64_t records = 0;
    try {
        records = store.copyTo(temp);
        if (::rename(temp.c_str(), target.c_str()) != 0)
            throw std::runtime_error("cannot write " + printable(target) + ": " +
                                     std::strerror(errno));
    } catch (...) {
        ::unlink(temp.c_str());
        ::unlink((temp + "-journal").c_str());
        throw;
    }
    if (const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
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
    const std::int64_t copied = to.importRecords(
        [&](const std::function<void(const Record &)> &add) { from.forEachRecord(add); });
    std::cout << "copied " << copied << " records from " << printable(args.get("from")) << " to "
              << printable(maskPassword(database)) << "\n";
    return 0;
}

} // namespace tarnvale::server
