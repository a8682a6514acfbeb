// What a download takes from the head of a reply when it resumes, on any bytes: the
// Content-Range it accepts is the one form, written back the same; the If-Range validator it
// sends back is a strong tag or a date of printable ASCII that goes on the wire unchanged; and
// a 206 is appended only when it is exactly the rest of the file.
#include "check.h"
#include "downloads/resume.h"
#include "platform/httprequest.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto range = download::parseContentRange(input)) {
        FUZZ_CHECK(range->first >= 0 && range->first <= range->last &&
                   range->last < range->complete);
        const QByteArray written = "bytes " + QByteArray::number(range->first) + '-' +
                                   QByteArray::number(range->last) + '/' +
                                   QByteArray::number(range->complete);
        FUZZ_CHECK(download::parseContentRange(written) == range);
    }

    // The input as header lines, "name: value".
    platform::HeaderFields headers;
    for (const QByteArray &line : input.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    const QByteArray validator = download::ifRangeValidator(headers);
    if (!validator.isEmpty()) {
        for (const char c : validator)
            FUZZ_CHECK(c >= 0x20 && c < 0x7f);
        FUZZ_CHECK(validator.startsWith('"') || validator.endsWith(" GMT"));
        const QByteArray request = platform::HttpRequest::buildRequest(
            "GET", QStringLiteral("http://127.0.0.1/x"), nullptr, {{"If-Range", validator}});
        FUZZ_CHECK(request.contains("\r\nIf-Range: " + validator + "\r\n\r\n"));
    }

    // A first reply of 200 whose length comes from the input, 40 bytes of it kept, then the
    // input's fields as the head of the retry's 206.
    const qint64 total = 41 + (size > 0 ? data[0] : 0);
    platform::HttpReply first;
    first.status = 200;
    first.contentLength = total;
    first.headers = headers;
    download::Resumption resume;
    resume.head(first, 0);
    FUZZ_CHECK(resume.shouldRetry(40));
    resume.nextWaitMs();
    resume.retryFields(40, true);
    platform::HttpReply retry;
    retry.status = 206;
    retry.contentLength = total - 40;
    retry.headers = headers;
    if (resume.head(retry, 40) == download::Resumption::Take::Append) {
        FUZZ_CHECK(resume.offset() == 40 && resume.total() == total);
        qsizetype ranges = 0;
        for (const auto &[name, value] : headers) {
            if (name.trimmed().compare("Content-Range", Qt::CaseInsensitive) == 0) {
                ++ranges;
                FUZZ_CHECK(download::parseContentRange(value) ==
                           (download::ContentRange{40, total - 1, total}));
            }
        }
        FUZZ_CHECK(ranges == 1);
    }
    return 0;
}
