#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// The options an operator gives to take a load from one address (a test posting many forms,
// a load test): no limit on forms per address or in all.
inline const QStringList raisedFormLimits{"--report-rate", "off",         "--submission-rate",
                                          "off",           "--form-rate", "off"};

// A tarnvale-server process on a free loopback port, serving a catalogue folder of its own
// in a temporary directory that goes away with the fixture.
//
// Its store is the SQLite file in that folder, or, when TARNVALE_TEST_POSTGRES names the file
// that holds a PostgreSQL server's URL (written by pgcluster.sh), a schema of its own on that
// server, made for the fixture and dropped with it. The service and the moderation commands
// are then given by --database a URL whose options put that schema on the search path and
// name the connections after it (application_name).
class ServerFixture {
public:
    // `sqliteAlways`: the SQLite file even when the tests run against PostgreSQL.
    explicit ServerFixture(bool sqliteAlways = false);
    ~ServerFixture();

    // Writes DIR/tarnvale/<name> (folders made as needed).
    void writeFile(const QString &relativePath, const QByteArray &content) const;
    QByteArray readFile(const QString &relativePath) const;
    QString path(const QString &relativePath) const;
    QString catalogue() const { return m_dir.path(); }
    // The SQLite file, or the PostgreSQL URL that leads to the fixture's schema.
    QString database() const { return m_database; }
    static bool usesPostgres();
    // Runs SQL statements on the fixture's store (its SQLite file, made when missing, or its
    // PostgreSQL schema); false (with a warning) when they fail.
    bool sql(const QByteArray &statements) const;

    // Starts the service with these further options; returns false (with a test failure
    // message) when it does not come up.
    bool start(const QStringList &options = {});
    // The next start listens here instead of 127.0.0.1:0 (a port of 0 still).
    void setListenAddress(const QString &hostAndPort) { m_listen = hostAndPort; }
    // The service's first line of output, which names where it listens.
    QByteArray startLine() const { return m_startLine; }
    // The next start sends the service's standard error to this file (or FIFO).
    void setStandardErrorFile(const QString &path) { m_stderrFile = path; }
    // The next start gives the service this --database instead of the fixture's store (another
    // PostgreSQL role's URL, an SQLite file elsewhere); the fixture's own stays for sql().
    void setServiceDatabase(const QString &database) { m_serviceDatabase = database; }
    // The next start runs the service as this user and group, without supplementary groups,
    // as a service account runs it (root reads every file); the folder must be theirs.
    void setServiceUser(unsigned uid, unsigned gid)
    {
        m_uid = int(uid);
        m_gid = int(gid);
    }
    // SIGTERM and wait; returns the exit code, -1 when it had to be killed.
    int stop();
    void kill();
    QProcess &process() { return *m_process; }
    quint16 port() const { return m_port; }

    // Runs a moderation command on this catalogue; returns its exit code.
    int command(const QStringList &arguments, QByteArray *output = nullptr) const;
    // The arguments of such a command, for a test that starts it itself (TARNVALE_SERVER_BIN).
    QStringList commandLine(const QStringList &arguments) const;
    // The same with every argument passed as its exact bytes (names in any encoding); the
    // command's output goes to the test's own.
    int commandBytes(const QList<QByteArray> &arguments) const;

private:
    QStringList storeOptions() const;

    QTemporaryDir m_dir;
    QString m_database;
    QByteArray m_schema; // on PostgreSQL
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_stderrFile;
    QString m_serviceDatabase;
    int m_uid = -1;
    int m_gid = -1;
    QString m_listen = "127.0.0.1:0";
    QByteArray m_startLine;
};

// The commands started while it lives run as this moderator would under sudo, which names
// the invoking user in $SUDO_USER: the name every act of theirs is recorded under.
class ActingModerator {
public:
    explicit ActingModerator(const QByteArray &name) { qputenv("SUDO_USER", name); }
    ~ActingModerator() { qunsetenv("SUDO_USER"); }
    ActingModerator(const ActingModerator &) = delete;
    ActingModerator &operator=(const ActingModerator &) = delete;
};

// A datagram socket bound as systemd binds its notify socket: a path, or a name in the abstract
// namespace after '@'.
class NotifySocket {
public:
    explicit NotifySocket(const QByteArray &name);
    ~NotifySocket();
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool bound() const { return m_bound; }
    // The next message, or nothing when none comes within the time.
    QByteArray receive(int timeoutMs);

private:
    int m_fd = -1;
    bool m_bound = false;
};

// $NOTIFY_SOCKET for the services started while it lives.
class NotifyEnvironment {
public:
    explicit NotifyEnvironment(const QByteArray &name) { qputenv("NOTIFY_SOCKET", name); }
    ~NotifyEnvironment() { qunsetenv("NOTIFY_SOCKET"); }
    NotifyEnvironment(const NotifyEnvironment &) = delete;
    NotifyEnvironment &operator=(const NotifyEnvironment &) = delete;
};

// Waits until the service has read all that was sent so far on the loopback connection from
// local port `clientPort` to its `serverPort`: the kernel then holds none of it unread at the
// service's end (/proc/net/tcp). False when that does not happen within the time.
bool waitUntilRead(quint16 serverPort, quint16 clientPort, int timeoutMs);

// The peak resident memory of a process, in KiB (VmHWM), or -1.
qint64 peakMemoryKiB(qint64 pid);

struct RawReply {
    bool closedByServer = false; // the server closed the connection (no timeout)
    qint64 closeMs = -1;         // from sending the request to the close
    QByteArray raw;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // first match, any letter case
};

// Sends the bytes on a new connection and reads until the server closes it or the time is up.
RawReply exchange(quint16 port, const QByteArray &request, int timeoutMs = 4000);

// The requests the client sends.
QByteArray clientGet(const QByteArray &target);
QByteArray clientPost(const QByteArray &body,
                      const QByteArray &contentType = "application/x-www-form-urlencoded");

// The PostgreSQL server's URL of the tests (maintenance database), read from the file that
// TARNVALE_TEST_POSTGRES names; a fatal error when there is none.
QByteArray postgresServerUrl();
// Runs SQL statements on a PostgreSQL database; false (with a warning) when they fail.
bool postgresExecute(const QByteArray &url, const QByteArray &statements);

// Forms stored in the database (an SQLite file or a PostgreSQL URL), oldest first.
struct StoredForm {
    qint64 id = 0;
    QByteArray action;
    QByteArray client;
    QByteArray state;
    QList<QPair<QByteArray, QByteArray>> fields;
};
QList<StoredForm> storedForms(const QString &databasePath);
