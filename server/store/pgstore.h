#pragma once

#include "store/store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

typedef struct pg_conn PGconn;

namespace tarnvale::server {

// The store on a PostgreSQL server, for several service instances sharing one database.
// A small pool of connections, one per service thread, each opened when first needed. A form
// is written by one statement in its own transaction (a report by a transaction that first
// looks, under a lock of its own, for an open report it repeats), and the connection runs with
// synchronous_commit on, so add() returns only once the server has the form on its disk;
// forms committed at the same moment share the server's flush of its log.
//
// Names and values of fields, the client's address and the moderator's note are kept as
// bytea, so bytes in any encoding (or none) come back exactly as they were sent.
class PostgresStore final : public Store {
public:
    // `url` is a postgresql:// or postgres:// connection URL. Connects once and creates the
    // tables when they are missing; throws std::runtime_error, with the password masked, when
    // it cannot. Every statement is ended after `statementTimeout`.
    PostgresStore(const std::string &url, unsigned connections,
                  std::chrono::milliseconds statementTimeout = std::chrono::seconds(30));
    ~PostgresStore() override;
    PostgresStore(const PostgresStore &) = delete;
    PostgresStore &operator=(const PostgresStore &) = delete;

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

    // Copies records into the database, which must hold none, in one transaction that forms
    // wait for: `source` is called with a function that takes each record in turn, keeping
    // its id and decision; the next form's id comes after the highest. Returns how many were
    // copied.
    using RecordSource = std::function<void(const std::function<void(const Record &)> &)>;
    // The moderators' acts are copied in the same transaction, with their ids and times.
    std::int64_t importRecords(const RecordSource &source, const std::vector<Act> &acts = {});

private:
    class Lease;
    PGconn *connect();
    // A connection of the pool, waiting until `until` for one; StoreBusy when none is free.
    PGconn *acquire(Clock::time_point until);
    void release(PGconn *conn, bool broken);
    // Runs `work` on a connection of the pool, waiting for one until `until` (by default 30
    // seconds). When the connection turns out to be lost and `again` allows it, reconnects
    // once and runs it again.
    template <class Work> auto run(Work work, bool again, Clock::time_point until = {});
    template <class Work> auto withDeadline(PGconn *conn, Clock::time_point deadline, Work work);
    std::string failure(const std::string &what, const std::string &detail) const;

    std::string m_url;
    std::string m_shown; // the URL with its password masked, for messages
    std::string m_password;
    unsigned m_capacity;
    std::chrono::milliseconds m_statementTimeout;

    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<PGconn *> m_idle;
    unsigned m_open = 0; // connections in the pool, idle or lent
};

} // namespace tarnvale::server
