#include "store/sqlitestore.h"

#include "base/fd.h"
#include "base/text.h"
#include "protocol/protocol.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnvale::server {

namespace {

constexpr const char *schema = R"sql(
CREATE TABLE IF NOT EXISTS requests (
    id INTEGER PRIMARY KEY,
    received TEXT NOT NULL,
    client TEXT NOT NULL,
    action TEXT NOT NULL,
    state TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    decided TEXT NOT NULL DEFAULT '',
    moderator TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS requests_action ON requests(action, state);
CREATE TABLE IF NOT EXISTS fields (
    request INTEGER NOT NULL REFERENCES requests(id),
    pos INTEGER NOT NULL,
    name BLOB NOT NULL,
    value BLOB NOT NULL,
    PRIMARY KEY (request, pos)
);
-- The reports naming a mod, so that a repeat is found without reading every open report
-- of its address.
CREATE INDEX IF NOT EXISTS fields_mod ON fields(value) WHERE name = CAST('mod' AS BLOB);
)sql";

// The moderators' acts (see Act), added to a database made before they were kept.
constexpr const char *auditSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit (
    id INTEGER PRIMARY KEY,
    at TEXT NOT NULL,
    moderator TEXT NOT NULL,
    act TEXT NOT NULL,
    record INTEGER NOT NULL DEFAULT 0,
    subject BLOB NOT NULL,
    detail BLOB NOT NULL
);
)sql";
constexpr const char *insertActSql = "INSERT INTO audit(at, moderator, act, record, subject, "
                                     "detail) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";

// An open report of this action from this address naming this mod and link (the first field
// of each name; an absent one reads as empty). The reports that name the mod are found through
// their index; only an empty mod looks at every open report of the action.
constexpr const char *findOpenReportSql = R"sql(
SELECT id FROM (
  SELECT r.id FROM fields m JOIN requests r ON r.id = m.request
  WHERE m.name = CAST('mod' AS BLOB) AND m.value = ?4
  UNION
  SELECT r.id FROM requests r WHERE ?4 = X'' AND r.action = ?1 AND r.state = ?3
) c JOIN requests r USING (id)
WHERE r.action = ?1 AND r.client = ?2 AND r.state = ?3
  AND coalesce((SELECT f.value FROM fields f WHERE f.request = r.id
                AND f.name = CAST('mod' AS BLOB) ORDER BY f.pos LIMIT 1), X'') = ?4
  AND coalesce((SELECT f.value FROM fields f WHERE f.request = r.id
                AND f.name = CAST('link' AS BLOB) ORDER BY f.pos LIMIT 1), X'') = ?5
ORDER BY r.id LIMIT 1
)sql";

// The heartbeat's one row, made by the service (a database the commands open may be read-only).
constexpr const char *heartbeatTableSql =
    "CREATE TABLE IF NOT EXISTS heartbeat (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "beat TEXT NOT NULL)";
// A form's two rows, written and taken back, then the heartbeat's row written again: whatever
// refuses a form refuses this, and the database never grows by it.
constexpr const char *heartbeatSql = R"sql(
SAVEPOINT probe;
INSERT INTO requests(id, received, client, action, state) VALUES (-1, '', '', '', '');
INSERT INTO fields(request, pos, name, value) VALUES (-1, 0, X'', X'');
ROLLBACK TO probe;
RELEASE probe;
INSERT OR REPLACE INTO heartbeat(id, beat) VALUES (1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
)sql";

// Fields keep their exact bytes, so they are bound and read as blobs.
std::string columnBytes(sqlite3_stmt *stmt, int column)
{
    const void *data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return data ? std::string(static_cast<const char *>(data), static_cast<std::size_t>(size))
                : std::string();
}

std::string columnText(sqlite3_stmt *stmt, int column)
{
    const unsigned char *text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char *>(text) : "";
}

// The columns readRecord() reads, in its order.
#define RECORD_COLUMNS "id, received, client, action, state, note, decided, moderator"

// A row of "SELECT " RECORD_COLUMNS, without its fields.
Record readRecord(sqlite3_stmt *stmt)
{
    Record r;
    r.id = sqlite3_column_int64(stmt, 0);
    r.received = columnText(stmt, 1);
    r.client = columnText(stmt, 2);
    r.action = columnText(stmt, 3);
    r.state = storedState(r.id, columnText(stmt, 4));
    r.note = columnText(stmt, 5);
    r.decided = columnText(stmt, 6);
    r.moderator = columnText(stmt, 7);
    return r;
}

