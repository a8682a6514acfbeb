#pragma once

#include "store.h"

#include <condition_variable>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnvale::server {

// The embedded store: one SQLite file in WAL mode with full synchronisation, so add()
// returns only once the record is on disk.
class SqliteStore final : public Store {
public:
    // Opens or creates the database; throws std::runtime_error when it cannot.
    explicit SqliteStore(const std::string &path);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    // Forms added by several threads at once are written together, in one transaction with
    // one sync of the disk (the first caller writes for all that wait), so the rate of
    // durable forms grows with the callers instead of being one sync each. A batch that fails
    // is written again one form at a time, so that one bad form fails alone.
    std::int64_t add(const std::string &action, const std::string &client,
                     const protocol::Form &fields) override;
    void checkWritable() override;
    std::vector<Record> list(const std::vector<std::string> &actions,
                             const std::string &state) override;
    std::optional<Record> get(std::int64_t id) override;
    void setState(std::int64_t id, const std::string &state, const std::string &note) override;
    std::vector<Record> latestDecisions(std::size_t limit) override;

private:
    struct Pending; // one form waiting to be written
    void write(const std::vector<Pending *> &batch);
    void insert(Pending &form);
    void step(sqlite3_stmt *stmt, const char *what); // one statement that returns no row
    void close();
    void addDecidedColumn();
    std::string m_path;
    sqlite3_stmt *prepare(const char *sql);
    void exec(const char *sql);
    void loadFields(Record &record);
    [[noreturn]] void fail(const char *what);

    std::mutex m_queueMutex; // the forms waiting, and whether a batch is being written
    std::condition_variable m_written;
    std::vector<Pending *> m_queue;
    bool m_writing = false;

    std::mutex m_mutex; // the database connection
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_begin = nullptr;
    sqlite3_stmt *m_commit = nullptr;
    sqlite3_stmt *m_rollback = nullptr;
    sqlite3_stmt *m_insertRequest = nullptr;
    sqlite3_stmt *m_insertField = nullptr;
};

} // namespace tarnvale::server
