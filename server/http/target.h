#pragma once

#include <string>
#include <string_view>

namespace tarnvale::server {

// A request target's path ("/tarnvale/a%20b"), %XX decoded to its byte byte for byte (NUL
// and "/" included, so that the checks below see them); a "%" without two hex digits stays,
// and "+" is a plus.
std::string decodeTargetPath(std::string_view raw);

} // namespace tarnvale::server
