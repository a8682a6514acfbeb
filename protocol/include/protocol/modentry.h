#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One entry of a mod list: "name|author|map|file", and for a mod whose upload the service has
// measured, "|SIZE|SHA256" after it: the file's length as a decimal byte count and its SHA-256
// as 64 lower-case hex digits. Neither holds "|" or ";", and clients that know only the first
// four fields ignore the rest, so every list stays readable by every client. An entry without
// the two fields, or with fields that are not exactly in this form, is a valid entry whose
// file is not checked.
namespace tarnvale::protocol {

// The fields of an entry, counting from 1 as nthField does.
namespace modfield {
inline constexpr int name = 1;
inline constexpr int author = 2;
inline constexpr int map = 3;
inline constexpr int file = 4;
inline constexpr int size = 5;
inline constexpr int sha256 = 6;
} // namespace modfield

// What the catalogue vouches for of a mod's file.
struct FileCheck {
    std::uint64_t size = 0;
    std::string sha256; // 64 lower-case hex digits
    bool operator==(const FileCheck &) const = default;
};

inline constexpr std::size_t sha256HexDigits = 64;
// The largest size a field may hold: what a signed 64-bit file offset can address.
inline constexpr std::uint64_t maxFileSize = 0x7fffffffffffffffULL;

// A size field: decimal digits only, "0" or without a leading zero, at most maxFileSize. No
// sign, no space, no other spelling of the same number.
std::optional<std::uint64_t> parseSizeField(std::string_view field);
// Exactly 64 of "0123456789abcdef".
bool isSha256Field(std::string_view field);

// Fields 5 and 6 of an entry; nothing when either is missing or not in its exact form.
std::optional<FileCheck> readFileCheck(std::string_view entry);

// The lower-case hex digits of bytes (a digest as the list writes it).
std::string lowerHex(const unsigned char *bytes, std::size_t size);

// "name|author|map|file", with "|SIZE|SHA256" after it when a check is given. The names are
// written as given: the caller has refused any holding "|" or ";". Throws
// std::invalid_argument for a check whose digest is not 64 lower-case hex digits or whose size
// is above maxFileSize, which would write an entry that no client checks.
std::string modEntry(std::string_view name, std::string_view author, std::string_view map,
                     std::string_view file, const std::optional<FileCheck> &check = std::nullopt);

// The entry with fields 5 and 6 set to the check (measuring an upload again): fields 1 to 4
// as they were (missing ones written empty), fields 7 and later kept. Throws as modEntry.
std::string withFileCheck(std::string_view entry, const FileCheck &check);

} // namespace tarnvale::protocol