void bindBytes(sqlite3_stmt *stmt, int index, const std::string &bytes)
{
    sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void bindText(sqlite3_stmt *stmt, int index, const std::string &text)
{
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// How long the moderation commands and the service's reads wait for a lock held elsewhere.
constexpr auto busyWait = std::chrono::seconds(10);

// Finalises a statement when the scope ends.
struct Statement {
    sqlite3_stmt *stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

} // namespace

SqliteStore::SqliteStore(const std::string &path, bool create) : m_path(path)
{
    struct stat st {};
    if (!create && ::stat(path.c_str(), &st) != 0 && errno == ENOENT)
        throw std::runtime_error("there is no database " + path);
    // Made here, readable by its owner alone whatever the umask: it holds the clients'
    // addresses, and SQLite gives its -wal and -shm files the same mode.
    if (create) {
        const Fd made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        const std::string message =
            "cannot open the database " + path + ": " + sqlite3_errmsg(m_db);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw std::runtime_error(message);
    }
    try {
        // The moderation commands and the service use the database at the same time.
        sqlite3_busy_handler(m_db, &SqliteStore::waitWhileBusy, this);
        sqlite3_progress_handler(m_db, 1000, &SqliteStore::interruptWhenLate, this);
        waitAtMost(busyWait);
        if (!create) {
            Statement q{prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                                "name = 'requests'")};
            if (sqlite3_step(q.stmt) != SQLITE_ROW)
                throw std::runtime_error("it is not a database of tarnvale-server (it has no "
                                         "table of requests)");
        }
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec(schema);
        if (create)
            exec(heartbeatTableSql);
        addMissingColumns();
        m_begin = prepare("BEGIN IMMEDIATE");
        m_commit = prepare("COMMIT");
        m_rollback = prepare("ROLLBACK");
        m_insertRequest =
            prepare("INSERT INTO requests(received, client, action, state) VALUES(?1, ?2, ?3, ?4)");
        m_insertField =
            prepare("INSERT INTO fields(request, pos, name, value) VALUES(?1,?2,?3,?4)");
        m_findOpenReport = prepare(findOpenReportSql);
    } catch (const std::exception &e) {
        close();
        throw std::runtime_error("cannot open the database " + path + ": " + e.what());
    }
}

// A database made before the store kept the decision's time and moderator gains the columns,
// its records empty (unknown) ones. Looked for first without writing (a current database may
// be opened read-only), then again inside the write transaction that adds them, so that the
// service and a moderation command opening the same old database at once add them once.
void SqliteStore::addMissingColumns()
{
    static constexpr const char *columns[][2] = {
        {"decided", "ALTER TABLE requests ADD COLUMN decided TEXT NOT NULL DEFAULT ''"},
        {"moderator", "ALTER TABLE requests ADD COLUMN moderator TEXT NOT NULL DEFAULT ''"},
    };
    const auto present = [&](const char *name) {
        Statement q{prepare("SELECT 1 FROM pragma_table_info('requests') WHERE name = ?1")};
        sqlite3_bind_text(q.stmt, 1, name, -1, SQLITE_STATIC);
        return sqlite3_step(q.stmt) == SQLITE_ROW;
    };
    const auto auditThere = [&] {
        Statement q{prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                            "name = 'audit'")};
        return sqlite3_step(q.stmt) == SQLITE_ROW;
    };
    if (auditThere() && std::all_of(std::begin(columns), std::end(columns),
                                    [&](const auto &c) { return present(c[0]); }))
        return;
    exec("BEGIN IMMEDIATE");
    try {
        for (const auto &[name, sql] : columns) {
            if (!present(name))
                exec(sql);
        }
        if (!auditThere())
            exec(auditSchema);
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

SqliteStore::~SqliteStore()
{
    close();
}

void SqliteStore::close()
{
    for (sqlite3_stmt *stmt :
         {m_begin, m_commit, m_rollback, m_insertRequest, m_insertField, m_findOpenReport})
        sqlite3_finalize(stmt);
    m_begin = m_commit = m_rollback = m_insertRequest = m_insertField = m_findOpenReport = nullptr;
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void SqliteStore::fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(m_db));
}

sqlite3_stmt *SqliteStore::prepare(const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        fail(sql);
    return stmt;
}

void SqliteStore::exec(const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = std::string(sql) + ": " + (error ? error : "failed");
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

int SqliteStore::waitWhileBusy(void *store, int attempts)
{
    static constexpr int delaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const auto until = static_cast<SqliteStore *>(store)->m_busyUntil;
    const auto now = Clock::now();
    if (now >= until)
        return 0; // SQLITE_BUSY for the statement
    const int step = delaysMs[std::min<std::size_t>(static_cast<std::size_t>(attempts),
                                                    std::size(delaysMs) - 1)];
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(step), until - now));
    return 1;
}

