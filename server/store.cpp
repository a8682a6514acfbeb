#include "store.h"

#include "service/protocol.h"
#include "sqlitestore.h"

namespace tarnvale::server {

std::string initialState(const std::string &action)
{
    return action == protocol::action::getlisted ? "pending" : "open";
}

std::unique_ptr<Store> openStore(const std::string &database, unsigned /*connections*/)
{
    return std::make_unique<SqliteStore>(database);
}

} // namespace tarnvale::server
