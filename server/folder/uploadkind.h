#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Whether an upload's first bytes fit the name it is listed under, so that a moderator does
// not list an empty file, or the HTML error page a download link gave them, as a mod.
namespace tarnvale::server {

// How many first bytes uploadProblem looks at.
constexpr std::size_t uploadHeadBytes = 4096;

// Why the file `name`, of `size` bytes in all and starting with `head` (its first bytes, at most
// uploadHeadBytes), cannot be what its name says; nothing when it may be. Refused only what is
// clearly wrong: an empty file; an archive (.zip, .rar, .7z, .gz, .tgz, .bz2, .xz, .tar) whose
// first bytes are not its format's; a map (.map) that is text; and a file of any other name
// that is an HTML page (unless its name says it is one). The sentence says what the bytes are.
std::optional<std::string> uploadProblem(std::string_view name, std::string_view head,
                                         std::uint64_t size);

} // namespace tarnvale::server
