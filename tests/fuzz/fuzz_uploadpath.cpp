// The path an approved mod is filed under, from any author and file name: beneath the uploads
// folder or refused, and exactly the path the client asks for.
#include "check.h"
#include "folder/catalogue.h"
#include "protocol/protocol.h"
#include "protocol/uploads.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string author = input.ConsumeRandomLengthString(300);
    const std::string file = input.ConsumeRemainingBytesAsString();

    // Any segment the client encodes decodes to its bytes.
    FUZZ_CHECK(protocol::decodeSegment(protocol::encodeSegment(author)) == author);

    const auto relative = server::uploadRelativePath(author, file);
    if (!relative)
        return 0;
    const std::filesystem::path path(*relative);
    FUZZ_CHECK(path.is_relative());
    int depth = 0;
    for (const auto &part : path.lexically_normal()) {
        FUZZ_CHECK(part != "." && part != ".." && !part.empty());
        ++depth;
    }
    FUZZ_CHECK(depth == 3);
    FUZZ_CHECK(*path.begin() == std::string(protocol::uploadsFolder));

    // The client's address for the same names, decoded segment by segment, is that path.
    const std::string target = protocol::uploadTarget(author, file);
    const std::string prefix = protocol::uploadsPath();
    FUZZ_CHECK(target.compare(0, prefix.size(), prefix) == 0);
    const std::string rest = target.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    FUZZ_CHECK(slash != std::string::npos && rest.find('/', slash + 1) == std::string::npos);
    const auto a = protocol::decodeSegment(rest.substr(0, slash));
    const auto f = protocol::decodeSegment(rest.substr(slash + 1));
    FUZZ_CHECK(a && f);
    FUZZ_CHECK(std::string(protocol::uploadsFolder) + "/" + *a + "/" + *f == *relative);
    return 0;
}
