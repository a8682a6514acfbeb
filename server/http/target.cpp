/*
 * Percent-decodes a request target's path, keeping malformed escapes as they are.
 */
#include "http/target.h"

#include "protocol/text.h"

namespace tarnvale::server {

std::string decodeTargetPath(std::string_view raw)
{
    return *protocol::percentDecode(raw, protocol::PercentRules::Keep);
}

} // namespace tarnvale::server
