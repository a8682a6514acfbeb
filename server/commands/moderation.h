#pragma once

#include "commands/commandline.h"

#include <string>

// The operator's commands on the catalogue folder and the database.
namespace tarnvale::server {

// Each returns the process exit code and writes its report to stdout, errors to stderr.
int listRecords(const std::string &command, const Arguments &args); // reports, bugs, pending
int approveSubmission(const Arguments &args);
int rejectSubmission(const Arguments &args);
int resolveReport(const Arguments &args);
int delistMod(const Arguments &args);
int banAddress(const Arguments &args);
// The size and SHA-256 of every mod list entry whose upload is there, measured again.
int rehashLists(const Arguments &args);
// Lists entries whose upload is missing or differs from their size and SHA-256; 1 if any.
int checkLists(const Arguments &args);
int unbanAddress(const Arguments &args);
// Every act of the moderators recorded (decisions and list edits), oldest first.
int listActs(const Arguments &args);

} // namespace tarnvale::server
