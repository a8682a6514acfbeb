// The streaming "<html>" test fed in random pieces agrees with a plain case-insensitive search
// of the whole body. The first byte seeds where the body is cut.
#include "check.h"
#include "downloads/transfer.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

using tarnvale::download::HtmlSniffer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::uint32_t seed = data[0] * 2654435761u + 1;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // QByteArray::toLower changes ASCII letters only, as the test means.
    const bool expected = body.toLower().contains("<html>");

    HtmlSniffer sniffer;
    qsizetype at = 0;
    while (at < body.size()) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype piece = qMin<qsizetype>(body.size() - at, (seed >> 16) % 9);
        sniffer.feed(body.constData() + at, piece);
        at += piece;
    }
    FUZZ_CHECK(sniffer.found() == expected);
    FUZZ_CHECK(HtmlSniffer::contains(body.constData(), body.size()) == expected);
    return 0;
}
