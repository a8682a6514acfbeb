// The client address behind a trusted proxy, on any X-Forwarded-For bytes: always the peer or
// an address in canonical form that is not a trusted proxy (or the left-most entry when every
// entry is one), never anything else the header holds.
#include "base/clientaddress.h"
#include "base/text.h"
#include "check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace tarnvale::server;
using tarnvale::server::trim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view header(reinterpret_cast<const char *>(data), size);
    static const TrustedProxies trusted = TrustedProxies::parse("127.0.0.1,::1,10.0.0.2");
    const std::string peer = "127.0.0.1";
    const std::string client = trusted.client(peer, header);
    if (client == peer)
        return 0;
    const auto canonical = canonicalAddress(client);
    FUZZ_CHECK(canonical && *canonical == client);
    // A trusted proxy only when every entry was one: then the left-most.
    if (trusted.contains(client))
        FUZZ_CHECK(canonicalAddress(trim(header.substr(0, header.find(',')))) == client);
    // An untrusted peer is the client whatever it sends.
    FUZZ_CHECK(trusted.client("192.0.2.1", header) == "192.0.2.1");
    // The key it is counted by is as bounded as an address.
    FUZZ_CHECK(limitKey(client).size() <= 48);
    return 0;
}