int SqliteStore::interruptWhenLate(void *store)
{
    return Clock::now() >= static_cast<SqliteStore *>(store)->m_interruptAt ? 1 : 0;
}

struct SqliteStore::Pending {
    const std::string &action;
    const std::string &client;
    const protocol::Form &fields;
    Clock::time_point deadline;
    std::int64_t id = 0;
    std::exception_ptr error;
    bool done = false;
};

namespace {

std::exception_ptr tooLate()
{
    return std::make_exception_ptr(
        StoreBusy("the database was locked by another process for too long"));
}

// A write whose deadline passed before its commit: rolled back, since its client is being
// told that it was not stored.
struct PastDeadline {};

} // namespace

std::int64_t SqliteStore::add(const std::string &action, const std::string &client,
                              const protocol::Form &fields, Clock::time_point deadline)
{
    Pending form{action, client, fields, deadline, 0, nullptr, false};
    std::unique_lock lock(m_queueMutex);
    m_queue.push_back(&form);
    // Either a batch being written takes this form along with the next one, or no batch is
    // being written and this caller writes every form waiting. A form still waiting for its
    // batch at its deadline leaves the queue unwritten.
    if (!m_written.wait_until(lock, deadline, [&] { return form.done || !m_writing; })) {
        const auto waiting = std::find(m_queue.begin(), m_queue.end(), &form);
        if (waiting != m_queue.end()) {
            m_queue.erase(waiting);
            std::rethrow_exception(tooLate());
        }
        // Taken into the batch being written: its outcome is that batch's.
        m_written.wait(lock, [&] { return form.done; });
    }
    if (!form.done) {
        std::vector<Pending *> batch;
        batch.swap(m_queue);
        m_writing = true;
        lock.unlock();
        write(batch);
        lock.lock();
        m_writing = false;
        for (Pending *p : batch)
            p->done = true;
        m_written.notify_all();
    }
    if (form.error)
        std::rethrow_exception(form.error);
    return form.id;
}

void SqliteStore::step(sqlite3_stmt *stmt, const char *what)
{
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        fail(what);
}

bool SqliteStore::transaction(std::vector<Pending *> forms)
{
    for (;;) {
        const auto now = Clock::now();
        std::erase_if(forms, [&](Pending *form) {
            if (now < form->deadline)
                return false;
            form->error = tooLate();
            return true;
        });
        if (forms.empty())
            return true;
        const Clock::time_point until =
            (*std::min_element(forms.begin(), forms.end(), [](Pending *a, Pending *b) {
                return a->deadline < b->deadline;
            }))->deadline;
        // A reader holding the connection (the home page under a lock) counts as the lock.
        std::unique_lock lock(m_mutex, until);
        if (!lock.owns_lock())
            continue;
        m_busyUntil = until;
        // A statement still running at the first deadline (a slow disk) is interrupted; the
        // commit itself never is, so that a form is either committed or not at all.
        m_interruptAt = until;
        const int begun = sqlite3_step(m_begin);
        sqlite3_reset(m_begin);
        if (begun == SQLITE_BUSY) {
            m_interruptAt = Clock::time_point::max();
            continue; // locked elsewhere until the first deadline: that form is given up
        }
        try {
            if (begun != SQLITE_DONE)
                fail("begin");
            try {
                for (Pending *form : forms)
                    insert(*form);
                m_interruptAt = Clock::time_point::max();
                if (Clock::now() >= until)
                    throw PastDeadline{};
                step(m_commit, "commit");
            } catch (...) {
                m_interruptAt = Clock::time_point::max();
                const bool interrupted = sqlite3_errcode(m_db) == SQLITE_INTERRUPT;
                sqlite3_step(m_rollback);
                sqlite3_reset(m_rollback);
                if (interrupted)
                    throw PastDeadline{};
                throw;
            }
        } catch (const PastDeadline &) {
            continue; // the late forms are given up, the others written again
        } catch (...) {
            for (Pending *form : forms)
                form->error = std::current_exception();
            return false;
        }
        return true;
    }
}

