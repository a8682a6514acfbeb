// The request the client writes for any address: when it writes one, the request line is the
// method, one space, a target without CR, LF, space or any byte of 0x80 and above, one space and
// "HTTP/1.0".
#include "check.h"
#include "platform/httprequest.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

using tarnvale::platform::HttpRequest;

namespace {
void checkRequest(const QString &url)
{
    const QByteArray request = HttpRequest::buildRequest("GET", url, nullptr);
    if (request.isEmpty())
        return;
    const qsizetype end = request.indexOf("\r\n");
    FUZZ_CHECK(end > 0);
    const QByteArray line = request.left(end);
    FUZZ_CHECK(line.startsWith("GET /") && line.endsWith(" HTTP/1.0"));
    const QByteArray target = line.mid(4, line.size() - 4 - 9);
    FUZZ_CHECK(target == HttpRequest::requestTarget(url));
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte > 0x20 && byte < 0x7f);
    }
    // The header block holds exactly the lines the client sends, and ends the request.
    FUZZ_CHECK(request.endsWith("\r\n\r\n"));
    FUZZ_CHECK(request.count("\r\n") == 5 && request.count('\n') == 5);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    checkRequest(text);                                           // any address at all
    checkRequest(QStringLiteral("http://127.0.0.1:8642") + text); // a path from the catalogue
    return 0;
}
