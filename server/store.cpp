#include "store.h"

#include "pgstore.h"
#include "service/protocol.h"
#include "service/text.h"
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
    std::sort(decided.begin(), decided.end(),
              [](const Record &a, const Record &b) { return a.id > b.id; });
    if (decided.size() > limit)
        decided.resize(limit);
    return decided;
}

bool isPostgresUrl(std::string_view database)
{
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::string maskPassword(const std::string &database)
{
    if (!isPostgresUrl(database))
        return database;
    const std::size_t start = database.find("://") + 3;
    std::string shown = database.substr(0, start);
    // As the URL is read: the user name and password end at the first "@" before any "/".
    const std::size_t authorityEnd = std::min(database.find_first_of("/?", start), database.size());
    std::size_t at = database.find('@', start);
    std::size_t hostStart = start;
    if (at != std::string::npos && at < authorityEnd) {
        const std::string userInfo = database.substr(start, at - start);
        const std::size_t colon = userInfo.find(':');
        shown += colon == std::string::npos ? userInfo : userInfo.substr(0, colon) + ":***";
        shown += '@';
        hostStart = at + 1;
    }
    const std::size_t query = database.find('?', start);
    if (query == std::string::npos)
        return shown + database.substr(hostStart);
    shown += database.substr(hostStart, query + 1 - hostStart);
    // Parameters, whose names may be percent-encoded too ("p%61ssword").
    bool first = true;
    for (const std::string_view piece : protocol::pieces(std::string_view(database).substr(query + 1), '&')) {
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
