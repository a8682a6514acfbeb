#include "store/store.h"

#include "base/text.h"
#include "protocol/protocol.h"
#include "protocol/text.h"
#include "store/pgstore.h"
#include "store/sqlitestore.h"

#include <algorithm>
#include <cstring>
#include <libpq-fe.h>
#include <stdexcept>

namespace tarnvale::server {

namespace {

constexpr std::pair<State, std::string_view> stateNames[] = {
    {State::Open, "open"},         {State::Closed, "closed"},     {State::Pending, "pending"},
    {State::Approved, "approved"}, {State::Rejected, "rejected"},
};

} // namespace

std::string_view stateName(State state)
{
    for (const auto &[known, name] : stateNames) {
        if (known == state)
            return name;
    }
    return "?";
}

std::string_view actOf(State decided)
{
    switch (decided) {
    case State::Approved:
        return "approve";
    case State::Rejected:
        return "reject";
    case State::Closed:
        return "resolve";
    case State::Open:
    case State::Pending:
        break;
    }
    return "decide";
}

std::optional<State> stateNamed(std::string_view name)
{
    for (const auto &[state, known] : stateNames) {
        if (known == name)
            return state;
    }
    return std::nullopt;
}

State initialState(const std::string &action)
{
    return action == protocol::action::getlisted ? State::Pending : State::Open;
}

std::optional<ReportIdentity> reportIdentity(const std::string &action,
                                             const protocol::Form &fields)
{
    if (action != protocol::action::brokenlink && action != protocol::action::badmod)
        return std::nullopt;
    const auto value = [&](std::string_view name) {
        const std::string *found = protocol::findField(fields, name);
        return found ? *found : std::string();
    };
    return ReportIdentity{value(protocol::field::mod), value(protocol::field::link)};
}

State storedState(std::int64_t id, std::string_view name)
{
    if (const auto state = stateNamed(name))
        return *state;
    throw std::runtime_error("record #" + std::to_string(id) +
                             " has a state the service does not know: \"" + printable(name) + "\"");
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

std::optional<std::string> databaseUrlProblem(const std::string &database)
{
    if (!isPostgresUrl(database))
        return std::nullopt;
    if (database.find('\0') != std::string::npos)
        return "it holds a NUL byte";
    PQconninfoOption *options = PQconninfoParse(database.c_str(), nullptr);
    if (!options) {
        // libpq's reason quotes what it could not read; the service names the likely cause.
        for (std::size_t i = database.find('%'); i != std::string::npos;
             i = database.find('%', i + 1)) {
            if (i + 2 >= database.size() || protocol::hexValue(database[i + 1]) < 0 ||
                protocol::hexValue(database[i + 2]) < 0)
                return "a \"%\" in it is not followed by two hexadecimal digits (a \"%\" in a "
                       "password is written %25)";
        }
        if (queryStart(database, database.find("://") + 3) == unreadable ||
            database.find('[') != std::string::npos)
            return "an IPv6 address in it has no closing \"]\", or a \"[\" is not part of one";
        return "libpq cannot read it as a connection URL";
    }
    // libpq ends the user name and password at the first "@" or "/": a password holding "/"
    // is read as a host and port (the "@" and the real host going into the database name),
    // one holding "@" ends at it (the rest going into the host). Any "@" but the one that ends
    // the user part is refused, wherever it stands, so that no part of a password can be read
    // as anything else and shown.
    const std::size_t start = database.find("://") + 3;
    const std::size_t firstStop = database.find_first_of("@/", start);
    const std::size_t lastAt = database.rfind('@');
    std::optional<std::string> problem;
    if (lastAt != std::string::npos && lastAt != firstStop)
        problem = "it holds an \"@\" that libpq would not read as the end of the user name and "
                  "password (in them, \"@\" is written %40 and \"/\" %2F)";
    for (PQconninfoOption *o = options; o->keyword && !problem; ++o) {
        const std::string_view value = o->val ? o->val : "";
        if (std::string_view(o->keyword) == "port" &&
            value.find_first_not_of("0123456789,") != std::string_view::npos)
            problem = "its port is not a number (a \"/\" in a password is written %2F)";
    }
    PQconninfoFree(options);
    return problem;
}

std::string maskPassword(const std::string &database)
{
    if (!isPostgresUrl(database))
        return database;
    // A URL libpq would read otherwise than meant may hold the password anywhere.
    if (databaseUrlProblem(database))
        return database.substr(0, database.find("://") + 3) + "***";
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

std::unique_ptr<Store> openStore(const std::string &database, unsigned connections,
                                 std::chrono::milliseconds statementTimeout, bool createFile)
{
    if (isPostgresUrl(database))
        return std::make_unique<PostgresStore>(database, connections, statementTimeout);
    return std::make_unique<SqliteStore>(database, createFile);
}

} // namespace tarnvale::server
