#include "catalogue/modentries.h"

#include "core/strings.h"
#include "protocol/text.h"

#include <cstring>

namespace tarnvale {

namespace {
// Each field on its own, so that one name in a single-byte encoding leaves the others alone.
QString decode(QByteArrayView bytes)
{
    return strings::decode(bytes);
}
} // namespace

ModEntries::ModEntries(QByteArray body) : m_body(std::move(body))
{
    if (m_body.isEmpty())
        return;
    const char *data = m_body.constData();
    const char *p = data;
    const char *end = data + m_body.size();
    // A list entry is some tens of bytes; reserving for that avoids most regrowth.
    m_marks.reserve(size_t(m_body.size() / (48 * markEvery) + 2));
    m_marks.push_back(0);
    qsizetype count = 1;       // entries begun so far
    int untilMark = markEvery; // entries until the next one that gets a mark
    while (const void *hit = std::memchr(p, ';', size_t(end - p))) {
        p = static_cast<const char *>(hit) + 1;
        if (--untilMark == 0) {
            m_marks.push_back(p - data);
            untilMark = markEvery;
        }
        ++count;
    }
    m_size = count;
}

QByteArrayView ModEntries::entryBytes(qsizetype i) const
{
    if (i < 0 || i >= m_size)
        return {};
    const char *data = m_body.constData();
    const char *end = data + m_body.size();
    // From the nearest mark, at most markEvery - 1 separators on; entry i exists, so each is
    // found.
    const char *p = data + m_marks[size_t(i / markEvery)];
    for (qsizetype k = i % markEvery; k > 0; --k)
        p = static_cast<const char *>(std::memchr(p, ';', size_t(end - p))) + 1;
    const void *semi = std::memchr(p, ';', size_t(end - p));
    return QByteArrayView(p, semi ? static_cast<const char *>(semi) : end);
}

QString ModEntries::entry(qsizetype i) const
{
    return decode(entryBytes(i));
}

QString ModEntries::field(qsizetype i, int n) const
{
    return decode(rawField(i, n));
}

QByteArray ModEntries::fieldBytes(qsizetype i, int n) const
{
    return rawField(i, n).toByteArray();
}

std::optional<protocol::FileCheck> ModEntries::fileCheck(qsizetype i) const
{
    const QByteArrayView entry = entryBytes(i);
    return protocol::readFileCheck(std::string_view(entry.data(), size_t(entry.size())));
}

QByteArrayView ModEntries::rawField(qsizetype i, int n) const
{
    if (i < 0 || i >= m_size || n < 1)
        return {};
    const QByteArrayView entry = entryBytes(i);
    const std::string_view field =
        protocol::nthField(std::string_view(entry.data(), size_t(entry.size())), '|', n);
    return QByteArrayView(field.data(), qsizetype(field.size()));
}

} // namespace tarnvale
