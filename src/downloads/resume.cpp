/*
 * Parses the headers that judge a ranged reply, and keeps the state of one download across dropped
 * connections. parseContentRange and ifRangeValidator are strict checks built on the local number,
 * fieldValues, isStrongEntityTag and isHttpDate helpers. Resumption uses them in head() to decide
 * whether a reply's body restarts, continues or ends the file. Before each request the download
 * calls resumeFrom() or retryFields(), which records the range asked for in m_askedFrom; head()
 * consumes that record for the reply, while shouldRetry() and nextWaitMs() share the count of
 * fruitless retries between drops.
 */
#include "downloads/resume.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

namespace tarnvale::download {

namespace {

// One decimal number of 1 to 18 digits at `text[at]`, which then points past it.
std::optional<qint64> number(QByteArrayView text, qsizetype &at)
{
    const auto isDigit = [&](qsizetype i) {
        return i < text.size() && text[i] >= '0' && text[i] <= '9';
    };
    const qsizetype start = at;
    qint64 value = 0;
    // The cap of 18 digits keeps value below 10^18, so the multiply never overflows qint64; for
    // "123-" the loop stops at '-' with value 123.
    while (at - start < 18 && isDigit(at))
        value = value * 10 + (text[at++] - '0');
    // A digit still waiting after 18 makes the whole number refused rather than cut short.
    if (at == start || isDigit(at))
        return std::nullopt; // none, or a 19th digit
    return value;
}

// The values of every field of that name (in any letter case), in order.
QList<QByteArray> fieldValues(const platform::HeaderFields &headers, QByteArrayView name)
{
    QList<QByteArray> values;
    for (const auto &[field, value] : headers) {
        // Only the name is trimmed and compared case-insensitively; the value is kept exactly as
        // received.
        if (field.trimmed().compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

bool isStrongEntityTag(const QByteArray &tag)
{
    // The quotes and size are checked first, and the loop looks only between them, so "\"\""
    // passes as an empty tag.
    if (tag.size() < 2 || tag.size() > 256 || !tag.startsWith('"') || !tag.endsWith('"'))
        return false;
    for (qsizetype i = 1; i + 1 < tag.size(); ++i) {
        const char c = tag[i];
        if (c < 0x21 || c > 0x7e || c == '"')
            return false;
    }
    return true;
}

bool isHttpDate(const QByteArray &text)
{
    static const QRegularExpression fixdate(
        QStringLiteral("^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([0-9]{2}) "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-9]{4}) "
                       "([0-9]{2}):([0-9]{2}):([0-9]{2}) GMT$"));
    const QRegularExpressionMatch m = fixdate.match(QString::fromLatin1(text));
    if (!m.hasMatch())
        return false;
    static const QStringList months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The month is always found, since the pattern admits only those names; QDate rejects a day
    // such as 31 Feb by being invalid.
    const QDate date(m.captured(3).toInt(), int(months.indexOf(m.captured(2))) + 1,
                     m.captured(1).toInt());
    // 60 seconds: a leap second is a valid time of day in a date.
    return date.isValid() && m.captured(4).toInt() < 24 && m.captured(5).toInt() < 60 &&
           m.captured(6).toInt() <= 60;
}

} // namespace

std::optional<ContentRange> parseContentRange(QByteArrayView value)
{
    if (value.size() < 6 ||
        QByteArrayView(value.first(5)).compare("bytes", Qt::CaseInsensitive) != 0 ||
        value[5] != ' ')
        return std::nullopt;
    qsizetype at = 6;
    const auto first = number(value, at);
    if (!first || at >= value.size() || value[at++] != '-')
        return std::nullopt;
    const auto last = number(value, at);
    if (!last || at >= value.size() || value[at++] != '/')
        return std::nullopt;
    const auto complete = number(value, at);
    // at != value.size() refuses trailing text; "bytes 100-199/200" gives {100, 199, 200}, while
    // "bytes 100-200/200" fails last < complete.
    if (!complete || at != value.size() || *first > *last || *last >= *complete)
        return std::nullopt;
    return ContentRange{*first, *last, *complete};
}

QByteArray ifRangeValidator(const platform::HeaderFields &headers)
{
    const QList<QByteArray> tags = fieldValues(headers, "ETag");
    // A single strong ETag wins; a weak or repeated one falls back to Last-Modified.
    if (tags.size() == 1 && isStrongEntityTag(tags[0]))
        return tags[0];
    const QList<QByteArray> dates = fieldValues(headers, "Last-Modified");
    if (dates.size() == 1 && isHttpDate(dates[0]))
        return dates[0];
    return {};
}

Resumption::Resumption(std::array<int, maxRetries> waitsMs) : m_waitsMs(waitsMs) {}

Resumption::Take Resumption::head(const platform::HttpReply &head, qint64 have)
{
    // Every reply consumes the range asked for, so a stale value never judges a later reply.
    const qint64 askedFrom = std::exchange(m_askedFrom, -1);
    if (std::exchange(m_first, false) || head.status == 200) {
        // The file from its start: what the download knows of it comes from this reply.
        m_offset = 0;
        // With the length unknown, no validator is kept and shouldRetry() refuses every retry.
        m_total = head.status == 200 ? head.contentLength : -1;
        m_validator = m_total >= 0 ? ifRangeValidator(head.headers) : QByteArray();
        return Take::Restart;
    }
    // A 206 is only taken when this request asked for a range and it began exactly where the file
    // now ends.
    if (head.status != 206 || askedFrom < 0 || askedFrom != have)
        return Take::Refuse;
    const QList<QByteArray> ranges = fieldValues(head.headers, "Content-Range");
    const std::optional<ContentRange> range =
        ranges.size() == 1 ? parseContentRange(ranges[0]) : std::nullopt;
    // With m_total 1000 and have 400, only "bytes 400-999/1000" with Content-Length 600 is
    // appended.
    if (!range || range->first != have || range->last != m_total - 1 ||
        range->complete != m_total || head.contentLength != range->last - range->first + 1)
        return Take::Refuse;
    // Bytes of another version of the file are never spliced onto this one's.
    if (ifRangeValidator(head.headers) != m_validator)
        return ++m_startOvers > maxRetries ? Take::Refuse : Take::StartOver;
    m_offset = have;
    return Take::Append;
}

bool Resumption::shouldRetry(qint64 have)
{
    // Only growth beyond the best drop so far resets the count: drops at 500 and then 500 again
    // count the second against the limit.
    if (have > m_haveAtDrop) {
        m_haveAtDrop = have;
        m_retries = 0;
    }
    return m_total >= 0 && have < m_total && m_retries < maxRetries;
}

int Resumption::nextWaitMs()
{
    // The post-increment counts this retry; qMin keeps the index inside the array if more waits
    // are asked for than maxRetries.
    return m_waitsMs[size_t(qMin(m_retries++, maxRetries - 1))];
}

platform::HeaderFields Resumption::resumeFrom(qint64 have, qint64 total,
                                              const QByteArray &validator, bool checked)
{
    // The first reply is then judged as a retry's, so a 200 restarts the file.
    m_first = false;
    m_total = total;
    m_validator = validator;
    // A drop at the kept length itself then brings nothing new and counts as a retry.
    m_haveAtDrop = have;
    m_offset = 0;
    return retryFields(have, checked);
}

platform::HeaderFields Resumption::retryFields(qint64 have, bool checked)
{
    m_askedFrom = -1;
    // With no validator and no catalogue check nothing would catch a changed file, so the whole
    // file is asked for; m_askedFrom stays -1, so any 206 is refused.
    if (have <= 0 || (m_validator.isEmpty() && !checked))
        return {};
    m_askedFrom = have;
    platform::HeaderFields fields{{"Range", "bytes=" + QByteArray::number(have) + '-'}};
    if (!m_validator.isEmpty())
        fields.append({"If-Range", m_validator});
    return fields;
}

} // namespace tarnvale::download
