// tarnvale-server: the catalogue service and its moderation commands.
#include "catalogue.h"
#include "demo.h"
#include "handlers.h"
#include "httpserver.h"
#include "moderation.h"
#include "store.h"
#include "service/version.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>

using namespace tarnvale::server;

namespace {

// Printed to standard output for help, and to standard error, with exit code 2, for a command that
// is not known.
constexpr char usage[] = R"(usage:
  tarnvale-server [serve] [--catalogue DIR] [--listen HOST:PORT] [--database DB] [--threads N]
                  [--max-connections N] [--per-address N] [--request-timeout SECONDS]
                  [--access-log]
      Serves the catalogue folder DIR (default ".") on HOST:PORT (default 127.0.0.1:8642;
      port 0 picks a free one). Reports go to DB: an SQLite file (default
      DIR/tarnvale.sqlite; --db FILE is the older spelling).
  tarnvale-server reports|bugs [--catalogue DIR] [--database DB]
  tarnvale-server pending [--all] [--catalogue DIR] [--database DB]
  tarnvale-server approve ID [--lists trial,pc,xbox,halo2,utility] [--file PATH] [--as NAME]
                  [--author NAME] [--name TEXT] [--map TEXT] [--halo-version TEXT]
                  [--link URL] [--catalogue DIR] [--database DB]
  tarnvale-server reject ID [--reason TEXT] [--catalogue DIR] [--database DB]
  tarnvale-server ban|unban ADDRESS [--catalogue DIR]
  tarnvale-server demo DIR [--base-url URL]
  tarnvale-server --version
)";

// Splits the arguments from `first` on into positional words and options. An option is
// "--name=value" or "--name value", or, for all and access-log only, a bare flag stored with an
// empty value. A later repeat of an option replaces the earlier one.
Arguments parse(int argc, char **argv, int first)
{
    Arguments args;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        // Anything not starting with "--" is positional, e.g. the ID after approve.
        if (a.rfind("--", 0) != 0) {
            args.positional.push_back(a);
            continue;
        }
        a = a.substr(2);
        const auto eq = a.find('=');
        if (eq != std::string::npos) {
            args.options[a.substr(0, eq)] = a.substr(eq + 1);
        } else if (a == "all" || a == "access-log") {
            args.options[a] = "";
        } else if (i + 1 < argc) {
            args.options[a] = argv[++i];
        } else {
            throw std::runtime_error("--" + a + " needs a value");
        }
    }
    return args;
}

// Reads a whole number above 0, using the fallback's digits when the option is missing. At most
// nine digits keeps stoul well inside unsigned range, so "0", "-3", "1e3" and a ten-digit value
// are all refused.
unsigned positive(const Arguments &args, const std::string &name, unsigned fallback)
{
    const std::string value = args.get(name, std::to_string(fallback));
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) == 0)
        throw std::runtime_error("--" + name + " takes a number above 0");
    return static_cast<unsigned>(std::stoul(value));
}

// Parses the listen address and limits, opens the catalogue and store, and starts the HTTP server.
// It then waits for SIGINT or SIGTERM and stops the server before returning 0.
int serve(const Arguments &args)
{
    const std::string listen = args.get("listen", "127.0.0.1:8642");
    // The last colon splits off the port, so an IPv6 host works: "[::1]:8642" gives host "[::1]",
    // stripped below to "::1", and port "8642".
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error("--listen takes HOST:PORT");
    std::string host = listen.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string portText = listen.substr(colon + 1);
    // Five digits at most keep stoi in range before the 65535 check.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) > 65535)
        throw std::runtime_error("--listen takes HOST:PORT with a port from 0 to 65535");
    HttpServer::Limits limits;
    limits.threads =
        static_cast<int>(positive(args, "threads", static_cast<unsigned>(limits.threads)));
    limits.connections = positive(args, "max-connections", limits.connections);
    limits.perAddress = positive(args, "per-address", limits.perAddress);
    limits.requestSeconds = positive(args, "request-timeout", limits.requestSeconds);
    // An idle connection is never kept longer than a request may take: --request-timeout 5 caps
    // the idle time at 5 seconds.
    limits.idleSeconds = std::min(limits.idleSeconds, limits.requestSeconds);

    const Catalogue catalogue(args.get("catalogue", "."));
    // The store is given the server's thread count.
    const std::unique_ptr<Store> store =
        openStore(databaseOption(args, catalogue.defaultDatabase()),
                  static_cast<unsigned>(limits.threads));
    // Refused now, with the reason, rather than listening and failing every form.
    store->checkWritable();
    Handlers handlers(catalogue, *store);
    // The handler captures handlers by reference. handlers and store are locals declared before
    // the server, so they are destroyed after it.
    HttpServer server(
        host, std::stoi(portText), limits,
        [&handlers](const HttpRequest &request) { return handlers.handle(request); },
        args.has("access-log"));
    // Tests and scripts read the port from this line.
    std::printf("tarnvale-server listening on %s:%d\n", host.c_str(), server.port());
    std::fflush(stdout);

    // SIGINT and SIGTERM are blocked in every thread and taken here: the server then takes
    // no new connection and finishes the requests in flight.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    int sig = 0;
    // Blocks until one of the two signals arrives; the signal number in sig goes unused.
    sigwait(&stopSignals, &sig);
    server.stop();
    std::printf("tarnvale-server stopped\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN); // a client that goes away must not end the service
    // A file-size limit (or a file system's) then fails the write with EFBIG, which the
    // service answers with 500, instead of killing it.
    std::signal(SIGXFSZ, SIG_IGN);
    // Blocked before any thread exists, so that only the serving thread's sigwait takes them.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    try {
        // "--version" is honoured only as the sole argument.
        if (argc == 2 && std::string(argv[1]) == "--version") {
            std::cout << "tarnvale-server " << tarnvale::protocol::version << "\n";
            return 0;
        }
        std::string command = "serve";
        int first = 1;
        // A first argument not starting with '-' names the command, and options begin after it.
        // Otherwise the command is serve and options begin at argv[1], so "tarnvale-server
        // --threads 4" serves.
        if (argc > 1 && argv[1][0] != '-') {
            command = argv[1];
            first = 2;
        }
        const Arguments args = parse(argc, argv, first);
        if (command == "serve")
            return serve(args);
        if (command == "reports" || command == "bugs" || command == "pending")
            return listRecords(command, args);
        if (command == "approve")
            return approveSubmission(args);
        if (command == "reject")
            return rejectSubmission(args);
        if (command == "ban")
            return banAddress(args);
        if (command == "unban")
            return unbanAddress(args);
        if (command == "demo") {
            // demo takes exactly one positional folder.
            if (args.positional.size() != 1)
                throw std::runtime_error("give the folder to lay the demo catalogue out in");
            writeDemoCatalogue(args.positional.front(),
                               args.get("base-url", "http://127.0.0.1:8642"));
            std::cout << "demo catalogue written to " << args.positional.front() << "\n";
            return 0;
        }
        // A help option is only looked at when the command is none of those above.
        if (command == "help" || args.has("help")) {
            std::cout << usage;
            return 0;
        }
        std::cerr << usage;
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "tarnvale-server: " << e.what() << "\n";
        return 1;
    }
}