void SqliteStore::write(const std::vector<Pending *> &batch)
{
    if (transaction(batch) || batch.size() == 1)
        return;
    for (Pending *form : batch) {
        form->error = nullptr;
        transaction({form});
    }
}

std::optional<std::int64_t> SqliteStore::openReport(const Pending &form)
{
    const std::optional<ReportIdentity> identity = reportIdentity(form.action, form.fields);
    if (!identity)
        return std::nullopt;
    bindText(m_findOpenReport, 1, form.action);
    bindText(m_findOpenReport, 2, form.client);
    bindText(m_findOpenReport, 3, std::string(stateName(State::Open)));
    bindBytes(m_findOpenReport, 4, identity->mod);
    bindBytes(m_findOpenReport, 5, identity->link);
    const int rc = sqlite3_step(m_findOpenReport);
    const std::optional<std::int64_t> id =
        rc == SQLITE_ROW ? std::optional(sqlite3_column_int64(m_findOpenReport, 0)) : std::nullopt;
    sqlite3_reset(m_findOpenReport);
    sqlite3_clear_bindings(m_findOpenReport);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail("find an open report");
    return id;
}

void SqliteStore::insert(Pending &form)
{
    // A repeat of an open report, also of one earlier in this batch, gets that one's id.
    if (const std::optional<std::int64_t> open = openReport(form)) {
        form.id = *open;
        return;
    }
    bindText(m_insertRequest, 1, utcNow());
    bindText(m_insertRequest, 2, form.client);
    bindText(m_insertRequest, 3, form.action);
    bindText(m_insertRequest, 4, std::string(stateName(initialState(form.action))));
    step(m_insertRequest, "insert request");
    sqlite3_clear_bindings(m_insertRequest);
    form.id = sqlite3_last_insert_rowid(m_db);
    int pos = 0;
    for (const auto &[name, value] : form.fields) {
        sqlite3_bind_int64(m_insertField, 1, form.id);
        sqlite3_bind_int(m_insertField, 2, pos++);
        bindBytes(m_insertField, 3, name);
        bindBytes(m_insertField, 4, value);
        step(m_insertField, "insert field");
    }
    sqlite3_clear_bindings(m_insertField);
}

void SqliteStore::checkWritable()
{
    std::lock_guard lock(m_mutex);
    waitAtMost(busyWait);
    const std::string problem = "the database " + m_path + " cannot be written";
    if (sqlite3_db_readonly(m_db, "main") != 0)
        throw std::runtime_error(problem + " (it could only be opened for reading)");
    // Writing the header's user version again, in a transaction of its own, goes through the
    // journal and the file as every form will.
    int version = 0;
    {
        Statement q{prepare("PRAGMA user_version")};
        if (sqlite3_step(q.stmt) == SQLITE_ROW)
            version = sqlite3_column_int(q.stmt, 0);
    }
    const std::string sql =
        "BEGIN IMMEDIATE; PRAGMA user_version = " + std::to_string(version) + "; COMMIT";
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = problem + ": " + (error ? error : sqlite3_errmsg(m_db));
        sqlite3_free(error);
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw std::runtime_error(message);
    }
}

void SqliteStore::loadFields(Record &record)
{
    Statement q{prepare("SELECT name, value FROM fields WHERE request = ?1 ORDER BY pos")};
    sqlite3_bind_int64(q.stmt, 1, record.id);
    while (sqlite3_step(q.stmt) == SQLITE_ROW)
        record.fields.emplace_back(columnBytes(q.stmt, 0), columnBytes(q.stmt, 1));
}

std::vector<Record> SqliteStore::list(const std::vector<std::string> &actions,
                                      std::optional<State> state)
{
    std::lock_guard lock(m_mutex);
    waitAtMost(busyWait);
    Statement q{prepare("SELECT " RECORD_COLUMNS " FROM requests "
                        "WHERE action = ?1 AND (?2 = '' OR state = ?2) ORDER BY id")};
    std::vector<Record> records;
    for (const std::string &action : actions) {
        sqlite3_reset(q.stmt);
        bindText(q.stmt, 1, action);
        bindText(q.stmt, 2, state ? std::string(stateName(*state)) : std::string());
        while (sqlite3_step(q.stmt) == SQLITE_ROW) {
            records.push_back(readRecord(q.stmt));
        }
    }
    for (Record &r : records)
        loadFields(r);
    std::sort(records.begin(), records.end(),
              [](const Record &a, const Record &b) { return a.id < b.id; });
    return records;
}

