#include "commands/moderation.h"

#include "base/clientaddress.h"
#include "base/files.h"
#include "base/text.h"
#include "folder/catalogue.h"
#include "folder/filecheck.h"
#include "folder/uploadkind.h"
#include "protocol/modentry.h"
#include "protocol/protocol.h"
#include "protocol/text.h"
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::server {

namespace action = protocol::action;
namespace field = protocol::field;

namespace {

// The utilities list is chosen on the command line by the name of the submission's box for
// it, beside the mod lists' keys.
constexpr std::string_view utilityKey = field::utility;

// The catalogue folder, checked before anything is made in it.
Catalogue checkedCatalogue(const Arguments &args)
{
    Catalogue catalogue(args.get("catalogue", "."));
    catalogue.check();
    return catalogue;
}

// The commands never make a database: the service makes it when it first starts. Until then
// the catalogue's own SQLite file is missing because nothing has been stored (nothing: no
// store); a database given by --database must be there.
std::unique_ptr<Store> commandStore(const Arguments &args, const Catalogue &catalogue)
{
    const std::string database = databaseOption(args, catalogue.defaultDatabase());
    struct stat st {};
    if (database == catalogue.defaultDatabase() && ::stat(database.c_str(), &st) != 0 &&
        errno == ENOENT)
        return nullptr;
    return openStore(database, 1);
}

struct Context {
    Catalogue catalogue;
    Folder root;                  // every file the commands write is opened beneath it
    std::unique_ptr<Store> store; // nothing when nothing has been stored yet
    explicit Context(const Arguments &args)
        : catalogue(checkedCatalogue(args)), root(catalogue.root()),
          store(commandStore(args, catalogue))
    {
    }
    std::optional<Record> get(std::int64_t id) const
    {
        return store ? store->get(id) : std::nullopt;
    }
};

// Who runs the command, as every act is recorded: under sudo, the user sudo names (sudo sets
// SUDO_USER itself and resets what the caller had set, and a moderator reaches the catalogue's
// files only through it); otherwise the login name of the real user. Not chosen by the
// moderator: --moderator may only repeat it.
std::string invokingPerson()
{
    if (const char *sudoUser = std::getenv("SUDO_USER"); sudoUser && !personName(sudoUser))
        return sudoUser;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        !personName(found->pw_name))
        return found->pw_name;
    return "uid " + std::to_string(::getuid());
}

std::string moderatorOf(const Arguments &args)
{
    std::string person = invokingPerson();
    if (args.has("moderator") && args.get("moderator") != person)
        throw UsageError("--moderator \"" + printable(args.get("moderator")) +
                         "\": every act is recorded under the name of the person who runs the "
                         "command, " +
                         printable(person) + "; leave --moderator out");
    return person;
}

// Whether the person who runs the command could read the file themselves. Under sudo the
// commands run as the service's user, which may read what its moderators must not (its
// database, its PostgreSQL password file): a file to publish must then be the moderator's own,
// or readable by every user. Without sudo the caller reads with their own rights anyway.
bool readableByInvoker(const struct stat &st)
{
    const char *sudoUid = std::getenv("SUDO_UID");
    if (!sudoUid || !std::getenv("SUDO_USER"))
        return true;
    const std::string uid(sudoUid);
    if (uid == std::to_string(::getuid()))
        return true;
    return uid == std::to_string(st.st_uid) || (st.st_mode & S_IROTH) != 0;
}

// Acts on the lists are recorded in the database: one that is not there yet (the service makes
// it when it first starts) cannot take the record, so nothing is done.
void needStore(const Context &ctx)
{
    if (!ctx.store)
        throw std::runtime_error("the catalogue has no database yet, where this act would be "
                                 "recorded: start the service once, which makes it");
}

std::int64_t parseId(const Arguments &args)
{
    if (args.positional.size() != 1)
        throw std::runtime_error("give exactly one submission number");
    const std::string &text = args.positional.front();
    if (const auto problem = recordNumber(text))
        throw std::runtime_error("\"" + printable(text) + "\" " + *problem);
    return std::stoll(text);
}

std::string fieldOf(const Record &r, std::string_view name)
{
    const std::string *value = protocol::findField(r.fields, name);
    return value ? *value : std::string();
}

bool ticked(const Record &r, std::string_view name)
{
    return equalsIgnoreCase(fieldOf(r, name), protocol::ticked);
}

// Everything in a record came from outside: each part is shown with its control bytes escaped.
void print(const Record &r)
{
    std::cout << "#" << r.id << "  " << printable(r.received) << "  " << printable(r.client) << "  "
              << printable(r.action) << "  " << stateName(r.state);
    if (!r.note.empty())
        std::cout << "  (" << printable(r.note) << ")";
    if (!r.decided.empty())
        std::cout << "  decided " << printable(r.decided);
    if (!r.moderator.empty())
        std::cout << " by " << printable(r.moderator);
    std::cout << "\n";
    for (const auto &[name, value] : r.fields)
        std::cout << "    " << printable(name) << ": " << printable(value) << "\n";
}

// The records as one JSON document for scripts: an array of objects, each field an array
// [name, value] in the order sent (names may repeat). Strings hold the bytes as they are when
// they are UTF-8; a byte that is not (a name in a single-byte encoding) reads U+FFFD.
std::string recordsJson(const std::vector<Record> &records)
{
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        out += i ? ",\n {" : "\n {";
        out += "\"id\": " + std::to_string(r.id);
        out += ", \"received\": " + jsonString(r.received);
        out += ", \"client\": " + jsonString(r.client);
        out += ", \"action\": " + jsonString(r.action);
        out += ", \"state\": " + jsonString(stateName(r.state));
        out += ", \"note\": " + jsonString(r.note);
        // null while undecided, or decided before the time was kept.
        out +=
            ", \"decided\": " + (r.decided.empty() ? std::string("null") : jsonString(r.decided));
        out += ", \"moderator\": " +
               (r.moderator.empty() ? std::string("null") : jsonString(r.moderator));
        out += ", \"fields\": [";
        for (std::size_t f = 0; f < r.fields.size(); ++f) {
            out += f ? ", [" : "[";
            out += jsonString(r.fields[f].first) + ", " + jsonString(r.fields[f].second) + "]";
        }
        out += "]}";
    }
    out += records.empty() ? "]\n" : "\n]\n";
    return out;
}

