#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>

// Parts of a served file: a single byte range (Range, If-Range) and the validators a client
// may send back to ask for the rest of a file it has begun.
namespace tarnvale::server {

// What a file reply sends of its file.
struct RangeChoice {
    enum class Kind {
        whole,         // 200 with the whole file
        part,          // 206 with bytes first .. first + length - 1
        unsatisfiable, // 416: the range lies wholly past the end
    };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool operator==(const RangeChoice &) const = default;
};

// The answer to a Range header's value for a file of `size` bytes. Only one range is taken,
// "bytes=A-B", "bytes=A-" or "bytes=-N" (the unit in any letter case, the numbers decimal
// digits, which may exceed the file): a range that begins at or past the end, and "-0", are
// unsatisfiable; B past the end and N over the size are cut to the file. Several ranges, any
// other unit, a B below A or anything malformed give the whole file, as HTTP lets a server
// ignore a Range it will not serve. Reads the value once, in place: nothing is kept per range.
RangeChoice chooseRange(std::string_view value, std::uint64_t size);

// "bytes FIRST-LAST/SIZE" for a part; "bytes */SIZE" for an unsatisfiable range.
std::string contentRange(const RangeChoice &choice, std::uint64_t size);

// A file's validators as its replies send them.
struct FileValidators {
    // A strong entity tag: the file's inode, size and change time (to the nanosecond), which
    // every write and every replacement changes, touch -d included; two instances serving
    // one folder give the same tag.
    std::string etag;
    std::string lastModified; // the file's modification time as an HTTP date
};
FileValidators validatorsOf(const struct stat &st);

// "Sun, 06 Nov 1994 08:49:37 GMT": HTTP's one fixed date form, in English whatever the locale.
std::string httpDate(std::time_t when);

// Whether an If-Range value names the file as it is now: its entity tag exactly (a weak tag
// never matches), or its Last-Modified date exactly. Anything else means the file may have
// changed, and the client gets the whole file.
bool ifRangeMatches(std::string_view value, const FileValidators &current);

} // namespace tarnvale::server
