#pragma once

#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

// Who may run a command on a catalogue folder.
namespace tarnvale::server {

// Why a command run with the effective user `euid` must not work on the folder, or nothing
// when it may. Root is refused on a folder another user owns: the files it would write (the
// database's -wal and -shm, a list, the lock file) would be root's, and the service, which runs
// as the folder's owner, could then neither write its database nor replace a list. The
// sentence names the owner and gives the command line `argv` again as that user, through sudo.
// A folder that cannot be read about is left to the command, which says why it cannot use it.
std::optional<std::string> rootRefusal(const std::string &folder, uid_t euid,
                                       std::span<const char *const> argv);

// One argument as a POSIX shell reads it back: as it is when it holds only characters no
// shell treats specially, otherwise in single quotes.
std::string shellQuoted(const std::string &argument);

} // namespace tarnvale::server
