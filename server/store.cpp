#include "store.h"

#include "pgstore.h"
#include "protocol/protocol.h"
#include "protocol/text.h"
#include "sqlitestore.h"

#include <algorithm>

namespace tarnvale::server {

std::string initialState(const std::string &action)
{
    return action == protocol::action::getlisted ? "pending" : "open";
}

std::vector<Record> Store::latestDecisions(std::size_t limit)
{
    const std::string submissions(protocol::action::getlisted);
    std::vector<Record> decided = list({submissions}, "approved");
    std::vector<Record> rejected = list({submissions}, "rejected");
    decided.insert(decided.end(), rejected.begin(), rejected.end());
    std::sort(decided.begin(), decided.end(), [](const Record &a, const Record &b) {
        // An empty (unknown) time sorts below every time: last.
        if (a.decided != b.decided)
            return a.decided > b.decided;
        return a.id > b.id;
    });
    if (decided.size() > limit)
        decided.resize(limit);
    return decided;
}

bool isPostgresUrl(std::string_view database)
{
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

namespace {

constexpr std::size_t unreadable = std::string::npos - 1;

// Where a URL's parameters start ("?"), read as libpq reads it from the first host on:
// hosts separated by ",", each a name up to ":", "/", "?" or "," or an IPv6 address in
// brackets (in which "?" and "/" stand for themselves), each with a port up to "/", "?" or
// ","; then "/" and the database name up to "?". npos when there are none; `unreadable` when
// libpq would refuse the URL.
std::size_t queryStart(std::string_view url, std::size_t p)
{
    const auto at = [&](std::size_t i) { return i < url.size() ? url[i] : '\0'; };
    const auto skipUntil = [&](std::string_view stops) {
        while (p < url.size() && stops.find(url[p]) == std::string_view::npos)
            ++p;
    };
    for (;;) {
        if (at(p) == '[') {
            p = url.find(']', p);
            if (p == std::string_view::npos)
                return unreadable;
            ++p;
            if (p < url.size() && std::string_view(":/?,").find(url[p]) == std::string_view::npos)
                return unreadable;
        } else {
            skipUntil(":/?,");
        }
        if (at(p) == ':') {
            ++p;
            skipUntil("/?,");
        }
        if (at(p) != ',')
            break;
        ++p;
    }
    if (at(p) == '/') {
        ++p;
        skipUntil("?");
    }
    return p < url.size() ? p : std::string::npos;
}

} // namespace

std::string maskPassword(const std::string &database)
{
    if (!isPostgresUrl(database))
        return database;
    const std::size_t start = database.find("://") + 3;
    std::string shown = database.substr(0, start);
    // As libpq reads the URL: the user name and password end at the first "@" before any "/"
    // (a "?" before the "@" is part of them).
    const std::size_t authorityEnd = std::min(database.find('/', start), database.size());
    const std::size_t at = database.find('@', start);
    std::size_t hostStart = start;
    if (at != std::string::npos && at < authorityEnd) {
        const std::string userInfo = database.substr(start, at - start);
        const std::size_t colon = userInfo.find(':');
        shown += colon == std::string::npos ? userInfo : userInfo.substr(0, colon) + ":***";
        shown += '@';
        hostStart = at + 1;
    }
    const std::size_t query = queryStart(database, hostStart);
    if (query == std::string::npos)
        return shown + database.substr(hostStart);
    if (query == unreadable)
        return shown + "***"; // libpq refuses it; what it holds is not shown either
    shown += database.substr(hostStart, query + 1 - hostStart);
    // Parameters, whose names may be percent-encoded too ("p%61ssword").
    bool first = true;
    for (const std::string_view piece :
         protocol::pieces(std::string_view(database).substr(query + 1), '&')) {
        if (!first)
            shown += '&';
        first = false;
        const protocol::Form pair = protocol::decodeForm(piece);
        const std::size_t eq = piece.find('=');
        if (!pair.empty() && pair.front().first == "password" && eq != std::string_view::npos)
            shown += std::string(piece.substr(0, eq)) + "=***";
        else
            shown += piece;
    }
    return shown;
}

std::unique_ptr<Store> openStore(const std::string &database, unsigned connections)
{
    if (isPostgresUrl(database))
        return std::make_unique<PostgresStore>(database, connections);
    return std::make_unique<SqliteStore>(database);
}

} // namespace tarnvale::server
