#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where a mod's file lives on the service: "/tarnvale/uploads/<author>/<file>", both names
// lower-cased. The client builds the address from the names' bytes as the catalogue holds
// them; the service files an approved mod under the same bytes, so every name it accepts can
// be downloaded.
namespace tarnvale::protocol {

// "/tarnvale/uploads/"; the broken-link report names a mod's file with it, letter case kept.
std::string uploadsPath();

// A name as one path segment of a request target: "%", "?", "#" and "/" (which would end the
// segment, or start a query or a fragment), spaces, control bytes and bytes outside ASCII
// become "%" and two upper-case hex digits. Every other byte passes unchanged.
std::string encodeSegment(std::string_view bytes);
// The bytes of one segment: "%" and two hex digits become that byte. Nothing when a "%" is
// not followed by two hex digits.
std::optional<std::string> decodeSegment(std::string_view segment);

// The request target of a mod's file: the uploads path, then the lower-cased author and file
// name, each encoded as one segment.
std::string uploadTarget(std::string_view author, std::string_view file);

} // namespace tarnvale::protocol
