// tarnvale-server: the catalogue service and its moderation commands.
#include "commands/backup.h"
#include "commands/checkconfig.h"
#include "commands/commandline.h"
#include "commands/moderation.h"
#include "commands/owner.h"
#include "folder/catalogue.h"
#include "folder/demo.h"
#include "handlers/handlers.h"
#include "http/httpserver.h"
#include "http/ratelimit.h"
#include "log/accesslog.h"
#include "log/messages.h"
#include "log/metrics.h"
#include "protocol/version.h"
#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <systemd/sd-daemon.h>
#include <unistd.h>

using namespace tarnvale::server;

namespace {

std::optional<std::string> logFile(std::string_view value)
{
    if (value.empty())
        return "must not be empty";
    // Read as a wish, not as a file name: turning the log off is --no-access-log.
    if (value == "off" || value == "none")
        return "is taken for a file name; to turn the log off give --no-access-log (a file of "
               "that name: ./" +
               std::string(value) + ")";
    return std::nullopt;
}

unsigned number(const Arguments &args, const std::string &name, unsigned fallback)
{
    // The value passed its check (digits, at most nine) when the line was read.
    return args.has(name) ? static_cast<unsigned>(std::stoul(args.get(name))) : fallback;
}

std::optional<std::string> rateValue(std::string_view value)
{
    if (!parseRate(value))
        return "takes N/UNIT (UNIT s, min, hour or day; N from 1 to 1000000000) or off";
    return std::nullopt;
}

std::optional<std::string> addressRanges(std::string_view value)
{
    try {
        AddressRanges::parse(value);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return std::nullopt;
}

std::optional<std::string> proxyList(std::string_view value)
{
    try {
        TrustedProxies::parse(value);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return std::nullopt;
}

// Event threads by default with a PostgreSQL store.
constexpr int postgresThreads = 16;
// Who may read GET /metrics unless told otherwise: the machine itself.
constexpr const char *metricsFrom = "127.0.0.0/8,::1";

// The service's logs: the access log, to standard error unless told otherwise (under systemd
// the journal keeps it), and its messages, which share standard error's writer with it.
struct Logs {
    std::unique_ptr<LogWriter> access;    // nothing with --no-access-log
    std::unique_ptr<LogWriter> ownErrors; // standard error's, when the access log is not there
    LogWriter *errors = nullptr;

    explicit Logs(const Arguments &args)
    {
        const std::string path = args.get("access-log", "-");
        if (!args.has("no-access-log"))
            access =
                path == "-" ? std::make_unique<LogWriter>() : std::make_unique<LogWriter>(path);
        if (access && path == "-") {
            errors = access.get();
        } else {
            ownErrors = std::make_unique<LogWriter>();
            errors = ownErrors.get();
        }
        setMessageLog(errors);
    }
    ~Logs() { setMessageLog(nullptr); }
    Logs(const Logs &) = delete;
    Logs &operator=(const Logs &) = delete;
};

int serve(const Arguments &args)
{
    // SIGHUP, which asks for the access log to be opened again after a rotation, is taken by
    // the sigwait below; blocked before any thread starts, so that no other thread takes it
    // (its default would end the service).
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

    const auto listen = splitListenAddress(args.get("listen", "127.0.0.1:8642"));
    if (!listen) // the option's check refuses what this cannot split
        throw UsageError("--listen takes HOST:PORT");
    const std::string &host = listen->host;
    const Catalogue catalogue(args.get("catalogue", "."));
    catalogue.check(); // before the database is made there
    const std::string database = databaseOption(args, catalogue.defaultDatabase());
    HttpServer::Limits limits;
    // A thread storing a form waits for its commit. SQLite's commits are short and the
    // waiting forms go together; a database server's take a round trip and its disk's sync
    // each, and every thread has its own connection, so more threads commit side by side.
    if (isPostgresUrl(database))
        limits.threads = postgresThreads;
    limits.threads =
        static_cast<int>(number(args, "threads", static_cast<unsigned>(limits.threads)));
    limits.connections = number(args, "max-connections", limits.connections);
    limits.perAddress = number(args, "per-address", limits.perAddress);
    limits.requestSeconds = number(args, "request-timeout", limits.requestSeconds);
    limits.idleSeconds = std::min(limits.idleSeconds, limits.requestSeconds);
    if (args.has("trusted-proxy"))
        limits.trustedProxies = TrustedProxies::parse(args.get("trusted-proxy"));
    FormLimits formLimits;
    if (args.has("report-rate"))
        formLimits.reports = *parseRate(args.get("report-rate"));
    if (args.has("submission-rate"))
        formLimits.submissions = *parseRate(args.get("submission-rate"));
    if (args.has("form-rate"))
        formLimits.forms = *parseRate(args.get("form-rate"));

    // Forms are stored by as many threads as serve connections (with PostgreSQL, one
    // connection each); a statement is given the time a form may wait in all.
    const std::unique_ptr<Store> store =
        openStore(database, static_cast<unsigned>(limits.threads),
                  std::chrono::duration_cast<std::chrono::milliseconds>(storeBound), true);
    // Refused now, with the reason, rather than listening and failing every form.
    store->checkWritable();
    // Before the threads that write to them, so that they go after them.
    Logs logs(args);
    Metrics metrics;
    metrics.setLogs(logs.access.get(), logs.errors);
    Handlers handlers(catalogue, *store, formLimits, static_cast<unsigned>(limits.threads),
                      &metrics, AddressRanges::parse(args.get("metrics-from", metricsFrom)));
    HttpServer server(
        host, listen->port, limits,
        [&handlers](const Request &request) { return handlers.handle(request); }, logs.access.get(),
        &metrics);
    // Tests and scripts read the port from this line, after its last colon.
    const std::string where = listenAddressText(host, server.port());
    std::printf("tarnvale-server listening on %s\n", where.c_str());
    std::fflush(stdout);
    // Under systemd (Type=notify) the units that wait for the service start now: it listens,
    // and its database took a write. Nothing is sent without $NOTIFY_SOCKET.
    const std::string status = "STATUS=listening on " + where;
    sd_notify(0, ("READY=1\n" + status).c_str());

    // SIGINT and SIGTERM are blocked in every thread and taken here: the server then takes
    // no new connection and finishes the requests in flight. SIGHUP only asks the log's own
    // thread to open the file again, so that nothing here ever waits for it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) {
        if (logs.access)
            logs.access->reopen();
    }
    sd_notify(0, "STOPPING=1");
    // Stopped within the request time-out in all: the requests in flight finish in it (a
    // form waits five seconds at most), and a write still under way after it (a database that
    // does not return) is not waited for.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(limits.requestSeconds);
    server.stop();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (!handlers.stop(std::max(left, std::chrono::milliseconds(0)))) {
        logMessage(Level::warning,
                   "a form was still being stored when the service stopped; it may or may not "
                   "have been stored, and its client was not answered");
        std::printf("tarnvale-server stopped\n");
        std::fflush(stdout);
        setMessageLog(nullptr); // a thread still storing may write its message directly
        logs.access.reset();
        logs.ownErrors.reset();
        // The store and its threads are left to the exit: a thread still inside it would
        // find it gone.
        std::_Exit(0);
    }
    std::printf("tarnvale-server stopped\n");
    return 0;
}

int demo(const std::string &, const Arguments &args)
{
    const std::string &folder = args.positional.front();
    writeDemoCatalogue(folder, args.get("base-url", "http://127.0.0.1:8642"));
    std::cout << "demo catalogue written to " << folder << "\n";
    return 0;
}

int help(const std::string &, const Arguments &);
int checkConfig(const std::string &, const Arguments &);

// The commands and their options: a new option is a row below, with the commands that take
// it and the check of its value, and a paragraph in packaging/tarnvale-server.1.in in the same
// words (a test holds the help and the man page to the table). Every command but demo works on
// a catalogue folder; those that read forms also take the database. One row each.
// clang-format off
const CommandSpec commands[] = {
    {"serve", "", nullptr, "serve the catalogue folder over HTTP until SIGTERM or SIGINT",
     [](const std::string &, const Arguments &args) { return serve(args); }},
    {"reports", "", nullptr, "list the open problem reports", listRecords},
    {"bugs", "", nullptr, "list the open bug reports", listRecords},
    {"pending", "", nullptr, "list the submissions waiting for a decision", listRecords},
    {"approve", "ID", recordNumber, "list submission ID in the lists it asks for",
     [](const std::string &, const Arguments &args) { return approveSubmission(args); }},
    {"reject", "ID", recordNumber, "reject submission ID",
     [](const std::string &, const Arguments &args) { return rejectSubmission(args); }},
    {"resolve", "ID", recordNumber, "close report ID (broken link, bad mod or bug) as handled",
     [](const std::string &, const Arguments &args) { return resolveReport(args); }},
    {"delist", "", nullptr, "remove the entry of --file from the list --list",
     [](const std::string &, const Arguments &args) { return delistMod(args); }},
    {"rehash", "", nullptr,
     "measure again the size and SHA-256 of every mod list entry whose upload is there",
     [](const std::string &, const Arguments &args) { return rehashLists(args); }},
    {"check", "", nullptr,
     "list the mod list entries whose upload is missing or differs from its size and SHA-256 "
     "(exit 1 if any)",
     [](const std::string &, const Arguments &args) { return checkLists(args); }},
    {"ban", "ADDRESS", notEmpty,
     "add an IPv4 or IPv6 address (an IPv6 one with its /64) or a network ADDRESS/BITS to the "
     "banned-address list",
     [](const std::string &, const Arguments &args) { return banAddress(args); }},
    {"unban", "ADDRESS", notEmpty, "take an address off the banned-address list",
     [](const std::string &, const Arguments &args) { return unbanAddress(args); }},
    {"audit", "", nullptr,
     "list every act of the moderators (decisions and list edits) with who did it and when "
     "(--json: id, at, moderator, act, record, subject, detail)",
     [](const std::string &, const Arguments &args) { return listActs(args); }},
    {"backup", "FILE", notEmpty,
     "copy the SQLite database, consistent while the service writes, to FILE (PostgreSQL: print "
     "the pg_dump command to run)",
     [](const std::string &, const Arguments &args) { return backupDatabase(args); }},
    {"migrate", "", nullptr,
     "copy every record of the SQLite database --from into the empty PostgreSQL database "
     "--database, with its id and decision",
     [](const std::string &, const Arguments &args) { return migrateDatabase(args); }},
    {"demo", "DIR", notEmpty, "write a demo catalogue into the folder DIR", demo},
    {"check-config", "[FILE]", notEmpty,
     "check the options file FILE (default: /etc/default/tarnvale-server) as the packaged units "
     "read it, without starting (exit 1 with the reason if a unit could not start with it)",
     checkConfig},
    {"help", "", nullptr, "print this help", help},
};

const std::vector<std::string_view> onCatalogue = {
    "serve", "reports", "bugs", "pending", "approve", "reject", "resolve", "delist",
    "rehash", "check", "ban", "unban", "audit", "backup"};
// The list edits record themselves in the database too.
const std::vector<std::string_view> onDatabase = {
    "serve", "reports", "bugs", "pending", "approve", "reject", "resolve", "delist",
    "rehash", "ban", "unban", "audit", "backup", "migrate"};
const std::vector<std::string_view> decisions = {"approve", "reject", "resolve"};

const OptionSpec options[] = {
    {"catalogue", "DIR", notEmpty, onCatalogue, "the catalogue folder (default: \".\")"},
    {"database", "DB", notEmpty, onDatabase,
        "the database of forms: an SQLite file (default: DIR/tarnvale.sqlite) or a "
        "postgresql:// URL"},
    {"db", "FILE", notEmpty, onDatabase, "the older spelling of --database FILE", "database"},
    {"listen", "HOST:PORT", listenAddress, {"serve"},
        "the address to serve on (default: 127.0.0.1:8642; port 0 picks a free one; :PORT "
        "every address; IPv6 in brackets)"},
    {"threads", "N", threadCount, {"serve"},
        "event threads, and as many storing forms, 1 to 1024 (default: 4; 16 with "
        "PostgreSQL)"},
    {"max-connections", "N", positiveNumber, {"serve"}, "open connections in all (default: 1000)"},
    {"per-address", "N", positiveNumber, {"serve"},
        "open connections from one client address (default: 64)"},
    {"request-timeout", "SECONDS", positiveNumber, {"serve"},
        "from the first byte of a request to its last (default: 10)"},
    {"access-log", "FILE", logFile, {"serve"},
        "append a line per request to FILE, opened again on SIGHUP; - for standard error "
        "(the default)"},
    {"no-access-log", "", nullptr, {"serve"}, "no access log", "access-log"},
    {"report-rate", "N/UNIT", rateValue, {"serve"},
        "reports (broken link, bad mod, bug) stored per client address, all N at once, then "
        "evenly (default: 10/min; off: no limit)"},
    {"submission-rate", "N/UNIT", rateValue, {"serve"},
        "submissions stored per client address (default: 10/hour; off: no limit)"},
    {"form-rate", "N/UNIT", rateValue, {"serve"},
        "reports and submissions stored from all clients of one network (/24, /48) together "
        "(default: 3600/hour; off: no limit)"},
    {"trusted-proxy", "ADDR[,ADDR]", proxyList, {"serve"},
        "proxies whose X-Forwarded-For names the client (IPv4 or IPv6 addresses)"},
    {"metrics-from", "ADDR[/BITS][,...]", addressRanges, {"serve"},
        "the clients that may read GET /metrics, addresses or networks (default: "
        "127.0.0.0/8,::1)"},
    {"all", "", nullptr, {"reports", "bugs", "pending"},
        "closed reports and decided submissions too"},
    {"json", "", nullptr, {"reports", "bugs", "pending", "audit"},
        "one JSON array of objects (id, received, client, action, state, note, decided, "
        "moderator, fields as [name, value] pairs), or of the acts for audit"},
    {"list", "NAME", notEmpty, {"delist", "rehash", "check"},
        "the list: trial, pc, xbox, halo2 or utility (rehash, check: a mod list; default: "
        "every one)"},
    {"lists", "LISTS", notEmpty, {"approve"},
        "the lists, comma-separated from trial,pc,xbox,halo2,utility (default: those ticked)"},
    {"file", "PATH", notEmpty, {"approve", "delist"},
        "approve: the mod file to copy into the uploads folder; delist: the entry's file name "
        "(a utility's link) as the list holds it"},
    {"as", "NAME", notEmpty, {"approve"}, "the file's name in the list and the uploads folder"},
    {"force", "", nullptr, {"approve"},
        "list the file even when it is empty or its first bytes are not the archive or map its "
        "name says"},
    {"author", "NAME", nullptr, {"approve", "delist"},
        "the author as listed (approve: default the maker's; delist: chooses among entries of "
        "one file)"},
    {"name", "TEXT", nullptr, {"approve"}, "the mod's name as listed"},
    {"map", "TEXT", nullptr, {"approve"}, "the map as listed"},
    {"halo-version", "TEXT", nullptr, {"approve"}, "the utility's game version"},
    {"link", "URL", nullptr, {"approve"}, "the utility's link"},
    {"moderator", "NAME", personName, decisions,
        "only your own name, as recorded anyway: every act is recorded under the name of who "
        "runs the command (under sudo, the user sudo names)"},
    {"from", "SQLITE_FILE", notEmpty, {"migrate"}, "the SQLite database to copy from"},
    {"reason", "TEXT", nullptr, {"reject"},
        "kept with the decision and shown on the home page"},
    {"note", "TEXT", nullptr, {"resolve"}, "kept with the report"},
    {"base-url", "URL", notEmpty, {"demo"},
        "the address the demo's utility links start with (default: http://127.0.0.1:8642)"},
};
// clang-format on

constexpr std::string_view program = "tarnvale-server";

int help(const std::string &, const Arguments &)
{
    std::cout << usageText(program, commands, options, "serve");
    return 0;
}

// The units' options file, read as they read it and taken by the table above.
int checkConfig(const std::string &, const Arguments &args)
{
    const std::string path =
        args.positional.empty() ? "/etc/default/tarnvale-server" : args.positional.front();
    const std::string summary = checkOptionsFileAt(path, commands, options);
    std::cout << path << ": good (" << summary << ")\n";
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN); // a client that goes away must not end the service
    // A file-size limit (or a file system's) then fails the write with EFBIG, which the
    // service answers with 503, instead of killing it.
    std::signal(SIGXFSZ, SIG_IGN);
    // Blocked before any thread exists, so that only the serving thread's sigwait takes them.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    std::string command;
    try {
        const CommandLine line = parseCommandLine(argc, argv, commands, options, "serve");
        command = line.command;
        if (line.ask == CommandLine::Ask::help)
            return help({}, {});
        if (line.ask == CommandLine::Ask::version) {
            std::cout << program << " " << tarnvale::protocol::version << "\n";
            return 0;
        }
        // Every command that works on a catalogue folder, demo on the folder it writes into.
        const bool onFolder =
            std::find(onCatalogue.begin(), onCatalogue.end(), line.command) != onCatalogue.end();
        if (onFolder || line.command == "demo") {
            const std::string folder =
                onFolder ? line.args.get("catalogue", ".") : line.args.positional.front();
            if (const auto refusal = rootRefusal(
                    folder, ::geteuid(), std::span<const char *const>(argv, std::size_t(argc))))
                throw std::runtime_error(*refusal);
        }
        for (const CommandSpec &c : commands) {
            if (c.name == line.command)
                return c.run(line.command, line.args);
        }
        return 2; // parseCommandLine takes only the commands above
    } catch (const UsageError &e) {
        std::cerr << program << ": " << e.what() << " (see " << program << " --help)\n";
        return 2;
    } catch (const std::exception &e) {
        // The service's last line goes where its log went, in the log's form; a command's to
        // the operator's terminal.
        if (command == "serve")
            std::cerr << messageLine(Level::error, e.what());
        else
            std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }
}