// The submission as it stands, refused unless it waits for a decision. Read again once the
// decision holds its lock: another moderator's decision that came first is refused as one
// made "meanwhile".
const Record &pendingSubmission(const std::optional<Record> &record, std::int64_t id,
                                bool again = false)
{
    if (!record || record->action != action::getlisted)
        throw std::runtime_error("there is no submission #" + std::to_string(id));
    if (record->state != State::Pending)
        throw std::runtime_error(
            "submission #" + std::to_string(id) +
            (again ? " was " + std::string(stateName(record->state)) + " meanwhile"
                   : " is already " + std::string(stateName(record->state))));
    return *record;
}

bool isReport(const Record &record)
{
    return record.action == action::brokenlink || record.action == action::badmod ||
           record.action == action::bug;
}

const Record &openReport(const std::optional<Record> &record, std::int64_t id, bool again = false)
{
    if (!record)
        throw std::runtime_error("there is no report #" + std::to_string(id));
    if (!isReport(*record))
        throw std::runtime_error("#" + std::to_string(id) + " is a submission, not a report; " +
                                 "use approve or reject");
    if (record->state != State::Open)
        throw std::runtime_error(
            "report #" + std::to_string(id) +
            (again ? " was " + std::string(stateName(record->state)) + " meanwhile"
                   : " is already " + std::string(stateName(record->state))));
    return *record;
}

// The list files a decision has replaced, each with what it held before, so that they are put
// back when the decision is not recorded after all: the lists never list what the database
// does not hold as approved. Used under the edit lock, which no other edit passes.
class ListEdits {
public:
    explicit ListEdits(int rootFd) : m_rootFd(rootFd) {}

    void replace(const std::string &relative, const std::optional<std::string> &before,
                 std::string_view content)
    {
        writeFileAtomicWithin(m_rootFd, relative, content);
        m_before.emplace_back(relative, before);
    }
    bool any() const { return !m_before.empty(); }
    // Latest first; a list that did not exist goes again. Says what it could not put back.
    void undo() noexcept
    {
        for (auto it = m_before.rbegin(); it != m_before.rend(); ++it) {
            try {
                if (it->second)
                    writeFileAtomicWithin(m_rootFd, it->first, *it->second);
                else
                    removeFileWithin(m_rootFd, it->first);
            } catch (const std::exception &e) {
                std::cerr << "tarnvale-server: " << printable(it->first)
                          << " could not be put back as it was: " << printable(e.what()) << "\n";
            }
        }
        m_before.clear();
    }

private:
    int m_rootFd;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_before;
};

// Records an act on the lists once its edits are made; when it cannot be recorded, the edits
// are put back and the command fails, so that no list changes without its record.
void recordListAct(Context &ctx, ListEdits &edits, const Act &act)
{
    try {
        ctx.store->addAct(act);
    } catch (...) {
        edits.undo();
        throw;
    }
}

// Records one decision in one transaction (Store::decide): `make` checks the record as it
// stands under the lock, makes the decision's edits and returns it. When the decision cannot
// be recorded, the lists edited are put back, unless the record shows that it was recorded
// after all (a connection lost at the commit).
void recordDecision(Context &ctx, std::int64_t id, ListEdits *edits,
                    const std::function<Decision(const Record &)> &make)
{
    if (!ctx.store)
        throw std::runtime_error("there is no record #" + std::to_string(id) +
                                 " (nothing has been stored yet)");
    Decision made;
    try {
        ctx.store->decide(id, [&](const std::optional<Record> &now) {
            if (!now)
                throw std::runtime_error("there is no record #" + std::to_string(id));
            made = make(*now);
            return made;
        });
    } catch (...) {
        if (!edits || !edits->any())
            throw;
        std::optional<Record> now;
        try {
            now = ctx.store->get(id);
        } catch (const std::exception &e) {
            std::cerr << "tarnvale-server: whether #" << id << " was recorded cannot be read now ("
                      << printable(e.what())
                      << "); the lists are left as edited: see pending --all\n";
            throw;
        }
        if (now && now->state == made.state && now->note == made.note &&
            now->moderator == made.moderator)
            return;
        edits->undo();
        throw;
    }
}

