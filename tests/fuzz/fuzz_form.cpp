// The form decoder on any body: what it reads, written again by the client's encoder, reads
// back the same.
#include "check.h"
#include "protocol/form.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tarnvale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    const Form form = decodeForm(body);
    FUZZ_CHECK(decodeForm(encodeForm(form)) == form);
    for (const auto &[name, value] : form) {
        FUZZ_CHECK(findField(form, name) != nullptr);
        // Decoding never makes a field longer than its encoded form.
        FUZZ_CHECK(name.size() + value.size() <= body.size());
    }
    return 0;
}
