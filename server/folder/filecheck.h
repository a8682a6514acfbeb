#pragma once

#include "protocol/modentry.h"

#include <optional>
#include <string_view>

namespace tarnvale::server {

// The size and SHA-256 of a file as the service serves it: opened beneath the folder dirFd
// as a reply opens it (openServable), read in bounded chunks. Nothing when no regular file
// would be served under that name (missing, leading out, a folder); throws std::runtime_error
// when one is there but cannot be read.
std::optional<protocol::FileCheck> measureServable(int dirFd, std::string_view relative);

} // namespace tarnvale::server
