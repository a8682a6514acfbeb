/*
 * Measures the size and SHA-256 of a file the service would serve by streaming it through an
 * OpenSSL digest context. The file is opened the way a reply opens it. A name that would not be
 * served gives nothing, while open failures that point to a problem the operator must see are
 * thrown.
 */
#include "folder/filecheck.h"

#include "base/files.h"
#include "base/text.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarnvale::server {

namespace {

// Large enough that the hash, not the calls, sets the pace; small enough to hold at once.
constexpr std::size_t chunkBytes = 1 << 20;

struct FreeContext {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

} // namespace

std::optional<protocol::FileCheck> measureServable(int dirFd, std::string_view relative)
{
    const std::string name(relative);
    const Fd file = openServable(dirFd, name);
    // Permission, I/O, descriptor-limit and memory errors are thrown rather than treated as a
    // missing file; any other errno counts as absent.
    if (!file) {
        // What a reply would answer 404 to is missing; anything else the operator must see.
        if (errno == EACCES || errno == EPERM || errno == EIO || errno == EMFILE ||
            errno == ENFILE || errno == ENOMEM)
            throw std::runtime_error("cannot open " + printable(name) + ": " +
                                     std::strerror(errno));
        return std::nullopt;
    }
    // The unique_ptr frees the context on every throw below as well as on return.
    const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("the SHA-256 of " + printable(name) + " cannot be computed");
    std::vector<unsigned char> chunk(chunkBytes);
    std::uint64_t size = 0;
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        // An interrupted read is retried; it is treated neither as the end of the file nor as an
        // error.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("cannot read " + printable(name) + ": " +
                                     std::strerror(errno));
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got)) != 1)
            throw std::runtime_error("the SHA-256 of " + printable(name) + " cannot be computed");
        size += static_cast<std::uint64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // SHA-256 gives 32 bytes; any other length is refused before lowerHex turns the digest into
    // text.
    if (EVP_DigestFinal_ex(context.get(), digest, &digestSize) != 1 || digestSize != 32)
        throw std::runtime_error("the SHA-256 of " + printable(name) + " cannot be computed");
    return protocol::FileCheck{size, protocol::lowerHex(digest, digestSize)};
}

} // namespace tarnvale::server
