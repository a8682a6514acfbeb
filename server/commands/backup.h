#pragma once

#include "commands/commandline.h"

// The operator's commands on the database as a whole: a consistent copy of the SQLite store
// taken while the service runs, and the move of every record into PostgreSQL.
namespace tarnvale::server {

// Each returns the process exit code and writes its report to stdout, errors to stderr.
int backupDatabase(const Arguments &args);
int migrateDatabase(const Arguments &args);

// The --database URL as a command line may give it to PostgreSQL's own tools: without its
// password (which they read from ~/.pgpass or PGPASSWORD), quoted for a POSIX shell.
std::string shellQuotedWithoutPassword(const std::string &database);

} // namespace tarnvale::server