void checkListField(const std::string &what, const std::string &value)
{
    if (const auto problem = listFieldProblem(value))
        throw std::runtime_error("the " + what + " \"" + printable(value) +
                                 "\" cannot be listed: " + *problem);
}

// Everything an approval writes, worked out and checked before anything is written.
struct Approval {
    std::string name;
    std::vector<std::string_view> modListFiles;
    std::string author; // as listed
    std::string map;
    std::string fileName; // as listed
    bool utility = false;
    std::string utilityEntry;
    std::string uploadFrom; // the moderator's file to copy; empty when it is already in place
    std::string upload;     // relative to the served folder: uploads/<author>/<file>
    std::string uploadTo;   // the same, relative to the catalogue folder
};

// The lists as given by --lists, or the boxes the maker ticked.
std::vector<std::string> requestedLists(const Arguments &args, const Record &sub)
{
    std::vector<std::string> keys;
    if (args.has("lists")) {
        const std::string given = args.get("lists"); // the pieces point into it
        for (const std::string_view key : protocol::pieces(given, ','))
            if (!key.empty())
                keys.emplace_back(key);
    } else {
        for (const protocol::ModList *list : protocol::modLists)
            if (ticked(sub, list->key))
                keys.emplace_back(list->key);
        if (ticked(sub, field::utility))
            keys.emplace_back(utilityKey);
    }
    if (keys.empty())
        throw std::runtime_error("the submission names no list; give --lists trial,pc,xbox,"
                                 "halo2,utility");
    return keys;
}

void chooseLists(Approval &approval, const std::vector<std::string> &keys)
{
    for (const std::string &key : keys) {
        if (key == utilityKey)
            approval.utility = true;
        else if (const protocol::ModList *list = protocol::findModList(key))
            approval.modListFiles.push_back(list->file);
        else
            throw std::runtime_error("\"" + printable(key) +
                                     "\" is not a list (trial, pc, xbox, halo2, utility)");
    }
}

