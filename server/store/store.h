#pragma once

#include "protocol/form.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::server {

// What has become of a record. Reports and bug reports are open until resolved (closed);
// submissions are pending until approved or rejected.
enum class State { Open, Closed, Pending, Approved, Rejected };
// The state's name as the database keeps it and every listing shows it ("pending").
std::string_view stateName(State state);
// The state a name stands for; nothing for a name the service does not know.
std::optional<State> stateNamed(std::string_view name);

// One form received by the request script, with every field as decoded.
struct Record {
    std::int64_t id = 0;
    std::string received; // UTC, ISO 8601
    std::string client;   // the address the request came from
    std::string action;   // brokenlink, badmod, getlisted or bug
    State state = State::Open;
    std::string note;      // what the moderator did, in words
    std::string decided;   // UTC, ISO 8601: when its state was last set by a moderator;
                           // empty while undecided, and for records decided before the
                           // store kept this time
    std::string moderator; // who set it; empty while undecided, and for records decided
                           // before the store kept it
    protocol::Form fields; // in the order they were sent
};

// What a moderator decided on one record.
struct Decision {
    State state = State::Open;
    std::string note;
    std::string moderator;
    std::string subject; // what it listed, for the audit (an approval's entry); else empty
};

// One act of a moderator as the audit keeps it: every decision (recorded by Store::decide in
// its own transaction) and every edit of a list.
struct Act {
    std::int64_t id = 0;
    std::string at;          // UTC, ISO 8601, set by the store
    std::string moderator;   // the login name of who did it
    std::string act;         // approve, reject, resolve, delist, ban, unban, rehash
    std::int64_t record = 0; // the submission or report it concerns; 0: none
    std::string subject;     // what it acted on: an entry of a list, an address
    std::string detail;      // the note, or the list edited
};
// The act a decision of this state is ("approve" for Approved).
std::string_view actOf(State decided);

// A form that could not be stored by its deadline (the database was locked, or busy with
// others) and that never will be: nothing of it was written.
struct StoreBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A write cut off after it was sent (the connection to the database server broke): it may or
// may not have been committed, and is not sent again, since it could then be stored twice.
struct StoreUncertain : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The database of reports, bug reports and submissions, shared by the service and the
// moderation commands. Every implementation is safe to use from several threads and keeps
// the same guarantee: add() returns only once the form is committed durably, so a reply sent
// after it never announces something a crash could lose. Errors are thrown as
// std::runtime_error saying why.
class Store {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Store() = default;

    // Stores one form with the time (UTC) and the client's address; returns its id once it
    // is committed. Its state starts as "pending" for a submission and "open" otherwise.
    // A report that repeats one still open (reportIdentity) is not stored again: its id is the
    // open one's, and of identical reports sent at once exactly one is stored.
    // A form whose write cannot begin by the deadline (a lock held elsewhere, every connection
    // busy) is given up with StoreBusy, and nothing of it is written then or later.
    virtual std::int64_t add(const std::string &action, const std::string &client,
                             const protocol::Form &fields, Clock::time_point deadline) = 0;
    // Throws, saying why, when the database cannot be written (a read-only file or database,
    // a full disk, a server that cannot be reached): the service checks this at start rather
    // than answer every form with an error.
    virtual void checkWritable() = 0;

    // Records of these actions in that state (every state: none), oldest first.
    virtual std::vector<Record> list(const std::vector<std::string> &actions,
                                     std::optional<State> state) = 0;
    virtual std::optional<Record> get(std::int64_t id) = 0;
    // One decision on one record, as one transaction that every other decision waits for:
    // the record is read again with it locked against them (SQLite's write lock, PostgreSQL's
    // lock on its row), `decide` is called with it as it stands then (nothing when there is no
    // such record) and may do what else the decision needs, such as editing the lists; the
    // decision it returns is written with the time, only while the record is still in the
    // state `decide` saw, and committed. Whatever `decide` throws leaves the record as it was.
    using Decide = std::function<Decision(const std::optional<Record> &)>;
    virtual void decide(std::int64_t id, const Decide &decide) = 0;
    // Proves that a form would be stored now: in one transaction, a form's rows are written
    // and taken back (so that whatever refuses a form, a privilege, a trigger or a read-only
    // file, refuses this too), then the one row of the heartbeat table is written again and
    // committed durably, as a form is. Throws StoreBusy when the write cannot begin or end by
    // the deadline (it is then rolled back), std::runtime_error saying why when it fails.
    virtual void heartbeat(Clock::time_point deadline) = 0;
    // The latest submissions decided (approved or rejected), latest decision first, at most
    // `limit`: what the home page shows. Records decided before the store kept the decision
    // time come after every other, newest id first (their time is unknown, and a time the
    // store keeps from now on is later than any of theirs). Gives up with StoreBusy when the
    // database is locked past the deadline.
    virtual std::vector<Record> latestDecisions(std::size_t limit, Clock::time_point deadline) = 0;
    // Records a moderator's act (its time set now) and commits it.
    virtual void addAct(const Act &act) = 0;
    // The acts recorded, oldest first: every act, or those named `act`. The home page's reads
    // give up with StoreBusy at the deadline (none: 30 seconds).
    virtual std::vector<Act> acts(const std::string &act = {}, Clock::time_point deadline = {}) = 0;
};

// The initial state of a form of this action.
State initialState(const std::string &action);

// What makes a report (a broken link or a bad mod) the same as another of its action from the
// same address: the mod's name and link as stored (the first of each; an absent one is empty).
// The store keeps one open report of each; the version of the client that sent it does not
// count. Nothing for any other form.
struct ReportIdentity {
    std::string mod;
    std::string link;
};
std::optional<ReportIdentity> reportIdentity(const std::string &action,
                                             const protocol::Form &fields);
// A record's state as the database keeps it, read back; throws for a name the service does
// not know (the database was edited by hand or by a newer version).
State storedState(std::int64_t id, std::string_view name);

// Opens the store a --database value names: a postgresql:// or postgres:// URL (as libpq reads
// it) names a PostgreSQL database, anything else an SQLite file. `connections` is how many
// threads may use the store at once; on a database server, each statement is ended after
// `statementTimeout`. A missing SQLite file is made (readable by its owner alone) only when
// `createFile` says so, by the service; the commands are refused one that is not there.
std::unique_ptr<Store>
openStore(const std::string &database, unsigned connections,
          std::chrono::milliseconds statementTimeout = std::chrono::seconds(30),
          bool createFile = false);

bool isPostgresUrl(std::string_view database);
// The --database value as it may be shown in messages and logs: a URL's password, in its user
// part or as a "password" parameter, replaced by "***". The user part is taken to run to the
// last "@" (a password holding "/" or "@" that libpq would misread is hidden all the same),
// and a URL whose hosts libpq could not read is shown as "postgresql://***".
std::string maskPassword(const std::string &database);
// Why libpq would not read a postgresql:// URL as it was meant, in the service's own words,
// or nothing when it would. libpq's own messages quote the part they cannot read, which may
// be the password, so they are never shown for such a URL.
std::optional<std::string> databaseUrlProblem(const std::string &database);

} // namespace tarnvale::server
