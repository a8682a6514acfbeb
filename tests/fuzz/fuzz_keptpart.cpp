// The record kept beside a part, on any bytes: a record is accepted only in the one form the
// program writes (written back, it is the same bytes), with its values in range. The input is
// tried as it is, and with its sum made to fit, so that the fields behind the sum are reached.
#include "check.h"
#include "downloads/keptpart.h"
#include "downloads/sha256.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

using namespace tarnvale;

namespace {

void checkAccepted(const QByteArray &text)
{
    const std::optional<download::KeptPart> part = download::parseKeptPart(text);
    if (!part)
        return;
    FUZZ_CHECK(text.size() <= download::maxRecordBytes);
    FUZZ_CHECK(part->length > 0 && part->length < part->total);
    FUZZ_CHECK(!part->url.isEmpty());
    for (const char c : part->url)
        FUZZ_CHECK(c > 0x20 && c < 0x7f);
    FUZZ_CHECK(!part->validator.isEmpty() || part->check.has_value());
    if (part->check)
        FUZZ_CHECK(part->check->size == quint64(part->total));
    FUZZ_CHECK(download::formatKeptPart(*part) == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    checkAccepted(input);

    download::Sha256 sum;
    sum.add(input);
    checkAccepted(input + "sum " + sum.hexDigest() + '\n');
    return 0;
}