std::optional<Record> SqliteStore::readRecordById(std::int64_t id)
{
    Statement q{prepare("SELECT " RECORD_COLUMNS " FROM requests WHERE id = ?1")};
    sqlite3_bind_int64(q.stmt, 1, id);
    const int rc = sqlite3_step(q.stmt);
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        fail("read a record");
    Record r = readRecord(q.stmt);
    loadFields(r);
    return r;
}

std::optional<Record> SqliteStore::get(std::int64_t id)
{
    std::lock_guard lock(m_mutex);
    waitAtMost(busyWait);
    return readRecordById(id);
}

void SqliteStore::decide(std::int64_t id, const Decide &decide)
{
    std::lock_guard lock(m_mutex);
    waitAtMost(busyWait);
    // The write lock from the first read on: no other decision (nor form) comes between.
    exec("BEGIN IMMEDIATE");
    try {
        const std::optional<Record> record = readRecordById(id);
        const Decision decision = decide(record);
        if (!record)
            throw std::runtime_error("there is no record #" + std::to_string(id));
        Statement q{prepare("UPDATE requests SET state = ?2, note = ?3, decided = ?4, "
                            "moderator = ?5 WHERE id = ?1 AND state = ?6")};
        sqlite3_bind_int64(q.stmt, 1, id);
        bindText(q.stmt, 2, std::string(stateName(decision.state)));
        bindText(q.stmt, 3, decision.note);
        bindText(q.stmt, 4, utcNow());
        bindText(q.stmt, 5, decision.moderator);
        bindText(q.stmt, 6, std::string(stateName(record->state)));
        if (sqlite3_step(q.stmt) != SQLITE_DONE)
            fail("update state");
        if (sqlite3_changes(m_db) != 1)
            throw std::runtime_error("#" + std::to_string(id) + " changed meanwhile");
        // The audit's record of it, in the same transaction: no decision goes unrecorded.
        insertAct({0, "", decision.moderator, std::string(actOf(decision.state)), id,
                   decision.subject, decision.note});
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteStore::heartbeat(Clock::time_point deadline)
{
    std::unique_lock lock(m_mutex, deadline);
    if (!lock.owns_lock())
        throw StoreBusy("the database was busy for too long");
    m_busyUntil = deadline;
    const int begun = sqlite3_step(m_begin);
    sqlite3_reset(m_begin);
    if (begun == SQLITE_BUSY)
        throw StoreBusy("the database was locked by another process for too long");
    if (begun != SQLITE_DONE)
        fail("begin");
    m_interruptAt = deadline;
    try {
        char *error = nullptr;
        if (sqlite3_exec(m_db, heartbeatSql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message =
                std::string("heartbeat: ") + (error ? error : sqlite3_errmsg(m_db));
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
        m_interruptAt = Clock::time_point::max();
        if (Clock::now() >= deadline)
            throw StoreBusy("the heartbeat could not be written in time");
        step(m_commit, "commit");
    } catch (...) {
        m_interruptAt = Clock::time_point::max();
        sqlite3_step(m_rollback);
        sqlite3_reset(m_rollback);
        throw;
    }
}

void SqliteStore::forEachRecord(const std::function<void(const Record &)> &each)
{
    std::lock_guard lock(m_mutex);
    waitAtMost(busyWait);
    exec("BEGIN"); // the snapshot is taken at the first read, and held to the end
    try {
        Statement q{prepare("SELECT " RECORD_COLUMNS " FROM requests ORDER BY id")};
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
            Record r = readRecord(q.stmt);
            loadFields(r);
            each(r);
        }
        if (rc != SQLITE_DONE)
            fail("read the records");
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t SqliteStore::copyTo(const std::string &path)
{
    sqlite3 *copy = nullptr;
    const auto failCopy = [&](const std::string &what) {
        const std::string message = what + ": " + sqlite3_errmsg(copy);
        sqlite3_close_v2(copy);
        throw std::runtime_error(message);
    };
    if (sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        failCopy("cannot open " + path);
    {
        std::lock_guard lock(m_mutex);
        waitAtMost(busyWait);
        // In one step: one read transaction on the database, so one snapshot, which the
        // service's writes (to the WAL) neither wait for nor change.
        sqlite3_backup *backup = sqlite3_backup_init(copy, "main", m_db, "main");
        if (!backup)
            failCopy("cannot copy the database");
        const int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE)
            failCopy("copying the database failed");
    }
    // One file that stands alone, with no -wal beside it, its commits synced.
    for (const char *sql : {"PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL"}) {
        if (sqlite3_exec(copy, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            failCopy(sql);
    }
    // Read back whole before it may replace an older backup.
    std::string problem;
    std::int64_t records = -1;
    {
        Statement check{nullptr};
        if (sqlite3_prepare_v2(copy, "PRAGMA quick_check", -1, &check.stmt, nullptr) != SQLITE_OK)
            failCopy("cannot check the copy");
        while (sqlite3_step(check.stmt) == SQLITE_ROW) {
            const std::string line = columnText(check.stmt, 0);
            if (line != "ok")
                problem += (problem.empty() ? "" : "; ") + line;
        }
        Statement count{nullptr};
        if (sqlite3_prepare_v2(copy, "SELECT count(*) FROM requests", -1, &count.stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(count.stmt) == SQLITE_ROW)
            records = sqlite3_column_int64(count.stmt, 0);
    }
    if (!problem.empty())
        failCopy("the copy does not read back whole (" + problem + ")");
    if (records < 0)
        failCopy("the copy has no table of requests");
    if (sqlite3_close(copy) != SQLITE_OK)
        failCopy("cannot close the copy");
    return records;
}

std::vector<Record> SqliteStore::latestDecisions(std::size_t limit, Clock::time_point deadline)
{
    if (deadline == Clock::time_point{})
        deadline = Clock::now() + busyWait;
    std::unique_lock lock(m_mutex, deadline);
    if (!lock.owns_lock())
        throw StoreBusy("the database was busy for too long");
    m_busyUntil = deadline;
    Statement q{prepare("SELECT " RECORD_COLUMNS " FROM requests "
                        "WHERE action = ?1 AND state IN ('approved', 'rejected') "
                        "ORDER BY decided DESC, id DESC LIMIT ?2")};
    bindText(q.stmt, 1, std::string(protocol::action::getlisted));
    sqlite3_bind_int64(q.stmt, 2, static_cast<sqlite3_int64>(limit));
    std::vector<Record> records;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW)
        records.push_back(readRecord(q.stmt));
    if (rc == SQLITE_BUSY)
        throw StoreBusy("the database was locked by another process for too long");
    if (rc != SQLITE_DONE)
        fail("latest decisions");
    for (Record &r : records)
        loadFields(r);
    return records;
}

void SqliteStore::insertAct(const Act &act)
{
    Statement q{prepare(insertActSql)};
    bindText(q.stmt, 1, utcNow());
    bindText(q.stmt, 2, act.moderator);
    bindText(q.stmt, 3, act.act);
    sqlite3_bind_int64(q.stmt, 4, act.record);
    bindBytes(q.stmt, 5, act.subject);
    bindBytes(q.stmt, 6, act.detail);
    if (sqlite3_step(q.stmt) != SQLITE_DONE)
        fail("record the act");
}

void SqliteStore::addAct(const Act &act)
{
    std::lock_guard lock(m_mutex);
    waitAtMost(busyWait);
    insertAct(act); // one statement, committed by itself
}

std::vector<Act> SqliteStore::acts(const std::string &act, Clock::time_point deadline)
{
    if (deadline == Clock::time_point{})
        deadline = Clock::now() + busyWait;
    std::unique_lock lock(m_mutex, deadline);
    if (!lock.owns_lock())
        throw StoreBusy("the database was busy for too long");
    m_busyUntil = deadline;
    Statement q{prepare("SELECT id, at, moderator, act, record, subject, detail FROM audit "
                        "WHERE ?1 = '' OR act = ?1 ORDER BY id")};
    bindText(q.stmt, 1, act);
    std::vector<Act> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
        out.push_back({sqlite3_column_int64(q.stmt, 0), columnText(q.stmt, 1),
                       columnText(q.stmt, 2), columnText(q.stmt, 3),
                       sqlite3_column_int64(q.stmt, 4), columnBytes(q.stmt, 5),
                       columnBytes(q.stmt, 6)});
    }
    if (rc == SQLITE_BUSY)
        throw StoreBusy("the database was locked by another process for too long");
    if (rc != SQLITE_DONE)
        fail("read the audit");
    return out;
}

} // namespace tarnvale::server