// Whether a regular file is there, beneath the catalogue folder.
bool isRegularWithin(int rootFd, const std::string &relative)
{
    const Fd fd = openWithin(rootFd, relative, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// The mod lists' entry and where its file goes. The names are checked as they will be written:
// lower-cased, exactly the bytes of the folder and file under uploads/.
void planModEntry(Approval &approval, const Arguments &args, const Record &sub, int rootFd)
{
    const std::string author = args.get("author", fieldOf(sub, field::modmaker));
    const std::string map = args.get("map", fieldOf(sub, field::map));
    checkListField("maker's name", author);
    checkListField("map", map);
    if (!uploadName(author))
        throw std::runtime_error("the maker's name \"" + printable(author) +
                                 "\" cannot be a folder name; give --author");
    approval.uploadFrom = args.get("file");
    const std::string fileName =
        args.get("as", approval.uploadFrom.empty()
                           ? ""
                           : std::filesystem::path(approval.uploadFrom).filename().string());
    if (fileName.empty())
        throw std::runtime_error("give --file PATH, the mod's file as fetched from the "
                                 "submitted link (or --as NAME for a file already in "
                                 "uploads/)");
    checkListField("file name", fileName);
    const auto relative = uploadRelativePath(author, fileName);
    if (!relative)
        throw std::runtime_error("\"" + printable(fileName) + "\" cannot be a file name");
    approval.upload = *relative;
    approval.uploadTo = Catalogue::relative(*relative);
    if (approval.uploadFrom.empty() && !isRegularWithin(rootFd, approval.uploadTo))
        throw std::runtime_error(printable(approval.uploadTo) +
                                 " does not exist; give --file PATH");
    if (!approval.uploadFrom.empty() && !std::filesystem::is_regular_file(approval.uploadFrom))
        throw std::runtime_error(printable(approval.uploadFrom) + " is not a file");
    approval.author = author;
    approval.map = map;
    approval.fileName = fileName;
}

// The utilities list's entry: name, the Halo versions the maker ticked, link.
void planUtilityEntry(Approval &approval, const Arguments &args, const Record &sub)
{
    std::string version;
    for (const protocol::ModList *list : protocol::modLists)
        if (ticked(sub, list->key))
            version += (version.empty() ? "" : ", ") + std::string(list->label);
    version = args.get("halo-version", version);
    const std::string link = args.get("link", fieldOf(sub, field::modlink));
    checkListField("Halo version", version);
    checkListField("link", link);
    approval.utilityEntry = approval.name + "|" + version + "|" + link;
}

Approval planApproval(const Arguments &args, const Record &sub, int rootFd)
{
    Approval approval;
    chooseLists(approval, requestedLists(args, sub));
    approval.name = args.get("name", fieldOf(sub, field::modname));
    checkListField("mod name", approval.name);
    if (approval.name.empty())
        throw std::runtime_error("the submission has no mod name; give --name");
    if (!approval.modListFiles.empty())
        planModEntry(approval, args, sub, rootFd);
    if (approval.utility)
        planUtilityEntry(approval, args, sub);
    return approval;
}

// Refuses, unless the moderator insists (--force), a file that cannot be the mod its listed
// name says: an empty one, or an HTML error page saved under the archive's name.
void checkUploadKind(const Arguments &args, const Approval &approval, std::string_view head,
                     std::uint64_t size)
{
    if (args.has("force"))
        return;
    if (const auto problem = uploadProblem(approval.fileName, head, size))
        throw std::runtime_error(printable(approval.fileName) + " cannot be listed: " + *problem +
                                 "; fetch the mod again from its link, or give --force to list "
                                 "it as it is");
}

// Copies the moderator's file into uploads/, under the edit lock, once its bytes are checked;
// a file already there (--as) is checked where it is.
void copyUpload(Context &ctx, const Approval &approval, const Arguments &args)
{
    if (approval.modListFiles.empty())
        return;
    const int rootFd = ctx.root.fd();
    if (approval.uploadFrom.empty()) {
        const Fd fd = openWithin(rootFd, approval.uploadTo, O_RDONLY | O_NONBLOCK);
        struct stat st {};
        std::string head(uploadHeadBytes, '\0');
        const ssize_t n = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)
                              ? ::read(fd.get(), head.data(), head.size())
                              : -1;
        if (n < 0) // measured below, which says why it cannot be listed
            return;
        head.resize(static_cast<std::size_t>(n));
        checkUploadKind(args, approval, head, static_cast<std::uint64_t>(st.st_size));
        return;
    }
    const Fd from(::open(approval.uploadFrom.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!from || ::fstat(from.get(), &st) != 0)
        throw std::runtime_error("cannot read " + printable(approval.uploadFrom) + ": " +
                                 std::strerror(errno));
    if (!readableByInvoker(st))
        throw std::runtime_error(printable(approval.uploadFrom) + " is not " +
                                 printable(invokingPerson()) +
                                 "'s to list: give a file you own, or one every user may read");
    const auto content = readAllBounded(from, SIZE_MAX);
    if (!content)
        throw std::runtime_error("cannot read " + printable(approval.uploadFrom) +
                                 ": not a regular file");
    checkUploadKind(args, approval, *content, content->size());
    makeDirectoriesWithin(rootFd, std::filesystem::path(approval.uploadTo).parent_path().string());
    writeFileAtomicWithin(rootFd, approval.uploadTo, *content);
    std::cout << "copied " << printable(approval.uploadFrom) << " to "
              << printable(ctx.catalogue.root() + "/" + approval.uploadTo) << "\n";
}

// The upload a mod list entry downloads (uploads/<author>/<file>, relative to the served
// folder), or nothing when its names cannot be one.
std::optional<std::string> entryUpload(std::string_view entry)
{
    return uploadRelativePath(protocol::nthField(entry, '|', protocol::modfield::author),
                              protocol::nthField(entry, '|', protocol::modfield::file));
}

bool sameMod(std::string_view a, std::string_view b)
{
    for (int field = protocol::modfield::name; field <= protocol::modfield::file; ++field)
        if (protocol::nthField(a, '|', field) != protocol::nthField(b, '|', field))
            return false;
    return true;
}

// A list file's entries as written (a line break an editor left at the end dropped); none
// for an empty file.
std::vector<std::string> listEntries(std::string text)
{
    dropTrailingLineBreaks(text);
    std::vector<std::string> entries;
    if (!text.empty())
        for (const std::string_view entry : protocol::pieces(text, ';'))
            entries.emplace_back(entry);
    return entries;
}

// What became of a mod list when an upload was measured.
struct Remeasured {
    std::vector<std::string> updated; // entries given the new size and SHA-256, as now written
    bool listed = false;              // an entry with the mod's four fields is there
};

// Gives every entry of the list that downloads `upload` its measured size and SHA-256 (the
// other fields kept), so that no entry goes on listing an earlier file's. `mod`, when given,
// is an entry whose four fields are looked for.
Remeasured remeasure(std::vector<std::string> &entries, const std::string &upload,
                     const protocol::FileCheck &check, std::string_view mod = {})
{
    Remeasured result;
    for (std::string &entry : entries) {
        if (entryUpload(entry) != upload)
            continue;
        result.listed = result.listed || (!mod.empty() && sameMod(entry, mod));
        std::string measured = protocol::withFileCheck(entry, check);
        if (measured != entry) {
            entry = std::move(measured);
            result.updated.push_back(entry);
        }
    }
    return result;
}

// Adds the entries planned, one list at a time, each replaced whole; a mod entry carries the
// size and SHA-256 of the upload as copied. Entries of other mod lists that download the same
// upload are given them too. Returns the lists named and, in `said`, what to tell the
// moderator once the decision is recorded.
std::vector<std::string> listApproval(Context &ctx, const Approval &approval,
                                      const std::optional<protocol::FileCheck> &check,
                                      ListEdits &edits, std::vector<std::string> &said)
{
    const int rootFd = ctx.root.fd();
    std::vector<std::string> done;
    auto edit = [&](std::string_view fileName, bool chosen,
                    const std::function<bool(std::vector<std::string> &)> &change) {
        const std::string relative = Catalogue::relative(fileName);
        std::optional<std::string> before;
        try {
            before = readFileWithin(rootFd, relative);
        } catch (const std::exception &e) {
            if (chosen)
                throw;
            // A list this approval does not add to is not a reason to refuse it.
            said.push_back("not measured again in " + std::string(fileName) + ": " +
                           printable(e.what()) + " (see check)");
            return;
        }
        std::vector<std::string> entries = listEntries(before.value_or(std::string()));
        if (change(entries))
            edits.replace(relative, before, join(entries, ';'));
        if (chosen)
            done.emplace_back(fileName);
    };
    if (check) {
        const std::string entry = protocol::modEntry(approval.name, approval.author, approval.map,
                                                     approval.fileName, *check);
        for (const protocol::ModList *list : protocol::modLists) {
            const bool chosen =
                std::find(approval.modListFiles.begin(), approval.modListFiles.end(), list->file) !=
                approval.modListFiles.end();
            edit(list->file, chosen, [&](std::vector<std::string> &entries) {
                const Remeasured r = remeasure(entries, approval.upload, *check, entry);
                for (const std::string &e : r.updated)
                    said.push_back("measured again in " + std::string(list->file) + ": " +
                                   printable(e));
                if (!chosen)
                    return !r.updated.empty();
                if (r.listed) {
                    if (r.updated.empty())
                        said.push_back("already in " + std::string(list->file) + ": " +
                                       printable(entry));
                    return !r.updated.empty();
                }
                entries.push_back(entry);
                said.push_back("listed in " + std::string(list->file) + ": " + printable(entry));
                return true;
            });
        }
    }
    if (approval.utility) {
        edit(protocol::utilitiesFile, true, [&](std::vector<std::string> &entries) {
            const bool there =
                std::find(entries.begin(), entries.end(), approval.utilityEntry) != entries.end();
            said.push_back((there ? "already in " : "listed in ") +
                           std::string(protocol::utilitiesFile) + ": " +
                           printable(approval.utilityEntry));
            if (!there)
                entries.push_back(approval.utilityEntry);
            return !there;
        });
    }
    return done;
}

// The entries an approval lists, as the audit keeps them to know the mod again when it is
// delisted: the mod lists' entry without its size and SHA-256, the utility's, joined by ";"
// (which no entry holds).
std::string listedEntries(const Approval &approval)
{
    std::vector<std::string> entries;
    if (!approval.modListFiles.empty())
        entries.push_back(approval.name + "|" + approval.author + "|" + approval.map + "|" +
                          approval.fileName);
    if (approval.utility)
        entries.push_back(approval.utilityEntry);
    return join(entries, ';');
}

// The submission whose approval listed this entry in this list, the latest one; 0 when none
// did (an entry written by hand, or listed before the audit was kept).
std::int64_t approvalOf(Context &ctx, std::string_view entry, const std::string &listFile,
                        bool utility)
{
    // A mod is known by its four fields: its size and SHA-256 change when it is measured again.
    const auto identity = [&](std::string_view e) {
        if (utility)
            return std::string(e);
        std::string four;
        for (int f = protocol::modfield::name; f <= protocol::modfield::file; ++f)
            four += (f == protocol::modfield::name ? "" : "|") +
                    std::string(protocol::nthField(e, '|', f));
        return four;
    };
    const std::string wanted = identity(entry);
    std::int64_t found = 0;
    for (const Act &act : ctx.store->acts("approve")) {
        bool listedHere = false;
        for (const std::string_view named : protocol::pieces(act.detail, ','))
            listedHere =
                listedHere || trim(named) == listFile || trim(named) == "listed in " + listFile;
        if (!listedHere)
            continue;
        for (const std::string_view listed : protocol::pieces(act.subject, ';')) {
            if (!listed.empty() && identity(listed) == wanted)
                found = act.record;
        }
    }
    return found;
}

// The served folder, where the uploads are measured as a reply opens them.
Folder servedFolder(const Catalogue &catalogue)
{
    return Folder(catalogue.dir());
}

// The mod lists a command works on: --list NAME, or every one.
std::vector<const protocol::ModList *> chosenModLists(const Arguments &args)
{
    if (!args.has("list"))
        return {protocol::modLists.begin(), protocol::modLists.end()};
    const std::string key = args.get("list");
    if (const protocol::ModList *list = protocol::findModList(key))
        return {list};
    if (key == utilityKey)
        throw UsageError("the utilities list names links, not uploads; give --list trial, pc, "
                         "xbox or halo2");
    throw UsageError("--list \"" + printable(key) +
                     "\" is not a mod list (trial, pc, xbox, "
                     "halo2)");
}

} // namespace

int listRecords(const std::string &command, const Arguments &args)
{
    Context ctx(args);
    std::vector<std::string> actions;
    std::optional<State> state;
    if (command == "reports") {
        actions = {std::string(action::brokenlink), std::string(action::badmod)};
    } else if (command == "bugs") {
        actions = {std::string(action::bug)};
    } else {
        actions = {std::string(action::getlisted)};
    }
    // Without --all, what still waits for the moderator.
    if (!args.has("all"))
        state = command == "pending" ? State::Pending : State::Open;
    const auto records = ctx.store ? ctx.store->list(actions, state) : std::vector<Record>();
    if (args.has("json")) {
        std::cout << recordsJson(records);
        return 0;
    }
    for (const Record &r : records)
        print(r);
    if (records.empty())
        std::cout << "nothing\n";
    return 0;
}

int listActs(const Arguments &args)
{
    Context ctx(args);
    const std::vector<Act> acts = ctx.store ? ctx.store->acts() : std::vector<Act>();
    if (args.has("json")) {
        // As the record listings: strings as UTF-8 (U+FFFD for a byte that is not), controls
        // escaped; "record" null when the act concerns none.
        std::string out = "[";
        for (std::size_t i = 0; i < acts.size(); ++i) {
            const Act &a = acts[i];
            out += i ? ",\n {" : "\n {";
            out += "\"id\": " + std::to_string(a.id);
            out += ", \"at\": " + jsonString(a.at);
            out += ", \"moderator\": " + jsonString(a.moderator);
            out += ", \"act\": " + jsonString(a.act);
            out += ", \"record\": " + (a.record ? std::to_string(a.record) : std::string("null"));
            out += ", \"subject\": " + jsonString(a.subject);
            out += ", \"detail\": " + jsonString(a.detail) + "}";
        }
        std::cout << out << (acts.empty() ? "]\n" : "\n]\n");
        return 0;
    }
    for (const Act &a : acts) {
        std::cout << printable(a.at) << "  " << printable(a.moderator) << "  " << printable(a.act);
        if (a.record)
            std::cout << " #" << a.record;
        if (!a.subject.empty())
            std::cout << "  " << printable(a.subject);
        if (!a.detail.empty())
            std::cout << "  (" << printable(a.detail) << ")";
        std::cout << "\n";
    }
    if (acts.empty())
        std::cout << "nothing\n";
    return 0;
}

int approveSubmission(const Arguments &args)
{
    Context ctx(args);
    const std::int64_t id = parseId(args);
    const std::string moderator = moderatorOf(args);
    const Approval approval = planApproval(args, pendingSubmission(ctx.get(id), id), ctx.root.fd());
    // Every decision holds the lock from its last look at the record to its commit.
    EditLock lock(ctx.root);
    // Decided while this one was planned: nothing is copied.
    pendingSubmission(ctx.get(id), id, true);
    copyUpload(ctx, approval, args);
    // Measured as the service will serve it, now that nothing else edits the catalogue.
    std::optional<protocol::FileCheck> check;
    if (!approval.modListFiles.empty()) {
        check = measureServable(servedFolder(ctx.catalogue).fd(), approval.upload);
        if (!check)
            throw std::runtime_error(printable(approval.uploadTo) +
                                     " cannot be served (gone, or not a file)");
    }
    ListEdits edits(ctx.root.fd());
    std::vector<std::string> said;
    recordDecision(ctx, id, &edits, [&](const Record &now) {
        pendingSubmission(now, id, true);
        said.clear();
        const std::vector<std::string> done = listApproval(ctx, approval, check, edits, said);
        std::string note = "listed in ";
        for (std::size_t i = 0; i < done.size(); ++i)
            note += (i ? ", " : "") + done[i];
        return Decision{State::Approved, note, moderator, listedEntries(approval)};
    });
    for (const std::string &line : said)
        std::cout << line << "\n";
    std::cout << "submission #" << id << " approved by " << printable(moderator) << "\n";
    return 0;
}

int rejectSubmission(const Arguments &args)
{
    Context ctx(args);
    const std::int64_t id = parseId(args);
    const std::string moderator = moderatorOf(args);
    pendingSubmission(ctx.get(id), id);
    EditLock lock(ctx.root);
    recordDecision(ctx, id, nullptr, [&](const Record &now) {
        pendingSubmission(now, id, true);
        return Decision{State::Rejected, args.get("reason"), moderator, {}};
    });
    std::cout << "submission #" << id << " rejected by " << printable(moderator) << "\n";
    return 0;
}

int resolveReport(const Arguments &args)
{
    Context ctx(args);
    const std::int64_t id = parseId(args);
    const std::string moderator = moderatorOf(args);
    openReport(ctx.get(id), id);
    EditLock lock(ctx.root);
    recordDecision(ctx, id, nullptr, [&](const Record &now) {
        openReport(now, id, true);
        return Decision{State::Closed, args.get("note"), moderator, {}};
    });
    std::cout << "report #" << id << " closed by " << printable(moderator) << "\n";
    return 0;
}

int delistMod(const Arguments &args)
{
    for (const char *needed : {"list", "file"}) {
        if (!args.has(needed))
            throw UsageError(std::string("delist needs --") + needed);
    }
    const std::string key = args.get("list");
    const std::string file = args.get("file");
    const bool utility = key == utilityKey;
    const protocol::ModList *modList = utility ? nullptr : protocol::findModList(key);
    if (!utility && !modList)
        throw UsageError("--list \"" + printable(key) +
                         "\" is not a list (trial, pc, xbox, halo2, "
                         "utility)");
    const std::string listFile(utility ? protocol::utilitiesFile : modList->file);
    // The field an entry is matched by, exactly as the list holds it: a mod entry's file
    // (name|author|map|file), a utility's link (name|halo version|link), which names its file.
    const int fileField = utility ? 3 : 4;

    Context ctx(args);
    needStore(ctx);
    const std::string moderator = invokingPerson();
    const Folder &root = ctx.root;
    EditLock lock(root);
    const std::string relative = Catalogue::relative(listFile);
    const std::optional<std::string> before = readFileWithin(root.fd(), relative);
    std::string text = before.value_or(std::string());
    dropTrailingLineBreaks(text);
    std::vector<std::string> kept;
    std::vector<std::string> removed;
    if (!text.empty()) {
        for (const std::string_view entry : protocol::pieces(text, ';')) {
            const bool match = protocol::nthField(entry, '|', fileField) == file &&
                               (!args.has("author") || utility ||
                                protocol::nthField(entry, '|', 2) == args.get("author"));
            (match ? removed : kept).emplace_back(entry);
        }
    }
    if (removed.empty())
        throw std::runtime_error("no entry of " + listFile + " has the " +
                                 (utility ? "link" : "file") + " \"" + printable(file) + "\"" +
                                 (args.has("author")
                                      ? " and the author \"" + printable(args.get("author")) + "\""
                                      : ""));
    if (removed.size() > 1) {
        std::string message = std::to_string(removed.size()) + " entries of " + listFile +
                              " match; give --author to choose:";
        for (const std::string &entry : removed)
            message += " \"" + printable(entry) + "\"";
        throw std::runtime_error(message);
    }
    const std::int64_t approval = approvalOf(ctx, removed.front(), listFile, utility);
    ListEdits edits(root.fd());
    edits.replace(relative, before, join(kept, ';'));
    recordListAct(ctx, edits, {0, "", moderator, "delist", approval, removed.front(), listFile});
    std::cout << "removed from " << listFile << ": " << printable(removed.front()) << "\n";
    // The uploaded file stays: another list may name it too, and listing the mod again
    // (approve --as) needs it. It can be deleted by hand once no list names it.
    if (!utility) {
        const auto upload = uploadRelativePath(protocol::nthField(removed.front(), '|', 2), file);
        if (upload)
            std::cout << "kept " << printable(Catalogue::relative(*upload)) << "\n";
    }
    return 0;
}

namespace {

int editBanned(const Arguments &args, bool ban)
{
    if (args.positional.size() != 1)
        throw std::runtime_error("give exactly one address");
    const std::string &given = args.positional.front();
    // Banning takes only addresses and networks, written in the one form the service and the
    // client both match (an IPv4 address mapped into IPv6 as IPv4, IPv6 compressed in lower
    // case), so that no entry is taken that would never match. Unbanning takes any entry
    // without a separator too, so that one written by hand or by an older version can still be
    // taken out.
    std::string why;
    const auto range = BannedRange::parse(given, &why);
    if (ban && !range)
        throw UsageError("\"" + printable(given) + "\" " +
                         (why.empty() ? "is not an IPv4 or IPv6 address, or a network as "
                                        "ADDRESS/BITS"
                                      : why));
    if (!ban && !range && (given.empty() || given.find_first_of("| \t\r\n") != std::string::npos))
        throw UsageError("\"" + printable(given) + "\" is not an entry of the banned-address list");
    const std::string entry = range ? range->text() : given;
    Context ctx(args);
    needStore(ctx);
    const std::string moderator = invokingPerson();
    const Folder &root = ctx.root;
    EditLock lock(root);
    const std::string relative = Catalogue::relative(protocol::bannedFile);
    const std::optional<std::string> before = readFileWithin(root.fd(), relative);
    std::string text = before.value_or(std::string());
    // The client compares entries untrimmed: a line break at the end would hide the last one.
    dropTrailingLineBreaks(text);
    std::vector<std::string> entries;
    if (!text.empty()) {
        for (const std::string_view e : protocol::pieces(text, '|'))
            entries.emplace_back(e);
    }
    // The same entry in any spelling: "2001:DB8:0:0::1" is "2001:db8::1".
    const auto same = [&](const std::string &e) {
        const auto other = BannedRange::parse(e);
        return equalsIgnoreCase(e, given) || (other && other->text() == entry);
    };
    const bool listed = std::any_of(entries.begin(), entries.end(), same);
    const std::string shown = printable(entry);
    if (ban && listed) {
        std::cout << shown << " is already banned\n";
        return 0;
    }
    if (!ban && !listed) {
        std::cout << shown << " is not banned\n";
        // An address inside a banned network stays banned: say by which entry.
        if (range) {
            for (const std::string &e : entries) {
                const auto other = BannedRange::parse(e);
                if (other && entry.find('/') == std::string::npos && other->contains(entry))
                    std::cout << "(it lies in the banned network " << printable(e) << ")\n";
            }
        }
        return 0;
    }
    if (ban)
        entries.push_back(entry);
    else
        entries.erase(std::remove_if(entries.begin(), entries.end(), same), entries.end());
    // Empty entries (from "||" or a leading "|") would ban a machine without an address.
    entries.erase(std::remove(entries.begin(), entries.end(), std::string()), entries.end());
    ListEdits edits(root.fd());
    edits.replace(relative, before, join(entries, '|'));
    recordListAct(
        ctx, edits,
        {0, "", moderator, ban ? "ban" : "unban", 0, entry, std::string(protocol::bannedFile)});
    std::cout << shown << (ban ? " banned" : " unbanned");
    // An IPv6 address alone bans its /64 network, which its holder can move around in.
    if (range && range->widened())
        std::cout << ", with its /64 network";
    std::cout << "\n";
    return 0;
}

} // namespace

int banAddress(const Arguments &args)
{
    return editBanned(args, true);
}

int unbanAddress(const Arguments &args)
{
    return editBanned(args, false);
}

int rehashLists(const Arguments &args)
{
    const std::vector<const protocol::ModList *> lists = chosenModLists(args);
    Context ctx(args);
    needStore(ctx);
    const std::string moderator = invokingPerson();
    const Folder &root = ctx.root;
    const Folder served = servedFolder(ctx.catalogue);
    // Held while the files are read, so that no approval copies a file meanwhile.
    EditLock lock(root);
    ListEdits edits(root.fd());
    std::vector<std::string> changedLists;
    int measured = 0;
    int missing = 0;
    int rewritten = 0;
    for (const protocol::ModList *list : lists) {
        const std::string relative = Catalogue::relative(list->file);
        const std::optional<std::string> before = readFileWithin(root.fd(), relative);
        std::vector<std::string> entries = listEntries(before.value_or(std::string()));
        const std::string file(list->file);
        bool changed = false;
        // Each upload is read once, however many entries download it.
        std::vector<std::pair<std::string, std::optional<protocol::FileCheck>>> seen;
        for (std::string &entry : entries) {
            if (entry.empty())
                continue;
            const auto upload = entryUpload(entry);
            std::optional<protocol::FileCheck> check;
            if (upload) {
                auto it = std::find_if(seen.begin(), seen.end(),
                                       [&](const auto &s) { return s.first == *upload; });
                if (it == seen.end())
                    it = seen.insert(seen.end(), {*upload, measureServable(served.fd(), *upload)});
                check = it->second;
            }
            if (!check) {
                ++missing;
                std::cout << "no upload for " << file << ": " << printable(entry) << "\n";
                continue;
            }
            ++measured;
            std::string now = protocol::withFileCheck(entry, *check);
            if (now == entry)
                continue;
            entry = std::move(now);
            changed = true;
            ++rewritten;
            // Only what changed is named: a catalogue of thousands is measured whole.
            std::cout << "measured again in " << file << ": " << printable(entry) << "\n";
        }
        if (changed) {
            edits.replace(relative, before, join(entries, ';'));
            changedLists.push_back(file);
        }
    }
    if (edits.any())
        recordListAct(ctx, edits, {0, "", moderator, "rehash", 0, "", join(changedLists, ',')});
    std::cout << measured << (measured == 1 ? " entry" : " entries") << " measured, " << rewritten
              << " changed";
    if (missing)
        std::cout << ", " << missing << " without an upload (left as they were)";
    std::cout << "\n";
    return 0;
}

int checkLists(const Arguments &args)
{
    const std::vector<const protocol::ModList *> lists = chosenModLists(args);
    const Catalogue catalogue = checkedCatalogue(args);
    const Folder root(catalogue.root());
    const Folder served = servedFolder(catalogue);
    int entries = 0;
    int problems = 0;
    int unchecked = 0;
    for (const protocol::ModList *list : lists) {
        const std::string file(list->file);
        // Lists are replaced whole, so each is read as one version of it.
        const auto text = readFileWithin(root.fd(), Catalogue::relative(list->file));
        for (const std::string &entry : listEntries(text.value_or(std::string()))) {
            if (entry.empty())
                continue;
            ++entries;
            const auto upload = entryUpload(entry);
            const auto listed = protocol::readFileCheck(entry);
            std::optional<protocol::FileCheck> found;
            std::string problem;
            try {
                if (upload)
                    found = measureServable(served.fd(), *upload);
            } catch (const std::exception &e) {
                problem = printable(e.what());
            }
            if (!problem.empty()) {
            } else if (!found) {
                problem = upload ? "missing " + printable(*upload) : "no upload can have its names";
            } else if (!listed) {
                ++unchecked;
            } else if (found->size != listed->size) {
                problem = printable(*upload) + " has " + std::to_string(found->size) +
                          " bytes, listed " + std::to_string(listed->size);
            } else if (found->sha256 != listed->sha256) {
                problem = printable(*upload) + " has the SHA-256 " + found->sha256 + ", listed " +
                          listed->sha256;
            }
            if (!problem.empty()) {
                ++problems;
                std::cout << file << ": " << problem << ": " << printable(entry) << "\n";
            }
        }
    }
    std::cout << entries << (entries == 1 ? " entry" : " entries") << " checked, " << problems
              << (problems == 1 ? " problem" : " problems");
    // Not a problem (hand-written and older lists have none), but rehash would add them.
    if (unchecked)
        std::cout << "; " << unchecked << " without a size and SHA-256 (rehash adds them)";
    std::cout << "\n";
    return problems ? 1 : 0;
}

} // namespace tarnvale::server
