/*
 * Runs the server binary against a temporary catalogue folder and reads back what it did. The
 * store is a PostgreSQL schema of its own when TARNVALE_TEST_POSTGRES is set, otherwise a SQLite
 * file in the same folder. The constructor makes the folder and picks the store, start launches
 * the service and learns its port, stop or kill end it, and the destructor kills it, drops the
 * schema and removes the folder. m_database feeds both the options the service gets and the
 * fixture's own sql and storedForms, so both see one store. The free helpers speak raw HTTP over
 * loopback, read process memory and kernel socket queues from /proc, and take datagrams on a Unix
 * socket.
 */
#include "serverfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <libpq-fe.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool ServerFixture::usesPostgres()
{
    // The variable holds the path of a file that holds the URL, not the URL itself;
    // postgresServerUrl reads that file.
    return !qEnvironmentVariableIsEmpty("TARNVALE_TEST_POSTGRES");
}

QByteArray postgresServerUrl()
{
    QFile file(qEnvironmentVariable("TARNVALE_TEST_POSTGRES"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("no PostgreSQL server for the tests: cannot read %s", qPrintable(file.fileName()));
    const QByteArray url = file.readAll().trimmed();
    if (!url.startsWith("postgresql://"))
        qFatal("%s does not hold a PostgreSQL URL", qPrintable(file.fileName()));
    return url;
}

bool postgresExecute(const QByteArray &url, const QByteArray &statements)
{
    // Each call opens and closes its own connection. PQexec may run several statements separated
    // by semicolons and reports the last one's status, so only that status decides the result.
    PGconn *conn = PQconnectdb(url.constData());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult *r = PQexec(conn, statements.constData());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
    }
    if (!ok)
        qWarning("PostgreSQL: %s: %s", statements.constData(), PQerrorMessage(conn));
    PQfinish(conn);
    return ok;
}

ServerFixture::ServerFixture(bool sqliteAlways)
{
    QDir(m_dir.path()).mkpath("tarnvale/uploads");
    m_database = m_dir.path() + "/tarnvale.sqlite";
    if (usesPostgres() && !sqliteAlways) {
        // A schema of its own (much quicker to make and drop than a database): the URL puts
        // it first on the connections' search path and names them after it.
        static std::atomic<int> made{0};
        m_schema = QStringLiteral("tarnvale_test_%1_%2")
                       .arg(QCoreApplication::applicationPid())
                       .arg(made++)
                       .toUtf8();
        const QByteArray server = postgresServerUrl();
        if (!postgresExecute(server, "CREATE SCHEMA " + m_schema))
            qFatal("cannot make a schema for the test");
        m_database = QString::fromUtf8(server + (server.contains('?') ? "&" : "?") +
                                       "options=-csearch_path%3D" + m_schema +
                                       "&application_name=" + m_schema);
    }
}

ServerFixture::~ServerFixture()
{
    // The service is ended first, so no process of it still holds the schema or the folder while
    // they are removed.
    kill();
    if (!m_schema.isEmpty())
        postgresExecute(postgresServerUrl(), "DROP SCHEMA IF EXISTS " + m_schema + " CASCADE");
    // By bytes: QTemporaryDir leaves names that are not valid in the locale's encoding.
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(QFile::encodeName(m_dir.path()).toStdString(), ignored);
}

QString ServerFixture::path(const QString &relativePath) const
{
    // Every relative path is taken under tarnvale/ in the temporary folder, the catalogue root
    // passed to the service.
    return m_dir.path() + "/tarnvale/" + relativePath;
}

void ServerFixture::writeFile(const QString &relativePath, const QByteArray &content) const
{
    const QString file = path(relativePath);
    // Missing parent folders are made, so nested paths can be written directly.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(file));
}

QByteArray ServerFixture::readFile(const QString &relativePath) const
{
    QFile f(path(relativePath));
    // A missing or unreadable file gives an empty array, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList ServerFixture::storeOptions() const
{
    // Only with a schema does the service get a --database option; with SQLite it gets none.
    return m_schema.isEmpty() ? QStringList() : QStringList{"--database", m_database};
}

bool ServerFixture::sql(const QByteArray &statements) const
{
    // Over the URL with search_path set, the statements land in this fixture's schema.
    if (!m_schema.isEmpty())
        return postgresExecute(m_database.toUtf8(), statements);
    sqlite3 *db = nullptr;
    char *error = nullptr;
    // SQLITE_OPEN_CREATE makes the file when it is absent. sqlite3_exec runs every statement in
    // turn and stops at the first error, whose message is freed below.
    bool ok = sqlite3_open_v2(QFile::encodeName(m_database).constData(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, statements.constData(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok)
        qWarning("SQLite: %s: %s", statements.constData(), error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

bool ServerFixture::start(const QStringList &options)
{
    // Each start makes a new QProcess, replacing the one from an earlier start.
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    if (!m_stderrFile.isEmpty())
        m_process->setStandardErrorFile(m_stderrFile);
    if (m_uid >= 0) {
        const uid_t uid = uid_t(m_uid);
        const gid_t gid = gid_t(m_gid);
        // Runs in the child before exec. Supplementary groups are dropped and the gid is set
        // before the uid, since once the uid is given up the group calls would be refused. On any
        // failure the child ends with status 127 rather than running with the fixture's own ids.
        m_process->setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(127);
        });
    }
    // m_serviceDatabase, when set, changes only the store handed to the service; sql and
    // storeOptions still use m_database.
    const QStringList store =
        m_serviceDatabase.isEmpty() ? storeOptions() : QStringList{"--database", m_serviceDatabase};
    m_process->start(TARNVALE_SERVER_BIN,
                     QStringList{"--catalogue", m_dir.path(), "--listen", m_listen} + store +
                         options);
    if (!m_process->waitForStarted(10000)) {
        qWarning("tarnvale-server did not start: %s", qPrintable(m_process->errorString()));
        return false;
    }
    // The first line names the port it bound.
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Reads until a newline arrives or 10 seconds pass, and stops early when 200 ms bring nothing
    // and the process has ended.
    while (!out.contains('\n') && timer.elapsed() < 10000) {
        if (!m_process->waitForReadyRead(200) && m_process->state() != QProcess::Running)
            break;
        out += m_process->readAllStandardOutput();
    }
    // Takes the digits between a colon and a newline: a first line ending in ":45123" gives port
    // 45123.
    const auto match = QRegularExpression(":(\\d+)\\n").match(QString::fromUtf8(out));
    if (!match.hasMatch()) {
        qWarning("tarnvale-server did not report its port: %s %s", out.constData(),
                 m_process->readAllStandardError().constData());
        return false;
    }
    m_port = match.captured(1).toUShort();
    m_startLine = out.left(out.indexOf('\n'));
    return true;
}

int ServerFixture::stop()
{
    // Gives -1 when never started, or the last exit code when the process has already ended.
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return m_process ? m_process->exitCode() : -1;
    // A polite terminate first, and a hard kill only after 15 seconds without an end.
    m_process->terminate();
    if (!m_process->waitForFinished(15000)) {
        qWarning("tarnvale-server did not stop (%s): %s", qPrintable(m_process->errorString()),
                 m_process->readAllStandardError().constData());
        kill();
        return -1;
    }
    // -1 keeps an end by signal apart from any exit code the service returns.
    if (m_process->exitStatus() != QProcess::NormalExit) {
        // What it said before it ended, so that a failed test shows why.
        qWarning("tarnvale-server ended by signal %d: %s", m_process->exitCode(),
                 m_process->readAllStandardError().constData());
        return -1;
    }
    return m_process->exitCode();
}

void ServerFixture::kill()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

namespace {

// ban, unban and delist edit the catalogue folder alone and take no database.
bool takesDatabase(const QByteArray &command)
{
    // Only "check" runs without store options; every other first argument, even an empty one, gets
    // them.
    return command != "check";
}

} // namespace

QStringList ServerFixture::commandLine(const QStringList &arguments) const
{
    // value(0) gives an empty string for an empty argument list, which then counts as taking the
    // database.
    const bool onDatabase = takesDatabase(arguments.value(0).toUtf8());
    return arguments + QStringList{"--catalogue", m_dir.path()} +
           (onDatabase ? storeOptions() : QStringList());
}

int ServerFixture::command(const QStringList &arguments, QByteArray *output) const
{
    QProcess p;
    // Merged channels, so output holds stdout and stderr in the order written. A run over 30
    // seconds, or one ended by a signal, gives -1.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(TARNVALE_SERVER_BIN, commandLine(arguments));
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

int ServerFixture::commandBytes(const QList<QByteArray> &arguments) const
{
    // Arguments go to posix_spawn as raw bytes, with no QString in between, so names that are not
    // valid text reach the service unchanged. The program path doubles as argv[0], and the current
    // environment is passed on.
    QList<QByteArray> all{TARNVALE_SERVER_BIN};
    all += arguments;
    all += {"--catalogue", QFile::encodeName(m_dir.path())};
    if (takesDatabase(arguments.value(0))) {
        for (const QString &option : storeOptions())
            all += option.toUtf8();
    }
    std::vector<char *> argv;
    // The pointers point into the elements of all, which outlives waitpid; the non-const data()
    // gives each its own writable buffer.
    for (QByteArray &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, TARNVALE_SERVER_BIN, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace {

qint64 statusValueKiB(qint64 pid, const QByteArray &name)
{
    // Linux only. A line such as "VmHWM:   10240 kB" gives 10240. The name is matched together
    // with its colon, so a longer name that merely starts with it does not match. -1 when the
    // process or the line is missing.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

qint64 peakMemoryKiB(qint64 pid)
{
    return statusValueKiB(pid, "VmHWM");
}

QByteArray RawReply::header(const QByteArray &name) const
{
    // The first header whose name matches ignoring case wins; none gives an empty value, the same
    // as an empty header.
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

NotifySocket::NotifySocket(const QByteArray &name)
{
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QByteArray path = name;
    // A leading '@' names an abstract socket; it becomes a NUL byte, and the length comes from the
    // path's size rather than strlen, so that leading NUL counts.
    if (path.startsWith('@'))
        path[0] = '\0';
    // A path too long for sun_path leaves the socket unbound.
    if (size_t(path.size()) >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
    m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
}

NotifySocket::~NotifySocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray NotifySocket::receive(int timeoutMs)
{
    pollfd ready{m_fd, POLLIN, 0};
    // Waits up to timeoutMs for one datagram. A timeout, an error and an empty datagram all give
    // an empty array; bytes past 4096 in one datagram are lost.
    if (::poll(&ready, 1, timeoutMs) != 1)
        return {};
    char buffer[4096];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

namespace {

// The bytes the kernel holds unread at the local end of an IPv4 TCP connection, -1 when there
// is no such connection.
qint64 unreadAt(quint16 localPort, quint16 remotePort)
{
    // Lists IPv4 connections only, with addresses and ports in hexadecimal: "0100007F:B043" is
    // port 0xB043, 45123.
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    table.readLine(); // the heading
    // "  sl  local_address rem_address   st tx_queue:rx_queue ...", addresses as HEX:PORT.
    for (QByteArray line; !(line = table.readLine()).isEmpty();) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5)
            continue;
        const auto portOf = [](const QByteArray &address) {
            return address.mid(address.indexOf(':') + 1).toUShort(nullptr, 16);
        };
        if (portOf(fields[1]) == localPort && portOf(fields[2]) == remotePort)
            return fields[4].mid(fields[4].indexOf(':') + 1).toLongLong(nullptr, 16);
    }
    return -1;
}

} // namespace

bool waitUntilRead(quint16 serverPort, quint16 clientPort, int timeoutMs)
{
    // qWaitFor keeps the event loop turning while it polls. A connection missing from the table
    // reads as -1, which never counts as read.
    return QTest::qWaitFor([&] { return unreadAt(serverPort, clientPort) == 0; }, timeoutMs);
}

RawReply exchange(quint16 port, const QByteArray &request, int timeoutMs)
{
    RawReply reply;
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", port);
    if (!socket.waitForConnected(timeoutMs))
        return reply;
    QElapsedTimer timer;
    timer.start();
    socket.write(request);
    // Reads until the service closes or the time runs out. closedByServer is false when time ran
    // out with the connection still open, and closeMs counts from the write to the close.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(50);
        reply.raw += socket.readAll();
    }
    reply.raw += socket.readAll();
    reply.closedByServer = socket.state() != QAbstractSocket::ConnectedState;
    if (reply.closedByServer)
        reply.closeMs = timer.elapsed();

    const qsizetype end = reply.raw.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    // Splitting on '\n' leaves each '\r', which trimmed removes. The status is the second word of
    // the first line, 0 when it is missing or not a number; lines with no colon, or one at the
    // start, are skipped.
    const QList<QByteArray> lines = reply.raw.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    reply.status = statusLine.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers.append(
                {lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    // body is everything after the blank line; raw keeps the whole reply, head included.
    reply.body = reply.raw.mid(end + 4);
    return reply;
}

QByteArray clientGet(const QByteArray &target)
{
    // An HTTP/1.0 GET with fixed headers; the target is put in exactly as given.
    return "GET " + target +
           " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nAccept-Language: en\r\n\r\n";
}

QByteArray clientPost(const QByteArray &body, const QByteArray &contentType)
{
    QByteArray request = "POST /tarnvale/request.php HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: "
                         "*/*\r\nAccept-Language: en\r\n";
    if (!contentType.isEmpty())
        request += "Content-type: " + contentType + "\r\n";
    // Content-length is always sent, even for an empty body, while Content-type is sent only when
    // given.
    request += "Content-length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return request;
}

namespace {

QList<StoredForm> postgresForms(const QByteArray &url)
{
    QList<StoredForm> forms;
    PGconn *conn = PQconnectdb(url.constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        qWarning("cannot connect to %s: %s", url.constData(), PQerrorMessage(conn));
        PQfinish(conn);
        return forms;
    }
    // Text results: ids as digits; bytea as \x and hexadecimal digits.
    auto bytes = [](PGresult *r, int row, int column) {
        const QByteArray text(PQgetvalue(r, row, column), PQgetlength(r, row, column));
        return text.startsWith("\\x") ? QByteArray::fromHex(text.mid(2)) : text;
    };
    PGresult *r = PQexec(conn, "SELECT id, action, client, state FROM requests ORDER BY id");
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
        forms.append(
            {bytes(r, i, 0).toLongLong(), bytes(r, i, 1), bytes(r, i, 2), bytes(r, i, 3), {}});
    PQclear(r);
    // Maps each id to its place in forms, so field rows attach to their form; rows naming an
    // unknown id are dropped.
    QHash<qint64, qsizetype> index;
    for (qsizetype i = 0; i < forms.size(); ++i)
        index.insert(forms[i].id, i);
    r = PQexec(conn, "SELECT request, name, value FROM fields ORDER BY request, pos");
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
        const auto it = index.constFind(bytes(r, i, 0).toLongLong());
        if (it != index.constEnd())
            forms[*it].fields.append({bytes(r, i, 1), bytes(r, i, 2)});
    }
    PQclear(r);
    PQfinish(conn);
    return forms;
}

} // namespace

QList<StoredForm> storedForms(const QString &databasePath)
{
    // The store is told apart by the URL prefix the constructor gives a schema's connection
    // string.
    if (databasePath.startsWith("postgresql://"))
        return postgresForms(databasePath.toUtf8());
    QList<StoredForm> forms;
    // A missing file gives an empty list, and is left uncreated.
    if (!QFileInfo::exists(databasePath))
        return forms;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(databasePath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        qWarning("cannot open %s", qPrintable(databasePath));
        return forms;
    }
    auto bytes = [](sqlite3_stmt *s, int c) {
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(s, c)),
                          sqlite3_column_bytes(s, c));
    };
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, action, client, state FROM requests ORDER BY id", -1, &q,
                       nullptr);
    // q stays null when preparing fails, for instance before the tables exist, and the list then
    // stays empty.
    while (q && sqlite3_step(q) == SQLITE_ROW)
        forms.append({sqlite3_column_int64(q, 0), bytes(q, 1), bytes(q, 2), bytes(q, 3), {}});
    sqlite3_finalize(q);
    sqlite3_prepare_v2(db, "SELECT name, value FROM fields WHERE request = ?1 ORDER BY pos", -1, &q,
                       nullptr);
    for (StoredForm &form : forms) {
        // Reset before binding, so one prepared statement serves every form in turn.
        sqlite3_reset(q);
        sqlite3_bind_int64(q, 1, form.id);
        while (sqlite3_step(q) == SQLITE_ROW)
            form.fields.append({bytes(q, 0), bytes(q, 1)});
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return forms;
}
