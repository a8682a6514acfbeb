#pragma once

#include "platform/httprequest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <optional>

// A download that survives a dropped connection: after a 200 reply with a Content-Length that
// ended short (the connection closed early or was reset, or went idle), the download waits and
// asks again for the rest of its file with Range (and If-Range with the validator the first
// reply gave), and appends what a matching 206 reply sends. It gives up after three retries in a
// row that brought nothing new: a retry that brought bytes starts the count afresh, so a line
// that drops often but always makes progress still completes the file. The first
// request is sent exactly as the service's contract has it; only these retries add fields.
namespace tarnvale::download {

// The Content-Range of a 206 reply to one range: "bytes FIRST-LAST/COMPLETE", the unit in any
// letter case, the three numbers in decimal digits (at most 18 each), FIRST <= LAST < COMPLETE.
// Nothing for any other form: an unknown length ("*"), an unsatisfied range, a list.
struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
    qint64 complete = 0;
    bool operator==(const ContentRange &) const = default;
};
std::optional<ContentRange> parseContentRange(QByteArrayView value);

// The validator that If-Range sends back: the reply's ETag when it is one strong entity tag
// ("..." of printable ASCII, at most 256 bytes), else its Last-Modified when that is one date in
// HTTP's fixed form ("Sun, 06 Nov 1994 08:49:37 GMT"); empty when neither is usable. A weak tag
// would only make the service send the whole file again, and a field given twice is ambiguous.
QByteArray ifRangeValidator(const platform::HeaderFields &headers);

class Resumption {
public:
    static constexpr int maxRetries = 3;
    // The waits before the first, the second and the third retry: short enough for a brief
    // drop, long enough for a connection that needs a while to come back.
    static constexpr std::array<int, maxRetries> defaultWaitsMs{1000, 4000, 15000};

    // What becomes of the body of a reply, decided from its head.
    enum class Take {
        Restart, // the file starts over with this body
        Append,  // this body continues the file
        Refuse,  // the download fails
        // The reply continues another version of the file (its validator is not the one of
        // the part): what is kept goes, and the whole file is asked for again at once.
        StartOver,
    };

    explicit Resumption(std::array<int, maxRetries> waitsMs = defaultWaitsMs);

    // The head of the reply to the request sent last; `have` is what the file holds. The first
    // request's reply always starts the file; it makes the download resumable when its status
    // is 200 with a Content-Length. A retry's reply of status 200 starts the file over (and
    // takes its length and validator); a 206 is appended when the retry asked for a range and
    // its Content-Range and Content-Length are exactly the rest of the file; anything else is
    // refused. A 206 must carry the validator of the reply it continues (none when that had
    // none); another one starts the file over, at most maxRetries times per download.
    Take head(const platform::HttpReply &head, qint64 have);

    // Whether a transfer whose connection ended with `have` bytes in the file goes on with a
    // retry: the file's length is known, more of it is due, and retries are left. More bytes
    // than at any drop before start the count of retries afresh.
    bool shouldRetry(qint64 have);
    // The wait before the next retry, which it counts.
    int nextWaitMs();
    // The fields of the next retry: a range from `have` on, with If-Range when there is a
    // validator. Without one a range is asked only for a file that will be checked against the
    // catalogue's SHA-256 (which catches a file replaced meanwhile); otherwise, and when nothing
    // is kept yet, the retry asks for the whole file again (no fields).
    platform::HeaderFields retryFields(qint64 have, bool checked);

    // A download that takes up a part kept from before (downloads/keptpart.h): as if it had
    // dropped with `have` bytes of a `total`-byte file whose reply gave `validator`. Returns the
    // fields of its first request, one range from `have` on; the reply is then judged as a
    // retry's, so that a changed file (If-Range missed: a 200) starts over.
    platform::HeaderFields resumeFrom(qint64 have, qint64 total, const QByteArray &validator,
                                      bool checked);

    // The whole file's length; -1 while unknown.
    qint64 total() const { return m_total; }
    // Where the body of the reply being received begins in the file.
    qint64 offset() const { return m_offset; }
    // Retries in a row that brought nothing new.
    int retries() const { return m_retries; }
    // What If-Range sends back; empty when none.
    const QByteArray &validator() const { return m_validator; }

private:
    std::array<int, maxRetries> m_waitsMs;
    bool m_first = true; // the reply awaited is the first request's
    int m_retries = 0;
    int m_startOvers = 0;
    qint64 m_haveAtDrop = 0; // the most the file has held at a drop
    qint64 m_total = -1;
    qint64 m_offset = 0;
    qint64 m_askedFrom = -1; // the start of the range the request in flight asked for; -1 none
    QByteArray m_validator;
};

} // namespace tarnvale::download
