#pragma once

#include "store/store.h"

#include <condition_variable>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnvale::server {

// The embedded store: one SQLite file in WAL mode with full synchronisation, so add()
// returns only once the record is on disk.
class SqliteStore final : public Store {
public:
    // Opens the database, or makes it (mode 0600: it holds the clients' addresses) when it is
    // missing and `create` says so; throws std::runtime_error when it cannot. A database
    // opened without `create` must have the service's tables already: a file of another
    // program is refused rather than given tables.
    explicit SqliteStore(const std::string &path, bool create = true);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    // Forms added by several threads at once are written together, in one transaction with
    // one sync of the disk (the first caller writes for all that wait), so the rate of
    // durable forms grows with the callers instead of being one sync each. A batch that fails
    // is written again one form at a time, so that one bad form fails alone. While the file is
    // locked by another process (a moderation command, a backup), each form waits until its
    // own deadline and is then given up with StoreBusy.
    std::int64_t add(const std::string &action, const std::string &client,
                     const protocol::Form &fields, Clock::time_point deadline) override;
    void checkWritable() override;
    std::vector<Record> list(const std::vector<std::string> &actions,
                             std::optional<State> state) override;
    std::optional<Record> get(std::int64_t id) override;
    void decide(std::int64_t id, const Decide &decide) override;
    void heartbeat(Clock::time_point deadline) override;
    std::vector<Record> latestDecisions(std::size_t limit, Clock::time_point deadline) override;
    void addAct(const Act &act) override;
    std::vector<Act> acts(const std::string &act, Clock::time_point deadline) override;

    // Every record, oldest first, as one snapshot (a read transaction, which writers in WAL
    // mode do not wait for).
    void forEachRecord(const std::function<void(const Record &)> &each);
    // Copies the whole database, as one snapshot taken while the service goes on writing,
    // into the empty file `path` (SQLite's backup API), which is left as one file in the
    // rollback journal mode, synced and checked. Returns how many records it holds.
    std::int64_t copyTo(const std::string &path);

private:
    struct Pending; // one form waiting to be written
    void write(const std::vector<Pending *> &batch);
    // Writes the forms in one transaction; false, with the error in each, when it failed.
    // Forms whose deadline passes while the database is locked are given up and left out.
    bool transaction(std::vector<Pending *> forms);
    void insert(Pending &form);
    // SQLite's busy handler: waits for a lock held elsewhere until m_busyUntil.
    static int waitWhileBusy(void *store, int attempts);
    // SQLite's progress handler: interrupts a statement still running at m_interruptAt.
    static int interruptWhenLate(void *store);
    void waitAtMost(std::chrono::seconds wait) { m_busyUntil = Clock::now() + wait; }
    void step(sqlite3_stmt *stmt, const char *what); // one statement that returns no row
    void close();
    void addMissingColumns();
    void insertAct(const Act &act);                        // under m_mutex
    std::optional<Record> readRecordById(std::int64_t id); // under m_mutex
    std::string m_path;
    sqlite3_stmt *prepare(const char *sql);
    void exec(const char *sql);
    void loadFields(Record &record);
    [[noreturn]] void fail(const char *what);

    std::mutex m_queueMutex; // the forms waiting, and whether a batch is being written
    std::condition_variable m_written;
    std::vector<Pending *> m_queue;
    bool m_writing = false;

    std::timed_mutex m_mutex;      // the database connection
    Clock::time_point m_busyUntil; // under m_mutex: how long a lock held elsewhere is waited for
    // Under m_mutex: when a form's statement is interrupted (never, outside a form's write).
    Clock::time_point m_interruptAt = Clock::time_point::max();
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_begin = nullptr;
    sqlite3_stmt *m_commit = nullptr;
    sqlite3_stmt *m_rollback = nullptr;
    sqlite3_stmt *m_insertRequest = nullptr;
    sqlite3_stmt *m_insertField = nullptr;
    sqlite3_stmt *m_findOpenReport = nullptr;
    // The id of an open report that the form repeats, looked for inside the write transaction,
    // which every other writer waits for: of two repeats sent at once, the second sees the first.
    std::optional<std::int64_t> openReport(const Pending &form);
};

} // namespace tarnvale::server
